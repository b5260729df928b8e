// The bash runner: output shaping, exit status, time-out and process groups.
#include "agent/tools/bash.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "test_support.h"

namespace fennowl::tools::bash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fennowl::test::read_file;
using fennowl::test::TempDir;

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(ShapeOutput, JoinsStreamsAndCutsLongOutput) {
  struct Case {
    const char* name;
    std::string out, err, expected;
  } cases[] = {
      {"nothing", "", "", "(no output)"},
      {"stdout only", "a\n", "", "a\n"},
      {"stderr only", "", "b\n", "b\n"},
      {"no final line feed", "a", "b", "a\nb"},
      {"stdout ending in a line feed leaves an empty line", "a\n", "b\n", "a\n\nb\n"},
      {"invalid utf-8", "x\xff\xc3", "\xe2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD\n\xEF\xBF\xBD"},
      {"200 lines kept", numbered(1, 200), "", numbered(1, 200)},
      {"201 lines cut", numbered(1, 201), "",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n...(181 lines omitted)\n192\n193\n194\n195\n196\n197\n198\n199\n200\n201"},
      {"250 lines cut", numbered(1, 250), "",
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n...(230 lines omitted)\n241\n242\n243\n244\n245\n246\n247\n248\n249\n250"},
      {"cut across both streams", numbered(1, 150), numbered(151, 250).substr(0, numbered(151, 250).size() - 1),
       "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n...(231 lines omitted)\n241\n242\n243\n244\n245\n246\n247\n248\n249\n250"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_output(c.out, c.err), c.expected) << c.name;
}

// A command gets the agent's environment without its secrets (the whole
// rule is env::is_secret's); with permissions waived it gets all of it. The
// process settings' variables are set over either.
TEST(CommandEnvironment, SecretsStayOutUnlessPermissionsAreWaived) {
  const std::vector<std::string> removed = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GITHUB_TOKEN",
                                            "AWS_SECRET_ACCESS_KEY", "PGPASSWORD", "MYSQL_PWD", "GH_PAT",
                                            "DATABASE_URL"};
  const std::vector<std::string> kept = {"PATH", "HOME", "LANG", "TOKENIZERS_PARALLELISM", "SSH_AUTH_SOCK",
                                         "PWD", "FENNOWL_MODEL"};
  env::Vars agent;
  for (const auto& n : removed) agent[n] = "value-of-" + n;
  for (const auto& n : kept) agent[n] = "value-of-" + n;
  agent["DATABASE_URL"] = "postgres://app:hunter2@db/app";

  const std::vector<process::EnvVar> overrides = {{"FENNOWL_MODEL", "coder"}, {"FENNOWL_DEBUG", "1"}};
  auto as_map = [](const std::vector<process::EnvVar>& vars) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : vars) EXPECT_TRUE(m.emplace(k, v).second) << "twice: " << k;
    return m;
  };
  auto confined = as_map(command_environment(agent, Inherit::without_credentials, overrides));
  for (const auto& n : removed) EXPECT_FALSE(confined.contains(n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(confined.contains(n)) << n;
  EXPECT_EQ(confined["PATH"], "value-of-PATH");
  EXPECT_EQ(confined["FENNOWL_MODEL"], "coder");
  EXPECT_EQ(confined["FENNOWL_DEBUG"], "1");
  EXPECT_EQ(confined.size(), kept.size() + 1);

  auto waived = as_map(command_environment(agent, Inherit::everything, overrides));
  for (const auto& n : removed) EXPECT_EQ(waived[n], agent[n]);
  EXPECT_EQ(waived["FENNOWL_MODEL"], "coder");
  EXPECT_EQ(waived.size(), removed.size() + kept.size() + 1);
}

// Alive and not a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (stat) {
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }
  return ::kill(pid, 0) == 0;
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !process_alive(pid);
}

class BashRun : public ::testing::Test {
 protected:
  ToolOutput run(const std::string& command, std::uint64_t timeout = 60) {
    return rt_.block_on(run_with_timeout(command, dir_.path(), timeout));
  }
  pid_t pid_from(const std::string& file) {
    for (int i = 0; i < 200 && read_file(dir_ / file).empty(); ++i) std::this_thread::sleep_for(10ms);
    return static_cast<pid_t>(std::stol(read_file(dir_ / file)));
  }

  rt::Runtime rt_{2, 1};
  TempDir dir_;
};

TEST_F(BashRun, OutputAndStatus) {
  const char* home = std::getenv("HOME");
  struct Case {
    const char* command;
    std::string output;
    bool success;
  } cases[] = {
      {"echo hello", "hello\n", true},
      {"true", "(no output)", true},
      {"", "(no output)", true},
      {"exit 1", "(no output)", false},
      {"echo partial; exit 3", "partial\n", false},
      {"kill -9 $$", "(no output)", false},
      {"printf b >&2; sleep 0.05; printf a", "a\nb", true},
      {"echo b >&2; echo a", "a\n\nb\n", true},
      {"pwd", dir_.path().string() + "\n", true},
      {"echo \"$HOME\"", std::string(home ? home : "") + "\n", true},
      // Standard input is /dev/null: a command that reads gets end of file at once.
      {"cat; read -r x; echo \"got:$x\"", "got:\n", true},
      {"seq 1 250", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n...(230 lines omitted)\n241\n242\n243\n244\n245\n246\n247\n248\n249\n250",
       true},
      {"printf 'ok\\377\\n'", "ok\xEF\xBF\xBD\n", true},
  };
  for (const auto& c : cases) {
    ToolOutput out = run(c.command);
    EXPECT_EQ(out.output, c.output) << c.command;
    EXPECT_EQ(out.success, c.success) << c.command;
  }
}

