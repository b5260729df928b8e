// Child processes: start a program with an explicit argument list,
// environment, working folder and standard streams; collect its output in
// bounded memory; wait for it on the runtime; end it (and its process group).
//
// A child is started with clone(CLONE_VM | CLONE_VFORK), as posix_spawn
// does, so that starting one costs the same however large this process is.
// Between the clone and the exec the child shares this process's memory: the
// code that runs there (including a caller's `ChildHook`) makes system calls
// only and never writes to memory other than its own stack.
//
// Children are also entered in a process-wide table that a signal handler
// can walk without locks: `install_termination_handlers` makes SIGINT,
// SIGTERM and SIGHUP kill every listed child (and its group) before the
// program ends, so that no command outlives the agent. The tables are
// bounded (1,024 children at once): a child that could not be listed is not
// started, and the start fails saying so.
//
// A child is waited for and reaped through its pidfd, which never names
// another process that got its pid. A child that something else reaped has
// no status: its wait fails (ExitStatus::reaped_elsewhere), it never reads
// as a success.
//
// What finished commands leave running (their process groups, what this
// process adopts) is base/background_jobs.h's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"

namespace fennowl::process {

// --- exit status --------------------------------------------------------------

// A waitpid() status.
struct ExitStatus {
  int raw = 0;
  // Something else reaped the child (a wait found no such child): there is
  // no status, and it is neither an exit nor a signal.
  bool reaped_elsewhere = false;

  bool exited() const;
  int code() const;  // the exit code when exited()
  bool signaled() const;
  int signal() const;  // the signal number when signaled()
  // Exited by itself with status 0.
  bool success() const { return exited() && code() == 0; }
  // "exit status: N", or "signal: N (NAME)" (plus " (core dumped)"), or
  // "no exit status (reaped elsewhere)".
  std::string describe() const;
};

// "SIGKILL" for SIGKILL and the other common signals; nullptr otherwise.
const char* signal_name(int sig);

// --- what the child gets --------------------------------------------------------

// Variable name and value.
using EnvVar = std::pair<std::string, std::string>;

struct Environment {
  // This process's environment, with `overrides` replacing variables of the
  // same name (or added when there is none).
  static Environment inherit(std::vector<EnvVar> overrides = {}) { return {true, std::move(overrides)}; }
  // Exactly these variables.
  static Environment exactly(std::vector<EnvVar> vars) { return {false, std::move(vars)}; }

  bool inherit_parent = true;
  std::vector<EnvVar> vars;
};

// Standard input of the child.
struct Input {
  enum class Kind { null, inherit, bytes };
  static Input null() { return {Kind::null, {}}; }
  static Input inherit() { return {Kind::inherit, {}}; }
  // The child reads these bytes, then end of file.
  static Input bytes(std::string data) { return {Kind::bytes, std::move(data)}; }

  Kind kind = Kind::null;
  std::string data;
};

// Where standard output or standard error of the child goes.
struct Output {
  enum class Kind { pipe, null, inherit, file };
  // Captured by `Child::wait` (see CaptureLimits).
  static Output pipe() { return {Kind::pipe, {}, false}; }
  static Output null() { return {Kind::null, {}, false}; }
  static Output inherit() { return {Kind::inherit, {}, false}; }
  // Created when missing (mode 0644), truncated unless `append`.
  static Output file(std::filesystem::path path, bool append = false) {
    return {Kind::file, std::move(path), append};
  }

  Kind kind = Kind::pipe;
  std::filesystem::path path;
  bool append = false;
};

// How much of a captured stream is kept: its first lines and its last
// lines (one more is kept, see OutputCapture), each part bounded in bytes. A stream that fits in both parts is
// kept whole; of a longer one the middle is dropped and only counted, so a
// command printing hundreds of megabytes costs a few megabytes at most.
struct CaptureLimits {
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t head_lines = kAll;
  std::size_t head_bytes = 1 << 20;
  std::size_t tail_lines = kAll;
  std::size_t tail_bytes = 1 << 20;
};

// What was kept of one stream: `head`, then `omitted_bytes` bytes (holding
// `omitted_newlines` line feeds) that were dropped, then `tail`.
struct Captured {
  std::string head;
  std::string tail;
  std::uint64_t omitted_bytes = 0;
  std::uint64_t omitted_newlines = 0;

