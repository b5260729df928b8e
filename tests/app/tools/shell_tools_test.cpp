#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/sandbox.h"
#include "secret_routes.h"
#include "test_support.h"
#include "tools/chat_tools.h"

namespace fennowl::app {
namespace {

using nlohmann::json;

class ShellTools : public ::testing::Test {
 protected:
  ToolResult bash(const std::string& command, std::optional<double> timeout = std::nullopt,
                  CommandChecks checks = CommandChecks::on) {
    json args{{"command", command}};
    if (timeout) args["timeout"] = *timeout;
    return ChatToolExecutor::execute("bash", args.dump(), cwd, checks);
  }
  ToolResult grep(json args) { return ChatToolExecutor::execute("grep", args.dump(), cwd); }

  test::TempDir dir;
  std::string cwd = dir.path().string();
};

TEST_F(ShellTools, BashResults) {
  struct Case {
    std::string command, output;
    bool success;
    CommandChecks checks = CommandChecks::on;
  } cases[] = {
      {"echo hi", "hi", true},
      {"exit 3", "\n\n[exit code 3]", false},
      {"true", "(no output)", true},
      {"printf a; printf b >&2", "a\nb", true},
      {"printf b >&2", "b", true},
      {"pwd", cwd, true},
      {"printf '\\xff'; echo err >&2", "err", true},
      {"kill -9 $$", "\n\n[exit code 9]", false, CommandChecks::off},  // signals need a confirmation
      {"cat", "(no output)", true},  // standard input is empty, not the app's terminal
  };
  for (const auto& c : cases) {
    const auto r = bash(c.command, std::nullopt, c.checks);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.success, c.success) << c.command;
  }
}

TEST_F(ShellTools, BashInAMissingFolderCannotStart) {
  const auto r = ChatToolExecutor::execute("bash", R"({"command":"true"})", cwd + "/missing");
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.output.starts_with("Error: cannot start bash: ")) << r.output;
}

TEST_F(ShellTools, BashKeepsTheTail) {
  std::string expected = "[... 1000 earlier lines truncated ...]\n";
  for (int i = 1001; i <= 3000; ++i) expected += std::to_string(i) + (i < 3000 ? "\n" : "");
  EXPECT_EQ(bash("seq 1 3000").output, expected);
  EXPECT_EQ(bash("seq 1 2000").output.find("truncated"), std::string::npos);
  EXPECT_TRUE(bash("seq 1 2001").output.starts_with("[... 1 earlier lines truncated ...]\n2\n"));
  // Far more than is kept while the command runs: the tail and the count
  // stay exact.
  const auto big = bash("seq 1 3000000");
  EXPECT_TRUE(big.output.starts_with("[... 2998000 earlier lines truncated ...]\n")) << big.output.substr(0, 60);
  EXPECT_TRUE(big.output.ends_with("\n3000000"));
}

TEST_F(ShellTools, BashDrainsBothPipes) {
  // 200 KB on stderr before a word on stdout: a shell that waited for the
  // exit before reading would stall on the full stderr pipe.
  const auto r = bash("head -c 200000 /dev/zero | tr '\\0' x >&2; echo done");
  EXPECT_TRUE(r.success);
  // stdout, then stderr; of that the last 50,000 bytes.
  EXPECT_EQ(r.output, std::string(50000, 'x'));
}

TEST_F(ShellTools, BashTimeOutKillsTheGroup) {
  const auto r = bash("sleep 100 & echo $!; wait", 0.5);
  EXPECT_FALSE(r.success);
  const std::string note = "\n\n[Command timed out after 0s]";
  ASSERT_TRUE(r.output.ends_with(note)) << r.output;
  const pid_t child = std::stoi(r.output.substr(0, r.output.size() - note.size()));
  EXPECT_TRUE(test::process_ends_soon(child));
}

