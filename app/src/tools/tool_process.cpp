/*
 * Starts a program with posix_spawn and then loops: it checks whether the child has exited, looks
 * at the time limits, and polls both pipes, appending what arrives to the two streams of the
 * result. The loop ends when the child is reaped and both pipes are closed, when the deadline
 * passes, or when the collecting time after the exit is over. Failures before the child runs come
 * back as startError with started still false.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace fennowl::app::tool_process {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction, so the early returns in run() leak nothing.
// Copying is off because two owners would close the same number twice; -1 means empty.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Trimming waits until the data exceeds twice keepBytes, so the costly erase at the front happens
// rarely. With keepBytes 100, 200 bytes stay as they are, while 201 lose the oldest 101.
void keep(Stream& s, const char* data, std::size_t n, std::size_t keepBytes) {
  s.data.append(data, n);
  if (keepBytes == 0 || s.data.size() <= 2 * keepBytes) return;
  const std::size_t drop = s.data.size() - keepBytes;
  s.droppedNewlines += static_cast<std::uint64_t>(std::count(s.data.begin(), s.data.begin() + static_cast<long>(drop), '\n'));
  s.droppedBytes += drop;
  s.data.erase(0, drop);
}

}  // namespace

Result run(const Request& request) {
  Result result;
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would delay end of file. The copies made by dup2 below do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = std::generic_category().message(errno);
    return result;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.startError = std::generic_category().message(errno);
    return result;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // Blocked and ignored signals are inherited through exec, so the child is given an empty mask
  // and default handling.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.env) {
    for (const auto& e : *request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the message below is made from rc and not from
  // errno.
  const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(),
                               request.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its write ends, or the reads would not reach end of file after the
  // child is done.
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.startError = std::generic_category().message(rc);
    return result;
  }
  result.started = true;

  bool reaped = false;
  int rawStatus = 0;
  std::optional<Clock::time_point> collectUntil;
  char buf[65536];
  for (;;) {
    if (!reaped) {
      const pid_t w = ::waitpid(pid, &rawStatus, WNOHANG);
      if (w == pid) {
        reaped = true;
        if (request.afterExit) collectUntil = Clock::now() + *request.afterExit;
      }
    }
    if (outRead.fd < 0 && errRead.fd < 0 && reaped) break;
    const auto now = Clock::now();
    if (!reaped && request.deadline && now >= *request.deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGTERM);
      while (::waitpid(pid, &rawStatus, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      result.timedOut = true;
      break;
    }
    if (collectUntil && now >= *collectUntil) break;

    // Wake at least every 100 ms to look at the child, sooner at a limit.
    auto wait = std::chrono::milliseconds(100);
    // Rounds up: with 0.4 ms left it waits 1 ms, where 0 would make the loop spin until the limit.
    auto closer = [&](Clock::time_point t) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(t - now, Clock::duration::zero())));
    };
    if (!reaped && request.deadline) closer(*request.deadline);
    if (collectUntil) closer(*collectUntil);
    // An exit does not wake poll() while a background process holds the pipes, so a living child
    // is checked more often.
    if (!reaped) wait = std::min(wait, std::chrono::milliseconds(20));

    pollfd fds[2];
    int n = 0;
    if (outRead.fd >= 0) fds[n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) fds[n++] = {errRead.fd, POLLIN, 0};
    if (n == 0) {
      ::poll(nullptr, 0, static_cast<int>(wait.count()));
      continue;
    }
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait.count())) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // With one pipe closed the array holds a single entry, so the stream is found by descriptor
      // and not by index.
      Fd& src = fds[i].fd == outRead.fd ? outRead : errRead;
      Stream& dst = fds[i].fd == outRead.fd ? result.out : result.err;
      const ssize_t got = ::read(src.fd, buf, sizeof buf);
      if (got > 0) {
        keep(dst, buf, static_cast<std::size_t>(got), request.keepBytes);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  if (!reaped) {
    while (::waitpid(pid, &rawStatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(rawStatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(rawStatus);
  } else if (WIFSIGNALED(rawStatus)) {
    result.status = WTERMSIG(rawStatus);
  }
  return result;
}

}  // namespace fennowl::app::tool_process
