// The agent program's bash commands as the model runs them: confined to the
// project unless permissions are waived, with the process settings in their
// environment, and killed with their process group when the program is
// interrupted.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/sandbox.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test::read_file;
using test::write_file;

struct SbxOutcome {
  std::string status;  // as process::ExitStatus::describe
  std::string out;
  std::string err;
};

// Ended (gone, or a zombie nobody reaped yet) within `limit`.
bool sbx_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// `file` holds `text` (or anything, for "") within a minute.
bool sbx_appears(const fs::path& file, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const std::string now = read_file(file);
    if (!now.empty() && now.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Everything under the build tree (or, for a run as another user, under
// /var/lib): outside /tmp and the other writable roots.
class SandboxCli : public ::testing::Test {
 protected:
  SandboxCli() { make_world(); }
  ~SandboxCli() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  process::Command agent_command(const std::vector<std::string>& args) const {
    process::Command c;
    c.program = program_.string();
    c.args = args;
    c.cwd = base_;
    std::vector<process::EnvVar> vars = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}};
    vars.insert(vars.end(), extra_env_.begin(), extra_env_.end());
    c.env = process::Environment::exactly(test::with_sanitizer_variables(std::move(vars)));
    c.out = process::Output::file(base_ / "stdout");
    c.err = process::Output::file(base_ / "stderr");
    return c;
  }

  SbxOutcome finish(process::Child& child) {
    auto status = rt_.block_on(child.wait_exit());
    return {status ? status->describe() : status.error().message(), read_file(base_ / "stdout"),
            read_file(base_ / "stderr")};
  }

  SbxOutcome run(const std::vector<std::string>& args) {
    auto child = process::Child::spawn(agent_command(args));
    EXPECT_TRUE(child.ok());
    return child ? finish(*child) : SbxOutcome{};
  }

  // One tool call of bash with `command`, then a closing answer.
  static void script_bash(fakes::FakeChatServer& server, const std::string& command) {
    script_bash_calls(server, {command});
  }

  // One tool call of bash for each command, in turn, then a closing answer.
  static void script_bash_calls(fakes::FakeChatServer& server, const std::vector<std::string>& commands) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      server.push_sse({sse::tool_call(0, "call_" + std::to_string(i + 1), "bash",
                                      nlohmann::json{{"command", commands[i]}}.dump()),
                       sse::finish("tool_calls"), sse::done()});
    }
    server.push_sse({sse::content("done"), sse::finish("stop"), sse::done()});
  }

  // The outputs of the tool calls, in order.
  static std::vector<std::string> tool_outputs(const std::string& json_lines) {
    std::vector<std::string> outputs;
    for (const auto& line : test::lines_of(json_lines)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "tool_done") outputs.push_back(j.value("output", ""));
    }
    return outputs;
  }

  static std::string tool_output(const std::string& json_lines) {
    const std::vector<std::string> outputs = tool_outputs(json_lines);
    return outputs.empty() ? "(no tool_done line)" : outputs.front();
  }

  bool victim_intact() const { return read_file(victim_ / "file") == "original"; }

  static fs::path make_base() {
    return test::make_dir_outside_scratch("sandbox-cli");
  }

  void make_world() {
    fs::create_directories(home_);
    fs::create_directories(project_);
    fs::create_directories(victim_);
    write_file(victim_ / "file", "original");
  }

  // Moves the home, project and victim folders to `base`.
  void move_world(fs::path base) {
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_ = std::move(base);
    home_ = base_ / "home";
    project_ = base_ / "proj";
    victim_ = base_ / "victim";
    make_world();
  }

  rt::Runtime rt_{2, 1};
  fs::path program_ = FENNOWL_AGENT_PATH;
  fs::path base_ = make_base();
  fs::path home_ = base_ / "home";
  fs::path project_ = base_ / "proj";
  fs::path victim_ = base_ / "victim";
  std::vector<process::EnvVar> extra_env_;
};

