#include "agent/tools/bash.h"

#include <signal.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "agent/settings.h"
#include "agent/tools/text.h"
#include "base/logging.h"
#include "base/process.h"
#include "base/utf8_text.h"

namespace fennowl::tools::bash {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kKeepLines = 10;

// What is kept of each stream: enough lines for the cut of shape_output (a
// stream of up to 210 lines is kept whole), and a few megabytes at most
// however much a command prints.
process::CaptureLimits capture_limits() {
  process::CaptureLimits limits;
  limits.head_lines = kMaxLines;
  limits.head_bytes = 2 << 20;
  limits.tail_lines = kKeepLines;
  limits.tail_bytes = 1 << 20;
  return limits;
}

// Joins the two streams and cuts more than kMaxLines lines (the text's own
// lines plus `hidden_lines` that were dropped while capturing) to the first
// and last kKeepLines.
std::string shape_text(std::string_view out, std::string_view err, std::uint64_t hidden_lines) {
  std::string text = utf8_text::to_lossy(out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += utf8_text::to_lossy(err);
  }
  const std::size_t shown = count_lines(text);
  const std::uint64_t lines = shown + hidden_lines;
  if (lines > kMaxLines && shown >= 2 * kKeepLines) {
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

// Default-constructible wrapper, as the awaitable operators need.
rt::Task<std::optional<Result<ToolOutput>>> run_for_race(std::string command, fs::path project,
                                                         std::optional<sandbox::Policy> confine, Inherit inherit) {
  co_return co_await run_command(std::move(command), std::move(project), std::move(confine), inherit);
}

// Says once per process how commands are confined.
void note_confinement(const sandbox::Support& kernel) {
  static std::once_flag once;
  std::call_once(once, [&kernel] {
    if (kernel.available()) {
      logging::log("bash", logging::Level::Info, "bash commands confined to the project: " + kernel.describe());
      return;
    }
    logging::log("bash", logging::Level::Warn,
                 "Landlock is not available: bash commands are checked by the command classifier alone");
    if (settings::process().debug()) {
      std::fputs("[DEBUG] sandbox: Landlock is not available; bash commands are checked by the classifier alone\n",
                 stderr);
      std::fflush(stderr);
    }
  });
}

}  // namespace

ProcessGroupGuard::ProcessGroupGuard(pid_t pgid)
    : pgid_(pgid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0))) {}

ProcessGroupGuard::~ProcessGroupGuard() {
  if (!armed_) {
    if (pidfd_ >= 0) ::close(pidfd_);
    return;
  }
  ::killpg(pgid_, SIGKILL);
  if (pidfd_ < 0) return;  // no pidfd: the reaper of adopted processes, or the end, takes it
  // The group leader is our child: reap it so no zombie stays behind.
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid == 0) {
    try {
      std::thread([fd = pidfd_] {
        siginfo_t done{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &done, WEXITED) != 0 && errno == EINTR) {
        }
        ::close(fd);
      }).detach();
      return;
    } catch (...) {
    }
  }
  ::close(pidfd_);
}

std::string shape_output(std::string_view out, std::string_view err) { return shape_text(out, err, 0); }

std::string shape_output(const process::Captured& out, const process::Captured& err) {
  auto text_of = [](const process::Captured& c) {
    return c.joined(fmt::format("[... {} bytes omitted ...]", c.omitted_bytes));
  };
  return shape_text(text_of(out), text_of(err), out.omitted_newlines + err.omitted_newlines);
}

rt::Task<Result<ToolOutput>> run_command(std::string command, fs::path project,
                                         std::optional<sandbox::Policy> confine, Inherit inherit) {
  if (confine) note_confinement(sandbox::support());
  process::Command cmd;
  cmd.program = "bash";
  cmd.args = {"-c", std::move(command)};
  cmd.cwd = std::move(project);
  cmd.in = process::Input::null();
  cmd.out = process::Output::pipe();
  cmd.err = process::Output::pipe();
  cmd.capture = capture_limits();
  cmd.new_session = true;
  auto prepared =
      command_boundary::prepare(std::move(cmd), confine, env::all(), inherit, settings::process().child_env());
  FENNOWL_CO_TRY(prepared);
  auto child = process::Child::spawn(prepared->command);
  prepared->confinement.reset();  // applied in the child by now
  FENNOWL_CO_TRY(child);
  // From here on, leaving early (an error below, a time-out or a cancelled
  // caller) drops the child, which kills its whole process group. The answer
  // comes once bash has exited (and its output on the way has come): a
  // background job it started keeps running, as in a terminal, until the
  // agent ends.
  auto done = co_await child->wait_leaving_group(process::kOutputGraceAfterExit);
  FENNOWL_CO_TRY(done);
  command_boundary::keep_background_jobs(std::move(*child));
  co_return ToolOutput{shape_output(done->out, done->err), done->status.success()};
}

namespace {

rt::Task<ToolOutput> race_with_timeout(std::string command, fs::path project, std::uint64_t timeout_secs,
                                       std::optional<sandbox::Policy> confine, Inherit inherit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  std::optional<Result<ToolOutput>> result;
  if (timeout_secs >= static_cast<std::uint64_t>(room)) {
    // A deadline that cannot be represented: no time-out.
    result = co_await run_command(std::move(command), std::move(project), std::move(confine), inherit);
  } else {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, now + std::chrono::seconds(timeout_secs));
    auto raced = co_await (run_for_race(std::move(command), std::move(project), std::move(confine), inherit) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return ToolOutput{fmt::format("Command timed out after {}s", timeout_secs), false};
    result = std::move(std::get<0>(raced));
  }
  if (!result || !*result) {
    co_return ToolOutput{fmt::format("Error executing command: {}", result ? result->error().message() : ""), false};
  }
  co_return std::move(**result);
}

}  // namespace

rt::Task<ToolOutput> run_with_timeout(std::string command, fs::path project, std::uint64_t timeout_secs,
                                      std::optional<sandbox::Policy> confine, Inherit inherit) {
  // The race of the run and its timer, and the drop of the child, happen on
  // a strand of their own whatever executor the caller is on: the branches
  // never run at once, so no cancellation slot, timer or handler of one is
  // touched while the other ends on another thread. The caller's
  // cancellation reaches them there (and the caller goes on once they have
  // ended).
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(rt::without_strand(ex));
  auto race = race_with_timeout(std::move(command), std::move(project), timeout_secs, std::move(confine), inherit);
  co_return co_await rt::run_on(strand, std::move(race));
}

}  // namespace fennowl::tools::bash
