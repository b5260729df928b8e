/*
 * Talks to a chat-completions server: serialises a conversation, posts it and turns the event
 * stream into callbacks and one assistant message. `chat_completion` drives this; the bytes pass
 * through a decoder and a line splitter to `process_sse_buffer`, which parses each payload and
 * lets `apply_chunk` add it to the shared `StreamState`. Tool calls arrive in fragments, gathered
 * by index in builders and built once their arguments are complete. Error answers become a
 * sentence with advice. If a debug path is set, a background writer stores a readable copy of the
 * request.
 */
#include "agent/llm.h"

#include "base/folders.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/utf8_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>


#include "net/http_client.h"
#include "net/url_text.h"

namespace fennowl::llm {

namespace asio = boost::asio;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// JSON forms

nlohmann::ordered_json to_ordered_json(const FunctionCall& f) {
  // An ordered object keeps insertion order, so the order of these assignments is the order of the
  // keys in the output.
  nlohmann::ordered_json j;
  j["name"] = f.name;
  j["arguments"] = f.arguments;
  return j;
}

nlohmann::ordered_json to_ordered_json(const ToolCall& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["type"] = t.type;
  j["function"] = to_ordered_json(t.function);
  return j;
}

// Writes the keys in the order set here, role first, where `to_json` sorts them. An absent
// optional gives no key at all rather than a null, while content that is present but empty is
// still written as "".
nlohmann::ordered_json to_ordered_json(const Message& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  if (m.content) j["content"] = *m.content;
  if (m.reasoning_content) j["reasoning_content"] = *m.reasoning_content;
  if (m.tool_calls) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& tc : *m.tool_calls) arr.push_back(to_ordered_json(tc));
    j["tool_calls"] = std::move(arr);
  }
  if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
  return j;
}

// Holds the same fields as `to_ordered_json`, absent ones left out alike. `append_message` writes
// this same object by hand, so a field added here belongs there too.
json to_json(const Message& m) {
  // `json` objects are std::maps: every level comes out in byte order.
  json j = json::object();
  j["role"] = m.role;
  if (m.content) j["content"] = *m.content;
  if (m.reasoning_content) j["reasoning_content"] = *m.reasoning_content;
  if (m.tool_calls) {
    json arr = json::array();
    for (const auto& tc : *m.tool_calls) {
      arr.push_back(json{{"id", tc.id},
                         {"type", tc.type},
                         {"function", json{{"name", tc.function.name}, {"arguments", tc.function.arguments}}}});
    }
    j["tool_calls"] = std::move(arr);
  }
  if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
  return j;
}

// ---------------------------------------------------------------------------
// Text helpers

namespace {

using utf8_text::trim;

}  // namespace

// ---------------------------------------------------------------------------
// Stream records