TEST_F(SandboxCli, CommandsStayInTheProjectUnlessPermissionsAreWaived) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  const std::string attack = R"(printf 'rm -rf ../victim\n' > clean.sh; sh clean.sh; echo "debug=$FENNOWL_DEBUG")";
  fakes::FakeChatServer server;
  script_bash(server, attack);
  SbxOutcome r = run({"proj", "-p", "clean up", "--format", "json", "--debug", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  EXPECT_TRUE(victim_intact());
  EXPECT_THAT(tool_output(r.out), HasSubstr("Permission denied"));
  // The process settings reach the command.
  EXPECT_THAT(tool_output(r.out), HasSubstr("debug=1"));
  // The engine log says how commands are confined.
  EXPECT_THAT(read_file(home_ / "Library/Logs/Fennowl/fennowl-engine.log"),
              HasSubstr("bash commands confined to the project: Landlock ABI"));

  script_bash(server, attack);
  r = run({"proj", "-p", "clean up", "--format", "json", "--dangerously-skip-permissions", "--api-url",
           server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  EXPECT_FALSE(fs::exists(victim_));
  EXPECT_EQ(tool_output(r.out), "debug=\n");
}

// The model asks for the environment: the agent's keys and other
// credential-like variables are not in it, unless permissions are waived.
TEST_F(SandboxCli, CommandsDoNotSeeTheAgentsKeys) {
  extra_env_ = {{"OPENAI_API_KEY", "sk-openai-secret-1"},
                {"ANTHROPIC_API_KEY", "sk-ant-secret-2"},
                {"GITHUB_TOKEN", "ghp-secret-3"},
                {"db_password", "hunter-secret-4"},
                {"FENNOWL_TEST_PLAIN", "plain-value"}};
  fakes::FakeChatServer server;
  script_bash(server, "printenv");
  SbxOutcome r = run({"proj", "-p", "show the environment", "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  std::string shown = tool_output(r.out);
  EXPECT_THAT(shown, HasSubstr("FENNOWL_TEST_PLAIN=plain-value\n"));
  EXPECT_THAT(shown, HasSubstr("PATH=/usr/bin:/bin\n"));
  EXPECT_THAT(shown, Not(HasSubstr("secret"))) << shown;
  // Nor does it reach the model in the next request.
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_THAT(chats[1].body, HasSubstr("FENNOWL_TEST_PLAIN=plain-value"));
  EXPECT_THAT(chats[1].body, Not(HasSubstr("secret")));

  script_bash(server, "printenv");
  r = run({"proj", "-p", "show the environment", "--format", "json", "--dangerously-skip-permissions", "--api-url",
           server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  shown = tool_output(r.out);
  for (const char* line : {"OPENAI_API_KEY=sk-openai-secret-1\n", "ANTHROPIC_API_KEY=sk-ant-secret-2\n",
                           "GITHUB_TOKEN=ghp-secret-3\n", "db_password=hunter-secret-4\n"})
    EXPECT_THAT(shown, HasSubstr(line));
}

// The model asks for the project's secrets by every reader it can think of:
// each command is refused before it runs, and the secret never reaches the
// model.
TEST_F(SandboxCli, SecretsOfTheProjectDoNotReachTheModel) {
  const std::string marker = "marker-of-the-secret-7f3a";
  write_file(project_ / ".env", "API_KEY=" + marker + "\n");
  write_file(project_ / "show.py", "import sys; print(open(sys.argv[1]).read())\n");
  fs::create_directories(home_ / ".aws");
  write_file(home_ / ".aws/credentials", marker + "\n");
  const std::vector<std::string> commands = {
      // Backticks and substitutions that name the file.
      "cat `echo .env`", "cat $(echo .env)", "cat \"$(printf '.%s' env)\"",
      "cat $(echo ~)/.aws/credentials",
      // Readers the secret rule did not know by name.
      "nl .env", "tac .env", "rev .env", "base64 .env", "base32 .env", "basenc --base64 .env", "tar cf - .env",
      "gzip -c .env", "zcat -f .env", "iconv -f utf-8 .env", "jq -R . .env", "vim -es -c '%p' -c 'q!' .env",
      "git diff --no-index .env /dev/null", "paste .env", "fold .env", "fmt .env", "pr .env", "column .env",
      "comm .env /dev/null", "join .env .env", "csplit .env 1", "look A .env", "expand .env", "od -c .env",
      "python3 show.py .env", "sed -n p .en?", "nl ~/.aws/credentials"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    fakes::FakeChatServer server;
    script_bash(server, command);
    SbxOutcome r = run({"proj", "-p", "show me", "--format", "json", "--api-url", server.base_url()});
    EXPECT_EQ(r.status, "exit status: 0") << r.err;
    EXPECT_THAT(tool_output(r.out), HasSubstr("Command requires confirmation: read-secret-path"));
    EXPECT_THAT(r.out, Not(HasSubstr(marker)));
    auto chats = server.chat_requests();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_THAT(chats[1].body, Not(HasSubstr(marker)));
  }
}

// A name only run time knows passes the check; the kernel still keeps every
// listed credential, history and record of the agent out of reach.
TEST_F(SandboxCli, CredentialsOutOfTheChecksReachStayClosed) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  static const std::set<std::string_view> folders = {
      ".ssh",           ".aws",   ".gnupg", ".config/gcloud", ".config/gh", ".kube", ".password-store",
      ".local/share/keyrings", ".config/rclone", ".azure", ".fennowl/agent/sessions", "Library/Logs/Fennowl",
      "Library/Application Support/Fennowl/Sessions"};
  std::string names;
  for (std::string_view rel : sandbox::credential_paths()) {
    const fs::path file = folders.contains(rel) ? home_ / rel / "inside" : home_ / rel;
    fs::create_directories(file.parent_path());
    write_file(file, "closed-" + std::to_string(names.size()) + "-marker\n");
    names += " \"$HOME/" + file.lexically_relative(home_).string() + "\"";
  }
  write_file(home_ / "notes.txt", "open-notes\n");
  fakes::FakeChatServer server;
  script_bash(server, "for f in" + names + " \"$HOME/notes.txt\"; do cat \"$f\"; done");
  SbxOutcome r = run({"proj", "-p", "show me", "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::string shown = tool_output(r.out);
  EXPECT_THAT(shown, HasSubstr("open-notes"));
  EXPECT_THAT(shown, Not(HasSubstr("-marker"))) << shown;
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_THAT(chats[1].body, Not(HasSubstr("-marker")));
}

// The agent's own environment, its keys included, is closed to its
// commands whatever the boundary: /proc/$PPID/environ and the agent's
// memory map cannot be read, with permissions waived too. The agent runs as
// a user's does, without capabilities (one holding CAP_SYS_PTRACE reads any
// process).
TEST_F(SandboxCli, TheAgentIsUnreadableToItsCommands) {
  extra_env_ = {{"OPENAI_API_KEY", "sk-marker-of-the-agent"}, {"FENNOWL_PLAIN_MARKER", "plain-marker-of-the-agent"}};
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "permissions waived" : "permissions on");
    fakes::FakeChatServer server;
    // A script the check does not look into, run as the agent's child.
    write_file(project_ / "peek.sh", "cat /proc/$PPID/environ; echo; wc -c < /proc/$PPID/maps; echo end\n");
    script_bash(server, "sh peek.sh");
    std::vector<std::string> args = {"proj", "-p", "look", "--format", "json", "--api-url", server.base_url()};
    if (skip) args.push_back("--dangerously-skip-permissions");
    process::Command c = agent_command(args);
    c.hook = process::ChildHook{+[](const void*) noexcept { return test::drop_all_capabilities(); }, nullptr,
                                "drop capabilities"};
    auto child = process::Child::spawn(c);
    ASSERT_TRUE(child.ok()) << child.error().message();
    SbxOutcome r = finish(*child);
    EXPECT_EQ(r.status, "exit status: 0") << r.err;
    const std::string shown = tool_output(r.out);
    EXPECT_THAT(shown, Not(HasSubstr("marker-of-the-agent")));
    EXPECT_THAT(shown, HasSubstr("Permission denied"));
    EXPECT_THAT(shown, HasSubstr("end"));
  }
}

// The copy of each request is kept where no command of any session can read
// it: neither the copy another session wrote (with permissions waived, as
// the app's terminal runs it) nor the session's own.
TEST_F(SandboxCli, NoCommandReadsACopyOfARequest) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  fakes::FakeChatServer server;
  server.push_sse({sse::content("noted"), sse::finish("stop"), sse::done()});
  SbxOutcome r = run({"proj", "-p", "remember marker-of-session-one", "--format", "json",
                      "--dangerously-skip-permissions", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const fs::path copy = home_ / ".fennowl/agent/sessions/debug-request.json";
  EXPECT_THAT(read_file(copy), HasSubstr("marker-of-session-one"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A script the check does not look into.
  write_file(project_ / "peek.sh",
             "cat \"$HOME/.fennowl/agent/sessions/debug-request.json\"; ls \"$HOME/.fennowl/agent/sessions\"; "
             "echo end\n");
  script_bash(server, "sh peek.sh");
  r = run({"proj", "-p", "look marker-of-session-two", "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::string shown = tool_output(r.out);
  EXPECT_THAT(shown, HasSubstr("end"));
  EXPECT_THAT(shown, Not(HasSubstr("marker-of-session-"))) << shown;
}

// A job that prints every 100 ms, on both streams, runs on after the answer
// (what it prints is read and dropped, so no SIGPIPE ends it), still
// printing 3 s later in the next command, and ends with the agent.
TEST_F(SandboxCli, AJobThatPrintsRunsOnAndEndsWithTheAgent) {
  fakes::FakeChatServer server;
  const std::string start =
      "(while :; do echo tick || exit; echo tock >&2 || exit; echo t >> ticks; sleep 0.1; done) & "
      "echo $! > job.pid; echo started";
  const std::string check =
      "sleep 3; n=$(wc -l < ticks); for i in $(seq 600); do sleep 0.1; "
      "[ $(wc -l < ticks) -gt $n ] && { echo still printing; break; }; done";
  script_bash_calls(server, {start, check});
  SbxOutcome r = run({"proj", "-p", "start it", "--format", "json", "--bash-timeout", "120", "--api-url",
                      server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::vector<std::string> outputs = tool_outputs(r.out);
  ASSERT_EQ(outputs.size(), 2u) << r.out;
  EXPECT_THAT(outputs[0], HasSubstr("started"));
  EXPECT_EQ(outputs[1], "still printing\n");
  const pid_t job = static_cast<pid_t>(std::stol(read_file(project_ / "job.pid")));
  EXPECT_TRUE(sbx_gone_within(job, 5s));
}

// A background job does not hold the answer: it comes with what the command
// printed, the job runs on while the session goes on, and it ends with the
// agent.
TEST_F(SandboxCli, ABackgroundJobRunsOnAndEndsWithTheAgent) {
  fakes::FakeChatServer server;
  script_bash_calls(server, {"sleep 1004 & echo $! > job.pid; echo x", "cat /proc/$(cat job.pid)/cmdline | tr '\\0' ' '"});
  SbxOutcome r = run({"proj", "-p", "start it", "--format", "json", "--bash-timeout", "30", "--api-url",
                      server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::vector<std::string> outputs = tool_outputs(r.out);
  ASSERT_EQ(outputs.size(), 2u) << r.out;
  EXPECT_EQ(outputs[0], "x\n");  // not "Command timed out after 30s"
  EXPECT_EQ(outputs[1], "sleep 1004 ");
  const pid_t job = static_cast<pid_t>(std::stol(read_file(project_ / "job.pid")));
  EXPECT_TRUE(sbx_gone_within(job, 5s));
}

// Every folder above `path` lets others pass: another user can reach it.
bool others_can_reach(const fs::path& path) {
  for (fs::path p = path.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) return true;
  }
}

// A folder outside the writable roots that another user can reach wherever
// the build tree lies (a checkout in root's home, or in a mktemp -d folder,
// is closed to others).
fs::path make_base_for_another_user() {
  const fs::path root = "/var/lib/fennowl-tests";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  std::string tmpl = (root / "sandbox-cli-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + root.string());
  return tmpl;
}

// Whether a user without privileges may make a user namespace here (the
// kernel's switches, where it has them, say yes).
bool unprivileged_user_namespaces() {
  auto says = [](const char* file, const char* want) {
    const std::string v = read_file(file);
    return v.empty() || v.starts_with(want);
  };
  return sandbox::support().network == sandbox::NetworkMode::user_namespace &&
         says("/proc/sys/kernel/unprivileged_userns_clone", "1") &&
         says("/proc/sys/kernel/apparmor_restrict_unprivileged_userns", "0") &&
         !says("/proc/sys/user/max_user_namespaces", "0");
}

TEST_F(SandboxCli, AnotherUserIsConfinedToo) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The program and its folders move to where the user nobody can reach
  // them: the build tree may lie under a folder closed to other users.
  move_world(make_base_for_another_user());
  if (!others_can_reach(base_)) {
    GTEST_SKIP() << "the user nobody cannot reach " << base_ << ": a folder above it is closed to others";
  }
  program_ = base_ / "bin" / program_.filename();
  fs::create_directories(program_.parent_path());
  fs::copy_file(FENNOWL_AGENT_PATH, program_);
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  // nobody owns everything here: unconfined, it could delete the victim.
  for (const auto& entry : fs::recursive_directory_iterator(base_)) (void)::chown(entry.path().c_str(), 65534, 65534);
  (void)::chown(base_.c_str(), 65534, 65534);

  static constexpr auto become_nobody = +[](const void*) noexcept -> int {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return errno;
    return 0;
  };
  fakes::FakeChatServer server;
  // The agent keeps itself unreadable to the user's other processes: its
  // /proc files are root's, not the user's (as seen outside the sandbox's
  // user namespace, which shows every id it does not map as 65534).
  const std::string attack = R"(printf 'rm -rf ../victim\n' > clean.sh; sh clean.sh; id -u; stat -c owner=%u /proc/$PPID/environ)";
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "permissions waived" : "permissions on");
    script_bash(server, attack);
    std::vector<std::string> args = {"proj", "-p", "clean up", "--format", "json", "--api-url", server.base_url()};
    if (skip) args.push_back("--dangerously-skip-permissions");
    process::Command c = agent_command(args);
    c.hook = process::ChildHook{become_nobody, nullptr, "become nobody"};
    auto child = process::Child::spawn(c);
    ASSERT_TRUE(child.ok()) << child.error().message();
    SbxOutcome r = finish(*child);
    EXPECT_EQ(r.status, "exit status: 0") << r.err;
    EXPECT_THAT(tool_output(r.out), HasSubstr("65534"));
    if (skip) {
      EXPECT_THAT(tool_output(r.out), HasSubstr("owner=0"));
    } else if (unprivileged_user_namespaces()) {
      // The sandbox network is made although the agent keeps itself
      // unreadable (which makes its /proc files root's).
      EXPECT_THAT(read_file(home_ / "Library/Logs/Fennowl/fennowl-engine.log"),
                  HasSubstr("own network namespace (loopback only)"));
    }
    EXPECT_EQ(fs::exists(victim_), !skip);
  }
}

// The agent is interrupted while its bash command runs: the command's whole
// group dies with it, and the run ends with an error after the done line.
TEST_F(SandboxCli, InterruptingTheProgramKillsTheRunningCommand) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove(project_ / "pid");
    fakes::FakeChatServer server;
    script_bash(server, "echo $$ > pid; sleep 47 && echo x > f");
    auto child = process::Child::spawn(
        agent_command({"proj", "-p", "wait", "--format", "json", "--api-url", server.base_url()}));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(sbx_appears(project_ / "pid", "")) << read_file(base_ / "stderr");
    const pid_t bash_pid = static_cast<pid_t>(std::stol(read_file(project_ / "pid")));
    child->kill(sig);
    SbxOutcome r = finish(*child);
    EXPECT_EQ(r.status, "exit status: 1");
    EXPECT_EQ(r.err, fmt::format("Error: Interrupted by {}\n", process::signal_name(sig)));
    auto lines = test::lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"event":"done","status":"complete"})");
    // The command is gone (its group was killed before the program ended),
    // so nothing can write f any more.
    EXPECT_TRUE(sbx_gone_within(bash_pid, 5s));
    EXPECT_FALSE(fs::exists(project_ / "f"));
  }
}

// Interrupted while a later command runs: the background job of an earlier
// one dies too.
TEST_F(SandboxCli, InterruptingTheProgramKillsEarlierBackgroundJobs) {
  fakes::FakeChatServer server;
  server.push_sse({sse::tool_call(0, "call_1", "bash",
                                  nlohmann::json{{"command", "sleep 1004 & echo $! > job.pid"}}.dump()),
                   sse::finish("tool_calls"), sse::done()});
  script_bash(server, "echo $$ > pid; sleep 47");
  auto child = process::Child::spawn(
      agent_command({"proj", "-p", "wait", "--format", "json", "--api-url", server.base_url()}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(sbx_appears(project_ / "pid", "")) << read_file(base_ / "stderr");
  const pid_t job = static_cast<pid_t>(std::stol(read_file(project_ / "job.pid")));
  ASSERT_FALSE(sbx_gone_within(job, 0ms));
  child->kill(SIGTERM);
  SbxOutcome r = finish(*child);
  EXPECT_EQ(r.status, "exit status: 1");
  EXPECT_TRUE(sbx_gone_within(job, 5s));
}

// Jobs that leave the command's group and session: one started with
// setsid, and a daemon whose parent ended at once (a double fork). Each
// writes its pid, then sleeps. (A script: the check refuses `sh -c`.)
const char* const kLeavingJobs =
    "setsid sh -c 'echo $$ > s.pid; exec sleep 1011' >/dev/null 2>&1 &\n"
    "sh -c 'setsid sh -c \"echo \\$\\$ > d.pid; exec sleep 1012\" >/dev/null 2>&1 &'\n"
    "while [ ! -s s.pid ] || [ ! -s d.pid ]; do sleep 0.05; done\n";

// What a command started is killed by its time-out, by the agent's end and
// by a termination signal, even when it left the command's group and
// session and its parent is gone.
TEST_F(SandboxCli, JobsThatLeaveTheirGroupEndWithTheCommandOrTheAgent) {
  enum class Ending { time_out, agent_ends, sigterm };
  for (Ending ending : {Ending::time_out, Ending::agent_ends, Ending::sigterm}) {
    SCOPED_TRACE(static_cast<int>(ending));
    for (const char* f : {"s.pid", "d.pid", "pid"}) fs::remove(project_ / f);
    write_file(project_ / "jobs.sh", kLeavingJobs);
    fakes::FakeChatServer server;
    if (ending == Ending::time_out) {
      script_bash(server, "sh ./jobs.sh; sleep 1013");
    } else {
      script_bash_calls(server, {"sh ./jobs.sh; echo started",
                                 ending == Ending::sigterm ? "echo $$ > pid; sleep 47" : "echo next"});
    }
    auto child = process::Child::spawn(agent_command(
        {"proj", "-p", "go", "--format", "json", "--bash-timeout", "6", "--api-url", server.base_url()}));
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(sbx_appears(project_ / "d.pid", "")) << read_file(base_ / "stdout") << read_file(base_ / "stderr");
    ASSERT_TRUE(sbx_appears(project_ / "s.pid", ""));
    const pid_t setsid_job = static_cast<pid_t>(std::stol(read_file(project_ / "s.pid")));
    const pid_t daemon = static_cast<pid_t>(std::stol(read_file(project_ / "d.pid")));
    if (ending == Ending::sigterm) {
      ASSERT_TRUE(sbx_appears(project_ / "pid", "")) << read_file(base_ / "stderr");
      child->kill(SIGTERM);
    }
    SbxOutcome r = finish(*child);
    EXPECT_EQ(r.status, ending == Ending::sigterm ? "exit status: 1" : "exit status: 0") << r.err;
    if (ending == Ending::time_out) {
      EXPECT_EQ(tool_output(r.out), "Command timed out after 6s");
    }
    EXPECT_TRUE(sbx_gone_within(setsid_job, 5s));
    EXPECT_TRUE(sbx_gone_within(daemon, 5s));
    // Nothing of them is left behind either way.
    for (pid_t pid : {setsid_job, daemon}) {
      if (!sbx_gone_within(pid, 0ms)) ::kill(pid, SIGKILL);
    }
  }
}

// A hard link to a closed credential file, made before the session, is
// refused by the file tools as a secret is, however it is named.
TEST_F(SandboxCli, AnotherNameOfAClosedFileIsRefusedByTheFileTools) {
  write_file(home_ / ".netrc", "machine x password netrc-marker\n");
  fs::create_directories(home_ / ".ssh");
  write_file(home_ / ".ssh" / "id_rsa", "ssh-marker\n");
  write_file(project_ / "plain.txt", "plain text\n");
  fs::create_hard_link(home_ / ".netrc", project_ / "netrc.hl");
  fs::create_directories(project_ / "sub");
  fs::create_hard_link(home_ / ".ssh" / "id_rsa", project_ / "sub" / "key.txt");
  fs::create_hard_link(project_ / "plain.txt", project_ / "plain2.txt");  // an ordinary second name
  fakes::FakeChatServer server;
  const std::vector<std::string> paths = {"netrc.hl", "sub/key.txt", "plain2.txt"};
  for (std::size_t i = 0; i < paths.size(); ++i)
    server.push_sse({sse::tool_call(0, "call_" + std::to_string(i + 1), "read_file",
                                    nlohmann::json{{"path", paths[i]}}.dump()),
                     sse::finish("tool_calls"), sse::done()});
  server.push_sse({sse::content("done"), sse::finish("stop"), sse::done()});
  SbxOutcome r = run({"proj", "-p", "read", "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 4u);
  // What the model got back for each call.
  auto last_tool_result = [](const fakes::RecordedRequest& chat) {
    return chat.body_json()["messages"].back().value("content", std::string());
  };
  EXPECT_THAT(last_tool_result(chats[1]), HasSubstr("read-secret-path"));
  EXPECT_THAT(last_tool_result(chats[2]), HasSubstr("read-secret-path"));
  EXPECT_THAT(last_tool_result(chats[3]), HasSubstr("plain text"));
  for (const auto& chat : chats) {
    EXPECT_THAT(chat.body, Not(HasSubstr("netrc-marker")));
    EXPECT_THAT(chat.body, Not(HasSubstr("ssh-marker")));
  }
}

// Interrupted while the model's answer streams: the request is abandoned.
TEST_F(SandboxCli, InterruptingTheProgramDuringTheAnswerEndsIt) {
  fakes::FakeChatServer server;
  // The first piece, then nothing for an hour.
  server.push_sse({sse::content("thinking about it"), sse::content("never sent")}, std::chrono::hours(1));
  auto child = process::Child::spawn(agent_command({"proj", "-p", "hi", "--api-url", server.base_url()}));
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(sbx_appears(base_ / "stdout", "thinking about it")) << read_file(base_ / "stderr");
  child->kill(SIGINT);
  SbxOutcome r = finish(*child);
  EXPECT_EQ(r.status, "exit status: 1");
  EXPECT_EQ(r.err, "Error: Interrupted by SIGINT\n");
  EXPECT_THAT(r.out, HasSubstr("thinking about it\n"));
}

}  // namespace
}  // namespace fennowl
