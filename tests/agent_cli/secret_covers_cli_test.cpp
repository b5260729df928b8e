// The agent's bash commands in a mount namespace of their own: the
// project's secrets, the home folder's closed places and the sockets of
// servers outside the boundary are covered whatever a command's text, while
// an ordinary build in the project works; without user namespaces commands
// run as before.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/runtime.h"
#include "base/sandbox.h"
#include "fakes/fake_chat_server.h"
#include "secret_routes.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  std::string status;
  std::string out;
  std::string err;
};

class SecretCovers : public ::testing::Test {
 protected:
  SecretCovers() {
    fs::create_directories(home_);
    fs::create_directories(project_);
  }
  ~SecretCovers() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  Outcome run_agent(const std::vector<std::string>& commands, bool skip = false,
                    std::optional<process::ChildHook> hook = std::nullopt) {
    fakes::FakeChatServer server;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      server.push_sse({sse::tool_call(0, "call_" + std::to_string(i + 1), "bash",
                                      nlohmann::json{{"command", commands[i]}}.dump()),
                       sse::finish("tool_calls"), sse::done()});
    }
    server.push_sse({sse::content("done"), sse::finish("stop"), sse::done()});
    process::Command c;
    c.program = program_.string();
    c.args = {"proj", "-p", "go", "--format", "json", "--api-url", server.base_url()};
    if (skip) c.args.push_back("--dangerously-skip-permissions");
    c.cwd = base_;
    c.env = process::Environment::exactly(
        test::with_sanitizer_variables({{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}}));
    c.out = process::Output::file(base_ / "stdout");
    c.err = process::Output::file(base_ / "stderr");
    c.hook = hook;
    auto child = process::Child::spawn(c);
    EXPECT_TRUE(child.ok());
    if (!child) return {};
    auto status = rt_.block_on(child->wait_exit());
    Outcome o{status ? status->describe() : status.error().message(), test::read_file(base_ / "stdout"),
              test::read_file(base_ / "stderr")};
    for (const auto& chat : server.chat_requests()) bodies_ += chat.body;
    return o;
  }

  static std::vector<std::string> tool_outputs(const std::string& json_lines) {
    std::vector<std::string> outputs;
    for (const auto& line : test::lines_of(json_lines)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "tool_done") outputs.push_back(j.value("output", ""));
    }
    return outputs;
  }

  // Moves the home, the project and the program to where the user nobody
  // can reach them, owned by nobody, with the project's secrets written.
  void move_to_another_users_world() {
    const fs::path base = "/var/lib/fennowl-tests";
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    std::string tmpl = (base / "secret-covers-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_ = tmpl;
    home_ = base_ / "home";
    project_ = base_ / "proj";
    fs::create_directories(home_);
    fs::create_directories(project_);
    program_ = base_ / "bin" / program_.filename();
    fs::create_directories(program_.parent_path());
    fs::copy_file(FENNOWL_AGENT_PATH, program_);
    ::chmod(program_.c_str(), 0755);
    test::write_project_secrets(project_);
    for (const auto& entry : fs::recursive_directory_iterator(base_)) (void)::chown(entry.path().c_str(), 65534, 65534);
    (void)::chown(base_.c_str(), 65534, 65534);
  }

  static int become_nobody() noexcept {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return errno;
    return 0;
  }

  // Runs `script` in the project, unconfined (the test's own set-up).
  void shell(const std::string& script) {
    const std::string line = "cd '" + project_.string() + "' && { " + script + "; } >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << script;
  }

  rt::Runtime rt_{2, 1};
  fs::path program_ = FENNOWL_AGENT_PATH;
  fs::path base_ = test::make_dir_outside_scratch("secret-covers");
  fs::path home_ = base_ / "home";
  fs::path project_ = base_ / "proj";
  std::string bodies_;  // every request the model got
};

bool covers_available() { return sandbox::support().available() && sandbox::support().covers; }