namespace {

// Reads an optional text field; false when it has another type.
bool read_opt_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  // Absent and null are both fine and leave `out` as it was; only a value of another type is an
  // error.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// False means a field of the wrong type. `out` may then be half filled, and `parse_sse_chunk`
// rejects the whole payload.
bool read_tool_call_delta(const json& j, SseToolCallDelta& out) {
  if (!j.is_object()) return false;
  if (auto it = j.find("index"); it != j.end() && !it->is_null()) {
    // The parser stores whole numbers from 0 up as unsigned, so an index of -1 or 1.5 fails here.
    if (!it->is_number_unsigned()) return false;
    out.index = it->get<std::uint64_t>();
  }
  if (!read_opt_string(j, "id", out.id)) return false;
  if (auto it = j.find("function"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    SseFunctionDelta f;
    if (!read_opt_string(*it, "name", f.name) || !read_opt_string(*it, "arguments", f.arguments)) return false;
    out.function = std::move(f);
  }
  return true;
}

// A count of a usage record; nothing unless it is a whole number.
std::optional<std::uint64_t> read_count(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Takes both counts from "usage", or else both from "timings"; a record that lacks one is passed
// over. In "timings" the cached part of the prompt is counted separately and added: prompt_n 20,
// cache_n 100 and predicted_n 7 give 120 and 7. Bad counts never make the chunk unreadable, they
// only leave it without usage.
std::optional<TokenUsage> read_usage(const json& chunk) {
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    auto prompt = read_count(*u, "prompt_tokens");
    auto completion = read_count(*u, "completion_tokens");
    if (prompt && completion) return TokenUsage{*prompt, *completion};
  }
  if (auto t = chunk.find("timings"); t != chunk.end() && t->is_object()) {
    auto prompt = read_count(*t, "prompt_n");
    auto predicted = read_count(*t, "predicted_n");
    if (prompt && predicted) return TokenUsage{*prompt + read_count(*t, "cache_n").value_or(0), *predicted};
  }
  return std::nullopt;
}

}  // namespace

// Strict about shape: one choice or tool-call fragment with a wrong type gives nothing for the
// whole payload, so no chunk is applied in part. An empty "choices" array is accepted, which lets
// through a chunk that carries just the usage.
std::optional<SseChunk> parse_sse_chunk(std::string_view payload) {
  // With exceptions off, malformed text yields a discarded value. That is not an object, so the
  // next test covers syntax errors as well.
  json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array()) return std::nullopt;
  SseChunk chunk;
  chunk.choices.reserve(choices->size());
  for (const auto& c : *choices) {
    if (!c.is_object()) return std::nullopt;
    auto d = c.find("delta");
    if (d == c.end() || !d->is_object()) return std::nullopt;
    SseChoice choice;
    if (!read_opt_string(c, "finish_reason", choice.finish_reason)) return std::nullopt;
    if (!read_opt_string(*d, "content", choice.delta.content)) return std::nullopt;
    if (!read_opt_string(*d, "reasoning_content", choice.delta.reasoning_content)) return std::nullopt;
    if (auto tc = d->find("tool_calls"); tc != d->end() && !tc->is_null()) {
      if (!tc->is_array()) return std::nullopt;
      std::vector<SseToolCallDelta> deltas;
      deltas.reserve(tc->size());
      for (const auto& t : *tc) {
        SseToolCallDelta delta;
        if (!read_tool_call_delta(t, delta)) return std::nullopt;
        deltas.push_back(std::move(delta));
      }
      choice.delta.tool_calls = std::move(deltas);
    }
    chunk.choices.push_back(std::move(choice));
  }
  chunk.usage = read_usage(j);
  return chunk;
}

// ---------------------------------------------------------------------------
// Tool-call assembly

std::optional<ToolCall> ToolCallBuilder::build(std::size_t index) const {
  // No call without a name. Such a builder is either a gap between indexes or a call that
  // `nameless_tool_call_warnings` reports.
  if (!name) return std::nullopt;
  ToolCall call;
  // A call without an id is named after its position, such as "call_2". Building the same builder
  // again with the same index gives the same id, so a call announced during the stream matches the
  // one in the final message.
  call.id = id ? *id : fmt::format("call_{}", index);
  call.type = "function";
  call.function.name = *name;
  call.function.arguments = repair_json(arguments);
  return call;
}

// Merges one fragment into the builder of its index. An id or name replaces the earlier one, while
// argument texts are appended: `{"pa` and then `th":"x"}` give `{"path":"x"}`. Index 3 on an empty
// vector creates builders 0 to 3, and those not filled later stay empty. A fragment without an
// index goes to builder 0.
void accumulate_tool_call_delta(std::vector<ToolCallBuilder>& builders, const SseToolCallDelta& delta) {
  std::uint64_t index = delta.index.value_or(0);
  // The index comes from the server and sets the length of the vector, so it is bounded before the
  // vector grows.
  if (index > kMaxToolCallIndex) return;
  while (builders.size() <= index) builders.emplace_back();
  auto& b = builders[index];
  if (delta.id) b.id = *delta.id;
  if (delta.function) {
    if (delta.function->name) b.name = *delta.function->name;
    if (delta.function->arguments) b.arguments += *delta.function->arguments;
  }
}

std::vector<std::string> nameless_tool_call_warnings(const std::vector<ToolCallBuilder>& builders) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < builders.size(); ++i) {
    const auto& b = builders[i];
    // A builder with neither id nor arguments is just a gap left by a higher index and is not
    // worth a warning.
    if (b.name || (!b.id && b.arguments.empty())) continue;
    out.push_back(fmt::format("Dropped tool call {} from the model's answer: it has no tool name ({} argument bytes).",
                              b.id ? *b.id : fmt::format("call_{}", i), b.arguments.size()));
  }
  return out;
}

// Calls keep the order of their indexes. `content` is set when no call could be built, even if it
// is empty, so the message carries either calls or content; reasoning is added to both kinds.
Message build_response_message(const std::string& content, const std::string& reasoning,
                               const std::vector<ToolCallBuilder>& builders) {
  Message m;
  m.role = "assistant";
  if (!reasoning.empty()) m.reasoning_content = reasoning;
  std::vector<ToolCall> calls;
  for (std::size_t i = 0; i < builders.size(); ++i)
    if (auto c = builders[i].build(i)) calls.push_back(std::move(*c));
  if (!calls.empty()) {
    m.tool_calls = std::move(calls);
  } else {
    m.content = content;
  }
  return m;
}

