#include "agent/tools/dispatch.h"

#include <fmt/format.h>

#include "agent/tools/bash.h"
#include "agent/tools/edit_file.h"
#include "agent/tools/ls.h"
#include "agent/tools/read_file.h"
#include "agent/tools/write_file.h"

namespace fennowl::tools {

rt::Task<ToolOutput> execute(std::string name, nlohmann::json args, std::filesystem::path project,
                             std::uint64_t bash_timeout_secs, bool skip_permissions) {
  // The file tools keep secrets back as the bash tool's check does, and
  // give them up when the user waived that check.
  const SecretFiles secrets = skip_permissions ? SecretFiles::allowed : SecretFiles::refused;
  if (name == "read_file") co_return read::execute(args, project, secrets);
  if (name == "write_file") co_return write::execute(args, project, secrets);
  if (name == "edit_file") co_return edit::execute(args, project, secrets);
  if (name == "ls") co_return ls::execute(args, project);
  if (name == "bash")
    co_return co_await bash::execute(std::move(args), std::move(project), bash_timeout_secs, skip_permissions);
  co_return ToolOutput{fmt::format("Unknown tool: {}", name), false};
}

}  // namespace fennowl::tools
