#include "mcp/handlers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/env.h"
#include "base/background_jobs.h"
#include "base/process.h"
#include "base/sandbox.h"
#include "base/utf8_text.h"
#include "command_boundary.h"

namespace fennowl::mcp::handlers {

namespace {

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      const std::size_t n = utf8_text::white_space_len(s, i);
      if (n == 0) break;
      i += n;
    }
    const std::size_t start = i;
    while (i < s.size() && utf8_text::white_space_len(s, i) == 0) {
      // Step over one whole character.
      const auto c = static_cast<unsigned char>(s[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      i = std::min(i, s.size());
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of a UTF-8 text's first `n` characters (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && is_continuation(s[i])) ++i;
    --n;
  }
  return i;
}

// Byte offset where a UTF-8 text's last `n` characters begin (0 when shorter).
std::size_t suffix_start(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  while (i > 0 && n > 0) {
    --i;
    while (i > 0 && is_continuation(s[i])) --i;
    --n;
  }
  return i;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const std::size_t start = suffix_start(s, 1);
    if (utf8_text::white_space_len(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_text::white_space_len(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string assemble(std::string_view head, std::uint64_t omitted, std::string_view tail) {
  std::string out(trim_end(head));
  out += "\n\n[... ~";
  out += std::to_string(omitted);
  out += " characters omitted -- showing head + tail ...]\n\n";
  out += trim_start(tail);
  return out;
}


std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Length of the longest prefix of `s` that ends on a character boundary
// (an unfinished multi-byte sequence at the end is left out).
std::size_t complete_prefix(std::string_view s) {
  std::size_t lead = s.size();
  for (std::size_t back = 0; back < 3 && lead > 0; ++back) {
    --lead;
    if (!is_continuation(s[lead])) break;
  }
  if (lead >= s.size()) return s.size();
  const auto c = static_cast<unsigned char>(s[lead]);
  const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return s.size() - lead < need ? lead : s.size();
}

}  // namespace

std::size_t tail_chars(std::size_t limit) { return limit * 4 / 5; }
std::size_t head_chars(std::size_t limit) { return limit - tail_chars(limit) - 80; }

StreamCapture::StreamCapture(std::size_t limit)
    : head_max_(head_chars(limit)), tail_max_(tail_chars(limit)), limit_(limit) {}

void StreamCapture::feed(std::string_view data) {
  pending_.append(data);
  const std::size_t n = complete_prefix(pending_);
  if (n == 0) {
    // Never hold more than one unfinished character.
    if (pending_.size() < 4) return;
  }
  const std::size_t take = n == 0 ? pending_.size() : n;
  take_text(utf8_text::to_lossy(std::string_view(pending_).substr(0, take)));
  pending_.erase(0, take);
}

void StreamCapture::take_text(std::string_view text) {
  chars_ += count_chars(text);
  bytes_ += text.size();
  if (keep_full_) {
    full_.append(text);
    if (bytes_ > limit_ && chars_ > head_max_ + tail_max_) {
      keep_full_ = false;
      std::string().swap(full_);
    }
  }
  if (head_count_ < head_max_) {
    const std::size_t n = prefix_bytes(text, head_max_ - head_count_);
    head_.append(text.substr(0, n));
    head_count_ += count_chars(text.substr(0, n));
  }
  tail_.append(text);
  tail_count_ += count_chars(text);
  if (tail_count_ > 2 * tail_max_ + 1024) {
    const std::size_t start = suffix_start(tail_, tail_max_);
    tail_.erase(0, start);
    tail_count_ = tail_max_;
  }
}

void StreamCapture::skip(std::uint64_t bytes) {
  if (bytes == 0) return;
  // An unfinished character before the gap goes with it.
  bytes += pending_.size();
  pending_.clear();
  chars_ += bytes;
  bytes_ += bytes;
  keep_full_ = false;
  std::string().swap(full_);
  // The head ends at the gap, and the tail starts after it.
  head_count_ = head_max_;
  tail_.clear();
  tail_count_ = 0;
}

OutputPiece StreamCapture::finish() && {
  if (!pending_.empty()) {
    take_text(utf8_text::to_lossy(pending_));
    pending_.clear();
  }
  OutputPiece piece;
  piece.chars = chars_;
  piece.bytes = bytes_;
  piece.complete = keep_full_;
  if (keep_full_) {
    piece.text = std::move(full_);
  } else {
    piece.head = std::move(head_);
    piece.tail = tail_.substr(suffix_start(tail_, tail_max_));
  }
  return piece;
}

std::string slug_command(std::string_view command) {
  const std::string_view trimmed = utf8_text::trim(command);
  for (std::string_view prefix : {std::string_view("bash "), std::string_view("sh ")}) {
    if (trimmed.substr(0, prefix.size()) == prefix) {
      const auto words = words_of(trimmed.substr(prefix.size()));
      if (words.empty()) break;
      const std::string_view word = words.front();
      const auto slash = word.rfind('/');
      return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
    }
  }
  const auto words = words_of(trimmed);
  if (words.empty()) return "(empty)";
  if (words.size() == 1) return std::string(words[0]);
  return std::string(words[0]) + " " + std::string(words[1]);
}

bool CommandOutput::empty() const {
  return std::all_of(pieces.begin(), pieces.end(), [](const OutputPiece& p) { return p.bytes == 0; });
}

namespace {

OutputPiece whole_piece(std::string text) {
  OutputPiece p;
  p.chars = count_chars(text);
  p.bytes = text.size();
  p.text = std::move(text);
  return p;
}

}  // namespace

std::string compact_output(std::string_view text, std::size_t limit) {
  StreamCapture capture(limit);
  capture.feed(text);
  CommandOutput one;
  one.pieces.push_back(std::move(capture).finish());
  return compact_output(one, limit);
}

std::string compact_output(const CommandOutput& output, std::size_t limit) {
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  for (const auto& p : output.pieces) {
    bytes += p.bytes;
    chars += p.chars;
  }
  const std::size_t want_head = head_chars(limit);
  const std::size_t want_tail = tail_chars(limit);
  if (bytes <= limit || chars <= want_head + want_tail) {
    // Every piece is whole here: one that is not has more characters than
    // head and tail together.
    std::string whole;
    for (const auto& p : output.pieces) whole += p.text;
    return whole;
  }
  // Head: the first characters, walking the pieces forward; tail: the last
  // ones, walking backward. The text has more characters than both, so
  // they never meet.
  std::string head;
  std::size_t want = want_head;
  for (const auto& p : output.pieces) {
    if (want == 0) break;
    const std::string_view src = p.complete ? std::string_view(p.text) : std::string_view(p.head);
    const std::size_t n = prefix_bytes(src, want);
    head.append(src.substr(0, n));
    want -= count_chars(src.substr(0, n));
  }
  std::vector<std::string_view> parts;
  want = want_tail;
  for (auto it = output.pieces.rbegin(); it != output.pieces.rend() && want > 0; ++it) {
    const std::string_view src = it->complete ? std::string_view(it->text) : std::string_view(it->tail);
    const std::size_t start = suffix_start(src, want);
    parts.push_back(src.substr(start));
    want -= count_chars(src.substr(start));
  }
  std::string tail;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) tail += *it;
  return assemble(head, chars - want_head - want_tail, tail);
}

rt::Task<Result<CommandOutput>> run_command(std::string command, std::size_t limit,
                                            std::chrono::milliseconds timeout, const process::RunStop* stop) {
  auto failed = [](const std::string& reason) { return Error(ErrorKind::io, "Failed to execute: " + reason); };
  process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(command)};
  // The command works for the model: none of the server's secrets.
  {
    const env::Vars vars = env::without_secrets(env::all());
    cmd.env = process::Environment::exactly(std::vector<process::EnvVar>(vars.begin(), vars.end()));
  }
  // The protocol arrives on this process's standard input: the command
  // must neither read it nor wait for it.
  cmd.in = process::Input::null();
  cmd.out = process::Output::pipe();
  cmd.err = process::Output::pipe();
  // Enough of each stream's start and end for compaction at `limit`,
  // whatever the characters' widths (a character has at most 4 bytes).
  cmd.capture.head_bytes = 4 * head_chars(limit) + 4;
  cmd.capture.tail_bytes = 4 * tail_chars(limit) + 4;
  // A group of its own: the time limit and a termination signal to this
  // server end the shell and everything it started (a pipeline, a `sleep`).
  cmd.new_session = true;
  // The agent's kernel boundary, with the server's working folder as the
  // project: writes there and in the temporary and cache folders, reads
  // everywhere but the credential places and the records of every session
  // (another session's request copy among them), loopback only, and the
  // project's secrets and outside servers' sockets covered.
  std::optional<sandbox::Confinement> confinement;
  if (sandbox::support().available()) {
    std::error_code ec;
    const auto project = std::filesystem::current_path(ec);
    if (ec) co_return failed(ec.message());
    auto prepared = command_boundary::confine(sandbox::Policy::for_project(project));
    if (!prepared) co_return failed(prepared.error().chain());
    confinement = std::move(*prepared);
    cmd.hook = confinement->hook();
  }
  auto child = process::Child::spawn(cmd);
  confinement.reset();  // applied in the child by now
  if (!child) co_return failed(child.error().chain());

  process::RunLimits limits;
  limits.grace_after_exit = process::kOutputGraceAfterExit;
  limits.deadline = timeout;
  limits.stop = stop;
  // A background job the command started runs on, as in a terminal (what
  // it prints later is read and dropped), until it ends or the server does.
  limits.keep_background_jobs = true;
  auto ran = co_await rt::spawn_blocking(rt::Runtime::current_blocking(),
                                         [&] { return child->wait_blocking(limits); });
  process::keep_background_jobs(std::move(*child));
  // Killed with the program by a termination signal: the program is ending,
  // and nothing more is asked of the model nor answered.
  while (process::terminating()) co_await rt::sleep_for(std::chrono::milliseconds(100));
  if (!ran) co_return failed(ran.error().chain());

  auto piece_of = [limit](const process::Captured& captured) {
    StreamCapture capture(limit);
    capture.feed(captured.head);
    capture.skip(captured.omitted_bytes);
    capture.feed(captured.tail);
    return std::move(capture).finish();
  };
  CommandOutput result;
  result.timed_out = ran->timed_out;
  result.cancelled = ran->stopped;
  OutputPiece stdout_piece = piece_of(ran->finished.out);
  OutputPiece stderr_piece = piece_of(ran->finished.err);
  const bool has_out = stdout_piece.bytes > 0;
  const bool has_err = stderr_piece.bytes > 0;
  result.pieces.push_back(std::move(stdout_piece));
  if (has_err) {
    if (has_out) result.pieces.push_back(whole_piece("\n"));
    result.pieces.push_back(std::move(stderr_piece));
  }
  const process::ExitStatus& status = ran->finished.status;
  if (!result.timed_out && !result.cancelled && !status.success()) {
    const int code = status.exited() ? status.code() : -1;
    result.pieces.push_back(whole_piece("\n[exit code: " + std::to_string(code) + "]"));
  }
  co_return result;
}

bool Cancellation::cancel() {
  {
    std::lock_guard lock(mu_);
    if (completed_ || cancelled_) return false;
    cancelled_ = true;
  }
  stop_.request();
  return true;
}

bool Cancellation::complete() {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  completed_ = true;
  return true;
}

bool Cancellation::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

rt::Task<ToolResult> complete_and_log(const McpLlmClient& client, ActivityLogger& logger, std::string tool,
                                      std::string detail, std::string system, std::string user,
                                      std::uint64_t context_tokens, std::uint32_t max_tokens,
                                      ActivityLogger::Clock::time_point start, Cancellation* cancellation,
                                      std::string command) {
  auto answer = co_await client.complete(std::move(system), std::move(user), max_tokens);
  if (!answer) co_return ToolResult::error("LLM call failed: " + answer.error().message());
  if (cancellation && !cancellation->complete()) co_return ToolResult::error(std::string(kCancelledText));
  const Usage usage = answer->usage.value_or(Usage{});
  const std::uint64_t output_tokens = std::min<std::uint64_t>(usage.completion_tokens, max_tokens);
  logger.log(tool, detail, usage.prompt_tokens, output_tokens, start, context_tokens, client.model(), command);
  co_return ToolResult::ok(std::move(answer->text));
}

std::string logged_command(std::string_view command) {
  const std::string_view trimmed = utf8_text::trim(command);
  if (trimmed.size() <= kLoggedCommandBytes) return std::string(trimmed);
  std::size_t end = kLoggedCommandBytes;
  // Back to the start of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) --end;
  return std::string(trimmed.substr(0, end)) + "\u2026";
}

}  // namespace fennowl::mcp::handlers
