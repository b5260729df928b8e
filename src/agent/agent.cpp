/*
 * Keeps the message history of one conversation and turns a user message into a series of model
 * requests and tool runs. A turn enters at process_message, which stores the user's text, makes it
 * fit the context, then loops: call_llm streams an answer, execute_single_tool_call runs what it
 * asks for and stores the output, and the next request carries that output back. The history is
 * the state all of this shares, and push_message is where a new message reaches both it and the
 * session trace. Progress leaves through the event sink, with step events from the step tracker
 * mixed in, and flush_and_complete closes the turn.
 */
#include "agent/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent/agent_text.h"
#include "agent/config.h"
#include "base/paths.h"
#include "agent/tools/dispatch.h"
#include "agent/tools/paths.h"

namespace fennowl::agent {

namespace fs = std::filesystem;

Agent::Agent(AgentOptions opts) : Agent(std::move(opts), true) {}

Agent::Agent(AgentOptions opts, bool open_trace)
    : client_(std::make_unique<llm::LlmClient>(opts.api_url, opts.settings.model_name, opts.headers)),
      headers_(std::move(opts.headers)),
      session_url_(opts.api_url),
      session_headers_(headers_),
      project_dir_(std::move(opts.project_dir)),
      step_tracker_(opts.step_mode),
      token_rate_tx_(std::move(opts.token_rate_tx)),
      bash_timeout_(opts.settings.bash_timeout),
      ctx_size_(opts.ctx_size),
      max_tool_failures_(opts.settings.max_tool_failures.value_or(kDefaultMaxToolFailures)),
      skip_permissions_(opts.settings.skip_permissions) {
  messages_.push_back(llm::Message::system(std::move(opts.system_prompt)));
  // Uses project_dir_ because opts.project_dir has been moved from. The system message was put
  // into messages_ directly, not through push_message, so it is not appended to the trace here.
  if (open_trace) trace_writer_ = session_trace::open_session_writer(project_dir_);
}

// ---------------------------------------------------------------------------
// Conversation operations

void Agent::push_message(llm::Message m) {
  // The trace comes first because the next line moves the message away. Later cuts to messages_ do
  // not touch what was appended here.
  if (trace_writer_) trace_writer_->append_message(m, session_trace::now_iso8601());
  messages_.push_back(std::move(m));
}

void Agent::clear_conversation() {
  // The size check also covers an empty history, where resize(1) would add a blank message instead
  // of removing any. The turn count stays as it is.
  if (messages_.size() > 1) messages_.resize(1);
}

// Replaces the client and headers_ but leaves session_url_ and session_headers_ alone, so the
// values from construction can still be read back later. The history is kept, apart from the model
// name in its first message.
void Agent::set_api_url(std::string url, std::string model_name, llm::HeaderMap headers) {
  headers_ = std::move(headers);
  client_ = std::make_unique<llm::LlmClient>(std::move(url), model_name, headers_);
  if (messages_.empty() || !messages_.front().content) return;
  std::string& content = *messages_.front().content;
  // Rewrites the first "Model: " entry up to the end of its line, so the prompt names the model
  // now in use. With "Model: a\nTools" only "Model: a" is replaced; the newline and what follows
  // stay. A prompt without the entry is left unchanged.
  auto start = content.find("Model: ");
  if (start == std::string::npos) return;
  auto end = content.find('\n', start);
  if (end == std::string::npos) end = content.size();
  content.replace(start, end - start, "Model: " + model_name);
}

// Appends the loaded messages after those already held, and returns how many there were. They
// bypass push_message, so loading does not append them to the current trace a second time.
Result<std::size_t> Agent::load_session(const std::string& path) {
  auto loaded = session_trace::load_trace(path);
  FENNOWL_TRY(loaded);
  std::size_t users = 0;
  // Counted before the loop below moves the messages out. Each message with the user role adds one
  // to the turn count.
  for (const auto& m : *loaded)
    if (m.role == "user") ++users;
  std::size_t n = loaded->size();
  for (auto& m : *loaded) messages_.push_back(std::move(m));
  turn_count_ += users;
  return n;
}

fs::path Agent::resolve_user_path(const std::string& text) const {
  if (!text.empty() && text[0] == '~') return fs::path(paths::home().value_or("") + text.substr(1));
  fs::path p(text);
  if (p.is_absolute()) return p;
  // Joining an empty path would give the project folder a trailing slash, so it is returned as it
  // stands.
  if (text.empty()) return project_dir_;
  return project_dir_ / p;
}

// Changes only the agent's own project folder, not the working directory of the process. On either
// error nothing has been changed yet.
Result<std::string> Agent::change_directory(const std::string& text) {
  fs::path resolved = resolve_user_path(text);
  std::error_code ec;
  // Resolves links and ".." and needs the path to exist. On failure the result is empty, which is
  // why the error names the path before resolution.
  fs::path canonical = fs::canonical(resolved, ec);
  if (ec) return Error(fmt::format("{}: {}", resolved.string(), ec.message()));
  if (!fs::is_directory(canonical, ec)) return Error(fmt::format("{} is not a directory", canonical.string()));
  project_dir_ = canonical;
  // The model learns of the move through the history, since its earlier messages may hold paths
  // relative to the old folder.
  push_message(llm::Message::user(fmt::format(
      "Working directory changed to {}. All file paths are now relative to this directory.", canonical.string())));
  return fmt::format("Changed directory to {}", canonical.string());
}

namespace {

// Writes `text` to the file at `path` (resolved, at or below `root`) for
// its owner alone (0600, also when it was there before), looked up beneath
// `root` without following links; a file with another name (a hard link)
// is not written through.
Status write_private_file(const fs::path& path, const fs::path& root, std::string_view text) {
  auto dir = tools::ProjectDir::open(root);
  FENNOWL_TRY(dir);
  // The parent folder is held as a descriptor and the file is opened relative to it, so renaming a
  // folder along the path afterwards cannot redirect the write.
  auto parent = dir->open(path.parent_path(), O_PATH | O_DIRECTORY);
  FENNOWL_TRY(parent);
  const std::string name = path.filename().string();
  // O_NONBLOCK: a FIFO put there is refused at once, never waited on.
  const int fd =
      ::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return Error(tools::os_message(errno));
  tools::UniqueFd file(fd);
  // The open has no O_TRUNC, so a file refused by these checks keeps its content. Truncation must
  // stay after them.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(tools::os_message(errno));
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file");
  if (st.st_nlink > 1) return Error("The file has other names (hard links); not written through them");
  // The mode given to openat applies only when the file is created; fchmod covers one that already
  // existed.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return Error(tools::os_message(errno));
  std::size_t done = 0;
  // One write may take only part of the text, so the loop goes on from the bytes done. A call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(tools::os_message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Returns what the user is to see: the JSON itself when there is no path or the write fails,
// otherwise a line saying where it went or why it was refused.
std::string Agent::dump_conversation(const std::optional<std::string>& path) const {
  std::string text;
  try {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& m : messages_) arr.push_back(llm::to_ordered_json(m));
    // Invalid UTF-8, which tool output may contain, is written as the replacement character; the
    // default handler would throw.
    text = arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    text = fmt::format("Error serializing messages: {}", e.what());
  }
  if (!path) return text;
  fs::path target = resolve_user_path(*path);
  // Only in the project or the program's own folder (~/.fennowl), where a
  // link cannot lead it out: the conversation holds what the tools read.
  std::vector<fs::path> roots = {project_dir_};
  if (auto home = paths::fennowl_home()) roots.push_back(*home);
  std::optional<fs::path> root;
  // A placeholder until the loop assigns it; roots holds at least the project folder, so the loop
  // runs. The first root that accepts the path wins, and the write is then confined to that same
  // root.
  Result<fs::path> resolved = Error("");
  for (const auto& r : roots) {
    resolved = tools::resolve_path(target.string(), r);
    if (resolved) {
      root = r;
      break;
    }
  }
  if (!root) {
    std::string places;
    for (const auto& r : roots) places += (places.empty() ? "" : " or ") + r.string();
    return fmt::format("Not dumped: {} lies outside {}; give a path inside one of them.", target.string(), places);
  }
  if (auto written = write_private_file(*resolved, *root, text); !written) {
    fmt::print(stderr, "Error writing to {}: {}. Printing to stdout instead.\n", target.string(),
               written.error().message());
    return text;
  }
  return fmt::format("Conversation dumped to {}", target.string());
}

// ---------------------------------------------------------------------------
// The turn loop

namespace {

void send_all(const EventSink& sink, std::vector<AgentEvent> events) {
  for (auto& ev : events) sink(std::move(ev));
}

// Why an answer stopped short of the generation cap: the server's context
// (prompt and answer together) is full.
std::string context_full_text(const llm::TokenUsage& usage) {
  // The total is the sum of both counts: 7000 of prompt and 1000 generated are shown as 8000
  // tokens.
  return fmt::format(
      "Response stopped because the server's context is full ({} tokens: {} of prompt and {} generated), before "
      "the {}-token generation cap. Start over (/clear) or send less, or run the server with a larger context size.",
      usage.prompt + usage.completion, usage.prompt, usage.completion, llm::kMaxTokens);
}

std::string failure_limit_text(std::uint32_t count) {
  return fmt::format(
      "{} consecutive tool failures. Stopping to avoid an infinite loop. Re-read the error messages above and try a "
      "different approach, or ask the user for help.",
      count);
}

}  // namespace

void Agent::prepare_turn(const std::string& text, const EventSink& sink) {
  // Stored before the context check below, so that the estimate includes the new message.
  push_message(llm::Message::user(text));
  ++turn_count_;
  if (step_tracker_.step_mode()) {
    sink(UserPrompt{text});
    sink(Plan{plan_titles()});
  }
  emit_context_check(ctx_size_, sink);
}

void Agent::emit_context_check(std::uint32_t ctx_size, const EventSink& sink) {
  std::uint64_t used = context_estimate(messages_);
  sink(ContextUsage{used, ctx_size});
  // Warns strictly above 80 percent: with a size of 10000, 8500 used gives "85% full", while 8000
  // gives no warning. The percentage is rounded down.
  if (static_cast<double>(ctx_size) * 0.8 < static_cast<double>(used)) {
    // A context size of 0 refuses every turn before any request; the
    // percentage is then shown as 100.
    std::uint64_t pct = ctx_size == 0 ? 100 : used * 100 / ctx_size;
    sink(Warning{fmt::format("Context {}% full ({}/{}). Consider /clear.", pct, used, ctx_size)});
  }
}

// The tracker's remaining step events must go out before Done, which marks the end of the turn for
// the front end. Each way out of process_message passes through here once.
void Agent::flush_and_complete(const EventSink& sink) {
  send_all(sink, step_tracker_.flush());
  sink(Done{});
}

// Called for an answer without tool calls. True means the step tracker wants the model prompted
// again; the prompt is then already in the history and the caller must run another round.
bool Agent::handle_text_response(const EventSink& sink) {
  auto resp = step_tracker_.handle_text_response();
  send_all(sink, std::move(resp.events));
  if (resp.reprompt) push_message(llm::Message::user(std::string(kNarrationReprompt)));
  return resp.reprompt;
}

// Returns true when the turn should be given up. With two retries allowed, the first and second
// malformed calls in a row are answered with a note and the third gives up. In that last case no
// tool message is stored here; the caller adds it.
bool Agent::handle_parse_failure(const std::string& call_id, TurnState& st, const Error& err,
                                 const EventSink& sink) {
  if (st.parse_failures < kMaxParseRetries) {
    ++st.parse_failures;
    push_message(llm::Message::tool(call_id, kMalformedArgsNote));
    return false;
  }
  sink(Warning{fmt::format(
      "Model couldn't format tool call after {} attempts. Try rephrasing your request. Error: {}", kMaxParseRetries,
      err.message())});
  return true;
}

rt::Task<Result<llm::ChatResult>> Agent::call_llm(const EventSink& sink) {
  nlohmann::json tools = config::tool_definitions(bash_timeout_);
  llm::EventCallback on_event = [this, &sink](llm::StreamEvent ev) {
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, llm::Content>) {
            // The tracker reads the text before the next line moves it, so step events found in a
            // piece reach the sink ahead of the piece itself.
            send_all(sink, step_tracker_.feed_text(e.text));
            sink(Text{std::move(e.text)});
          } else if constexpr (std::is_same_v<T, llm::Reasoning>) {
            sink(Thinking{std::move(e.text)});
          } else if constexpr (std::is_same_v<T, llm::ToolProgress>) {
            sink(ToolProgress{std::move(e.name), e.bytes});
          } else if constexpr (std::is_same_v<T, llm::TokenRate>) {
            // Milliseconds to seconds: 50 tokens in 2000 ms give 25 tokens per second.
            double rate = static_cast<double>(e.tokens) / (static_cast<double>(e.elapsed_ms) / 1000.0);
            sink(TokenRate{rate});
            if (token_rate_tx_ && token_rate_tx_->receiver_count() > 0) token_rate_tx_->publish(rate);
          } else if constexpr (std::is_same_v<T, llm::StreamWarning>) {
            sink(Warning{std::move(e.message)});
          }
        },
        ev);
  };
  co_return co_await client_->chat_completion(messages_, tools, on_event);
}

