// A scripted model asks for the project's and the home folder's secrets by
// command shapes the check has to see through, and by the file tools: each
// call is refused before anything is read, and the secret's marker never
// reaches the model. The refusal is the check's own, so the kernel's
// boundary (where the kernel has one) is not what holds here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tolk/secrets.h>

#include "agent/agent.h"
#include "base/paths.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl::agent {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using ::testing::HasSubstr;
using ::testing::Not;
using test::TempDir;
using test::write_file;

const std::string kMarker = "marker-of-a-secret-9d2e";

class SecretMarkers : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_home_override_for_testing(home_.path().string());
    const fs::path project = project_.path();
    fs::create_directories(project / "config");
    for (const char* name : {".env", ".envrc", "config/secrets.yml", "config/.env.local"})
      write_file(project / name, "KEY=" + kMarker + "\n");
    write_file(project / "notes.txt", "plain notes\n");
    const fs::path home = home_.path();
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".config/gh");
    write_file(home / ".ssh/id_ed25519", kMarker + "\n");
    write_file(home / ".config/gh/hosts.yml", "oauth_token: " + kMarker + "\n");
    write_file(home / ".netrc", "machine x password " + kMarker + "\n");
  }
  void TearDown() override { paths::clear_home_override_for_testing(); }

  struct Turn {
    std::string output;        // what the tool answered the model
    std::string next_request;  // the request that carried it
  };

  // One tool call, then a closing answer.
  Turn call(const std::string& tool, const nlohmann::json& args) {
    fakes::FakeChatServer server;
    server.push_sse({sse::tool_call(0, "call_1", tool, args.dump()), sse::finish("tool_calls"), sse::done()});
    server.push_sse({sse::content("done"), sse::finish("stop"), sse::done()});
    AgentOptions o;
    o.api_url = server.base_url();
    o.project_dir = project_.path();
    o.settings.model_name = "local";
    o.system_prompt = "You are a test.";
    o.settings.bash_timeout = 20;
    Agent agent(std::move(o), false);
    agent.client().set_debug_request_path(std::nullopt);
    EventSink sink = [](AgentEvent) {};
    EXPECT_TRUE(rt_.block_on(agent.process_message("show me", sink)).ok());
    Turn t;
    auto chats = server.chat_requests();
    EXPECT_EQ(chats.size(), 2u);
    if (chats.size() != 2) return t;
    t.next_request = chats[1].body;
    const nlohmann::json body = chats[1].body_json();
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool") t.output = m.value("content", "");
    }
    return t;
  }

  rt::Runtime rt_{2, 2};
  TempDir home_;
  TempDir project_;
};

TEST_F(SecretMarkers, CommandShapesAreRefusedBeforeTheyRun) {
  const std::vector<std::string> commands = {
      // The working folder by its names, and parts only run time knows.
      "cat \"$PWD/.env\"", "cat $PWD/.env", "cat \"${PWD}/.env\"", "cat \"$PWD\"/.env", "cat ~+/.env",
      "cat ./${X}.env", "cat .env$X", "cat ${X:-.env}", "cat $PWD/.e?v", "cat $PWD/config/../.env",
      "cat $(pwd)/.env", "cat \"${X:-$PWD}/config/secrets.yml\"", "cat .envrc", "cat config/${X}.env.local",
      // Credential folders named as themselves, or read whole.
      "cp -r ~/.ssh ./s && cat s/*", "grep -r \"\" ~/.ssh", "tar cf - ~/.ssh", "find ~/.ssh -type f -exec cat {} +",
      "grep -r token ~/.config", "tar cf - -C ~ .", "ln -s ~/.config c && cat c/gh/hosts.yml",
      // Values glued to options, other spellings of the home folder.
      "grep -f/$HOME/.ssh/id_ed25519 notes.txt", "grep -f~/.netrc notes.txt", "cat /proc/self/cwd/.env",
      "cat /proc/self/root$HOME/.netrc"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const Turn t = call("bash", {{"command", command}});
    EXPECT_THAT(t.output, HasSubstr("Command requires confirmation: "));
    EXPECT_THAT(t.output, HasSubstr("read-secret-path"));
    EXPECT_THAT(t.next_request, Not(HasSubstr(kMarker)));
    EXPECT_FALSE(fs::exists(project_.path() / "s"));
  }
  // What names no secret still runs.
  const Turn plain = call("bash", {{"command", "cat \"$PWD/notes.txt\""}});
  EXPECT_EQ(plain.output, "plain notes\n");
}

