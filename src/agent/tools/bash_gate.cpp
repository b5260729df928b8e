#include <fmt/format.h>

#include "agent/tools/args.h"
#include "agent/tools/bash.h"

namespace fennowl::tools::bash {

namespace fs = std::filesystem;

rt::Task<ToolOutput> execute(nlohmann::json args, fs::path project, std::uint64_t timeout_secs,
                             bool skip_permissions) {
  const std::string* given = string_arg(args, "command");
  if (!given) co_return ToolOutput{"Missing required parameter: command", false};
  std::string command = *given;

  if (!skip_permissions) {
    if (auto refused = command_boundary::check(command, project)) co_return ToolOutput{std::move(*refused), false};
  }

  // The gate, the kernel's boundary and the credentials kept out of the
  // command's environment go together: the flag that skips one skips all.
  std::optional<sandbox::Policy> confine;
  if (!skip_permissions) confine = sandbox::Policy::for_project(project);
  co_return co_await run_with_timeout(std::move(command), std::move(project), timeout_secs, std::move(confine),
                                      skip_permissions ? Inherit::everything : Inherit::without_credentials);
}

}  // namespace fennowl::tools::bash