// The command's `env` shows none of the agent's secrets unless permissions
// are waived.
TEST_F(BashRun, CommandSeesNoSecrets) {
  env::set_overlay("GH_PAT", "ghp_secret");
  env::set_overlay("DATABASE_URL", "postgres://app:hunter2@db/app");
  env::set_overlay("TOKENIZERS_PARALLELISM", "false");
  const std::string command = "env | grep -E '^(GH_PAT|DATABASE_URL|TOKENIZERS_PARALLELISM)=' | sort";
  const ToolOutput confined = run(command);
  const ToolOutput waived =
      rt_.block_on(run_with_timeout(command, dir_.path(), 60, std::nullopt, Inherit::everything));
  env::clear_overlay_for_testing();
  EXPECT_EQ(confined.output, "TOKENIZERS_PARALLELISM=false\n");
  EXPECT_EQ(waived.output,
            "DATABASE_URL=postgres://app:hunter2@db/app\nGH_PAT=ghp_secret\nTOKENIZERS_PARALLELISM=false\n");
}

TEST_F(BashRun, DrainsBothPipesAtOnce) {
  // Far more than a pipe buffer on each stream: reading one pipe to its end
  // before the other would deadlock.
  ToolOutput out = run("head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero | tr '\\0' b >&2; echo");
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.output, std::string(1000000, 'a') + "\n\n" + std::string(1000000, 'b'));
}

TEST_F(BashRun, StartFailureIsReported) {
  ToolOutput out = rt_.block_on(run_with_timeout("true", dir_ / "missing", 60));
  EXPECT_EQ(out.output, "Error executing command: No such file or directory");
  EXPECT_FALSE(out.success);
}

TEST_F(BashRun, TimeOutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  ToolOutput out = run("sleep 30 & echo $! > bg.pid; echo discarded; sleep 5", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.output, "Command timed out after 1s");
  EXPECT_FALSE(out.success);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(dies_within(pid_from("bg.pid"), 2s));
}

// bash itself exits at once; the background job keeps its pipes, or not.
// The answer comes with what bash printed, the job runs on (as in a
// terminal) until the agent ends.
TEST_F(BashRun, ABackgroundJobDoesNotHoldTheAnswerAndEndsWithTheAgent) {
  for (const char* command :
       {"sleep 1004 & echo $! > bg.pid; echo x", "sleep 1004 >/dev/null 2>&1 & echo $! > bg.pid; echo x"}) {
    SCOPED_TRACE(command);
    ToolOutput out = run(command, 30);
    EXPECT_EQ(out.output, "x\n");  // not "Command timed out after 30s"
    EXPECT_TRUE(out.success);
    const pid_t pid = pid_from("bg.pid");
    EXPECT_TRUE(process_alive(pid));
    // Another command meanwhile leaves it alone.
    EXPECT_EQ(run("echo y").output, "y\n");
    EXPECT_TRUE(process_alive(pid));
    end_background_jobs();
    EXPECT_TRUE(dies_within(pid, 5s));
  }
  // The status is bash's own.
  ToolOutput out = run("sleep 1004 & echo $! > bg.pid; exit 3");
  EXPECT_EQ(out.output, "(no output)");
  EXPECT_FALSE(out.success);
  const pid_t pid = pid_from("bg.pid");
  end_background_jobs();
  EXPECT_TRUE(dies_within(pid, 5s));
}

// The caller is a task spawned on the runtime, stopped as the agent stops
// a turn: its cancellation (emitted on its strand) ends the run, and the
// drop of the child kills the whole group.
TEST_F(BashRun, CancellingTheCallerKillsTheWholeGroup) {
  auto out = std::make_shared<std::optional<ToolOutput>>();
  auto caller = [](fs::path dir, std::shared_ptr<std::optional<ToolOutput>> result) -> rt::Task<void> {
    *result = co_await run_with_timeout("sleep 30 & echo $! > bg.pid; wait", std::move(dir), 60);
  };
  rt::SpawnedTask task = rt::spawn(rt_.executor(), "bash run", caller(dir_.path(), out));
  const pid_t pid = pid_from("bg.pid");
  ASSERT_TRUE(process_alive(pid));
  task.stop();
  for (int i = 0; i < 500 && !task.finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(task.finished());
  // Ended by the cancellation, or with the run's own answer.
  EXPECT_FALSE(task.failure());
  if (*out) {
    EXPECT_FALSE((*out)->success);
  }
  EXPECT_TRUE(dies_within(pid, 2s));
}

// Awaited straight from the runtime's executor (no strand, four workers):
// the runs and their timers race safely, each answer its own.
TEST(BashRunAnywhere, RunsAwaitedFromAnyExecutorEndAsTheirOwn) {
  namespace asio = boost::asio;
  rt::Runtime rt(4, 1);
  TempDir dir;
  std::vector<std::future<ToolOutput>> runs;
  for (int i = 0; i < 12; ++i) {
    const bool quick = i % 2 == 0;
    runs.push_back(asio::co_spawn(rt.executor(),
                                  run_with_timeout(quick ? "echo " + std::to_string(i) : "sleep 5", dir.path(), 1),
                                  asio::use_future));
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(runs[i].wait_for(60s), std::future_status::ready) << i;
    const ToolOutput out = runs[i].get();
    if (i % 2 == 0)
      EXPECT_EQ(out.output, std::to_string(i) + "\n");
    else
      EXPECT_EQ(out.output, "Command timed out after 1s");
  }
}

TEST(ProcessGroupGuard, KillsOnlyWhileArmed) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);
  {
    ProcessGroupGuard disarmed(child);
    disarmed.disarm();
  }
  EXPECT_TRUE(process_alive(child));
  { ProcessGroupGuard armed(child); }
  EXPECT_TRUE(dies_within(child, 2s));
}

}  // namespace
}  // namespace fennowl::tools::bash