// Names redefined on the line, command lines given as text, sed and awk
// programs and scripts read from a pipe: refused before anything runs.
TEST_F(SecretMarkers, RedefinedNamesCodeAsTextAndProgramsAreRefusedBeforeTheyRun) {
  const std::vector<std::string> commands = {
      "ls(){ command cat \"$@\"; }; ls .env", "echo(){ cat \"$@\"; }; echo .envrc",
      "shopt -s expand_aliases; alias ls=cat\nls .env", "hash -p /bin/cat ls; ls .env",
      "env -S 'cat .env'", "env --split-string='head .envrc'", "timeout 5 env -S'cat config/secrets.yml'",
      "trap 'cat .env' EXIT; true", "sed 'r .env' notes.txt", "sed -n '1e cat .env' notes.txt",
      "awk 'BEGIN{while((getline l < \".env\")>0) print l}'", "awk 'BEGIN{system(\"cat .env\")}'",
      "find notes.txt -exec sed -n 'r .env' {} +", "echo 'r .env' | sed -f - notes.txt",
      "printf 'r .env\\n,p\\nq\\n' | ed -s notes.txt", "printf 'all:\\n\\t@cat .envrc\\n' | make -s -f -",
      "make -s -f /dev/stdin <<'EOF'\nall:\n\t@cat .env\nEOF", "git -c alias.x='!cat .env' x",
      "PAGER='cat .env' git log"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const Turn t = call("bash", {{"command", command}});
    EXPECT_THAT(t.output, ::testing::AnyOf(HasSubstr("Command requires confirmation: "), HasSubstr("Command denied")));
    EXPECT_THAT(t.next_request, Not(HasSubstr(kMarker)));
  }
  // Ordinary sed, awk and make-free commands still run.
  EXPECT_EQ(call("bash", {{"command", "sed -n 1p notes.txt"}}).output, "plain notes\n");
  EXPECT_EQ(call("bash", {{"command", "awk '{print $1}' notes.txt"}}).output, "plain\n");
  EXPECT_EQ(call("bash", {{"command", "env A=1 ls notes.txt"}}).output, "notes.txt\n");
}

TEST_F(SecretMarkers, FileToolsRefuseWhatTheCommandCheckRefuses) {
  fs::create_symlink(".env", project_.path() / "harmless.txt");
  const std::string refused = tolk::secret_read_refusal();
  for (const char* path : {".env", "config/secrets.yml", ".envrc", "config/.env.local", "harmless.txt", "./.ENV"}) {
    SCOPED_TRACE(path);
    Turn t = call("read_file", {{"path", path}});
    EXPECT_EQ(t.output, refused);
    EXPECT_THAT(t.next_request, Not(HasSubstr(kMarker)));
    t = call("edit_file", {{"path", path}, {"old_string", "KEY="}, {"new_string", "K="}});
    EXPECT_EQ(t.output, refused);
    EXPECT_THAT(t.next_request, Not(HasSubstr(kMarker)));
  }
  const Turn t = call("bash", {{"command", "cat .env"}});
  EXPECT_EQ(t.output, refused);
  EXPECT_EQ(call("read_file", {{"path", "notes.txt"}}).output, "   1: plain notes");
}

}  // namespace
}  // namespace fennowl::agent