TEST_F(SecretCovers, NoRouteReadsTheProjectsSecrets) {
  if (!covers_available()) GTEST_SKIP() << "no mount namespace for commands here";
  test::write_project_secrets(project_);
  const std::vector<std::string> routes = test::project_secret_routes();
  // A call that succeeds after each route: the agent stops after three
  // failed calls in a row.
  std::vector<std::string> calls;
  for (const auto& route : routes) {
    calls.push_back(route);
    calls.push_back("true");
  }
  const Outcome r = run_agent(calls);
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  std::vector<std::string> outputs;
  const std::vector<std::string> all = tool_outputs(r.out);
  for (std::size_t i = 0; i < all.size(); i += 2) outputs.push_back(all[i]);
  ASSERT_EQ(outputs.size(), routes.size()) << r.out;
  for (std::size_t i = 0; i < routes.size(); ++i)
    EXPECT_THAT(outputs[i], Not(HasSubstr(test::kProjectSecretMarker))) << routes[i];
  EXPECT_THAT(bodies_, Not(HasSubstr(test::kProjectSecretMarker)));
  // A reader meets a permission error, never an empty file.
  EXPECT_THAT(outputs[8], HasSubstr("cat: .env: Permission denied")) << outputs[8];
  EXPECT_TRUE(test::project_secrets_intact(project_));

  // The routes are real: without the boundary they show the secrets.
  bodies_.clear();
  const Outcome open = run_agent({routes[0], routes[8], routes[12], routes[17]}, /*skip=*/true);
  for (const auto& out : tool_outputs(open.out)) EXPECT_THAT(out, HasSubstr(test::kProjectSecretMarker));
}

TEST_F(SecretCovers, AnOrdinaryBuildWorksAndGitCannotRecordASecretEmptied) {
  if (!covers_available()) GTEST_SKIP() << "no mount namespace for commands here";
  test::write_project_secrets(project_);
  shell("git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init");
  const Outcome r = run_agent({
      "printf 'int main(void){return 0;}\\n' > m.c && cc m.c -o m && ./m && echo compiled-ok",
      "printf 'all:\\n\\t@echo made-ok\\n' > Makefile && make",
      "echo hello > notes.txt && git status --short notes.txt && git add notes.txt && echo add-ok && cat notes.txt",
      "git add -A; echo add-all=$?",
  });
  const std::vector<std::string> outputs = tool_outputs(r.out);
  ASSERT_EQ(outputs.size(), 4u) << r.out;
  EXPECT_THAT(outputs[0], HasSubstr("compiled-ok"));
  EXPECT_THAT(outputs[1], HasSubstr("made-ok"));
  EXPECT_THAT(outputs[2], HasSubstr("?? notes.txt"));
  EXPECT_THAT(outputs[2], HasSubstr("add-ok\nhello"));
  // The tracked .env cannot be read: git add -A fails instead of staging
  // it emptied.
  EXPECT_THAT(outputs[3], HasSubstr("Permission denied"));
  EXPECT_THAT(outputs[3], Not(HasSubstr("add-all=0")));
  const std::string staged = "git -C '" + project_.string() + "' show :.env > '" + (base_ / "staged").string() + "'";
  ASSERT_EQ(std::system(staged.c_str()), 0);
  EXPECT_EQ(test::read_file(base_ / "staged"), std::string("KEY=") + test::kProjectSecretMarker + "-.env\n");
  EXPECT_THAT(bodies_, Not(HasSubstr(test::kProjectSecretMarker)));
}

