#include "agent/tools/bash.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "agent/tools/paths.h"
#include "agent/tools/text.h"
#include "base/utf8_text.h"

extern char** environ;

namespace fennowl::tools::bash {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kKeepLines = 10;

// Both ends close on exec; the child gets its copies through dup2.
Status make_pipe(int fds[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(os_message(errno));
#else
  if (::pipe(fds) != 0) return Error(os_message(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts `bash -c command` in `cwd` with stdin from /dev/null, stdout and
// stderr on fresh pipes, the agent's environment, default signal handling and
// a session of its own (so its process group id is its pid).
Result<Child> spawn_bash(const std::string& command, const fs::path& cwd) {
  int out[2], err[2];
  if (auto s = make_pipe(out); !s) return std::move(s).error();
  if (auto s = make_pipe(err); !s) {
    ::close(out[0]);
    ::close(out[1]);
    return std::move(s).error();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_SETSID)
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setpgroup(&attr, 0);
#endif
  ::posix_spawnattr_setflags(&attr, flags);
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2,
                  SIGALRM})
    sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);

  char arg0[] = "bash";
  char arg1[] = "-c";
  std::string cmd = command;
  char* argv[] = {arg0, arg1, cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "bash", &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Error(os_message(rc));
  }
  return Child{pid, out[0], err[0]};
}

// Reads a pipe to its end into `out`.
rt::Task<boost::system::error_code> drain(asio::posix::stream_descriptor& pipe, std::string& out) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return boost::system::error_code{};
    if (ec) co_return ec;
  }
}

// Reaps the child, polling with a growing pause (the pipes are closed by now,
// so the child is normally already gone or about to be).
rt::Task<Result<int>> wait_exit(pid_t pid) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = 1ms;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return status;
    if (r < 0 && errno != EINTR) co_return Error(os_message(errno));
    timer.expires_after(pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
}

// Default-constructible wrapper, as the awaitable operators need.
rt::Task<std::optional<Result<ToolOutput>>> run_for_race(std::string command, fs::path project) {
  co_return co_await run_command(std::move(command), std::move(project));
}

}  // namespace

ProcessGroupGuard::~ProcessGroupGuard() {
  if (!armed_) return;
  ::killpg(pgid_, SIGKILL);
  // The group leader is our child: reap it so no zombie stays behind.
  if (::waitpid(pgid_, nullptr, WNOHANG) == 0) {
    try {
      std::thread([pid = pgid_] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (...) {
    }
  }
}

std::string shape_output(std::string_view out, std::string_view err) {
  std::string text = utf8_text::to_lossy(out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += utf8_text::to_lossy(err);
  }
  const std::size_t lines = count_lines(text);
  if (lines > kMaxLines) {
    // End of the first kKeepLines lines, start of the last kKeepLines.
    std::size_t head_end = 0;
    for (std::size_t i = 0; i < kKeepLines; ++i) head_end = text.find('\n', head_end) + 1;
    const std::size_t body_end = text.back() == '\n' ? text.size() - 1 : text.size();
    std::size_t tail_start = body_end;
    for (std::size_t i = 0; i < kKeepLines; ++i) tail_start = text.rfind('\n', tail_start - 1);
    ++tail_start;
    text = fmt::format("{}\n...({} lines omitted)\n{}", std::string_view(text).substr(0, head_end - 1),
                       lines - 2 * kKeepLines, std::string_view(text).substr(tail_start, body_end - tail_start));
  }
  if (text.empty()) text = "(no output)";
  return text;
}

rt::Task<Result<ToolOutput>> run_command(std::string command, fs::path project) {
  auto ex = co_await asio::this_coro::executor;
  auto child = spawn_bash(command, project);
  FENNOWL_CO_TRY(child);
  ProcessGroupGuard guard(child->pid);
  asio::posix::stream_descriptor out_pipe(ex, child->out_fd);
  asio::posix::stream_descriptor err_pipe(ex, child->err_fd);

  std::string out, err;
  std::optional<Error> failure;
  int status = 0;
  try {
    using namespace asio::experimental::awaitable_operators;
    auto [out_ec, err_ec] = co_await (drain(out_pipe, out) && drain(err_pipe, err));
    if (out_ec || err_ec) {
      failure = Error((out_ec ? out_ec : err_ec).message());
    } else {
      auto st = co_await wait_exit(child->pid);
      if (st)
        status = *st;
      else
        failure = std::move(st).error();
    }
  } catch (const boost::system::system_error& e) {
    failure = Error(e.code().message());
  }
  if (failure) co_return std::move(*failure);  // the guard kills the group
  guard.disarm();

  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  co_return ToolOutput{shape_output(out, err), ok};
}

rt::Task<ToolOutput> run_with_timeout(std::string command, fs::path project, std::uint64_t timeout_secs) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  std::optional<Result<ToolOutput>> result;
  if (timeout_secs >= static_cast<std::uint64_t>(room)) {
    // A deadline that cannot be represented: no time-out.
    result = co_await run_command(std::move(command), std::move(project));
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, now + std::chrono::seconds(timeout_secs));
    auto raced = co_await (run_for_race(std::move(command), std::move(project)) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return ToolOutput{fmt::format("Command timed out after {}s", timeout_secs), false};
    result = std::move(std::get<0>(raced));
  }
  if (!result || !*result) {
    co_return ToolOutput{fmt::format("Error executing command: {}", result ? result->error().message() : ""), false};
  }
  co_return std::move(**result);
}

}  // namespace fennowl::tools::bash