// Returns true only when the turn is to be given up. A tool that fails is no reason for that: its
// output goes back to the model and the failure is counted in st.
rt::Task<bool> Agent::execute_single_tool_call(const llm::ToolCall& call, TurnState& st, const EventSink& sink) {
  auto parsed = llm::parse_tool_args(call.function.arguments);
  if (!parsed) co_return handle_parse_failure(call.id, st, parsed.error(), sink);
  // Only malformed calls in a row count towards the retry limit, across rounds too; one that
  // parses starts the count again.
  st.parse_failures = 0;
  const nlohmann::json& args = *parsed;
  std::string display = format_args_display(call.function.name, args);
  // Lets the tracker release what it holds back before the tool's own start event appears.
  send_all(sink, step_tracker_.flush_pending_marker());
  sink(ToolStart{call.function.name, display});
  tools::ToolOutput out =
      co_await tools::execute(call.function.name, args, project_dir_, bash_timeout_, skip_permissions_);
  std::string shown = format_tool_output_for_display(call.function.name, args, out.output);
  sink(ToolDone{shown, out.success});
  step_tracker_.record_tool_result(out.success, display, shown);
  st.consecutive_failures = out.success ? 0 : st.consecutive_failures + 1;
  // The model gets the raw output cut to a length fit for the context, not the display form sent
  // to the sink. The call id ties the answer to its request.
  push_message(llm::Message::tool(call.id, truncate_for_context(out.output)));
  co_return false;
}

