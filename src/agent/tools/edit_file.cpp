/*
 * Swaps one exact piece of text in a project file for another. The three string arguments are
 * checked first, then the file is read through the shared project reader, which yields either a
 * finished refusal or the text with its open folder handle. The edit goes ahead only when the old
 * text is counted exactly once, and the result is written back through that same handle.
 */
#include "agent/tools/edit_file.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/read_file.h"
#include "agent/tools/text.h"
#include "base/utf8_text.h"

namespace fennowl::tools::edit {

namespace {

// Non-overlapping occurrences scanning from the start. The empty text
// matches at every character boundary (code points + 1).
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  // For "ab" this gives 3, so an empty old_string is refused as ambiguous; for an empty file it
  // gives 1, and the new text becomes the whole content.
  if (needle.empty()) {
    std::size_t n = 1;
    for (char c : text)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
  }
  std::size_t n = 0;
  // Resuming after the whole match keeps matches apart: "aa" in "aaaa" is found at 0 and 2, giving
  // 2.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project, SecretFiles secrets) {
  const std::string* path = string_arg(args, "path");
  if (!path) return {"Missing required parameter: path", false};
  const std::string* old_string = string_arg(args, "old_string");
  if (!old_string) return {"Missing required parameter: old_string", false};
  const std::string* new_string = string_arg(args, "new_string");
  if (!new_string) return {"Missing required parameter: new_string", false};

  auto read = read::read_project_text(*path, project, secrets);
  if (auto* failed = std::get_if<ToolOutput>(&read)) return std::move(*failed);
  // These names refer into `read`, which must therefore outlive them.
  auto& [dir, resolved, file_text] = std::get<read::ProjectText>(read);
  const std::string* text = &file_text;

  const std::size_t count = count_occurrences(*text, *old_string);
  if (count == 0)
    return {fmt::format("Error: old_string not found in {}. Make sure it matches exactly.", *path), false};
  if (count > 1)
    return {fmt::format("Error: old_string found {} times in {}. It must be unique. Add more context to make it unique.",
                        count, *path),
            false};

  const std::size_t pos = text->find(*old_string);
  const auto line = 1 + static_cast<std::size_t>(std::count(text->begin(), text->begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  std::string updated = *text;
  updated.replace(pos, old_string->size(), *new_string);
  // The content is renamed into place, so a failure before the rename leaves the old file as it
  // was.
  auto written = dir.replace_file(resolved, updated);
  if (!written) return {access_error_text(written.error(), *path, fmt::format("Error writing {}", *path)), false};
  return {fmt::format("Replaced {} lines at line {} in {}", count_lines(*new_string), line, *path), true};
}

}  // namespace fennowl::tools::edit
