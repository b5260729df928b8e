// Child processes: start options, bounded capture, waiting, killing, and the
// termination handlers.
#include "base/background_jobs.h"
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "base/pipe_drain.h"
#include "test_support.h"

namespace fennowl::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;

// --- bounded capture ------------------------------------------------------------

Captured capture_in_pieces(const std::string& data, CaptureLimits limits, std::size_t piece) {
  OutputCapture cap(limits);
  for (std::size_t i = 0; i < data.size(); i += piece) cap.append(std::string_view(data).substr(i, piece));
  return std::move(cap).take();
}

std::string numbered_lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(OutputCapture, KeepsHeadAndTailAndCountsTheRest) {
  const CaptureLimits lines{.head_lines = 3, .head_bytes = 1000, .tail_lines = 2, .tail_bytes = 1000};
  const CaptureLimits bytes{.head_lines = CaptureLimits::kAll, .head_bytes = 4, .tail_lines = CaptureLimits::kAll,
                            .tail_bytes = 3};
  struct Case {
    const char* name;
    std::string data;
    CaptureLimits limits;
    std::string head, tail;
    std::uint64_t omitted_bytes, omitted_newlines;
  } cases[] = {
      {"empty", "", lines, "", "", 0, 0},
      {"fits", numbered_lines(1, 6), lines, "1\n2\n3\n", "4\n5\n6\n", 0, 0},
      // The tail keeps one line more than asked for.
      {"one line too many", numbered_lines(1, 7), lines, "1\n2\n3\n", "5\n6\n7\n", 2, 1},
      {"many lines", numbered_lines(1, 100), lines, "1\n2\n3\n", "98\n99\n100\n", 292 - 6 - 10, 94},
      {"no final line feed", numbered_lines(1, 9) + "10", lines, "1\n2\n3\n", "7\n8\n9\n10", 2 * 3, 3},
      {"bytes only", "abcdefghijkl", bytes, "abcd", "jkl", 5, 0},
      {"one long line", std::string(50, 'x') + "\n", lines, std::string(50, 'x') + "\n", "", 0, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      Captured got = capture_in_pieces(c.data, c.limits, piece);
      EXPECT_EQ(got.head, c.head);
      EXPECT_EQ(got.tail, c.tail);
      EXPECT_EQ(got.omitted_bytes, c.omitted_bytes);
      EXPECT_EQ(got.omitted_newlines, c.omitted_newlines);
      EXPECT_EQ(got.total_bytes(), c.data.size());
      if (got.complete()) {
        EXPECT_EQ(got.joined("!"), c.data);
      }
    }
  }
}

TEST(OutputCapture, HoldsLittleOfAHugeStream) {
  OutputCapture cap({.head_lines = 10, .head_bytes = 1 << 20, .tail_lines = 10, .tail_bytes = 1 << 20});
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < 200; ++i) cap.append(block);
  Captured got = std::move(cap).take();
  EXPECT_EQ(got.head.size(), std::size_t{1} << 20);
  EXPECT_EQ(got.tail.size(), std::size_t{1} << 20);
  EXPECT_EQ(got.total_bytes(), std::uint64_t{200} << 20);
  EXPECT_EQ(got.joined("[gap]").size(), (std::size_t{2} << 20) + 5);
}

// --- running children -------------------------------------------------------------

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Command bash(std::string script) {
  Command c;
  c.program = "bash";
  c.args = {"-c", std::move(script)};
  return c;
}

class ProcessRun : public ::testing::Test {
 protected:
  Finished run(const Command& c) {
    auto child = Child::spawn(c);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().message());
    if (!child) return {};
    auto done = rt_.block_on(child->wait());
    EXPECT_TRUE(done.ok());
    return done ? std::move(*done) : Finished{};
  }
  pid_t pid_in(const std::string& file) {
    for (int i = 0; i < 500 && read_file(dir_ / file).empty(); ++i) std::this_thread::sleep_for(10ms);
    return static_cast<pid_t>(std::stol(read_file(dir_ / file)));
  }

  rt::Runtime rt_{2, 1};
  TempDir dir_;
};

