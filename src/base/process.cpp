#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/background_jobs.h"
#include "base/deadline.h"
#include "base/pipe_drain.h"
#include "base/process_tree.h"

extern char** environ;  // NOLINT: POSIX

namespace fennowl::process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- exit status --------------------------------------------------------------

bool ExitStatus::exited() const { return !reaped_elsewhere && WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return !reaped_elsewhere && WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
  }
}

std::string ExitStatus::describe() const {
  if (reaped_elsewhere) return "no exit status (reaped elsewhere)";
  if (exited()) return fmt::format("exit status: {}", code());
  if (signaled()) {
    const char* name = signal_name(signal());
    std::string out = name ? fmt::format("signal: {} ({})", signal(), name) : fmt::format("signal: {}", signal());
#ifdef WCOREDUMP
    if (WCOREDUMP(raw)) out += " (core dumped)";
#endif
    return out;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

// --- captured output ------------------------------------------------------------

std::string Captured::joined(std::string_view marker) const {
  std::string s;
  s.reserve(head.size() + tail.size() + (complete() ? 0 : marker.size()));
  s += head;
  if (!complete()) s += marker;
  s += tail;
  return s;
}

void OutputCapture::append(std::string_view data) {
  while (!data.empty() && !head_full_) {
    const std::size_t room = limits_.head_bytes - head_.size();
    std::size_t take = std::min(room, data.size());
    // Stop after the line feed that completes the last wanted line.
    if (limits_.head_lines != CaptureLimits::kAll) {
      for (std::size_t i = 0; i < take; ++i) {
        if (data[i] == '\n' && ++head_newlines_ == limits_.head_lines) {
          take = i + 1;
          head_full_ = true;
          break;
        }
      }
    }
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (head_.size() >= limits_.head_bytes) head_full_ = true;
  }
  if (data.empty()) return;
  tail_.append(data);
  tail_newlines_ += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
  // Trimming keeps half of what is allowed to pile up, so each byte is
  // moved a bounded number of times.
  const bool too_long = tail_.size() > 2 * limits_.tail_bytes + 64 * 1024;
  const bool too_many = limits_.tail_lines != CaptureLimits::kAll && tail_newlines_ > 2 * limits_.tail_lines + 64;
  if (too_long || too_many) trim_tail();
}

void OutputCapture::trim_tail() {
  std::size_t start = tail_.size() > limits_.tail_bytes ? tail_.size() - limits_.tail_bytes : 0;
  if (limits_.tail_lines != CaptureLimits::kAll && tail_newlines_ > limits_.tail_lines + 1) {
    // Keep what follows the (tail_lines + 2)-th line feed from the end: the
    // last tail_lines lines whether or not the stream ends with a line feed,
    // and one whole line before them, so that a marker put where the
    // dropped part was never lands on one of the wanted lines.
    std::size_t seen = 0;
    std::size_t pos = tail_.size();
    while (pos > 0) {
      --pos;
      if (tail_[pos] == '\n' && ++seen == limits_.tail_lines + 2) {
        start = std::max(start, pos + 1);
        break;
      }
    }
  }
  if (start == 0) return;
  const auto dropped_newlines = static_cast<std::size_t>(std::count(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  omitted_bytes_ += start;
  omitted_newlines_ += dropped_newlines;
  tail_newlines_ -= dropped_newlines;
  tail_.erase(0, start);
}

Captured OutputCapture::take() && {
  trim_tail();
  Captured c;
  c.head = std::move(head_);
  c.tail = std::move(tail_);
  c.omitted_bytes = omitted_bytes_;
  c.omitted_newlines = omitted_newlines_;
  return c;
}

// --- the table of live children ---------------------------------------------------

namespace {

// Kill targets: a pid, or minus a process group id. Lock-free atomics only,
// so that a signal handler can walk the table.
constexpr int kChildSlots = 1024;
std::atomic<pid_t> g_child_slots[kChildSlots];
std::atomic<bool> g_terminating{false};
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Spawns between starting a child and listing it, and a termination signal
// that came meanwhile with nobody watching for it: the program ends once the
// last of those spawns has listed its child, so that the child is killed.
std::atomic<int> g_spawning{0};
std::atomic<int> g_deferred_signal{0};

// Kills the children and ends the program as `sig` would. Async-signal-safe.
void end_as_signalled(int sig) noexcept;

struct SpawnInProgress {
  SpawnInProgress() { g_spawning.fetch_add(1); }
  ~SpawnInProgress() {
    if (g_spawning.fetch_sub(1) == 1) {
      if (const int sig = g_deferred_signal.load()) end_as_signalled(sig);
    }
  }
  SpawnInProgress(const SpawnInProgress&) = delete;
  SpawnInProgress& operator=(const SpawnInProgress&) = delete;
};

// A slot taken before its child is started (no kill target is this).
constexpr pid_t kReservedTarget = std::numeric_limits<pid_t>::min();

// A free slot, or -1 when all are taken: a child that could not be listed
// is never started.
int reserve_child_slot() noexcept {
  for (int i = 0; i < kChildSlots; ++i) {
    pid_t expected = 0;
    if (g_child_slots[i].compare_exchange_strong(expected, kReservedTarget)) return i;
  }
  return -1;
}

void enlist_child(int slot, pid_t target) noexcept {
  if (slot < 0) return;
  g_child_slots[slot].store(target);
  // A termination signal that came just before the entry was made missed
  // this child: end it here.
  if (g_terminating.load()) ::kill(target, SIGKILL);
}

void delist_child(int& slot) noexcept {
  if (slot >= 0) g_child_slots[slot].store(0);
  slot = -1;
}

}  // namespace

void kill_children() noexcept {
  for (auto& slot : g_child_slots) {
    const pid_t target = slot.load();
    if (target != 0 && target != kReservedTarget) ::kill(target, SIGKILL);
  }
  if (tree::is_subreaper()) tree::kill_descendants(::getpid());
}

// --- starting a child ---------------------------------------------------------------

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Moves a descriptor above the standard ones, so that setting up 0, 1 and 2
// in the child never overwrites one that is still to be copied.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// A descriptor closed with its owner.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Result<OwnedFd> open_fd(const char* path, int flags, mode_t mode = 0) {
  const int fd = above_stdio(::open(path, flags | O_CLOEXEC, mode));
  if (fd < 0) return Error(ErrorKind::io, errno_text(errno));
  return OwnedFd(fd);
}

Result<OwnedFd> stdin_bytes(const std::string& data) {
  int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  fd = above_stdio(fd);
  if (fd < 0) return Error(ErrorKind::io, errno_text(errno));
  OwnedFd owned(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(ErrorKind::io, errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error(ErrorKind::io, errno_text(errno));
  return owned;
}

struct PipeFds {
  OwnedFd read;
  OwnedFd write;
};

Result<PipeFds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(ErrorKind::io, errno_text(errno));
  PipeFds p{OwnedFd(fds[0]), OwnedFd(fds[1])};
  p.read.fd = above_stdio(p.read.release());
  p.write.fd = above_stdio(p.write.release());
  if (p.read.fd < 0 || p.write.fd < 0) return Error(ErrorKind::io, errno_text(errno));
  return p;
}

std::vector<std::string> build_env(const Environment& env) {
  std::vector<std::string> out;
  if (env.inherit_parent) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      const std::string_view name = kv.substr(0, kv.find('='));
      const bool replaced =
          std::any_of(env.vars.begin(), env.vars.end(), [&](const EnvVar& v) { return v.first == name; });
      if (!replaced) out.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : env.vars) out.push_back(k + "=" + v);
  return out;
}

// The program file: `program` itself when it names a path, else the first
// executable file of that name in the PATH the child gets.
Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return Error(ErrorKind::not_found, errno_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) path_var = kv.substr(5);
  int err = ENOENT;
  std::string_view rest(path_var);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error(err == ENOENT ? ErrorKind::not_found : ErrorKind::io, errno_text(err));
}

// Shared with the child, which writes only `err` and `in_hook`.
struct CloneArgs {
  const char* path = nullptr;  // null: no exec, end after the hook
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;  // -1: keep what is inherited
  int out_fd = -1;
  int err_fd = -1;
  const char* cwd = nullptr;
  bool new_session = false;
  const ChildHook* hook = nullptr;
  volatile int err = 0;
  volatile int in_hook = 0;
};

// The child between the clone and the exec makes its system calls straight
// to the kernel: no wrapper of a sanitizer's run-time runs there, which
// would change the bookkeeping (signal handlers, descriptors, threads) of
// the parent whose memory the child shares, or end the child with the
// parent's reports. Neither function is instrumented by AddressSanitizer or
// ThreadSanitizer: the child runs on a stack of its own, which
// AddressSanitizer takes for a stack gone wrong at every call that does
// not return, and as a thread ThreadSanitizer does not know.
#define FENNOWL_CHILD_CODE __attribute__((no_sanitize("address", "thread")))

// The kernel's struct sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Ends the child before its exec with the reason for the parent.
[[noreturn]] FENNOWL_CHILD_CODE void end_child(CloneArgs* a, int e) noexcept {
  a->err = e ? e : EINVAL;
  for (;;) ::syscall(SYS_exit_group, 127);
}

// -1 (errno set) when a system call failed.
FENNOWL_CHILD_CODE inline bool failed(long r) noexcept { return r < 0; }

// The child between clone and exec: system calls only.
FENNOWL_CHILD_CODE int clone_child_main(void* raw) noexcept {
  auto* a = static_cast<CloneArgs*>(raw);
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);

  if (a->new_session && failed(::syscall(SYS_setsid))) end_child(a, errno);
  // What the command starts stays below it while it runs, whatever becomes
  // of the process in between (a double fork, a session of its own): a
  // time-out finds all of it (kill_descendants).
  if (a->new_session && failed(::syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L))) end_child(a, errno);
  // The descriptors are above the standard ones (above_stdio): dup3 never
  // meets its own number.
  if (a->in_fd >= 0 && failed(::syscall(SYS_dup3, a->in_fd, 0, 0))) end_child(a, errno);
  if (a->out_fd >= 0 && failed(::syscall(SYS_dup3, a->out_fd, 1, 0))) end_child(a, errno);
  if (a->err_fd >= 0 && failed(::syscall(SYS_dup3, a->err_fd, 2, 0))) end_child(a, errno);
  if (a->cwd && failed(::syscall(SYS_chdir, a->cwd))) end_child(a, errno);
#if defined(SYS_close_range)
  // Nothing of ours beyond the standard streams reaches the program, even
  // a descriptor some library opened without close-on-exec. (A probe may
  // share our descriptor table, and execs nothing.)
  if (a->path) (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (a->hook && a->hook->run) {
    const int e = a->hook->run(a->hook->data);
    if (e != 0) {
      a->in_hook = 1;
      end_child(a, e);
    }
  }
  if (!a->path) {
    for (;;) ::syscall(SYS_exit_group, 0);
  }
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  (void)::syscall(SYS_execve, a->path, a->argv, a->envp);
  end_child(a, errno);
}

#if defined(__SANITIZE_THREAD__)
#define FENNOWL_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENNOWL_TSAN_BUILD 1
#endif
#endif

#if defined(FENNOWL_TSAN_BUILD)
// glibc's own name of clone. ThreadSanitizer's wrapper of clone takes every
// clone for a fork: the child runs the run-time's after-fork code before our
// function, and with CLONE_VM that code runs on the parent's memory (it
// marks the parent's other threads gone, leaves the calling thread ignoring
// its synchronisation and forbids threads from then on). The clone is made
// past the wrapper: the run-time never learns of a child that shares our
// memory only until its exec and runs none of its code.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define FENNOWL_CLONE __clone
#else
#define FENNOWL_CLONE ::clone
#endif

// Clones the child and waits (the parent thread is suspended by the kernel)
// until it has exec'd or ended. Returns its pid, or -1 with errno set.
pid_t clone_and_exec(CloneArgs& args, int extra_flags = 0) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler of ours may run in the child, which shares our memory: every
  // signal stays blocked until it has reset the dispositions.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      FENNOWL_CLONE(clone_child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD | extra_flags, &args);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

int pidfd_for(pid_t pid) {
#if defined(SYS_pidfd_open)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

int probe_in_child(const ChildHook& hook, bool share_descriptors) {
  CloneArgs args;
  args.hook = &hook;
  const pid_t pid = clone_and_exec(args, share_descriptors ? CLONE_FILES : 0);
  if (pid < 0) return errno ? errno : EAGAIN;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return args.err;
}

// --- the child ----------------------------------------------------------------------

namespace {

// The status a waitid() reported, as waitpid() would have given it.
ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.raw = (info.si_status & 0xff) << 8;
  else
    s.raw = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  return s;
}

// waitid() on one child: through its pidfd when it has one, which never
// names another process that got the pid after it was reaped.
int wait_on(pid_t pid, int pidfd, siginfo_t& info, int options) {
  int r;
  do {
    info = siginfo_t{};
    r = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, options)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

struct Child::State {
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;
  // Reaped by something else (its status is gone): known by a wait that
  // found no such child.
  bool lost = false;
  ExitStatus status;
  OwnedFd pidfd;
  OwnedFd out;
  OwnedFd err;
  CaptureLimits limits;
  bool reap_on_drop = true;
  int slot = -1;
  int own_slot = -1;

  // Exited (a zombie, or reaped by something else), without reaping.
  bool has_exited() {
    if (reaped || lost) return true;
    siginfo_t info;
    if (wait_on(pid, pidfd.fd, info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      lost = errno == ECHILD;
      return lost;
    }
    return info.si_pid != 0;
  }

  // The status once exited, leaving the child unreaped (its zombie keeps
  // its group's id from being reused).
  std::optional<ExitStatus> peek_status() {
    if (reaped) return status;
    siginfo_t info;
    if (wait_on(pid, pidfd.fd, info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return std::nullopt;
    return status_of(info);
  }

  bool reap_if_exited() {
    if (reaped) return true;
    if (!has_exited()) return false;
    // Out of the table before the pid can be reused.
    delist_child(slot);
    siginfo_t info;
    if (!lost && (wait_on(pid, pidfd.fd, info, WEXITED) != 0 || info.si_pid == 0)) lost = true;
    reaped = true;
    tree::release_own(own_slot);
    pidfd.reset();
    if (lost)
      status = ExitStatus{.raw = 0, .reaped_elsewhere = true};
    else
      status = status_of(info);
    return true;
  }

  // The status of a reaped child: an error when something else reaped it.
  Result<ExitStatus> outcome() const {
    if (status.reaped_elsewhere)
      return Error(ErrorKind::io, fmt::format("child {} was reaped elsewhere: its exit status is lost", pid));
    return status;
  }
};

Child::Child() = default;
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    st_ = std::move(other.st_);
  }
  return *this;
}

Child::~Child() {
  if (!st_ || st_->reaped) return;
  kill(SIGKILL);
  delist_child(st_->slot);
  if (!st_->reap_on_drop) {
    // The caller collects it (or the reaper of adopted processes does).
    tree::release_own(st_->own_slot);
    return;
  }
  if (st_->reap_if_exited()) return;
  // Reaped in the background through its pidfd, and listed as ours until
  // then, so that the reaper of adopted processes leaves it alone and no
  // wait ever meets another process that got its pid.
  const int pidfd = st_->pidfd.release();
  try {
    std::thread([pid = st_->pid, pidfd, own_slot = st_->own_slot]() mutable {
      siginfo_t info;
      (void)wait_on(pid, pidfd, info, WEXITED);
      if (pidfd >= 0) ::close(pidfd);
      tree::release_own(own_slot);
    }).detach();
    st_->own_slot = -1;
  } catch (...) {
    // No thread: the zombie stays until the reaper of adopted processes
    // (or this process's end) takes it.
    if (pidfd >= 0) ::close(pidfd);
    tree::release_own(st_->own_slot);
  }
}

Result<Child> Child::spawn(const Command& command) {
  std::vector<std::string> env = build_env(command.env);
  auto path = resolve_program(command.program, env);
  FENNOWL_TRY(path);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.args.size() + 1);
  argv_store.push_back(command.program);
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  CloneArgs args;
  args.path = path->c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  const std::string cwd = command.cwd.string();
  if (!cwd.empty()) args.cwd = cwd.c_str();
  args.new_session = command.new_session;
  if (command.hook) args.hook = &*command.hook;

  OwnedFd in_fd;
  switch (command.in.kind) {
    case Input::Kind::inherit: break;
    case Input::Kind::null: {
      auto fd = open_fd("/dev/null", O_RDONLY);
      FENNOWL_TRY(fd);
      in_fd = std::move(*fd);
      break;
    }
    case Input::Kind::bytes: {
      auto fd = stdin_bytes(command.in.data);
      FENNOWL_TRY(fd);
      in_fd = std::move(*fd);
      break;
    }
  }
  args.in_fd = in_fd.fd;

  // The child's end of each output, and our end of a pipe.
  struct Sink {
    OwnedFd child;
    OwnedFd ours;
  };
  auto open_output = [](const Output& o) -> Result<Sink> {
    Sink s;
    switch (o.kind) {
      case Output::Kind::inherit: break;
      case Output::Kind::null: {
        auto fd = open_fd("/dev/null", O_WRONLY);
        FENNOWL_TRY(fd);
        s.child = std::move(*fd);
        break;
      }
      case Output::Kind::file: {
        auto fd = open_fd(o.path.c_str(), O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC), 0644);
        FENNOWL_TRY(fd);
        s.child = std::move(*fd);
        break;
      }
      case Output::Kind::pipe: {
        auto p = make_pipe();
        FENNOWL_TRY(p);
        s.child = std::move(p->write);
        s.ours = std::move(p->read);
        break;
      }
    }
    return s;
  };
  auto out = open_output(command.out);
  FENNOWL_TRY(out);
  auto err = open_output(command.err);
  FENNOWL_TRY(err);
  args.out_fd = out->child.fd;
  args.err_fd = err->child.fd;

  // The slots the child is listed in are taken first: a child that could
  // not be listed (and so neither killed by a termination signal nor told
  // apart from an adopted process) is never started.
  struct Slots {
    int own = tree::reserve_own_slot();
    int kill = -1;
    ~Slots() {
      tree::release_own(own);
      delist_child(kill);
    }
  } slots;
  if (slots.own < 0)
    return Error(ErrorKind::io, fmt::format("too many children at once ({} not yet reaped)", tree::kOwnSlots));
  if (command.kill_on_termination && (slots.kill = reserve_child_slot()) < 0)
    return Error(ErrorKind::io, fmt::format("too many children at once ({} listed to end with this program)",
                                            kChildSlots));

  // A termination signal from here until the child is listed waits for it.
  SpawnInProgress spawning;
  std::unique_lock adopting(tree::adoption_mutex());
  const pid_t pid = clone_and_exec(args);
  if (pid < 0) return Error(ErrorKind::io, errno_text(errno));
  if (args.err == 0) tree::set_own(slots.own, pid);
  adopting.unlock();
  if (args.err != 0) {
    // It ended before the exec.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const int e = args.err;
    const bool hook_failed = args.in_hook != 0;
    const ErrorKind kind = e == ENOENT ? ErrorKind::not_found : ErrorKind::io;
    if (hook_failed && command.hook && command.hook->what && *command.hook->what)
      return Error(kind, fmt::format("{}: {}", command.hook->what, errno_text(e)));
    return Error(kind, errno_text(e));
  }

  Child child;
  child.st_ = std::make_unique<State>();
  State& st = *child.st_;
  st.pid = pid;
  st.group = command.new_session;
  st.pidfd = OwnedFd(pidfd_for(pid));
  st.out = std::move(out->ours);
  st.err = std::move(err->ours);
  st.limits = command.capture;
  st.reap_on_drop = command.reap_on_drop;
  st.own_slot = std::exchange(slots.own, -1);
  if (slots.kill >= 0) {
    enlist_child(slots.kill, st.group ? -pid : pid);
    st.slot = std::exchange(slots.kill, -1);
  }
  return child;
}

pid_t Child::pid() const { return st_ ? st_->pid : -1; }
bool Child::running() const { return st_ && !st_->reaped; }
bool Child::leads_group() const { return st_ && st_->group; }
bool Child::exited() { return st_ && st_->has_exited(); }

void Child::kill(int sig) noexcept {
  if (!st_ || st_->reaped) return;
  // Until it is reaped (by us) its pid, and so its group's id, are its own;
  // one that something else reaped is never signalled (the numbers may be
  // another's by now).
  const bool exited = st_->has_exited();
  if (st_->lost) return;
  if (sig == SIGKILL && st_->group && !exited) {
    // A running command (a subreaper, see clone_child_main) is stopped so
    // that it starts nothing more, and everything below it is killed first:
    // what left its group or session is still its descendant.
    ::kill(-st_->pid, SIGSTOP);
    tree::kill_descendants(st_->pid);
  }
  if (st_->group) {
    ::kill(-st_->pid, sig);
    return;
  }
#if defined(SYS_pidfd_send_signal)
  if (st_->pidfd.fd >= 0 && ::syscall(SYS_pidfd_send_signal, st_->pidfd.fd, sig, nullptr, 0) == 0) return;
#endif
  ::kill(st_->pid, sig);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!st_) return std::nullopt;
  if (!st_->reap_if_exited()) return std::nullopt;
  return st_->status;
}

namespace {

// Reads a pipe to its end into `cap`.
rt::Task<boost::system::error_code> drain_pipe(asio::posix::stream_descriptor* pipe, OutputCapture& cap) {
  if (!pipe) co_return boost::system::error_code{};
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    cap.append(std::string_view(buf.data(), n));
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

// Hands a descriptor back without closing it when the scope ends (also when
// the awaiting coroutine is dropped).
struct Lend {
  asio::posix::stream_descriptor& d;
  ~Lend() { (void)d.release(); }
};

}  // namespace

// Until the child has exited, without reaping it: its pid, and so its
// process group id, stays taken until then.
static rt::Task<boost::system::error_code> await_child_exit(Child::State* st) {
  auto ex = co_await asio::this_coro::executor;
  if (st->pidfd.fd >= 0) {
    asio::posix::stream_descriptor d(ex, st->pidfd.fd);
    Lend lend{d};
    while (!st->has_exited()) {
      auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
  }
  // No pidfd (an old kernel): poll with a growing pause.
  asio::steady_timer timer(ex);
  auto pause = 1ms;
  while (!st->has_exited()) {
    timer.expires_after(pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
  co_return boost::system::error_code{};
}

rt::Task<Result<ExitStatus>> Child::wait_exit() {
  if (!st_) co_return Error("no child");
  if (auto ec = co_await await_child_exit(st_.get())) co_return Error(ec.message());
  if (!st_->reap_if_exited()) co_return Error("child not reaped");
  co_return st_->outcome();
}

rt::Task<Result<Finished>> Child::wait() {
  if (!st_) co_return Error("no child");
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> out, err;
  if (st_->out.fd >= 0) out.emplace(ex, st_->out.release());
  if (st_->err.fd >= 0) err.emplace(ex, st_->err.release());
  OutputCapture out_cap(st_->limits), err_cap(st_->limits);

  using namespace asio::experimental::awaitable_operators;
  auto [out_ec, err_ec, exit_ec] = co_await (drain_pipe(out ? &*out : nullptr, out_cap) &&
                                             drain_pipe(err ? &*err : nullptr, err_cap) &&
                                             await_child_exit(st_.get()));
  for (const auto& ec : {out_ec, err_ec, exit_ec})
    if (ec) co_return Error(ErrorKind::io, ec.message());
  if (!st_->reap_if_exited()) co_return Error("child not reaped");
  auto status = st_->outcome();
  FENNOWL_CO_TRY(status);
  co_return Finished{*status, std::move(out_cap).take(), std::move(err_cap).take()};
}

namespace {

rt::Task<boost::system::error_code> drain_both(asio::posix::stream_descriptor* out, OutputCapture& out_cap,
                                               asio::posix::stream_descriptor* err, OutputCapture& err_cap) {
  using namespace asio::experimental::awaitable_operators;
  auto [out_ec, err_ec] = co_await (drain_pipe(out, out_cap) && drain_pipe(err, err_cap));
  co_return out_ec ? out_ec : err_ec;
}

rt::Task<boost::system::error_code> exit_then_grace(Child::State* st, std::chrono::milliseconds grace) {
  if (auto ec = co_await await_child_exit(st)) co_return ec;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// What a pipe holds now, without waiting for more.
void take_available(asio::posix::stream_descriptor* pipe, OutputCapture& cap) {
  if (!pipe || !pipe->is_open()) return;
  boost::system::error_code ec;
  pipe->non_blocking(true, ec);
  if (ec) return;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const std::size_t n = pipe->read_some(asio::buffer(buf), ec);
    cap.append(std::string_view(buf.data(), n));
    if (ec || n == 0) return;
  }
}

}  // namespace

rt::Task<Result<Finished>> Child::wait_leaving_group(std::chrono::milliseconds grace_after_exit) {
  if (!st_) co_return Error("no child");
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> out, err;
  if (st_->out.fd >= 0) out.emplace(ex, st_->out.release());
  if (st_->err.fd >= 0) err.emplace(ex, st_->err.release());
  OutputCapture out_cap(st_->limits), err_cap(st_->limits);
  asio::posix::stream_descriptor* out_p = out ? &*out : nullptr;
  asio::posix::stream_descriptor* err_p = err ? &*err : nullptr;

  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (drain_both(out_p, out_cap, err_p, err_cap) || exit_then_grace(st_.get(), grace_after_exit));
  if (raced.index() == 0) {
    if (auto ec = std::get<0>(raced)) co_return Error(ErrorKind::io, ec.message());
    if (auto ec = co_await await_child_exit(st_.get())) co_return Error(ErrorKind::io, ec.message());
  } else {
    if (auto ec = std::get<1>(raced)) co_return Error(ErrorKind::io, ec.message());
    take_available(out_p, out_cap);
    take_available(err_p, err_cap);
    // A background job may still write to them: read on elsewhere.
    for (asio::posix::stream_descriptor* pipe : {out_p, err_p})
      if (pipe && pipe->is_open()) drain_in_background(pipe->release());
  }
  // The status, leaving the zombie in place.
  if (auto status = st_->peek_status()) co_return Finished{*status, std::move(out_cap).take(), std::move(err_cap).take()};
  if (!st_->reap_if_exited()) co_return Error("child not reaped");
  auto status = st_->outcome();
  FENNOWL_CO_TRY(status);
  co_return Finished{*status, std::move(out_cap).take(), std::move(err_cap).take()};
}

rt::Task<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  if (!st_) co_return ExitStatus{};
  if (st_->reaped) co_return st_->status;
  kill(SIGTERM);
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    (void)co_await (await_child_exit(st_.get()) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  if (!st_->reap_if_exited()) {
    kill(SIGKILL);
    (void)co_await await_child_exit(st_.get());
    st_->reap_if_exited();
  }
  co_return st_->status;
}

// --- blocking runs -------------------------------------------------------------------

namespace {

// Reads what `fd` has now into `cap`: false at the end of the stream (or an
// error), true while it may give more.
bool read_available(int fd, OutputCapture& cap) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      cap.append(std::string_view(buf, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

RunStop::RunStop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunStop::~RunStop() {
  if (fd_ >= 0) ::close(fd_);
}

void RunStop::request() noexcept {
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool RunStop::requested() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Result<Ran> Child::wait_blocking(const RunLimits& limits) {
  if (!st_) return Error("no child");
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  // A deadline past the clock's range is none.
  const std::optional<clock::time_point> deadline_at =
      limits.deadline ? deadline::later(started, *limits.deadline) : std::nullopt;
  OutputCapture out_cap(st_->limits), err_cap(st_->limits);
  OwnedFd out(st_->out.release()), err(st_->err.release());
  for (OwnedFd* fd : {&out, &err})
    if (fd->fd >= 0) ::fcntl(fd->fd, F_SETFL, ::fcntl(fd->fd, F_GETFL) | O_NONBLOCK);

  Ran ran;
  std::optional<clock::time_point> exited_at;
  for (;;) {
    const auto now = clock::now();
    if (!exited_at && st_->has_exited()) exited_at = now;
    if (exited_at && out.fd < 0 && err.fd < 0) break;
    const bool killed = ran.timed_out || ran.stopped;
    // Once exited, the pipes get the grace (none after a kill without
    // one); without a grace they are read until they close.
    std::optional<clock::time_point> stop_reading;
    if (exited_at && (limits.grace_after_exit || killed))
      stop_reading = *exited_at + limits.grace_after_exit.value_or(std::chrono::milliseconds(0));
    if (stop_reading && now >= *stop_reading) {
      if (out.fd >= 0 && !read_available(out.fd, out_cap)) out.reset();
      if (err.fd >= 0 && !read_available(err.fd, err_cap)) err.reset();
      ran.output_cut = out.fd >= 0 || err.fd >= 0;
      // A background job may still write to them: read on elsewhere.
      for (OwnedFd* fd : {&out, &err})
        if (fd->fd >= 0) drain_in_background(fd->release());
      break;
    }
    if (!killed && limits.stop && limits.stop->requested()) {
      kill(SIGKILL);
      ran.stopped = true;
      continue;
    }
    if (!killed && deadline_at && now >= *deadline_at) {
      kill(SIGKILL);
      ran.timed_out = true;
      continue;
    }

    // Sleep until a pipe has data, the child exits, a stop is requested or
    // a time limit passes.
    std::optional<clock::time_point> wake = stop_reading;
    if (!killed && deadline_at && (!wake || *deadline_at < *wake)) wake = *deadline_at;
    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1;
    if (!killed && limits.stop && limits.stop->fd() >= 0) fds[n++] = {limits.stop->fd(), POLLIN, 0};
    if (out.fd >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out.fd, POLLIN, 0};
    }
    if (err.fd >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err.fd, POLLIN, 0};
    }
    const bool watch_exit = !exited_at && st_->pidfd.fd >= 0;
    if (watch_exit) fds[n++] = {st_->pidfd.fd, POLLIN, 0};
    int timeout_ms = -1;
    if (wake) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    // Without a pidfd (an old kernel) the exit is polled for.
    if (!exited_at && !watch_exit) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    const int r = ::poll(fds, n, timeout_ms);
    if (r < 0 && errno != EINTR) return Error(ErrorKind::io, errno_text(errno));
    if (r <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents != 0 && !read_available(out.fd, out_cap)) out.reset();
    if (err_i >= 0 && fds[err_i].revents != 0 && !read_available(err.fd, err_cap)) err.reset();
  }
  out.reset();
  err.reset();
  if (limits.keep_background_jobs && st_->group) {
    if (auto status = st_->peek_status()) {
      ran.finished = Finished{*status, std::move(out_cap).take(), std::move(err_cap).take()};
      return ran;
    }
  }
  if (!st_->reap_if_exited()) {
    // Stopped reading before the exit: cannot happen (every stop follows the
    // exit), but never return with the child unreaped.
    kill(SIGKILL);
    while (!st_->reap_if_exited()) ::usleep(1000);
  }
  auto status = st_->outcome();
  FENNOWL_TRY(status);
  ran.finished = Finished{*status, std::move(out_cap).take(), std::move(err_cap).take()};
  return ran;
}

Result<Ran> run_blocking(const Command& command, const RunLimits& limits) {
  auto child = Child::spawn(command);
  FENNOWL_TRY(child);
  auto ran = child->wait_blocking(limits);
  if (ran && limits.keep_background_jobs) keep_background_jobs(std::move(*child));
  return ran;
}

// --- the program's own memory -----------------------------------------------------

bool keep_memory_private() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

// --- termination signals ------------------------------------------------------------

namespace {

std::atomic<int> g_notify_read{-1};
std::atomic<int> g_notify_write{-1};
std::atomic<int> g_signal_watchers{0};

void make_notify_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_notify_read.store(fds[0]);
    g_notify_write.store(fds[1]);
  });
}

extern "C" void on_termination_signal(int sig) {
  const int saved = errno;
  g_terminating.store(true);
  kill_children();
  const int fd = g_notify_write.load();
  if (g_signal_watchers.load() > 0 && fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
    errno = saved;
    return;
  }
  // A child started but not listed yet would outlive the program: the
  // spawn that starts it ends the program once it is listed.
  g_deferred_signal.store(sig);
  if (g_spawning.load() > 0) {
    errno = saved;
    return;
  }
  end_as_signalled(sig);
  errno = saved;
}

void end_as_signalled(int sig) noexcept {
  kill_children();
  // As if there were no handler: the signal (in a handler, blocked while it
  // runs) ends the program.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

bool terminating() noexcept { return g_terminating.load(); }

void install_termination_handlers() {
  make_notify_pipe();
  struct sigaction sa {};
  sa.sa_handler = on_termination_signal;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

TerminationWatch::TerminationWatch() {
  make_notify_pipe();
  g_signal_watchers.fetch_add(1);
}

TerminationWatch::~TerminationWatch() { g_signal_watchers.fetch_sub(1); }

rt::Task<int> TerminationWatch::next() {
  auto ex = co_await asio::this_coro::executor;
  const int rd = g_notify_read.load();
  const int fd = rd >= 0 ? ::fcntl(rd, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd < 0) {
    // Nothing can arrive: wait until cancelled.
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return 0;
  }
  asio::posix::stream_descriptor d(ex, fd);
  for (;;) {
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    unsigned char byte = 0;
    if (::read(fd, &byte, 1) == 1) co_return byte;
  }
}

rt::Task<int> next_termination_signal() {
  TerminationWatch watch;
  co_return co_await watch.next();
}

}  // namespace fennowl::process
