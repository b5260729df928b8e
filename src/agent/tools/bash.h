// The bash tool: the permission gate on the command safety classifier and
// the run of an allowed command.
//
// A run is an awaitable on the caller's executor (base/process): the
// child's exit and its two output pipes are awaited together, so the
// runtime's threads never block on the child, and the output is kept in
// bounded memory. The child runs in a session (and process group) of its
// own with /dev/null as standard input and the agent's environment, without
// its secrets (see command_environment), plus
// the process settings' variables (FENNOWL_DEBUG, FENNOWL_MODEL); when a run is
// abandoned (time-out, cancellation of the awaiting task, or a failure while
// waiting) the whole group is killed, including background processes the
// command started. A command that ends normally may leave background jobs
// running in its group until the agent ends (end_background_jobs).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/sandbox.h"
#include "agent/tools/tool.h"
#include "command_boundary.h"

namespace fennowl::tools::bash {

// The gate, the environment and the background jobs are the shared
// mechanism of every program that runs a model's commands
// (command_boundary.h); the bash tool is its user on the runtime.
using BashVerdict = command_boundary::Verdict;
using command_boundary::classify_command;
using command_boundary::command_environment;
using command_boundary::end_background_jobs;
using command_boundary::Inherit;
using command_boundary::verdict_for;

// Runs `bash -c command` in the project folder until it has exited and its
// output on the way has come (100 ms more at most): a background job it
// started may keep running, as in a terminal, holding the pipes or not
// (what it prints later is read and dropped), and is killed with its
// process group by end_background_jobs (or by a termination signal). With `confine`, the command and everything
// it starts are held to that boundary by the kernel (base/sandbox); where
// the kernel has no Landlock the command runs unconfined, which is noted
// once in the engine log (and as a "[DEBUG]" line in debug mode). The
// command's environment is the agent's as `inherit` says (see
// command_environment). Fails when bash cannot be started or confined, or
// the wait fails.
rt::Task<Result<ToolOutput>> run_command(std::string command, std::filesystem::path project,
                                         std::optional<sandbox::Policy> confine = std::nullopt,
                                         Inherit inherit = Inherit::without_credentials);

// Runs the command under a time-out (whole seconds; a deadline too far to be
// represented means none). On time-out the run is abandoned, killing its
// process group, and the output is "Command timed out after {}s". The run
// and its timer race on a strand of their own, so any executor may await it;
// a cancellation of the caller ends the run (its group killed) before the
// caller goes on.
rt::Task<ToolOutput> run_with_timeout(std::string command, std::filesystem::path project, std::uint64_t timeout_secs,
                                      std::optional<sandbox::Policy> confine = std::nullopt,
                                      Inherit inherit = Inherit::without_credentials);

// The whole bash branch of the dispatcher: argument check, gate, confinement
// to the project and an environment without credentials (none of the three
// with `skip_permissions`), run under the time-out.
rt::Task<ToolOutput> execute(nlohmann::json args, std::filesystem::path project, std::uint64_t timeout_secs,
                             bool skip_permissions);

// Joins the captured outputs into the tool's text (invalid UTF-8 replaced,
// standard error after standard output, more than 200 lines cut to the first
// and last 10, "(no output)" when empty).
std::string shape_output(std::string_view out, std::string_view err);
// The same for captured streams, part of which may have been dropped: the
// dropped lines count in the cut, and a stream whose middle had to go shows
// "[... N bytes omitted ...]" there.
std::string shape_output(const process::Captured& out, const process::Captured& err);

// Kills a process group with SIGKILL when dropped while armed, and reaps
// its leader (a child of this process, not yet reaped when the guard is
// made) through a pidfd taken then, so that the wait never meets another
// process that got its pid.
class ProcessGroupGuard {
 public:
  explicit ProcessGroupGuard(pid_t pgid);
  ~ProcessGroupGuard();
  ProcessGroupGuard(const ProcessGroupGuard&) = delete;
  ProcessGroupGuard& operator=(const ProcessGroupGuard&) = delete;
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  pid_t pgid_;
  int pidfd_ = -1;
  bool armed_ = true;
};

}  // namespace fennowl::tools::bash
