#include "command_boundary.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "base/paths.h"

namespace fennowl::command_boundary {

namespace fs = std::filesystem;

// --- the check ----------------------------------------------------------------------

Verdict verdict_for(const tolk::CapabilitySet& caps) {
  using tolk::Capability;
  if (caps.contains(Capability::PipeToShell)) return {Verdict::Kind::Deny, {Capability::PipeToShell}, caps};
  tolk::CapabilitySet confirm;
  for (Capability c : caps.to_vector())
    if (c != Capability::WriteInsideRepo && c != Capability::DeleteInsideRepo) confirm.insert(c);
  if (!confirm.empty()) return {Verdict::Kind::Confirm, confirm, caps};
  return {Verdict::Kind::Allow, {}, caps};
}

Result<Verdict> classify_command(std::string_view command, const fs::path& project) {
  std::string why;
  auto classifier = tolk::Classifier::create(&why);
  if (!classifier) return Error(why.empty() ? std::string("failed to build the command classifier") : why);
  tolk::Context context;
  context.cwd = project;
  context.repo_root = project;
  context.home = paths::home().value_or("/tmp");
  return verdict_for(classifier->classify(command, context));
}

std::optional<std::string> refusal_text(const Verdict& verdict) {
  switch (verdict.kind) {
    case Verdict::Kind::Deny:
      return tolk::denial_text(verdict.listed);
    case Verdict::Kind::Confirm:
      return tolk::confirmation_text(verdict.listed);
    case Verdict::Kind::Allow:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> check(std::string_view command, const fs::path& project) {
  auto verdict = classify_command(command, project);
  if (!verdict) return fmt::format("Error executing command: {}", verdict.error());
  return refusal_text(*verdict);
}

// --- the environment --------------------------------------------------------------

std::vector<process::EnvVar> command_environment(const env::Vars& from, Inherit inherit,
                                                 const std::vector<process::EnvVar>& overrides) {
  std::vector<process::EnvVar> vars;
  vars.reserve(from.size() + overrides.size());
  for (const auto& [name, value] : from) {
    if (inherit == Inherit::without_credentials && env::is_secret(name, value)) continue;
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&name = name](const process::EnvVar& v) { return v.first == name; });
    if (!replaced) vars.emplace_back(name, value);
  }
  vars.insert(vars.end(), overrides.begin(), overrides.end());
  return vars;
}

// --- the kernel boundary --------------------------------------------------------------

Result<Prepared> prepare(process::Command command, const std::optional<sandbox::Policy>& confine,
                         const env::Vars& from, Inherit inherit, const std::vector<process::EnvVar>& overrides) {
  Prepared out;
  if (confine && sandbox::support().available()) {
    auto confinement = sandbox::Confinement::prepare(*confine);
    FENNOWL_TRY(confinement);
    out.confinement = std::move(*confinement);
  }
  command.env = process::Environment::exactly(command_environment(from, inherit, overrides));
  if (out.confinement) command.hook = out.confinement->hook();
  out.command = std::move(command);
  return out;
}

}  // namespace fennowl::command_boundary
