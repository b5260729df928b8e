/*
 * Shortens tool output for the model and for the screen, picks the argument that stands for a tool
 * call, and estimates context size. Output is split into views of its lines and joined again from
 * a head and perhaps a tail, with a marker giving the number left out. The functions share no
 * state.
 */
#include "agent/agent_text.h"

#include <fmt/format.h>

#include "base/file_io.h"

namespace fennowl::agent {

namespace {

using file_io::split_lines;  // a "\r" at the end of any line is dropped

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// Length of the prefix holding every character that starts before `limit`.
std::size_t char_boundary_after(std::string_view s, std::size_t limit) {
  // Steps over UTF-8 continuation bytes (10xxxxxx), so the cut does not fall inside a character.
  // The result can therefore lie a few bytes past `limit`.
  std::size_t cut = limit;
  while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

}  // namespace

std::string truncate_for_context(std::string_view text) {
  std::string out;
  auto lines = split_lines(text);
  if (lines.size() > kMaxLinesForModel) {
    out = join(lines, 0, 10);
    // 2001 lines give the first 10, "1981 lines omitted" and the last 10.
    out += fmt::format("\n...({} lines omitted)\n", lines.size() - 20);
    out += join(lines, lines.size() - 10, lines.size());
  } else {
    out.assign(text);
  }
  // Tested after the line cut, since twenty long lines can still be over the byte limit.
  if (out.size() > kMaxBytesForModel) {
    out.resize(char_boundary_after(out, kMaxBytesForModel));
    out += "\n...(truncated)";
  }
  return out;
}

std::string format_tool_output_for_display(std::string_view name, const nlohmann::json& args,
                                           std::string_view output) {
  if (name == "read_file") {
    auto it = args.is_object() ? args.find("path") : args.end();
    return fmt::format("read {}", it != args.end() && it->is_string() ? it->get<std::string>() : "unknown");
  }
  auto lines = split_lines(output);
  if (lines.size() <= kDisplayLines) return std::string(output);
  std::string out = join(lines, 0, kDisplayLines);
  // This line feed and the one that opens the marker leave a blank line: 25 lines show 20, then
  // "(5 more lines)".
  out += '\n';
  out += fmt::format("\n...({} more lines)", lines.size() - kDisplayLines);
  return out;
}

std::string format_args_display(std::string_view name, const nlohmann::json& args) {
  auto str_arg = [&](const char* key, const char* fallback) -> std::string {
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
  };
  if (name == "bash") return str_arg("command", "?");
  if (name == "read_file" || name == "write_file" || name == "edit_file") return str_arg("path", "?");
  if (name == "ls") return str_arg("path", ".");
  // Invalid UTF-8 in the arguments is replaced; the default handler would throw.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t context_estimate(const std::vector<llm::Message>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    std::uint64_t bytes = m.content ? m.content->size() : 0;
    if (m.tool_calls)
      for (const auto& tc : *m.tool_calls) bytes += tc.function.name.size() + tc.function.arguments.size();
    // Rounded per message: two of 7 bytes count 1 + 1 = 2, not 14 / 4 = 3.
    total += bytes / kBytesPerToken;
  }
  return total;
}

}  // namespace fennowl::agent
