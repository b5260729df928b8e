/*
 * Maps a tool name to the function that runs it: bash is awaited and alone receives the timeout
 * and the permission flag, while the other tools return their output directly.
 */
#include "tools/dispatch.h"

#include <fmt/format.h>

#include "tools/bash.h"
#include "tools/edit_file.h"
#include "tools/ls.h"
#include "tools/read_file.h"
#include "tools/write_file.h"

namespace fennowl::tools {

// Parameters are taken by value, so the coroutine frame owns them while bash is awaited.
rt::Task<ToolOutput> execute(std::string name, nlohmann::json args, std::filesystem::path project,
                             std::uint64_t bash_timeout_secs, bool skip_permissions) {
  if (name == "read_file") co_return read::execute(args, project);
  if (name == "write_file") co_return write::execute(args, project);
  if (name == "edit_file") co_return edit::execute(args, project);
  if (name == "ls") co_return ls::execute(args, project);
  if (name == "bash")
    co_return co_await bash::execute(std::move(args), std::move(project), bash_timeout_secs, skip_permissions);
  // An unmatched name gives an ordinary result with a message, not an exception.
  co_return ToolOutput{fmt::format("Unknown tool: {}", name), false};
}

}  // namespace fennowl::tools