// The time-out reaches what left the command's group and session too: a
// setsid job and a daemon whose parent ended at once. (Checks off: the
// check refuses `sh -c`.)
TEST_F(ShellTools, BashTimeOutKillsWhatLeftTheGroup) {
  const auto r = bash(
      "setsid sh -c 'echo $$ > s.pid; exec sleep 1041' >/dev/null 2>&1 & "
      "sh -c 'setsid sh -c \"echo \\$\\$ > d.pid; exec sleep 1042\" >/dev/null 2>&1 &'; "
      "while [ ! -s s.pid ] || [ ! -s d.pid ]; do sleep 0.05; done; echo ready; sleep 1043",
      5, CommandChecks::off);
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.output, "ready\n\n[Command timed out after 5s]");
  for (const char* name : {"s.pid", "d.pid"}) {
    std::ifstream in(dir.path() / name);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(test::process_ends_soon(pid)) << name;
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

TEST_F(ShellTools, BashBackgroundChildKeepsRunning) {
  const auto r = bash("sleep 30 > /dev/null 2>&1 & echo $!; sleep 30 &");
  ASSERT_TRUE(r.success) << r.output;
  const pid_t child = std::stoi(r.output);
  EXPECT_EQ(::kill(child, 0), 0) << "the background command outlives the call";
  ::kill(child, SIGKILL);
}

// Stop ends a call at once: one stopped before it starts runs nothing; a
// command is killed with what it started, also what left its group; a
// killed search is an error, not "no matches".
TEST_F(ShellTools, AStopEndsTheCallAndEverythingItStarted) {
  ToolCallStop before;
  before.request();
  test::write_file(dir / "a.txt", "x\n");
  for (const auto& [tool, args] : {std::pair{"bash", json{{"command", "touch ran.txt"}}},
                                   std::pair{"grep", json{{"pattern", "x"}}}, std::pair{"read", json{{"path", "a.txt"}}}})
    EXPECT_EQ(ChatToolExecutor::execute(tool, args.dump(), cwd, CommandChecks::on, &before),
              (ToolResult{"Error: not run: the turn was stopped", false}))
        << tool;
  EXPECT_FALSE(std::filesystem::exists(dir / "ran.txt"));
  EXPECT_EQ(ChatToolExecutor::executeGrep({{"pattern", "x"}}, cwd, CommandChecks::on, &before),
            (ToolResult{"Error: the search was stopped: the turn was stopped", false}));
  const auto stoppedBash = ChatToolExecutor::executeBash({{"command", "touch ran.txt"}}, cwd, CommandChecks::on, &before);
  EXPECT_FALSE(stoppedBash.success);
  EXPECT_TRUE(stoppedBash.output.ends_with("[Command stopped: the turn was stopped]")) << stoppedBash.output;

  // During the command: the stop comes once its setsid job has started.
  ToolCallStop during;
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && !(std::filesystem::exists(dir / "s.pid") && std::filesystem::file_size(dir / "s.pid") > 0);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    during.request();
  });
  const auto r = ChatToolExecutor::execute(
      "bash", json{{"command", "setsid sh -c 'echo $$ > s.pid; exec sleep 1051' >/dev/null 2>&1 & sleep 1052"}}.dump(),
      cwd, CommandChecks::off, &during);
  stopper.join();
  EXPECT_EQ(r, (ToolResult{"\n\n[Command stopped: the turn was stopped]", false}));
  std::ifstream in(dir.path() / "s.pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_ends_soon(pid));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

TEST(TruncateOutput, Table) {
  struct Case {
    std::string text;
    std::size_t lines, bytes;
    std::string out;
  } cases[] = {
      {"a\nb\nc\n", 2, 100, "[... 1 earlier lines truncated ...]\nb\nc"},
      {"a\nb\n", 2, 100, "a\nb"},
      {"", 2, 100, ""},
      {"abcdef", 5, 3, "def"},
      {"x\u00e9yz", 5, 3, "yz"},  // the cut would start inside the two-byte character
      {"1\n2\n3\n4", 2, 1, "[... 2 earlier lines truncated ...]\n4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChatToolExecutor::truncateOutput(c.text, c.lines, c.bytes), c.out) << c.text;
}

class GrepTool : public ShellTools {
 protected:
  void SetUp() override {
    test::write_file(dir / "a.txt", "one match\ntwo\nmatch three\nmatch 4\nmatch 5\nmatch 6\n");
    test::write_file(dir / "b.md", "a match in markdown\n" + std::string(700, 'x') + "match\n");
  }
  void TearDown() override { ChatToolExecutor::setChildEnvironmentForTesting(std::nullopt); }
};

TEST_F(GrepTool, WithRg) {
  const std::string a = cwd + "/./a.txt";  // the default path "." joined to the folder
  auto r = grep({{"pattern", "three"}});
  EXPECT_EQ(r.output, a + ":3:match three");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(grep({{"pattern", "absent"}}).output, "(no matches)");
  EXPECT_EQ(grep({{"pattern", "match"}, {"path", "a.txt"}, {"limit", 2}}).output,
            cwd + "/a.txt:1:one match\n" + cwd + "/a.txt:3:match three\n\n[2+ matches. Use limit parameter to see more.]");
  EXPECT_EQ(grep({{"pattern", "MATCH T"}, {"ignoreCase", true}, {"glob", "*.txt"}}).output, a + ":3:match three");
  EXPECT_EQ(grep({{"pattern", "a.t"}, {"literal", true}}).output, "(no matches)");
  EXPECT_EQ(grep({{"pattern", "-v"}, {"path", "a.txt"}}).output, "(no matches)");  // a pattern, never an option
  const auto longLine = grep({{"pattern", "xmatch"}});
  EXPECT_EQ(longLine.output, cwd + "/./b.md:2:" + std::string(500 - (cwd.size() + 10), 'x') + "...");

  // A bad pattern is an error, not "no matches".
  r = grep({{"pattern", "("}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.output.starts_with("Error: ")) << r.output;
  r = grep({{"pattern", "x"}, {"path", "missing"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.output.starts_with("Error: ")) << r.output;
}

TEST_F(GrepTool, FallbackWithoutRg) {
  ChatToolExecutor::setChildEnvironmentForTesting(std::vector<std::string>{"PATH=/nonexistent"});
  const auto r = grep({{"pattern", "three"}, {"path", "a.txt"}, {"glob", "*.md"}});
  EXPECT_EQ(r.output, cwd + "/a.txt:3:match three\n");  // every line names its file; glob is not applied
  EXPECT_TRUE(r.success);
  EXPECT_EQ(grep({{"pattern", "absent"}}).output, "(no matches)");
  const auto bad = grep({{"pattern", "a\\{1"}});
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(bad.output.starts_with("Error: ")) << bad.output;
}

// No search waits on a file that never ends: a FIFO or a device named as
// the path (through a link too) is refused at once, and the search of a
// folder skips them; with rg and with grep alike.
TEST_F(GrepTool, SpecialFilesAreRefusedByNameAndSkippedInAFolder) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "pipe", dir / "to-pipe");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  for (const bool rg : {true, false}) {
    if (!rg) ChatToolExecutor::setChildEnvironmentForTesting(std::vector<std::string>{"PATH=/nonexistent"});
    for (const std::string path : {"pipe", "to-pipe", "zero", "/dev/zero", "/dev/null"}) {
      const std::string shown = path.starts_with('/') ? path : cwd + "/" + path;
      EXPECT_EQ(grep({{"pattern", "match"}, {"path", path}}),
                (ToolResult{"Error: cannot search " + shown + ": not a regular file or folder", false}))
          << path << (rg ? " with rg" : " with grep");
    }
    const auto walk = grep({{"pattern", "three"}});
    EXPECT_TRUE(walk.success) << walk.output;
    EXPECT_NE(walk.output.find("a.txt:3:match three"), std::string::npos) << walk.output;
  }
  // grep skips such files also when named (its own last line of defence).
  EXPECT_EQ(ChatToolExecutor::executeGrepFallback("match", cwd + "/pipe", false, cwd, 100).output, "(no matches)");
}

// The tools' commands run in a mount namespace of their own with the
// project's secrets covered: no route of reading one, however spelt, and no
// search shows it.
TEST_F(ShellTools, NoRouteReadsTheProjectsSecrets) {
  if (!sandbox::support().available() || !sandbox::support().covers)
    GTEST_SKIP() << "no mount namespace for commands here";
  test::write_project_secrets(dir.path());
  for (const auto& route : test::project_secret_routes()) {
    const auto r = bash(route);
    EXPECT_EQ(r.output.find(test::kProjectSecretMarker), std::string::npos) << route << "\n" << r.output;
  }
  const auto denied = bash("printf 'cat .env' > r.sh; sh r.sh");
  EXPECT_NE(denied.output.find("cat: .env: Permission denied"), std::string::npos) << denied.output;
  EXPECT_FALSE(denied.success);
  for (const json& args : {json{{"pattern", "KEY="}}, json{{"pattern", "KEY="}, {"glob", "*"}},
                           json{{"pattern", "KEY"}, {"path", "config"}}}) {
    const auto r = grep(args);
    EXPECT_EQ(r.output.find(test::kProjectSecretMarker), std::string::npos) << args.dump() << "\n" << r.output;
  }
  // A search meets the covered secrets without an error of theirs.
  EXPECT_EQ(grep({{"pattern", "absent"}}).output, "(no matches)");
  EXPECT_EQ(grep({{"pattern", "open"}, {"path", "config"}}).output, dir.path().string() + "/config/app.yml:1:name: open");
  EXPECT_TRUE(test::project_secrets_intact(dir.path()));
  // Ordinary work goes on beside them.
  EXPECT_EQ(bash("echo open > notes.txt && cat notes.txt config/app.yml").output, "open\nname: open");
}

}  // namespace
}  // namespace fennowl::app
