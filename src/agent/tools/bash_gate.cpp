#include <cstdlib>

#include <fmt/format.h>

#include <tolk/secrets.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/bash.h"
#include "agent/tools/text.h"
#include "base/utf8_text.h"

namespace fennowl::tools::bash {

namespace fs = std::filesystem;

BashVerdict verdict_for(const tolk::CapabilitySet& caps) {
  using tolk::Capability;
  if (caps.contains(Capability::PipeToShell)) return {BashVerdict::Kind::Deny, {Capability::PipeToShell}, caps};
  tolk::CapabilitySet confirm;
  for (Capability c : caps.to_vector())
    if (c != Capability::WriteInsideRepo && c != Capability::DeleteInsideRepo) confirm.insert(c);
  if (!confirm.empty()) return {BashVerdict::Kind::Confirm, confirm, caps};
  return {BashVerdict::Kind::Allow, {}, caps};
}

Result<BashVerdict> classify_command(std::string_view command, const fs::path& project) {
  std::string why;
  auto classifier = tolk::Classifier::create(&why);
  if (!classifier) return Error(why.empty() ? std::string("failed to build the command classifier") : why);
  return verdict_for(classifier->classify(command, check_context(project)));
}

rt::Task<ToolOutput> execute(nlohmann::json args, fs::path project, std::uint64_t timeout_secs,
                             bool skip_permissions) {
  const std::string* given = string_arg(args, "command");
  if (!given) co_return ToolOutput{"Missing required parameter: command", false};
  std::string command = *given;

  if (!skip_permissions) {
    auto verdict = classify_command(command, project);
    if (!verdict) co_return ToolOutput{fmt::format("Error executing command: {}", verdict.error()), false};
    switch (verdict->kind) {
      case BashVerdict::Kind::Deny:
        co_return ToolOutput{tolk::denial_text(verdict->listed), false};
      case BashVerdict::Kind::Confirm:
        co_return ToolOutput{tolk::confirmation_text(verdict->listed), false};
      case BashVerdict::Kind::Allow:
        break;
    }
  }

  // The gate, the kernel's boundary and the credentials kept out of the
  // command's environment go together: the flag that skips one skips all.
  std::optional<sandbox::Policy> confine;
  if (!skip_permissions) confine = sandbox::Policy::for_project(project);
  co_return co_await run_with_timeout(std::move(command), std::move(project), timeout_secs, std::move(confine),
                                      skip_permissions ? Inherit::everything : Inherit::without_credentials);
}

}  // namespace fennowl::tools::bash