TEST_F(ProcessRun, ArgumentsEnvironmentFolderAndStreams) {
  Command c = bash(R"(printf '%s|' "$0" "$1" "$ONLY" "${KEEP-unset}"; pwd; cat; echo err >&2; exit 3)");
  c.args.push_back("zero");
  c.args.push_back("first arg");
  c.cwd = dir_.path();
  c.env = Environment::exactly({{"ONLY", "x y"}, {"PATH", "/usr/bin:/bin"}});
  c.in = Input::bytes("from stdin\n");
  Finished f = run(c);
  EXPECT_EQ(f.out.joined(), "zero|first arg|x y|unset|" + dir_.path().string() + "\nfrom stdin\n");
  EXPECT_EQ(f.err.joined(), "err\n");
  EXPECT_EQ(f.status.describe(), "exit status: 3");
  EXPECT_FALSE(f.status.success());

  // Inherit plus overrides: HOME comes through, an override replaces.
  Command inherit = bash(R"(echo "$HOME|$TERM_PROGRAM_X")");
  inherit.env = Environment::inherit({{"TERM_PROGRAM_X", "set"}, {"HOME", "/elsewhere"}});
  EXPECT_EQ(run(inherit).out.joined(), "/elsewhere|set\n");
}

TEST_F(ProcessRun, OutputsToFilesAndNull) {
  Command c = bash("echo one; echo two >&2");
  c.out = Output::file(dir_ / "out.txt");
  c.err = Output::null();
  Finished f = run(c);
  EXPECT_TRUE(f.status.success());
  EXPECT_EQ(f.out.total_bytes(), 0u);
  EXPECT_EQ(read_file(dir_ / "out.txt"), "one\n");
  c.out = Output::file(dir_ / "out.txt", /*append=*/true);
  run(c);
  EXPECT_EQ(read_file(dir_ / "out.txt"), "one\none\n");
}

TEST_F(ProcessRun, StartFailuresNameTheReasonAndLeaveNothingRunning) {
  static constexpr auto refuse = +[](const void*) noexcept -> int { return EPERM; };
  struct Case {
    const char* name;
    Command command;
    std::string message;
  };
  Command missing_program;
  missing_program.program = "no-such-program-fennowl";
  Command missing_path;
  missing_path.program = (dir_ / "nothing").string();
  Command missing_cwd = bash("true");
  missing_cwd.cwd = dir_ / "gone";
  Command hook_fails = bash("true");
  hook_fails.hook = ChildHook{refuse, nullptr, "confinement"};
  Command not_executable;
  test::write_file(dir_ / "plain.txt", "x");
  not_executable.program = (dir_ / "plain.txt").string();
  const Case cases[] = {
      {"program not on PATH", missing_program, "No such file or directory"},
      {"program path missing", missing_path, "No such file or directory"},
      {"working folder missing", missing_cwd, "No such file or directory"},
      {"hook refuses", hook_fails, "confinement: Operation not permitted"},
      {"not executable", not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child.ok()) << c.name;
    EXPECT_EQ(child.error().message(), c.message) << c.name;
  }
  // Every failed start was reaped.
  EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

TEST_F(ProcessRun, TheHookRunsInTheChildBeforeTheProgram) {
  static constexpr auto to_root = +[](const void* data) noexcept -> int {
    return ::chdir(static_cast<const char*>(data)) == 0 ? 0 : errno;
  };
  Command c = bash("pwd");
  c.cwd = dir_.path();
  c.hook = ChildHook{to_root, "/", ""};
  EXPECT_EQ(run(c).out.joined(), "/\n");
  // The parent's folder is untouched.
  EXPECT_NE(fs::current_path(), fs::path("/"));
}

TEST_F(ProcessRun, SessionSignalsAndDescriptorsStartClean) {
  // A descriptor opened without close-on-exec, and a signal ignored here:
  // neither reaches the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ::signal(SIGUSR1, SIG_IGN);
  Command c = bash(fmt::format(
      R"(read -r _ _ _ _ pgrp sid _ < /proc/$$/stat; [ "$pgrp" = $$ ] && [ "$sid" = $$ ] && echo own-session
         [ -e /proc/$$/fd/{} ] && echo leaked || echo closed
         kill -USR1 $$; echo survived)",
      leaked));
  c.new_session = true;
  Finished f = run(c);
  ::signal(SIGUSR1, SIG_DFL);
  ::close(leaked);
  EXPECT_EQ(f.out.joined(), "own-session\nclosed\n");
  EXPECT_EQ(f.status.describe(), "signal: 10");
}