  bool complete() const { return omitted_bytes == 0; }
  std::uint64_t total_bytes() const { return head.size() + omitted_bytes + tail.size(); }
  // The whole stream when complete(); otherwise head and tail around
  // `marker`.
  std::string joined(std::string_view marker = {}) const;
};

// The bounded buffer behind a captured stream. Amortised constant work per
// byte; at most head_bytes + 2 * tail_bytes held.
class OutputCapture {
 public:
  explicit OutputCapture(CaptureLimits limits = {}) : limits_(limits) {}
  void append(std::string_view data);
  Captured take() &&;

 private:
  void trim_tail();

  CaptureLimits limits_;
  std::string head_;
  std::size_t head_newlines_ = 0;
  bool head_full_ = false;
  std::string tail_;
  std::size_t tail_newlines_ = 0;
  std::uint64_t omitted_bytes_ = 0;
  std::uint64_t omitted_newlines_ = 0;
};

// Code run in the child after its streams, folder and session are set up
// and just before the exec. It shares the parent's memory (see above): only
// system calls, no allocation, no writes outside its own stack. Returns 0,
// or an errno value that makes the start fail with that error.
struct ChildHook {
  int (*run)(const void* data) noexcept = nullptr;
  const void* data = nullptr;
  // Names the step in the start error ("{what}: {reason}"); empty: the
  // reason alone.
  const char* what = "";
};

struct Command {
  // A path, or a name looked up on the PATH of the child's environment.
  std::string program;
  // The arguments after argv[0] (which is `program`).
  std::vector<std::string> args;
  Environment env = Environment::inherit();
  // Working folder; empty: this process's.
  std::filesystem::path cwd;
  Input in = Input::null();
  Output out = Output::pipe();
  Output err = Output::pipe();
  CaptureLimits capture;
  // A session (and so a process group) of its own: kill() and the drop then
  // reach everything the child started that stayed in the group.
  bool new_session = false;
  std::optional<ChildHook> hook;
  // Dropping a child that was never waited for kills it (its group with
  // new_session) with SIGKILL; reap_on_drop also collects its status in the
  // background, so that no zombie remains.
  bool reap_on_drop = true;
  // Listed for the termination handlers.
  bool kill_on_termination = true;
};

struct Finished {
  ExitStatus status;
  Captured out;
  Captured err;
};

// Ends a blocking run early from another thread: once `request` is called,
// the run kills the child (its whole group when it leads one) as its
// deadline would, and reports `stopped`. One per run; it outlives the run.
class RunStop {
 public:
  RunStop();
  ~RunStop();
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // Any thread, any number of times; also before the run starts.
  void request() noexcept;
  bool requested() const noexcept;
  // Readable once requested (for poll).
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// After a shell has exited, how long its output still on the way is read
// for: a background job that keeps the pipes open does not hold the caller.
inline constexpr std::chrono::milliseconds kOutputGraceAfterExit{100};

// Bounds of a blocking run.
struct RunLimits {
  // After the child has exited, its pipes are read for at most this long
  // more: a background process it left holding them does not hold the
  // caller. What is already in the pipes is still taken. None: until the
  // pipes close.
  std::optional<std::chrono::milliseconds> grace_after_exit;
  // The whole run. When it passes, the child is killed with SIGKILL (its
  // whole group when it leads one: start it with new_session) and the run
  // ends once it has exited, the pipes read as after an exit. None: no limit;
  // a deadline too far for the clock is none too.
  std::optional<std::chrono::milliseconds> deadline;
  // Another thread's way to end the run early (see RunStop); not owned.
  const RunStop* stop = nullptr;
  // For a child that leads a process group (new_session): once it has
  // exited it is not reaped (its status is in the result), so that its
  // group, with any background job left running there, can be handed to
  // keep_background_jobs; run_blocking hands it over itself.
  bool keep_background_jobs = false;
};

struct Ran {
  Finished finished;
  bool timed_out = false;    // the deadline passed and the child was killed
  bool stopped = false;      // the RunStop was requested and the child was killed
  bool output_cut = false;   // the pipes were still open when reading stopped
};

class Child {
 public:
  Child();
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the command. Fails (with the system's reason) when the program,
  // the working folder or a file cannot be opened, when the hook fails, or
  // when the child could not be listed (too many at once); nothing is left
  // running then.
  static Result<Child> spawn(const Command& command);

  pid_t pid() const;
  // Not yet reaped.
  bool running() const;

  // Reads both captured streams to their end and waits for the exit, all at
  // once (neither pipe can fill up and stall the child). A command whose
  // background process keeps a pipe open is waited for until it closes it.
  // Once per child.
  rt::Task<Result<Finished>> wait();
  // For a child that leads a process group (new_session) whose background
  // processes may outlive it: as wait(), but once the child has exited its
  // pipes are read for at most `grace_after_exit` more (what is in them by
  // then is taken), so that a background process holding them does not hold
  // the caller; pipes still open then are drained (drain_in_background). The child is not reaped: its status is in the result, and as
  // a zombie it keeps its group's id from being reused, so that dropping the
  // Child (or a termination signal) still kills what is left in its group.
  // try_wait() reaps it. Once per child, instead of wait().
  rt::Task<Result<Finished>> wait_leaving_group(std::chrono::milliseconds grace_after_exit);
  // Waits for the exit only (streams that are not captured).
  rt::Task<Result<ExitStatus>> wait_exit();
  // The status once the child has exited (reaping it), without waiting.
  std::optional<ExitStatus> try_wait();

  // Sends `sig` to the child's group when it leads one, else to the child.
  // Nothing once it is reaped, or once something else reaped it (its
  // numbers may be another's by then); a lone child through its pidfd.
  void kill(int sig) noexcept;
  // SIGTERM, up to `grace` for the exit, then SIGKILL and the exit.
  rt::Task<ExitStatus> terminate(std::chrono::milliseconds grace);

  // `wait` on the calling thread, within `limits` (see run_blocking).
  Result<Ran> wait_blocking(const RunLimits& limits = {});

  // Started with new_session: the leader of its process group.
  bool leads_group() const;
  // Has exited (reaped or not), without reaping it.
  bool exited();

  struct State;  // defined in process.cpp

 private:
  std::unique_ptr<State> st_;
};

// --- running to the end without the runtime ----------------------------------

// Starts the command and waits for it on the calling thread (no runtime
// needed: for the desktop app's threads), reading both captured streams as
// they come, within `limits`. Standard input as the command says
// (Input::bytes gives the child those bytes, then end of file). Pipes still
// open when reading stops are drained (drain_in_background, in
// base/pipe_drain.h); with limits.keep_background_jobs the child goes to
// keep_background_jobs.
Result<Ran> run_blocking(const Command& command, const RunLimits& limits = {});

// --- the program's own memory ---------------------------------------------------

// Makes this process unreadable to every other process of the user,
// its children included (prctl PR_SET_DUMPABLE 0): its /proc files
// (environ, mem, maps, fd, ...) become root's, a debugger cannot attach
// without CAP_SYS_PTRACE, and no core dump is written. Programs that hold
// keys call it first thing in main. The children it starts after an exec
// are readable as usual. Returns false when the kernel refused.
bool keep_memory_private() noexcept;

// Starts a child that runs `hook` and ends without exec'ing anything, and
// waits for it (blocking). Returns the hook's result (0 or an errno value).
// For probing what the kernel allows, and for setting up kernel objects
// once: with `share_descriptors` the child uses this process's descriptor
// table, so what it opens stays open here (a namespace it created, through
// /proc/self/ns/*, for instance), and it may write the numbers into the
// hook's data, which the caller reads once this returns.
int probe_in_child(const ChildHook& hook, bool share_descriptors = false);

// --- termination signals ------------------------------------------------------

// Sends SIGKILL to every child (or group) started with kill_on_termination
// that has not been reaped, and in a subreaper to every descendant.
// Async-signal-safe.
void kill_children() noexcept;

// True once SIGINT, SIGTERM or SIGHUP came (handlers installed): the
// children are being killed and, unless a task watches for the signal, the
// program ends. A child seen to end after this may have been killed by it.
bool terminating() noexcept;

// Installs handlers for SIGINT, SIGTERM and SIGHUP: each kills the children
// at once (kill_children), then ends the program as the signal would have,
// unless a task waits in next_termination_signal(), which then gets it
// instead. Call once, early in main.
void install_termination_handlers();

// Waits for SIGINT, SIGTERM or SIGHUP (handlers installed) and returns its
// number; the children are already killed by then. While a task waits here
// the signal does not end the program; a second one, after this returned,
// does.
rt::Task<int> next_termination_signal();

// Watching for a termination signal from construction on: a signal that
// comes before next() is awaited is kept for it instead of ending the
// program. Make one before starting the work the signal should interrupt.
class TerminationWatch {
 public:
  TerminationWatch();
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // Waits for SIGINT, SIGTERM or SIGHUP and returns its number, as
  // next_termination_signal() does.
  rt::Task<int> next();
};

}  // namespace fennowl::process
