#include "mcp/handlers.h"

#include <algorithm>

#include "base/process.h"
#include "base/utf8_text.h"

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

}  // namespace

OutputPiece piece_from_capture(process::Captured captured) {
  OutputPiece piece;
  if (captured.complete()) {
    piece.head = utf8_text::to_lossy(captured.head + captured.tail);
    return piece;
  }
  std::string head = std::move(captured.head);
  std::string tail = std::move(captured.tail);
  std::uint64_t omitted = captured.omitted_bytes;
  // Drop an unfinished last character of the head.
  std::size_t lead = head.size();
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if (!is_continuation(head[lead])) break;
  }
  if (lead < head.size()) {
    const auto c = static_cast<unsigned char>(head[lead]);
    const std::size_t need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (head.size() - lead < need) {
      omitted += head.size() - lead;
      head.resize(lead);
    }
  }
  // Drop the continuation bytes that begin the tail.
  std::size_t skip = 0;
  while (skip < tail.size() && skip < 3 && is_continuation(tail[skip])) ++skip;
  omitted += skip;
  tail.erase(0, skip);
  piece.head = utf8_text::to_lossy(head);
  piece.tail = utf8_text::to_lossy(tail);
  piece.omitted_bytes = omitted;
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
  return std::all_of(pieces.begin(), pieces.end(), [](const OutputPiece& p) { return p.total_bytes() == 0; });
}

std::size_t tail_chars(std::size_t limit) { return limit * 4 / 5; }
std::size_t head_chars(std::size_t limit) { return limit - tail_chars(limit) - 80; }

std::string compact_output(std::string_view text, std::size_t limit) {
  CommandOutput one;
  one.pieces.push_back(OutputPiece{std::string(text), 0, {}});
  return compact_output(one, limit);
}

std::string compact_output(const CommandOutput& output, std::size_t limit) {
  std::uint64_t total = 0;
  for (const auto& p : output.pieces) total += p.total_bytes();
  if (total <= limit) {
    std::string whole;
    for (const auto& p : output.pieces) whole += p.head;  // short pieces are complete
    return whole;
  }
  // Head: the first characters, walking the pieces forward. A shortened
  // piece keeps more characters at each end than compaction takes.
  std::string head;
  std::size_t want = head_chars(limit);
  for (const auto& p : output.pieces) {
    if (want == 0) break;
    const std::size_t n = prefix_bytes(p.head, want);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < n; ++i) taken += is_continuation(p.head[i]) ? 0 : 1;
    head.append(p.head, 0, n);
    want -= taken;
    if (!p.complete()) break;
  }
  // Tail: the last characters, walking the pieces backward.
  std::vector<std::string_view> parts;
  want = tail_chars(limit);
  for (auto it = output.pieces.rbegin(); it != output.pieces.rend() && want > 0; ++it) {
    const std::string_view src = it->complete() ? std::string_view(it->head) : std::string_view(it->tail);
    const std::size_t start = suffix_start(src, want);
    std::size_t taken = 0;
    for (std::size_t i = start; i < src.size(); ++i) taken += is_continuation(src[i]) ? 0 : 1;
    parts.push_back(src.substr(start));
    want -= taken;
    if (!it->complete()) break;
  }
  std::string tail;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) tail += *it;
  const std::uint64_t kept = head.size() + tail.size();
  const std::uint64_t omitted = total > kept ? total - kept : 0;
  return assemble(head, omitted, tail);
}

rt::Task<Result<CommandOutput>> run_command(std::string command, std::size_t limit) {
  process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(command)};
  // The protocol arrives on this process's standard input: the command
  // must neither read it nor wait for it.
  cmd.in = process::Input::null();
  cmd.out = process::Output::pipe();
  cmd.err = process::Output::pipe();
  // Enough of each end for the compaction: a character has at most 4 bytes.
  cmd.capture.head_bytes = 4 * head_chars(limit) + 8;
  cmd.capture.tail_bytes = 4 * tail_chars(limit) + 8;
  auto child = process::Child::spawn(cmd);
  if (!child) co_return Error(child.error().kind(), "Failed to execute: " + child.error().chain());
  auto finished = co_await child->wait();
  if (!finished) co_return Error(finished.error().kind(), "Failed to execute: " + finished.error().chain());

  CommandOutput out;
  OutputPiece stdout_piece = piece_from_capture(std::move(finished->out));
  OutputPiece stderr_piece = piece_from_capture(std::move(finished->err));
  const bool has_out = stdout_piece.total_bytes() > 0;
  const bool has_err = stderr_piece.total_bytes() > 0;
  out.pieces.push_back(std::move(stdout_piece));
  if (has_err) {
    if (has_out) out.pieces.push_back(OutputPiece{"\n", 0, {}});
    out.pieces.push_back(std::move(stderr_piece));
  }
  const auto& status = finished->status;
  if (!status.success()) {
    const int code = status.exited() ? status.code() : -1;
    out.pieces.push_back(OutputPiece{"\n[exit code: " + std::to_string(code) + "]", 0, {}});
  }
  co_return out;
}

rt::Task<ToolResult> complete_and_log(const McpLlmClient& client, ActivityLogger& logger, std::string tool,
                                      std::string detail, std::string system, std::string user,
                                      std::uint64_t context_tokens, std::uint32_t max_tokens,
                                      ActivityLogger::Clock::time_point start) {
  auto answer = co_await client.complete(std::move(system), std::move(user), max_tokens);
  if (!answer) co_return ToolResult::error("LLM call failed: " + answer.error().message());
  const Usage usage = answer->usage.value_or(Usage{});
  logger.log(tool, detail, usage.prompt_tokens, usage.completion_tokens, start, context_tokens, client.model());
  co_return ToolResult::ok(std::move(answer->text));
}

}  // namespace fennowl::mcp::handlers
