/*
 * Decides whether a command string may run, and builds the environment and kernel confinement it
 * starts with. check passes the string through classify_command, verdict_for and refusal_text, and
 * yields a text only when the command is refused. prepare is a separate path that does not consult
 * the check, so a caller that wants both has to call both. It gathers the covers and the
 * confinement first, then fills in the environment and the hook; starting the command is left to
 * the caller.
 */
#include "command_boundary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "base/logging.h"
#include "base/paths.h"
#include "project_secrets.h"

namespace fennowl::command_boundary {

namespace fs = std::filesystem;

// --- the check ----------------------------------------------------------------------

Verdict verdict_for(const tolk::CapabilitySet& caps) {
  using tolk::Capability;
  // Tested first, so it outranks the rest: PipeToShell with WriteInsideRepo gives Deny listing
  // PipeToShell alone, while `all` keeps both.
  if (caps.contains(Capability::PipeToShell)) return {Verdict::Kind::Deny, {Capability::PipeToShell}, caps};
  tolk::CapabilitySet confirm;
  // Only what goes beyond the two permitted capabilities is listed, so the refusal names the real
  // cause. An empty set, or one holding just those two, falls through to Allow.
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
  // A classifier that cannot be built gives a text too, so the command is refused rather than run
  // unchecked.
  if (!verdict) return fmt::format("Error executing command: {}", verdict.error());
  return refusal_text(*verdict);
}

// --- the environment --------------------------------------------------------------

std::vector<process::EnvVar> command_environment(const env::Vars& from, Inherit inherit,
                                                 const std::vector<process::EnvVar>& overrides) {
  std::vector<process::EnvVar> vars;
  vars.reserve(from.size() + overrides.size());
  // A variable that is also in `overrides` is dropped here and added at the end: PATH=/a with the
  // override PATH=/b leaves one entry, PATH=/b. Overrides do not go through the secret test.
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

namespace {

// Compares text, so both paths should be resolved already. The character after the prefix must be
// a slash: for folder /a/b, /a/b/c is inside and /a/bc is not. The root already ends in its slash
// and needs its own case.
bool is_inside_or_same(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

// Given a null buffer, realpath allocates the result with malloc, hence the free. Nothing is
// returned for a path that does not exist or cannot be resolved.
std::optional<std::string> real_path(const fs::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string s(r);
  std::free(r);
  return s;
}

}  // namespace

mount_cover::Covers covers_for(const sandbox::Policy& policy, std::vector<std::string>* not_searched) {
  mount_cover::Covers covers;
  const auto project = real_path(policy.project);
  if (policy.home) {
    for (std::string_view rel : sandbox::credential_paths()) {
      // Links are resolved so that the place recorded is the target itself. The stat tells a
      // folder from a file, which the cover records.
      const auto place = real_path(*policy.home / rel);
      struct stat st {};
      if (place && ::stat(place->c_str(), &st) == 0) covers.places.push_back({*place, S_ISDIR(st.st_mode)});
    }
  }
  if (project && !policy.project_secrets_open) {
    project_secrets::Found found = project_secrets::find(*project);
    for (const auto& folder : found.newly_unwalked)
      logging::log("boundary", logging::Level::Warn,
                   fmt::format("the search for secrets could not read {} (past its bound or refused): there the "
                               "command check alone keeps them from commands",
                               folder));
    if (not_searched)
      not_searched->insert(not_searched->end(), found.newly_unwalked.begin(), found.newly_unwalked.end());
    // Each cover is a mount of its own: a project holding more secrets than
    // this has the rest kept by the check alone, said once.
    constexpr std::size_t kMostCovered = 10000;
    // With 10,001 places the last one is dropped. The flag is shared by the whole process, so a
    // later project over the bound is cut without a warning.
    if (found.places.size() > kMostCovered) {
      static std::once_flag said;
      std::call_once(said, [&] {
        logging::log("boundary", logging::Level::Warn,
                     fmt::format("{} holds {} files named as secrets; only the first {} are covered for commands",
                                 *project, found.places.size(), kMostCovered));
      });
      found.places.resize(kMostCovered);
    }
    covers.places.insert(covers.places.end(), std::make_move_iterator(found.places.begin()),
                         std::make_move_iterator(found.places.end()));
  }
  // Runs even when the project's secrets are left open. If the project path could not be resolved,
  // no socket counts as inside it and all of them are covered.
  for (auto& socket : mount_cover::outside_socket_paths())
    if (!project || !is_inside_or_same(socket, *project)) covers.places.push_back({std::move(socket), false});
  return covers;
}

Result<sandbox::Confinement> confine(const sandbox::Policy& policy, std::vector<std::string>* not_searched) {
  std::shared_ptr<const mount_cover::Prepared> covers;
  // Without mount namespaces the pointer stays null and no search is made, so `not_searched` is
  // left as it was; the other rules are still prepared.
  if (sandbox::support().covers)
    covers = std::make_shared<const mount_cover::Prepared>(covers_for(policy, not_searched));
  return sandbox::Confinement::prepare(policy, std::move(covers));
}

Result<Prepared> prepare(process::Command command, const std::optional<sandbox::Policy>& confine,
                         const env::Vars& from, Inherit inherit, const std::vector<process::EnvVar>& overrides) {
  Prepared out;
  if (confine && sandbox::support().available()) {
    // The parameter `confine` hides the function of that name, hence the qualified call.
    auto confinement = command_boundary::confine(*confine, &out.not_searched);
    FENNOWL_TRY(confinement);
    out.confinement = std::move(*confinement);
  }
  // Replaces whatever environment the caller had set on the command; the hook below is replaced
  // only when the command is confined.
  command.env = process::Environment::exactly(command_environment(from, inherit, overrides));
  if (out.confinement) command.hook = out.confinement->hook();
  out.command = std::move(command);
  return out;
}

}  // namespace fennowl::command_boundary
