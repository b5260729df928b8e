/*
 * Turns a path from the model into checked UTF-8 text, then into numbered lines. read_project_text
 * resolves the path, applies the secret check and reads through the opened project folder; the
 * first step that fails ends it with a ToolOutput. execute passes that output on unchanged, and
 * otherwise formats the requested range.
 */
#include "agent/tools/read_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/text.h"
#include "base/file_io.h"
#include "base/utf8_text.h"

namespace fennowl::tools::read {

std::variant<ProjectText, ToolOutput> read_project_text(const std::string& path, const std::filesystem::path& project,
                                                        SecretFiles secrets) {
  auto resolved = resolve_path(path, project);
  if (!resolved) return ToolOutput{fmt::format("Error: {}", resolved.error()), false};
  if (secrets == SecretFiles::refused) {
    if (auto refusal = secret_refusal(path, *resolved, project)) return ToolOutput{std::move(*refusal), false};
  }
  auto dir = ProjectDir::open(project);
  if (!dir) return ToolOutput{fmt::format("Error: {}", dir.error()), false};
  // secret_refusal judged only the paths; with this flag the opened file is judged too, and a
  // refusal there gets the same text.
  auto text = dir->read_file(*resolved, secrets == SecretFiles::refused);
  if (!text && is_closed_file_error(text.error())) return ToolOutput{tolk::secret_read_refusal(), false};
  if (!text) return ToolOutput{access_error_text(text.error(), path, fmt::format("Error reading {}", path)), false};
  if (!utf8_text::is_valid(*text))
    return ToolOutput{fmt::format("Error reading {}: stream did not contain valid UTF-8", path), false};
  return ProjectText{std::move(*dir), std::move(*resolved), std::move(*text)};
}

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project, SecretFiles secrets) {
  const std::string* path = string_arg(args, "path");
  if (!path) return {"Missing required parameter: path", false};
  auto read = read_project_text(*path, project, secrets);
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  const std::string* text = &std::get<ProjectText>(read).text;

  const auto lines = file_io::split_lines(*text, file_io::CarriageReturn::BeforeLineFeed);
  const auto start_line = uint_arg(args, "start_line");
  const auto end_line = uint_arg(args, "end_line");
  // Lines count from 1 and end_line is inclusive: 3 to 5 becomes first 2, end 5, so indices 2 to
  // 4.
  std::uint64_t first = start_line && *start_line >= 1 ? *start_line - 1 : 0;
  std::uint64_t end = end_line ? *end_line : lines.size();
  end = std::min<std::uint64_t>(end, lines.size());
  // A start past the end gives empty output with success true: start_line 8 with end_line 5 lowers
  // first from 7 to 5.
  first = std::min(first, end);

  std::string out;
  std::size_t bytes = 0;
  // Eight extra bytes cover a number of up to five digits, the colon, space and line feed.
  for (std::uint64_t i = first; i < end; ++i) bytes += lines[i].size() + 8;
  out.reserve(bytes);
  for (std::uint64_t i = first; i < end; ++i) {
    if (i != first) out += '\n';
    out += fmt::format("{:>4}: ", i + 1);
    out.append(lines[i]);
  }
  return {std::move(out), true};
}

}  // namespace fennowl::tools::read
