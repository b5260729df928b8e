#include "agent/tools/write_file.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/text.h"

namespace fennowl::tools::write {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project, SecretFiles secrets) {
  const std::string* path = string_arg(args, "path");
  if (!path) return {"Missing required parameter: path", false};
  const std::string* content = string_arg(args, "content");
  if (!content) return {"Missing required parameter: content", false};
  auto resolved = resolve_path(*path, project);
  if (!resolved) return {fmt::format("Error: {}", resolved.error()), false};
  if (secrets == SecretFiles::refused) {
    if (auto refusal = secret_refusal(*path, *resolved, project)) return {std::move(*refusal), false};
  }

  auto dir = ProjectDir::open(project);
  if (!dir) return {fmt::format("Error: {}", dir.error()), false};

  // Missing folders above the file (or a file where a folder should be,
  // further up) are created; a parent that is there as a file is left to
  // fail the write.
  if (*resolved != dir->path()) {
    const auto parent = resolved->parent_path();
    auto there = dir->open(parent, O_PATH);
    if (!there && there.error().is(ErrorKind::not_found)) {
      auto made = dir->make_dirs(parent);
      if (!made) return {access_error_text(made.error(), *path, "Error creating directories"), false};
    }
  }
  auto written = dir->replace_file(*resolved, *content);
  if (!written) return {access_error_text(written.error(), *path, fmt::format("Error writing {}", *path)), false};
  return {fmt::format("Wrote {} lines to {}", count_lines(*content), *path), true};
}

}  // namespace fennowl::tools::write