// With system, user, assistant, user and keep_from 3, the scan stops at index 3, removes indices 1
// and 2 and returns 2. The message at keep_from is never removed, so the current turn stays whole.
std::size_t Agent::leave_out_oldest_turn(std::size_t keep_from) {
  const std::size_t start = !messages_.empty() && messages_.front().role == "system" ? 1 : 0;
  for (std::size_t next = start + 1; next <= keep_from && next < messages_.size(); ++next) {
    if (messages_[next].role != "user") continue;
    messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(start),
                    messages_.begin() + static_cast<std::ptrdiff_t>(next));
    return next - start;
  }
  return 0;
}

// Text and sink are taken by value because the coroutine keeps using them after it suspends, when
// the caller's objects may be gone.
rt::Task<Status> Agent::process_message(std::string text, EventSink sink) {
  // A turn the model's context cannot hold (by the estimate, or by the
  // server's refusal) is made to fit by leaving the oldest turns out of what
  // is sent; when it does not fit alone it is taken back out, so that the
  // next turn is served. The session trace keeps them all.
  std::size_t before = messages_.size();
  auto take_turn_back = [this, &before] {
    if (messages_.size() > before) messages_.resize(before);
  };
  bool told_left_out = false;
  auto leave_out = [this, &before, &told_left_out, &sink] {
    const std::size_t gone = leave_out_oldest_turn(before);
    if (gone == 0) return false;
    // The turn's first message has moved forward by as many places as were removed. Without this,
    // take_turn_back would cut at the wrong index.
    before -= gone;
    if (!told_left_out) {
      sink(Warning{"The conversation is longer than the model's context: its oldest turns are left out of what is "
                   "sent."});
      told_left_out = true;
    }
    return true;
  };
  prepare_turn(text, sink);
  TurnState st;
  st.ctx_size = ctx_size_;

  // An estimate equal to the context size is already too much, as no room would be left for an
  // answer. Turns go one at a time until it fits or only the current one is left.
  std::uint64_t estimate = context_estimate(messages_);
  while (estimate >= st.ctx_size && leave_out()) estimate = context_estimate(messages_);
  if (estimate >= st.ctx_size) {
    std::string msg = fmt::format(
        "FENNOWL_CONTEXT_OVERFLOW: loaded history + task (~{} tokens) meets or exceeds the context window ({} "
        "tokens). Refusing to serve \xE2\x80\x94 no compaction on this path. Increase --ctx-size or shorten the "
        "history.",
        estimate, st.ctx_size);
    sink(Warning{msg});
    take_turn_back();
    flush_and_complete(sink);
    co_return Error(std::move(msg));
  }

  for (;;) {
    // Checked before counting, so 50 requests are made at most. Rounds repeated after a size
    // refusal, for a continuation or for a reprompt count as well.
    if (st.rounds >= kMaxRounds) {
      sink(Warning{fmt::format("Agent reached {} iterations without completing. Stopping.", kMaxRounds)});
      flush_and_complete(sink);
      co_return Status{};
    }
    ++st.rounds;

    auto result = co_await call_llm(sink);
    // Refused for its size: the round again without the oldest turn.
    if (!result && llm::exceeds_context(result.error()) && leave_out()) continue;
    if (!result) {
      sink(Warning{fmt::format("LLM error: {}", result.error().message())});
      // Only a turn refused for its size is removed again. After other errors the user's message
      // stays in the history.
      if (llm::exceeds_context(result.error())) take_turn_back();
      flush_and_complete(sink);
      co_return std::move(result).error();
    }
    llm::ChatResult chat = std::move(*result);
    // Stores a copy. The calls below are read from chat, since references into messages_ would
    // dangle when pushing tool results makes the vector grow.
    push_message(chat.message);

    // Tool calls are handled before the finish reason is looked at, and run one after another in
    // the order given.
    if (chat.message.tool_calls && !chat.message.tool_calls->empty()) {
      const auto& calls = *chat.message.tool_calls;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (co_await execute_single_tool_call(calls[i], st, sink)) {
          // Giving up: every call of this message still gets its tool
          // message, so the conversation stays valid for the server and for
          // a reloaded trace.
          for (std::size_t j = i; j < calls.size(); ++j)
            push_message(llm::Message::tool(calls[j].id, kMalformedArgsNote));
          flush_and_complete(sink);
          co_return Status{};
        }
      }
      // Checked once all calls of the message have run, so each has its tool message. The count
      // may therefore pass the limit: with a limit of 3, five failures in one message are reported
      // as 5.
      if (st.consecutive_failures >= max_tool_failures_) {
        std::string msg = failure_limit_text(st.consecutive_failures);
        sink(Warning{msg});
        // Kept in the history as well, so the model sees on the next turn why it was stopped.
        push_message(llm::Message::user(msg));
        flush_and_complete(sink);
        co_return Status{};
      }
      emit_context_check(st.ctx_size, sink);
      continue;
    }

    if (chat.finish_reason && *chat.finish_reason == "length") {
      // The server says which limit ended the answer through its counts: an
      // answer shorter than the generation cap ran out of context, and a
      // continuation would not fit either.
      if (chat.usage && chat.usage->completion < llm::kMaxTokens) {
        sink(Warning{context_full_text(*chat.usage)});
        flush_and_complete(sink);
        co_return Status{};
      }
      // Eight continuations are allowed, shown as 1/8 to 8/8; the ninth cut-off ends the turn. The
      // count covers the whole turn and is not reset by tool rounds in between.
      ++st.continuations;
      // Without counts the two limits cannot be told apart.
      const std::string unsure = fmt::format(
          " at a length limit (the server did not say whether its context size or the {}-token generation cap)",
          llm::kMaxTokens);
      const std::string cap = fmt::format(" the {}-token generation cap", llm::kMaxTokens);
      if (st.continuations > kMaxContinuations) {
        sink(Warning{fmt::format("Response kept {}; stopped after {} continuations to avoid a runaway.",
                                 chat.usage ? "hitting" + cap : "being cut off" + unsure, kMaxContinuations)});
        flush_and_complete(sink);
        co_return Status{};
      }
      sink(Warning{fmt::format("Response {}; continuing ({}/{}).", chat.usage ? "hit" + cap : "was cut off" + unsure,
                               st.continuations, kMaxContinuations)});
      // The partial answer is already in the history, so the model can pick up from its end.
      push_message(llm::Message::user(kContinuationPrompt));
      continue;
    }

    if (handle_text_response(sink)) continue;
    flush_and_complete(sink);
    co_return Status{};
  }
}

}  // namespace fennowl::agent