TEST_F(ProcessRun, DroppingAChildKillsItsGroupOrOnlyItself) {
  {
    Command c = bash("sleep 30 & echo $! > bg.pid; wait");
    c.cwd = dir_.path();
    c.new_session = true;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child.ok());
    const pid_t bg = pid_in("bg.pid");
    const pid_t leader = child->pid();
    *child = Child();  // dropped without waiting
    EXPECT_TRUE(gone_within(bg, 5s));
    EXPECT_TRUE(gone_within(leader, 5s));
  }
  {
    // Without reaping, the caller can still collect the status.
    Command c = bash("sleep 30");
    c.reap_on_drop = false;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child.ok());
    const pid_t pid = child->pid();
    *child = Child();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ExitStatus{status}.describe(), "signal: 9 (SIGKILL)");
  }
}

TEST_F(ProcessRun, TerminateEscalatesWhenSigtermIsIgnored) {
  Command polite = bash("sleep 30");
  polite.out = polite.err = Output::null();
  auto a = Child::spawn(polite);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(rt_.block_on(a->terminate(10s)).describe(), "signal: 15 (SIGTERM)");
  EXPECT_FALSE(a->running());

  Command stubborn = bash("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  stubborn.out = Output::file(dir_ / "ready");
  auto b = Child::spawn(stubborn);
  ASSERT_TRUE(b.ok());
  for (int i = 0; i < 500 && read_file(dir_ / "ready").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rt_.block_on(b->terminate(100ms)).describe(), "signal: 9 (SIGKILL)");
  // Nothing left to do on a reaped child.
  EXPECT_FALSE(b->try_wait() == std::nullopt);
}

TEST_F(ProcessRun, TryWaitReportsTheExitOnce) {
  Command c = bash("exit 7");
  c.out = c.err = Output::null();
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.ok());
  std::optional<ExitStatus> status;
  for (int i = 0; i < 500 && !(status = child->try_wait()); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 7");
  EXPECT_FALSE(child->running());
  EXPECT_EQ(rt_.block_on(child->wait_exit())->describe(), "exit status: 7");
}

// A child that something else reaped has no status: every way of waiting
// says so, none reports a success.
TEST_F(ProcessRun, AChildReapedElsewhereIsAnErrorNotASuccess) {
  auto reaped_elsewhere = [&] {
    Command c = bash("exit 0");
    c.out = c.err = Output::null();
    auto child = Child::spawn(c);
    EXPECT_TRUE(child.ok());
    int status = 0;
    EXPECT_EQ(::waitpid(child->pid(), &status, 0), child->pid());
    return std::move(*child);
  };
  {
    Child c = reaped_elsewhere();
    auto status = rt_.block_on(c.wait_exit());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find("reaped elsewhere"), std::string::npos) << status.error().message();
    EXPECT_FALSE(c.running());
  }
  {
    Child c = reaped_elsewhere();
    EXPECT_FALSE(rt_.block_on(c.wait()).ok());
  }
  {
    Child c = reaped_elsewhere();
    EXPECT_FALSE(c.wait_blocking().ok());
  }
  {
    Child c = reaped_elsewhere();
    auto status = c.try_wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->success());
    EXPECT_FALSE(status->exited());
    EXPECT_EQ(status->describe(), "no exit status (reaped elsewhere)");
  }
  {
    Child c = reaped_elsewhere();
    EXPECT_FALSE(rt_.block_on(c.terminate(100ms)).success());
  }
}