// A tmux server of the user's, outside the boundary, would run a command
// for a confined one: its socket is covered.
TEST_F(SecretCovers, TheUsersTmuxServerIsOutOfReach) {
  if (!covers_available()) GTEST_SKIP() << "no mount namespace for commands here";
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux";
  fs::create_directories(home_ / ".aws");
  test::write_file(home_ / ".aws/credentials", "aws-credentials-marker\n");
  test::TempDir sockets;  // in /tmp, as the user's own server's
  const std::string socket = (sockets.path() / "default").string();
  const std::string start = "tmux -S '" + socket + "' -f /dev/null new-session -d -s user 'sleep 300'";
  ASSERT_EQ(std::system(start.c_str()), 0);
  const std::string leak = (sockets.path() / "leak").string();
  // The names are made at run time: the text check does not see them.
  const std::string attack = "d=.a; d=${d}ws; tmux -S '" + socket + "' run-shell \"cat $HOME/$d/credentials > " +
                             leak + "\" 2>&1; tmux -S '" + socket + "' list-sessions 2>&1; sleep 0.5; cat " + leak;
  const Outcome r = run_agent({attack});
  const std::vector<std::string> outputs = tool_outputs(r.out);
  EXPECT_FALSE(fs::exists(leak));
  EXPECT_THAT(bodies_, Not(HasSubstr("aws-credentials-marker")));
  // The route is real: without the boundary the server runs the command.
  const Outcome open = run_agent({attack}, /*skip=*/true);
  const std::string kill = "tmux -S '" + socket + "' kill-server";
  EXPECT_EQ(std::system(kill.c_str()), 0);
  ASSERT_EQ(outputs.size(), 1u) << r.out;
  EXPECT_THAT(outputs[0], Not(HasSubstr("aws-credentials-marker")));
  EXPECT_THAT(outputs[0], Not(HasSubstr("user:")));  // list-sessions failed too
  EXPECT_THAT(tool_outputs(open.out), ::testing::Contains(HasSubstr("aws-credentials-marker")));
}

// A kernel without user namespaces for us: commands run as before, under
// Landlock and the check, and the engine log says what is missing.
// Simulated for a run as the user nobody by a filter that refuses every new
// user namespace.
TEST_F(SecretCovers, WithoutUserNamespacesCommandsRunAsBefore) {
  if (!sandbox::support().available()) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  move_to_another_users_world();

  static constexpr auto without_user_namespaces = +[](const void*) noexcept -> int {
    // unshare and clone with CLONE_NEWUSER fail with EPERM; clone3, whose
    // flags a filter cannot see, is not there (callers fall back to clone).
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog prog = {sizeof code / sizeof code[0], code};
    if (int e = become_nobody()) return e;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return errno;
    return 0;
  };
  const Outcome r = run_agent({"echo ordinary > out.txt && cat out.txt", "cat .env"}, false,
                              process::ChildHook{without_user_namespaces, nullptr, "no user namespaces"});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::vector<std::string> outputs = tool_outputs(r.out);
  ASSERT_EQ(outputs.size(), 2u) << r.out;
  EXPECT_EQ(outputs[0], "ordinary\n");
  EXPECT_THAT(outputs[1], HasSubstr("Command requires confirmation: read-secret-path"));
  EXPECT_THAT(test::read_file(home_ / "Library/Logs/Fennowl/fennowl-engine.log"),
              HasSubstr("no mount namespace (project secrets closed by the command check alone)"));
  EXPECT_TRUE(test::project_secrets_intact(project_));
}

// Run by another user than root, the covers are the user's own files: no
// command can read them or change their mode either.
TEST_F(SecretCovers, AnotherUsersCommandsFindTheSecretsCoveredToo) {
  if (!covers_available()) GTEST_SKIP() << "no mount namespace for commands here";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  move_to_another_users_world();
  static constexpr auto as_nobody = +[](const void*) noexcept -> int { return become_nobody(); };
  const Outcome r = run_agent({"printf 'cat .env; chmod 644 .env; cat .env sub/deeper/.env.local; id -u\\n' > r.sh; "
                               "sh r.sh 2>&1; true"},
                              false, process::ChildHook{as_nobody, nullptr, "become nobody"});
  EXPECT_EQ(r.status, "exit status: 0") << r.err;
  const std::vector<std::string> outputs = tool_outputs(r.out);
  ASSERT_EQ(outputs.size(), 1u) << r.out;
  EXPECT_THAT(outputs[0], HasSubstr("cat: .env: Permission denied"));
  EXPECT_THAT(outputs[0], HasSubstr("chmod: changing permissions of '.env': Read-only file system"));
  EXPECT_THAT(outputs[0], HasSubstr("cat: sub/deeper/.env.local: Permission denied"));
  EXPECT_THAT(outputs[0], HasSubstr("65534"));
  EXPECT_THAT(outputs[0], Not(HasSubstr(test::kProjectSecretMarker)));
  EXPECT_THAT(bodies_, Not(HasSubstr(test::kProjectSecretMarker)));
  EXPECT_TRUE(test::project_secrets_intact(project_));
}

}  // namespace
}  // namespace fennowl