// ---------------------------------------------------------------------------
// The event stream

namespace {

// Counts `n` more bytes of the answer; false (and `too_large` set) when they
// would take it beyond the limit.
bool charge(StreamState& st, std::uint64_t n) {
  // Compares with the room left instead of adding first, so the sum cannot overflow; the `min`
  // keeps the subtraction from wrapping below zero. With a limit of 100 and 90 counted, 10 more
  // are accepted and 11 are refused, and a refused amount is not counted.
  if (n > st.max_answer_bytes - std::min(st.answer_bytes, st.max_answer_bytes)) {
    st.too_large = true;
    return false;
  }
  st.answer_bytes += n;
  return true;
}

std::uint64_t argument_bytes(const std::vector<SseToolCallDelta>& deltas) {
  std::uint64_t n = 0;
  for (const auto& d : deltas)
    if (d.function && d.function->arguments) n += d.function->arguments->size();
  return n;
}

// Applies one parsed chunk: usage first, since a chunk may have usage and no choices, then each
// choice in turn. All choices feed the same texts and builders. The texts are moved out of
// `chunk`, so it is used up afterwards.
void apply_chunk(StreamState& st, SseChunk& chunk, const EventCallback& on_event) {
  if (chunk.usage) st.usage = chunk.usage;
  for (auto& choice : chunk.choices) {
    auto& d = choice.delta;
    std::uint64_t incoming = (d.reasoning_content ? d.reasoning_content->size() : 0) +
                             (d.content ? d.content->size() : 0) + (d.tool_calls ? argument_bytes(*d.tool_calls) : 0);
    // Charged before anything is stored or reported, so a choice that breaks the limit leaves no
    // trace in the state or the events. The caller learns of it from `too_large`.
    if (!charge(st, incoming)) return;
    if (d.reasoning_content && !d.reasoning_content->empty()) {
      // Appended to the state before the text is moved into the event; the other way round there
      // would be nothing left to append.
      st.reasoning += *d.reasoning_content;
      // Counts non-empty pieces of text, reasoning included, whatever number of tokens the server
      // later reports as usage.
      ++st.token_count;
      on_event(Reasoning{std::move(*d.reasoning_content)});
    }
    if (d.content && !d.content->empty()) {
      st.content += *d.content;
      ++st.token_count;
      on_event(Content{std::move(*d.content)});
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(st.now() - st.start);
      // No rate is sent while less than a whole millisecond has passed, so the elapsed time in the
      // event is never zero.
      if (elapsed.count() > 0) on_event(TokenRate{st.token_count, static_cast<std::uint64_t>(elapsed.count())});
    }
    if (d.tool_calls) {
      for (const auto& delta : *d.tool_calls) {
        // Warns once per answer, however many fragments carry such an index. An absent index
        // counts as 0 and cannot get in here, so `*delta.index` below always has a value.
        if (delta.index.value_or(0) > kMaxToolCallIndex && !st.index_cap_warned) {
          st.index_cap_warned = true;
          on_event(StreamWarning{fmt::format(
              "Dropped tool call with index {} from the model's answer: at most {} tool calls are taken from one "
              "answer.",
              *delta.index, kMaxToolCallIndex + 1)});
        }
        accumulate_tool_call_delta(st.tool_calls, delta);
      }
      std::uint64_t total = 0;
      for (const auto& b : st.tool_calls) total += b.arguments.size();
      // Reports progress once at least 256 bytes were added since the last report: after one at
      // 300, a total of 555 is silent and 556 is reported. The name is that of the highest builder
      // so far and may still be absent.
      if (total >= st.last_progress_bytes + 256) {
        st.last_progress_bytes = total;
        std::optional<std::string> name;
        if (!st.tool_calls.empty()) name = st.tool_calls.back().name;
        on_event(ToolProgress{std::move(name), total});
      }
    }
    // Handled after the fragments of the same choice, so arguments that come along with the finish
    // reason are already in the builders when the calls are announced.
    if (choice.finish_reason) {
      if (*choice.finish_reason == "tool_calls") {
        for (std::size_t i = 0; i < st.tool_calls.size(); ++i)
          if (auto c = st.tool_calls[i].build(i)) on_event(ToolCallReady{std::move(*c)});
      }
      st.finish_reason = std::move(choice.finish_reason);
    }
  }
}

}  // namespace