// The children that can be listed at once are bounded: one more fails to
// start, saying why, and nothing is left of it; once one is reaped, a start
// succeeds again.
TEST_F(ProcessRun, AChildThatCannotBeListedIsNotStarted) {
  // Each child held keeps a pidfd open.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
    files.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4,096 descriptors, has " << files.rlim_cur;
  Command c;
  c.program = "/bin/true";
  c.out = c.err = Output::null();
  std::vector<Child> held;
  Result<Child> next = Child::spawn(c);
  for (int i = 0; i < 5000 && next; ++i) {
    held.push_back(std::move(*next));
    next = Child::spawn(c);
  }
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().message().find("too many children at once"), std::string::npos) << next.error().message();
  // (All 1,024 when this test runs alone, as ctest runs it.)
  EXPECT_LE(held.size(), 1024u);
  EXPECT_GE(held.size(), 1000u);
  // No child was left behind by the refused start: every child is one held
  // (each waited for: on a busy machine the last ones may still be running).
  for (auto& h : held) ASSERT_TRUE(rt_.block_on(h.wait_exit()).ok());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  auto again = Child::spawn(c);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(rt_.block_on(again->wait_exit()).value().success());
}

TEST_F(ProcessRun, KillChildrenReachesListedGroupsOnly) {
  Command listed = bash("sleep 30 & echo $! > listed.pid; wait");
  listed.cwd = dir_.path();
  listed.new_session = true;
  Command unlisted = bash("sleep 30 & echo $! > unlisted.pid; wait");
  unlisted.cwd = dir_.path();
  unlisted.new_session = true;
  unlisted.kill_on_termination = false;
  auto a = Child::spawn(listed);
  auto b = Child::spawn(unlisted);
  ASSERT_TRUE(a.ok() && b.ok());
  const pid_t in_a = pid_in("listed.pid");
  const pid_t in_b = pid_in("unlisted.pid");
  kill_children();
  EXPECT_TRUE(gone_within(in_a, 5s));
  EXPECT_EQ(rt_.block_on(a->wait_exit())->describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(alive(in_b));
}

TEST(ProbeInChild, ReturnsTheHookResult) {
  static constexpr auto answer = +[](const void* data) noexcept -> int { return *static_cast<const int*>(data); };
  for (int value : {0, EPERM, EINVAL}) {
    EXPECT_EQ(probe_in_child(ChildHook{answer, &value, ""}), value);
  }
}

// --- termination signals ---------------------------------------------------------

// Each scenario runs in a process of its own (the handlers and their state
// are process-wide), which runs the test afresh up to the statement: what
// it creates there it removes itself before it exits (no destructor runs
// after exit), and a statement that ends by a signal creates nothing.
class TerminationDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The scenario's exit code: 0 when every check held.
int signal_while_watched(const fs::path& dir) {
  install_termination_handlers();
  rt::Runtime rt(2, 1);
  Command c = bash("sleep 30 & echo $! > bg.pid; wait");
  c.cwd = dir;
  c.new_session = true;
  auto child = Child::spawn(c);
  if (!child) return 10;
  auto scenario = [&]() -> rt::Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raise_soon = [&]() -> rt::Task<void> {
      while (test::read_file(dir / "bg.pid").empty()) co_await rt::sleep_for(5ms);
      ::raise(SIGTERM);
      co_await rt::sleep_for(60s);
    };
    auto got = co_await (next_termination_signal() || raise_soon());
    co_return got.index() == 0 ? std::get<0>(got) : -1;
  };
  if (rt.block_on(scenario()) != SIGTERM) return 11;
  const pid_t bg = static_cast<pid_t>(std::stol(test::read_file(dir / "bg.pid")));
  if (!gone_within(bg, 5s)) return 12;
  // The program went on: a child started now is ended at once.
  auto late = Child::spawn(bash("sleep 30"));
  if (!late) return 13;
  auto status = rt.block_on(late->wait_exit());
  if (!status || status->describe() != "signal: 9 (SIGKILL)") return 14;
  return 0;
}

