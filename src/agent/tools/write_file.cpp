#include "agent/tools/write_file.h"

#include <system_error>

#include <fmt/format.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/text.h"

namespace fennowl::tools::write {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project) {
  const std::string* path = string_arg(args, "path");
  if (!path) return {"Missing required parameter: path", false};
  const std::string* content = string_arg(args, "content");
  if (!content) return {"Missing required parameter: content", false};
  auto resolved = resolve_path(*path, project);
  if (!resolved) return {fmt::format("Error: {}", resolved.error()), false};

  const auto parent = resolved->parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return {fmt::format("Error creating directories: {}", ec.message()), false};
  }
  auto written = write_whole_file(*resolved, *content);
  if (!written) return {fmt::format("Error writing {}: {}", *path, written.error()), false};
  return {fmt::format("Wrote {} lines to {}", count_lines(*content), *path), true};
}

}  // namespace fennowl::tools::write