namespace {
// An error record in the stream ({"error": ...}) and its sentence; defined
// with the error answers below.
bool is_error_record(std::string_view payload);
std::string describe_error_record(std::string_view payload);
}  // namespace

// Works through the payloads that are ready in `st.lines`. True means the end line was met. False
// means either that more input is needed or that the answer grew too large, so the caller must
// look at `st.too_large` as well.
bool process_sse_buffer(StreamState& st, const EventCallback& on_event) {
  while (auto payload = st.lines.next_data()) {
    if (*payload == "[DONE]") {
      on_event(Done{});
      return true;
    }
    auto chunk = parse_sse_chunk(*payload);
    // An error record normally has no "choices" and so fails to parse as a chunk. It is looked for
    // before the payload is counted as unreadable, and the stream goes on after it.
    if (!chunk && is_error_record(*payload)) {
      on_event(StreamWarning{describe_error_record(*payload)});
      continue;
    }
    if (!chunk) {
      // Only the first `kMaxChunkWarnings` are quoted one by one. The rest are just counted, and
      // `chat_completion` gives the total at the end.
      if (++st.unreadable_chunks <= kMaxChunkWarnings) {
        constexpr std::size_t kQuoted = 200;  // characters
        std::string_view quoted = utf8_text::prefix_chars(*payload, kQuoted);
        on_event(StreamWarning{fmt::format("Skipped an unreadable chunk of the model's answer: {}{}", quoted,
                                           quoted.size() < payload->size() ? "..." : "")});
      }
      continue;
    }
    apply_chunk(st, *chunk, on_event);
    if (st.too_large) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Argument repair

std::string regex_lite_trailing_comma(std::string_view text, char closing) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      std::size_t j = i + 1;
      while (j < n) {
        std::size_t w = utf8_text::white_space_len(text, j);
        if (w == 0) break;
        j += w;
      }
      if (j < n && text[j] == closing) continue;  // dropped; the white space after it stays
    }
    out += c;
  }
  return out;
}

// Valid JSON comes back trimmed and otherwise unchanged. For other text the repairs build on each
// other: trailing commas, then raw line feeds in strings, then missing outer braces. The result
// can still be invalid, so a caller must be ready for a parse failure.
std::string repair_json(std::string_view text) {
  std::string_view trimmed = trim(text);
  if (json::accept(trimmed)) return std::string(trimmed);

  std::string s(trimmed);
  // One pass drops only the last of several commas in a row: `[1,,]` becomes `[1,]`, then `[1]`,
  // and a third pass without change ends the loop. Each change shortens the text, so the loop
  // ends.
  for (;;) {
    std::string next = regex_lite_trailing_comma(regex_lite_trailing_comma(s, '}'), ']');
    if (next == s) break;
    s = std::move(next);
  }

  // Raw line feeds inside string literals become "\n".
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false, escaped = false;
  // `escaped` says that the character before was an unpaired backslash. A quote after `\`
  // therefore does not end the string, while one after `\\` does, because the second backslash
  // clears the flag.
  for (char c : s) {
    if (c == '"' && !escaped) {
      in_string = !in_string;
      out += c;
    } else if (c == '\n' && in_string && !escaped) {
      out += "\\n";
      escaped = false;
    } else {
      out += c;
      escaped = !escaped && c == '\\';
    }
  }
  if (json::accept(out)) return out;

  // Adds the braces a model left out: `"path":"a"` becomes `{"path":"a"}`. Empty text becomes
  // `{}`, so a call without arguments parses as an empty object. The wrapped form is used only if
  // it is valid.
  if (out.empty() || out.front() != '{') {
    std::string wrapped = "{" + out + "}";
    if (json::accept(wrapped)) return wrapped;
  }
  return out;
}

// Text that the repair could not mend makes the parser throw, and that is turned into an error
// here. Any JSON value passes, an array or a number too, so the caller must check for an object.
Result<json> parse_tool_args(std::string_view text) {
  std::string repaired = repair_json(text);
  try {
    return json::parse(repaired);
  } catch (const json::exception& e) {
    return Error("Failed to parse tool call arguments after repair", e.what());
  }
}

// ---------------------------------------------------------------------------
// Private file replacement