TEST_F(TerminationDeathTest, AWatcherGetsTheSignalAfterTheChildrenAreKilled) {
  EXPECT_EXIT(
      {
        int code = 0;
        {
          TempDir dir;
          code = signal_while_watched(dir.path());
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// A folder in the scratch named after the process `pid`: the scenario,
// which runs in a new run of this program (a child of this one), finds it
// through its parent's pid.
fs::path folder_of_run(pid_t pid) { return fs::temp_directory_path() / fmt::format("fennowl-termination-{}", pid); }

TEST_F(TerminationDeathTest, WithoutAWatcherTheSignalEndsTheProgramAfterTheKill) {
  const fs::path dir = folder_of_run(::getpid());
  fs::remove_all(dir);
  EXPECT_EXIT(
      {
        install_termination_handlers();
        const fs::path parents = folder_of_run(::getppid());
        fs::create_directories(parents);
        Command c = bash("sleep 30 & echo $! > bg.pid; wait");
        c.cwd = parents;
        c.new_session = true;
        auto child = Child::spawn(c);
        if (!child) std::exit(1);
        for (int i = 0; i < 1000 && test::read_file(parents / "bg.pid").empty(); ++i)
          std::this_thread::sleep_for(5ms);
        ::raise(SIGTERM);
        std::exit(0);  // not reached
      },
      ::testing::KilledBySignal(SIGTERM), "");
  const pid_t bg = static_cast<pid_t>(std::stol(read_file(dir / "bg.pid")));
  EXPECT_TRUE(gone_within(bg, 5s));
  fs::remove_all(dir);
}

// --- blocking runs -------------------------------------------------------------

TEST_F(ProcessRun, RunBlockingFeedsStdinAndReadsBothStreams) {
  Command c = bash("cat; head -c 300000 /dev/zero | tr '\\0' x >&2; exit 4");
  c.in = Input::bytes("input bytes\n");
  auto ran = run_blocking(c);
  ASSERT_TRUE(ran.ok()) << ran.error().message();
  EXPECT_EQ(ran->finished.out.joined(), "input bytes\n");
  EXPECT_EQ(ran->finished.err.total_bytes(), 300000u);
  EXPECT_EQ(ran->finished.status.code(), 4);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_FALSE(ran->output_cut);
}

TEST_F(ProcessRun, RunBlockingStopsReadingAGraceAfterTheExit) {
  // The background sleep keeps standard output open after bash has ended.
  Command c = bash("sleep 30 & echo $! > bg.pid; echo done");
  c.cwd = dir_.path();
  auto ran = run_blocking(c, RunLimits{.grace_after_exit = 50ms, .deadline = std::nullopt});
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->finished.status.success());
  EXPECT_EQ(ran->finished.out.joined(), "done\n");
  EXPECT_TRUE(ran->output_cut);
  EXPECT_FALSE(ran->timed_out);
  const pid_t bg = pid_in("bg.pid");
  ::kill(bg, SIGKILL);
}

// The run for a group leader whose job outlives it, awaited on the runtime
// or on the calling thread (keep_background_jobs): the answer comes a grace after
// the exit, with the leader's own status, and the leader stays unreaped so
// that dropping the child still kills the job.
TEST_F(ProcessRun, WaitLeavingGroupAnswersAfterTheExitAndKeepsTheGroup) {
  const std::vector<std::pair<const char*, std::function<Result<Finished>(Child&)>>> waits = {
      {"awaitable", [this](Child& c) { return rt_.block_on(c.wait_leaving_group(50ms)); }},
      {"blocking",
       [](Child& c) -> Result<Finished> {
         auto ran = c.wait_blocking(
             RunLimits{.grace_after_exit = 50ms, .deadline = std::nullopt, .stop = nullptr, .keep_background_jobs = true});
         if (!ran) return ran.error();
         return std::move(ran->finished);
       }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    fs::remove(dir_.path() / "bg.pid");
    Command c = bash("sleep 30 & echo $! > bg.pid; echo done; echo warn >&2; exit 4");
    c.cwd = dir_.path();
    c.new_session = true;
    auto child = Child::spawn(c);
    ASSERT_TRUE(child.ok());
    auto done = wait(*child);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(done->status.describe(), "exit status: 4");
    EXPECT_EQ(done->out.joined(), "done\n");
    EXPECT_EQ(done->err.joined(), "warn\n");
    const pid_t bg = pid_in("bg.pid");
    EXPECT_TRUE(alive(bg));
    EXPECT_TRUE(child->running());  // the leader is a zombie, not reaped
    *child = Child();
    EXPECT_TRUE(gone_within(bg, 5s));

    // Without a job left: the same answer, and try_wait reaps the leader.
    c = bash("echo $$; kill -9 $$");
    c.new_session = true;
    child = Child::spawn(c);
    ASSERT_TRUE(child.ok());
    done = wait(*child);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->status.describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(done->out.joined(), std::to_string(child->pid()) + "\n");
    ASSERT_TRUE(child->try_wait().has_value());
    EXPECT_EQ(child->try_wait()->describe(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(child->running());
  }
}

TEST_F(ProcessRun, RunBlockingDeadlineKillsTheWholeGroup) {
  Command c = bash("sleep 30 & echo $! > bg.pid; echo started; wait");
  c.cwd = dir_.path();
  c.new_session = true;
  auto ran = run_blocking(c, RunLimits{.grace_after_exit = std::nullopt, .deadline = 300ms});
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->finished.status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(gone_within(pid_in("bg.pid"), 5s));
}

// Killing a running command (its deadline, a stop, the drop: the same
// kill) reaches what left its group and session: a setsid job and a
// daemon whose parent ended at once are still below the command.
TEST_F(ProcessRun, KillingACommandKillsWhatLeftItsGroup) {
  Command c = bash(
      "setsid sh -c 'echo $$ > s.pid; exec sleep 1031' >/dev/null 2>&1 & "
      "sh -c 'setsid sh -c \"echo \\$\\$ > d.pid; exec sleep 1032\" >/dev/null 2>&1 &'; sleep 1033");
  c.cwd = dir_.path();
  c.new_session = true;
  RunStop stop;
  std::thread stopper([&] {
    auto written = [&](const char* name) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir_.path() / name, ec);
      return !ec && size > 0;
    };
    for (int i = 0; i < 6000 && !(written("s.pid") && written("d.pid")); ++i) std::this_thread::sleep_for(10ms);
    stop.request();
  });
  auto ran = run_blocking(c, RunLimits{.grace_after_exit = std::nullopt, .deadline = std::nullopt, .stop = &stop});
  stopper.join();
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->stopped);
  EXPECT_TRUE(gone_within(pid_in("s.pid"), 5s));
  EXPECT_TRUE(gone_within(pid_in("d.pid"), 5s));
}

// A deadline too far for the clock (10^10 s, the largest duration) is no
// deadline: the command runs to its end instead of being killed at once.
TEST_F(ProcessRun, RunBlockingDeadlinePastTheClockIsNone) {
  for (const std::chrono::milliseconds far :
       {std::chrono::milliseconds(10'000'000'000'000), std::chrono::milliseconds::max()}) {
    auto ran = run_blocking(bash("sleep 0.2; echo done"), RunLimits{.grace_after_exit = std::nullopt, .deadline = far});
    ASSERT_TRUE(ran.ok());
    EXPECT_FALSE(ran->timed_out) << far.count();
    EXPECT_TRUE(ran->finished.status.success()) << ran->finished.status.describe();
    EXPECT_EQ(ran->finished.out.joined(), "done\n");
  }
}

// A stop requested from another thread kills the whole group at once; one
// requested before the run kills it as it starts.
TEST_F(ProcessRun, RunBlockingStopKillsTheWholeGroup) {
  Command c = bash("sleep 300 & echo $! > bg.pid; echo started; wait");
  c.cwd = dir_.path();
  c.new_session = true;
  RunStop stop;
  std::thread stopper([&] {
    // Once the command has started its background job.
    for (int i = 0; i < 2000 && !fs::exists(dir_.path() / "bg.pid"); ++i) std::this_thread::sleep_for(10ms);
    stop.request();
  });
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_blocking(c, RunLimits{.grace_after_exit = std::nullopt, .deadline = std::nullopt, .stop = &stop});
  stopper.join();
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->stopped);
  EXPECT_FALSE(ran->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_EQ(ran->finished.status.describe(), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(gone_within(pid_in("bg.pid"), 5s));

  auto early = run_blocking(bash("sleep 300"), RunLimits{.grace_after_exit = std::nullopt, .deadline = std::nullopt,
                                                         .stop = &stop});
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early->stopped);
}

TEST_F(ProcessRun, RunBlockingWithoutPipes) {
  Command c = bash("exit 0");
  c.out = Output::null();
  c.err = Output::null();
  auto ran = run_blocking(c);
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->finished.status.success());
  EXPECT_FALSE(run_blocking(bash("true"), {}).value().output_cut);
  Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(run_blocking(missing).ok());
}

// --- what a command leaves running -------------------------------------------------

// `file` has `more` lines more than it had when asked, within a minute.
bool grows(const fs::path& file, std::size_t more = 1) {
  const std::size_t before = test::lines_of(read_file(file)).size();
  for (int i = 0; i < 6000; ++i) {
    if (test::lines_of(read_file(file)).size() >= before + more) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A job that prints every 100 ms on both streams, left running by a command
// that has answered, goes on (its output read and dropped: no SIGPIPE at its
// next line) until its group is ended; so does one that prints 50 MB after
// the answer (never stalled by a full pipe). Both ways of waiting, the
// blocking one (without a runtime) and the awaitable one.
TEST_F(ProcessRun, AJobLeftRunningGoesOnPrintingUntilItsGroupIsEnded) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "run_blocking" : "wait_leaving_group");
    for (const char* f : {"bg.pid", "ticks", "finished"}) fs::remove(dir_ / f);
    Command c = bash(
        "(while :; do echo tick || exit; echo tock >&2 || exit; echo t >> ticks; sleep 0.1; done) & "
        "echo $! > bg.pid; "
        "(sleep 0.5; head -c 50000000 /dev/zero && echo done > finished) & echo started");
    c.cwd = dir_.path();
    c.new_session = true;
    std::string out;
    if (blocking) {
      RunLimits limits;
      limits.grace_after_exit = 50ms;
      limits.keep_background_jobs = true;
      auto ran = run_blocking(c, limits);
      ASSERT_TRUE(ran.ok());
      EXPECT_TRUE(ran->output_cut);
      out = ran->finished.out.joined();
    } else {
      auto child = Child::spawn(c);
      ASSERT_TRUE(child.ok());
      auto done = rt_.block_on(child->wait_leaving_group(50ms));
      ASSERT_TRUE(done.ok());
      out = done->out.joined();
      keep_background_jobs(std::move(*child));
    }
    EXPECT_NE(out.find("started\n"), std::string::npos) << out;
    const pid_t job = pid_in("bg.pid");
    EXPECT_GE(drained_pipes(), 2u);
    // Five more lines on both streams after the answer: each would have
    // ended it (SIGPIPE) had nothing read them.
    EXPECT_TRUE(grows(dir_ / "ticks", 5));
    EXPECT_TRUE(alive(job));
    // The shell creates the file before it writes the line: its content is
    // awaited, not its existence.
    for (int i = 0; i < 6000 && read_file(dir_ / "finished").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(dir_ / "finished"), "done\n");
    end_background_jobs();
    EXPECT_TRUE(gone_within(job, 5s));
  }
}

}  // namespace
}  // namespace fennowl::process
