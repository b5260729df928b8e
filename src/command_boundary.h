// What a command a model asks for goes through before and while it runs,
// for every program that runs one: the agent's bash tool (on the runtime)
// and the desktop app's chat tools (on worker threads, no runtime). No
// Asio here: the decisions and the preparation are plain calls, the waiting
// is the caller's (Child::wait_leaving_group or Child::wait_blocking).
//
//   1. The check: the command safety classifier names the capabilities the
//      command needs; pipe-to-shell is denied, anything beyond writing or
//      deleting inside the project needs a confirmation nobody can give, so
//      the command is refused with a fixed text and nothing runs.
//   2. The environment: the program's own less its secrets
//      (env::is_secret), plus the caller's overrides.
//   3. The kernel boundary (base/sandbox): the project's Landlock rules,
//      the loopback-only network and a mount namespace of the command's own
//      in which the project's secrets (project_secrets), the home folder's
//      closed places and the Unix sockets of servers outside the boundary
//      are covered (base/mount_cover), applied in the child between fork
//      and exec; where the kernel has no Landlock the command runs
//      unconfined (the check alone decides) and the caller says so once in
//      its log.
//   4. Background jobs: a command that has ended may leave jobs running in
//      its process group; the group is kept (its leader unreaped) until the
//      jobs end or the program ends its commands (end_background_jobs, also
//      at exit).
// Waiving permissions skips 1 and 3 and passes the whole environment on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tolk/tolk.h>

#include "base/env.h"
#include "base/error.h"
#include "base/background_jobs.h"
#include "base/process.h"
#include "base/sandbox.h"

namespace fennowl::command_boundary {

// --- 1. the check ----------------------------------------------------------------

// The check's answer.
struct Verdict {
  enum class Kind { Allow, Confirm, Deny };
  Kind kind = Kind::Allow;
  // For Confirm and Deny: the capabilities that caused the verdict.
  tolk::CapabilitySet listed;
  // Everything the classifier said the command needs.
  tolk::CapabilitySet all;
};

// The verdict for a capability set: pipe-to-shell is denied outright; any
// capability other than writing or deleting inside the repository needs a
// confirmation; otherwise the command is allowed.
Verdict verdict_for(const tolk::CapabilitySet& caps);

// Classifies `command` with a fresh classifier, the project folder being both
// the working folder and the repository, the home folder HOME's (or /tmp).
// Fails only when the classifier cannot be built.
Result<Verdict> classify_command(std::string_view command, const std::filesystem::path& project);

// What the model gets instead of the output of a refused command:
// "Command denied. Requires: …" or "Command requires confirmation: ….
// Interactive approval not yet implemented — command denied."; nothing for
// Allow.
std::optional<std::string> refusal_text(const Verdict& verdict);

// The whole check: nothing when the command may run, else the text the
// model gets in place of its output (the refusal, or "Error executing
// command: …" when the classifier cannot be built).
std::optional<std::string> check(std::string_view command, const std::filesystem::path& project);

// --- 2. the environment -------------------------------------------------------

// How much of the program's environment a command inherits.
enum class Inherit {
  // Everything but the secrets (env::is_secret: names that look like
  // credentials, values holding a URL with a password): the provider keys
  // the program reads are among them, so a command cannot hand a key back
  // to the model.
  without_credentials,
  // Everything (permissions waived).
  everything,
};

// The environment a command gets: `from` (the program's variables), less
// the secret ones unless `inherit` says everything, with `overrides`
// replacing or adding variables.
std::vector<process::EnvVar> command_environment(const env::Vars& from, Inherit inherit,
                                                 const std::vector<process::EnvVar>& overrides = {});

// --- 3. the kernel boundary --------------------------------------------------------

// The places a confined command finds covered (`policy`'s project and
// home): the home folder's closed places (sandbox::credential_paths) that
// exist, the project's secrets unless `policy.project_secrets_open`, and the
// sockets of servers outside the boundary outside the project.
// Folders of the project the search for secrets could not read, not
// reported before, go to `not_searched` (when given) and to the engine log.
mount_cover::Covers covers_for(const sandbox::Policy& policy, std::vector<std::string>* not_searched = nullptr);

// The kernel's boundary for `policy`, with the covers where the kernel
// offers a mount namespace (sandbox::support().covers).
Result<sandbox::Confinement> confine(const sandbox::Policy& policy, std::vector<std::string>* not_searched = nullptr);

// A command ready to start: `command` with its environment and, when
// confined, the hook that applies the rules in the child. The rules live as
// long as this object: start the child before dropping it (moving it is
// fine).
struct Prepared {
  process::Command command;
  // Set when the kernel's boundary applies (Landlock available and a policy
  // given).
  std::optional<sandbox::Confinement> confinement;
  // Folders of the project the search for its secrets could not read,
  // named here once per process (for the caller's log): there the check
  // alone keeps secrets from commands.
  std::vector<std::string> not_searched;
};

// Prepares `command` (program, arguments, working folder, streams and the
// rest as the caller set them) to run for a model: its environment is
// `from` as `inherit` says, plus `overrides`; with `confine` it runs under
// that boundary where the kernel has Landlock (sandbox::support()). Fails when the rules cannot be built (the project folder cannot be
// opened, say).
Result<Prepared> prepare(process::Command command, const std::optional<sandbox::Policy>& confine,
                         const env::Vars& from, Inherit inherit,
                         const std::vector<process::EnvVar>& overrides = {});

// --- 4. background jobs ------------------------------------------------------------

// A command (a group leader, started with new_session and waited for
// without reaping) has ended: its group is kept while a job of it still
// runs, its output read and dropped (process::keep_background_jobs); each
// program ends them when its commands' owner ends (the agent, the chat
// window), and at exit.
using process::end_background_jobs;
using process::keep_background_jobs;

}  // namespace fennowl::command_boundary