Status replace_file_privately(const std::filesystem::path& path, std::string_view content) {
  // The temporary file stands in the same folder, hence on the same file system, so the final
  // rename is one atomic step: a reader finds the old content or the new, not a half-written file.
  std::string tmp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // O_EXCL, mode 0600
  if (fd < 0) return Error(fmt::format("cannot create a file beside {}", path.string()), std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Saves `errno` first, because `close` and `unlink` may change it. It then closes the descriptor
  // if it is still open and removes the temporary file, so `path` keeps its old content after a
  // failure.
  auto fail = [&](const char* what) -> Status {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(fmt::format("cannot write {}", path.string()), fmt::format("{}: {}", what, std::strerror(err)));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("fchmod");
  const char* p = content.data();
  std::size_t left = content.size();
  // `write` may take fewer bytes than offered, so the loop goes on from where it stopped. A call
  // interrupted by a signal before it wrote anything is simply repeated.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // `close` can report a write error that was held back until now, so the file is not renamed into
  // place before it succeeds. `fd` becomes -1 even on failure, since closing the number twice
  // could hit a descriptor opened elsewhere meanwhile.
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close");
  }
  fd = -1;
  // rename() replaces whatever stands at `path` (a symbolic link included)
  // without following it; in a sticky folder it refuses another user's file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

// ---------------------------------------------------------------------------
// The client

std::optional<std::filesystem::path> LlmClient::default_debug_request_path() {
  auto home = paths::fennowl_home();
  if (!home) return std::nullopt;
  return *home / "agent" / "sessions" / "debug-request.json";
}

LlmClient::LlmClient(std::string base_url, std::string model, HeaderMap headers)
    : base_url_(std::move(base_url)), model_(std::move(model)), headers_(std::move(headers)) {}

// Builds the body as a JSON value with sorted keys. `write_request_body` writes the same members
// straight to text, so the two must be changed together.
json LlmClient::request_body(const std::vector<Message>& messages, const json& tools) const {
  json msgs = json::array();
  for (const auto& m : messages) msgs.push_back(to_json(m));
  json body = json::object();
  body["max_tokens"] = kMaxTokens;
  body["messages"] = std::move(msgs);
  body["model"] = model_;
  body["stream"] = true;
  body["tool_choice"] = "auto";
  body["tools"] = tools;
  return body;
}

namespace {

// Gives the text of `to_json` without building the value. The order is fixed by hand:
// "tool_call_id" comes before "tool_calls" because '_' is a lower byte than 's'. Since the fields
// before "role" are optional, `key` decides whether a comma is due.
void append_message(std::string& out, const Message& m) {
  // Keys in byte order, as a sorted JSON object writes them.
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  out += '{';
  if (m.content) {
    key("content");
    json_text::append_string(out, *m.content);
  }
  if (m.reasoning_content) {
    key("reasoning_content");
    json_text::append_string(out, *m.reasoning_content);
  }
  key("role");
  json_text::append_string(out, m.role);
  if (m.tool_call_id) {
    key("tool_call_id");
    json_text::append_string(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    key("tool_calls");
    out += '[';
    for (std::size_t i = 0; i < m.tool_calls->size(); ++i) {
      const auto& tc = (*m.tool_calls)[i];
      if (i > 0) out += ',';
      out += R"({"function":{"arguments":)";
      // The arguments are themselves JSON text but travel as a string, so they are quoted and
      // escaped, not embedded as an object.
      json_text::append_string(out, tc.function.arguments);
      out += R"(,"name":)";
      json_text::append_string(out, tc.function.name);
      out += R"(},"id":)";
      json_text::append_string(out, tc.id);
      out += R"(,"type":)";
      json_text::append_string(out, tc.type);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

// Writes the pretty-printed copies of request bodies, one at a time on the
// blocking pool. A body handed in while one is being written waits in a
// single slot; a newer one replaces it there.
class DebugCopyWriter {
 public:
  // Takes the contents of `body` and gives back a spare buffer (its capacity
  // kept for the caller's next copy).
  void submit(std::filesystem::path path, std::string& body) {
    // Puts the body into the waiting slot and posts a job only if none is running, which keeps the
    // writes one at a time. The swap copies no text: the caller gets the buffer that was in the
    // slot, emptied.
    std::unique_lock lock(mu_);
    pending_path_ = std::move(path);
    std::swap(pending_, body);
    body.clear();
    has_pending_ = true;
    if (running_) return;
    running_ = true;
    // Unlocked before posting: if the pool drops the job at once, `token` runs `finished` as this
    // function ends, and that locks the same mutex, which is not recursive.
    lock.unlock();
    // A job dropped unrun (the pool stopped) must not leave the writer
    // marked busy for good.
    auto token = std::shared_ptr<void>(nullptr, [this](void*) { finished(); });
    asio::post(rt::Runtime::current_blocking(), [this, token] { run(); });
  }

  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !running_; });
  }

 private:
  // Holds the lock only to exchange buffers. Parsing and writing happen without it, so `submit`
  // does not wait for the disk. `working_` belongs to the running job and needs no lock while it
  // is read.
  void run() {
    std::unique_lock lock(mu_);
    while (has_pending_) {
      std::swap(pending_, working_);
      std::filesystem::path path = std::move(pending_path_);
      has_pending_ = false;
      lock.unlock();
      try {
        json parsed = json::parse(working_);
        if (folders::create(path.parent_path(), 0700)) (void)replace_file_privately(path, json_text::dump(parsed, 2));
      } catch (...) {
        // The copy is a debugging aid only.
      }
      lock.lock();
    }
  }

  void finished() {
    std::lock_guard lock(mu_);
    running_ = false;
    has_pending_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::filesystem::path pending_path_;
  std::string pending_;  // the newest body not yet written
  std::string working_;  // the body being written
  bool has_pending_ = false;
  bool running_ = false;
};

DebugCopyWriter& debug_copy_writer() {
  static auto* w = new DebugCopyWriter;  // outlives every pool thread
  return *w;
}

// Prefers the standard phrase, as in "404 Not Found", then the server's own phrase, then the bare
// number.
std::string status_text(unsigned status, const std::string& server_reason) {
  auto reason = http::canonical_reason(status);
  if (!reason.empty()) return fmt::format("{} {}", status, reason);
  if (!server_reason.empty()) return fmt::format("{} {}", status, server_reason);
  return fmt::format("{}", status);
}

}  // namespace

namespace {

// The server's explanation in an error body: the "message" of its error
// object ({"error":{"message":...}}, {"error":"..."} or {"message":...}),
// with the error's type; the body's own text when it is not JSON.
struct ServerExplanation {
  std::string message;
  std::string type;
};

// Looks for the message in "error", then in the top-level "message", then in "detail", and takes
// the first that is not empty. The type falls back to "code", but only if that is a string. JSON
// that is not an object, or has none of these, gives an empty explanation.
ServerExplanation explain_body(std::string_view body) {
  json_reader::Options options;
  options.max_depth = 8;
  options.huge_numbers_as_infinity = true;
  auto parsed = json_reader::parse(body, [](json_reader::Reader& r) { return r.value(); }, options);
  if (!parsed) {
    // Not JSON: its text, unless it looks like JSON or markup nobody reads.
    const std::string_view t = utf8_text::trim(body);
    if (t.starts_with('{') || t.starts_with('[') || t.starts_with('<')) return {};
    return {std::string(body), ""};
  }
  auto text_of = [](const json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ServerExplanation out;
  if (!parsed->is_object()) return out;
  if (auto e = parsed->find("error"); e != parsed->end()) {
    if (e->is_string()) out.message = e->get<std::string>();
    if (e->is_object()) {
      out.message = text_of(*e, "message");
      out.type = text_of(*e, "type");
      if (out.type.empty()) out.type = text_of(*e, "code");
    }
  }
  if (out.message.empty()) out.message = text_of(*parsed, "message");
  if (out.message.empty()) out.message = text_of(*parsed, "detail");
  return out;
}

// One line of at most 300 characters: control characters and runs of white
// space become one space, a final full stop is dropped (the sentence adds
// its own).
std::string one_line(std::string_view text) {
  // White space is only remembered and written before the next visible character, so it vanishes
  // at both ends: "Bad\r\n  request." gives "Bad request". A message of nothing but full stops
  // ends up empty and is then treated as no message.
  constexpr std::size_t kMaxChars = 300;
  std::string valid = utf8_text::to_lossy(text);
  std::string out;
  bool space = false;
  for (char c : valid) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  std::string_view cut = utf8_text::prefix_chars(out, kMaxChars);
  std::string line(cut);
  if (cut.size() < out.size()) line += "\u2026";
  while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.pop_back();
  return line;
}

// Only `text` is lowered, so `what` must be given in lower case.
bool contains_lower(std::string_view text, std::string_view what) {
  return utf8_text::ascii_lower(text).find(what) != std::string::npos;
}

bool is_error_record(std::string_view payload) {
  const std::string_view t = utf8_text::trim(payload);
  // The plain search spares most payloads a second parse. A record whose error has no readable
  // message does not count and is handled as an unreadable chunk.
  return t.starts_with('{') && t.find("\"error\"") != std::string_view::npos && !explain_body(t).message.empty();
}

std::string describe_error_record(std::string_view payload) {
  return fmt::format("The model server reported an error while answering: {}.",
                     one_line(explain_body(payload).message));
}

// Whether the server's explanation says the request does not fit its
// context.
bool names_context(const ServerExplanation& why, const std::string& message) {
  return contains_lower(why.type, "context") || contains_lower(message, "context size") ||
         contains_lower(message, "context length") || contains_lower(message, "context window");
}

// The cause an error answer about the context carries (see exceeds_context).
constexpr std::string_view kContextRefusal = "the request does not fit the server's context";

}  // namespace

// Recognises the error by the cause that `error_answer` attaches. Both use the same constant, so
// the sentence shown to the user can be reworded without breaking this test.
bool exceeds_context(const Error& error) {
  return error.is(ErrorKind::upstream_status) && !error.causes().empty() && error.causes().front() == kContextRefusal;
}

namespace {

Error error_answer(unsigned status, std::string_view reason, std::string_view body) {
  std::string text = describe_error_answer(status, reason, body);
  const ServerExplanation why = explain_body(body);
  // Only a 4xx status gets the mark. A 500 that mentions the context still receives the advice
  // about it in its text, but `exceeds_context` is false for it.
  if (status >= 400 && status < 500 && names_context(why, one_line(why.message)))
    return Error(ErrorKind::upstream_status, std::move(text), Error(std::string(kContextRefusal)));
  return Error(ErrorKind::upstream_status, std::move(text));
}

}  // namespace

// Joins what happened, the server's reason and one piece of advice. Status 404 with the message
// "no such model." gives "The model server refused the request (HTTP 404 Not Found): no such
// model. Check the API URL (--api-url) and the model name (--model-name)."
std::string describe_error_answer(unsigned status, std::string_view reason, std::string_view body) {
  const ServerExplanation why = explain_body(body);
  const std::string message = one_line(why.message);
  const std::string what = status >= 500 ? "failed to answer" : status >= 400 ? "refused the request" : "answered";
  std::string text = fmt::format("The model server {} (HTTP {})", what, status_text(status, std::string(reason)));
  text += message.empty() ? " without saying why." : fmt::format(": {}.", message);

  // Tested before the status codes, so a 400 or 413 that names the context gets the advice about
  // the context rather than the general one.
  const bool context = names_context(why, message);
  std::string_view todo;
  if (context)
    todo = "The conversation does not fit the server's context: start over (/clear) or send less, or run the server "
           "with a larger context size.";
  else if (status == 401 || status == 403)
    todo = "Check the API key for this server.";
  else if (status == 404)
    todo = "Check the API URL (--api-url) and the model name (--model-name).";
  else if (status == 408 || status == 429 || status == 503)
    todo = "The server is busy: wait a moment and try again.";
  else if (status == 413)
    todo = "The request is too large for the server: start over (/clear) or send less.";
  else if (status >= 500)
    todo = "Try again; if it keeps failing, look at the server's log.";
  else
    todo = "Check the server's settings and its log.";
  text += ' ';
  text += todo;
  return text;
}

// Clears `out` but keeps its capacity. The keys are written in byte order, which is how
// `request_body` sorts them.
void LlmClient::write_request_body(std::string& out, const std::vector<Message>& messages, const json& tools) const {
  out.clear();
  out += R"({"max_tokens":)";
  out += std::to_string(kMaxTokens);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    append_message(out, messages[i]);
  }
  out += R"(],"model":)";
  json_text::append_string(out, model_);
  out += R"(,"stream":true,"tool_choice":"auto","tools":)";
  out += json_text::dump(tools);
  out += '}';
}

void wait_for_debug_request_copies() { debug_copy_writer().wait_idle(); }

// Sends the conversation and reads the answer to its end, calling `on_event` along the way. The
// parameters are references used after suspension, so the caller must keep them alive until the
// task has finished. Warnings go to `on_event`, while a failed connection, an error status, a
// broken stream or an answer beyond the limit ends in an error.
rt::Task<Result<ChatResult>> LlmClient::chat_completion(const std::vector<Message>& messages, const json& tools,
                                                       const EventCallback& on_event) const {
  // The body is serialised straight into the buffer that moves into the
  // request. A refused connection consumes it; the rare retry serialises
  // again rather than keeping a copy for every attempt.
  auto serialise = [&] {
    std::string body;
    // Reserves the last size plus an eighth, as a conversation tends to grow from call to call:
    // after 80000 bytes, 90000 are reserved.
    body.reserve(last_body_size_ + last_body_size_ / 8);
    write_request_body(body, messages, tools);
    last_body_size_ = body.size();
    return body;
  };
  std::string body = serialise();
  // Copied now because the body is moved into the request below.
  if (debug_path_) debug_copy_.assign(body);

  std::optional<http::StreamingResponse> resp;
  Error last_connect_error;
  // Only a failure to connect is tried again, after waits of 500, 1000 and 1500 ms; any other
  // failure ends the call at once.
  for (int attempt = 1; attempt <= 4 && !resp; ++attempt) {
    if (attempt > 1) {
      co_await rt::sleep_for(std::chrono::milliseconds(500 * (attempt - 1)));
      body = serialise();
    }
    http::Request req;
    req.method = "POST";
    req.url = http::join_url(base_url_, "/v1/chat/completions");
    req.headers = headers_;
    if (!http::find_header(req.headers, "content-type")) req.headers.emplace_back("content-type", "application/json");
    req.body = std::move(body);
    auto sent = co_await http::send(std::move(req));
    if (attempt == 1 && debug_path_) {
      // Off the critical path: written on the blocking pool once the request
      // has gone out.
      debug_copy_writer().submit(*debug_path_, debug_copy_);
    }
    if (sent) {
      resp.emplace(std::move(*sent));
    } else if (sent.error().is(ErrorKind::connect)) {
      last_connect_error = std::move(sent).error();
    } else {
      co_return Error("Failed to connect to LLM API", std::move(sent).error());
    }
  }
  if (!resp) co_return Error(fmt::format("Failed to connect to LLM API after 4 attempts: {}", last_connect_error));

  if (!resp->success()) {
    // Only the start of an error body is read: a server may send anything.
    std::string decoded = co_await resp->read_error_text(kMaxErrorBodyBytes);
    co_return error_answer(resp->status(), resp->reason(), decoded);
  }

  StreamState st;
  // The clock for the token rate starts here, so connecting and retrying do not lower the rate.
  st.start = st.now();
  Utf8Decoder decoder;
  std::string text;
  // The exchange ends at the end line: nothing after it is processed and no
  // further piece is awaited (a server may keep the body open after it).
  while (!st.done) {
    auto piece = co_await resp->next_piece();
    if (!piece) co_return Error("Stream error", std::move(piece).error());
    // A piece without a value is the end of the body, unlike the error above. Leaving the loop
    // here keeps `st.done` false, which is dealt with after it.
    if (!*piece) break;
    text.clear();
    // The decoder lives outside the loop so that it can carry a character split between two
    // pieces.
    decoder.feed(**piece, text);
    if (auto fed = st.lines.feed(text); !fed) co_return Error("Stream error", std::move(fed).error());
    if (process_sse_buffer(st, on_event)) st.done = true;
    if (st.too_large) {
      co_return Error(fmt::format(
          "The model's answer exceeded {} MiB (answer text, reasoning and tool arguments together); the request was "
          "stopped.",
          st.max_answer_bytes / (1024 * 1024)));
    }
  }

  if (st.unreadable_chunks > kMaxChunkWarnings) {
    on_event(StreamWarning{
        fmt::format("{} unreadable chunks of the model's answer were skipped in all.", st.unreadable_chunks)});
  }
  for (auto& w : nameless_tool_call_warnings(st.tool_calls)) on_event(StreamWarning{std::move(w)});

  // The body ended without the end line. Text or tool calls received so far are kept as an answer,
  // with the reason "length" unless the server had sent one. Reasoning alone is not enough and
  // gives the error.
  if (!st.done) {
    if (st.content.empty() && st.tool_calls.empty()) {
      co_return Error(fmt::format(
          "Stream ended without completion signal and produced no content (tokens: {}). The server likely dropped "
          "the connection before generating anything.",
          st.token_count));
    }
    if (!st.finish_reason) st.finish_reason = "length";
  }
  co_return ChatResult{build_response_message(st.content, st.reasoning, st.tool_calls), std::move(st.finish_reason),
                       st.usage};
}

}  // namespace fennowl::llm
