// The fennowl-agent program as a user runs it: a child process with its own
// HOME, a project folder, and model servers on 127.0.0.1 (the in-process fake
// chat server, or the fake llama-server program started by the agent).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
namespace sse = fakes::sse;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::read_file;
using test::TempDir;
using test::write_file;

using RunResult = test::ProgramResult;

using test::lines_of;

using test::free_port;

class AgentCli : public ::testing::Test {
 protected:
  AgentCli() {
    fs::create_directories(home_);
    fs::create_directories(project_);
    env_["HOME"] = home_.string();
    env_["PATH"] = "/usr/bin:/bin";
    env_["NO_COLOR"] = "1";
  }

  // Runs the program with `args` in the project's parent folder.
  RunResult run(const std::vector<std::string>& args, std::chrono::seconds limit = 60s) {
    return run_program(program_, args, limit);
  }

  RunResult run_program(const fs::path& program, const std::vector<std::string>& args,
                        std::chrono::seconds limit = 60s) {
    const int n = runs_++;
    RunResult r = test::run_program(test::ExecArgs(program.string(), args, env_), tmp_.path().string(),
                                    tmp_ / fmt::format("stdout.{}", n), tmp_ / fmt::format("stderr.{}", n), limit);
    if (r.timed_out) ADD_FAILURE() << "fennowl-agent did not finish in time";
    return r;
  }

  fs::path port_dir() const { return home_ / "Library/Application Support/Fennowl"; }
  void announce_port(std::uint16_t port) {
    fs::create_directories(port_dir());
    write_file(port_dir() / fmt::format("server-{}.json", port), "{}");
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path project_ = tmp_ / "proj";
  fs::path program_ = FENNOWL_AGENT_PATH;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

// --- start-up checks --------------------------------------------------------

TEST_F(AgentCli, StartupChecksPrintTheirMessageAloneAndExitWithOne) {
  write_file(tmp_ / "file.txt", "x");
  const std::string canonical_file = fs::canonical(tmp_ / "file.txt").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"missing-dir", "-p", "hi"}, "Directory missing-dir does not exist.\n"},
      {{"file.txt"}, canonical_file + " is not a directory.\n"},
      {{"proj", "-p", "hi", "--format", "JSON"}, "Unknown format: JSON. Available: text, json\n"},
      {{"proj", "--provider", "nope"}, "Unknown provider 'nope'. Available: local, openai, anthropic\n"},
      {{"proj", "--provider", "OpenAI"},
       "--provider requires --api-url. The provider flag configures auth for remote APIs.\n"},
      {{"proj", "--system-prompt-append", "@missing.txt"},
       "Failed to read --system-prompt-append file missing.txt: No such file or directory\n"},
      // The key check runs before any server is contacted.
      {{"proj", "-p", "hi", "--api-url", "https://api.openai.com/v1"},
       "OPENAI_API_KEY environment variable is required for OpenAI provider.\n"
       "Set it with: export OPENAI_API_KEY=sk-...\n"},
      {{"proj", "-p", "hi", "--api-url", "http://127.0.0.1:9/v1", "--provider", "anthropic"},
       "ANTHROPIC_API_KEY environment variable is required for Anthropic provider.\n"
       "Set it with: export ANTHROPIC_API_KEY=sk-ant-...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AgentCli, ParserErrorsHelpAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"proj", "--port", "70000"}, {"proj", "--bogus"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("EXAMPLES:"));
  EXPECT_EQ(help.err, "");
  RunResult version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("0.1.0"));
}

TEST_F(AgentCli, NoServerAnywhereStopsWithTheLlamaServerMessage) {
  // Port files whose server is gone or answers too late (each probe waits
  // 2 s; this one answers healthy after 4 s) are skipped; without --api-url
  // the agent then needs llama-server.
  fakes::FakeChatServer slow;
  slow.set_health(200, R"({"status":"ok"})", std::chrono::milliseconds(4000));
  announce_port(free_port());
  announce_port(slow.port());
  RunResult r = run({"proj", "-p", "hi", "--llama-server", "/nonexistent/llama-server"});
  EXPECT_EQ(slow.requests().size(), 1u);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "llama-server not found at /nonexistent/llama-server\n");
  EXPECT_EQ(r.out, "");
}

// --- attached mode and discovery -------------------------------------------

TEST_F(AgentCli, MissingHomeStopsBeforeAnyRequest) {
  fakes::FakeChatServer server;
  server.push_sse({sse::content("never"), sse::finish("stop"), sse::done()});
  for (const char* home : {static_cast<const char*>(nullptr), "/home/\xff"}) {
    if (home == nullptr)
      env_.erase("HOME");
    else
      env_["HOME"] = home;
    RunResult r = run({"proj", "-p", "touch f", "--api-url", server.base_url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: $HOME environment variable must be set\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(AgentCli, OneShotTextRunAgainstAGivenServer) {
  fakes::FakeChatServer server;
  server.push_sse({sse::content("Hello"), sse::content(" there."), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "say hello", "--api-url", server.base_url(), "--model-name", "m1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Text mode prints neither the hardware nor the system prompt.
  EXPECT_EQ(r.out, fmt::format("Connecting to local API: {}\n\n  Hello there.\n", server.base_url()));
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  auto body = chats[0].body_json();
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["messages"].back()["content"], "say hello");
  EXPECT_FALSE(chats[0].header("authorization").has_value());
  // The session starts with a record in the engine log.
  auto log = nlohmann::json::parse(lines_of(read_file(home_ / "Library/Logs/Fennowl/fennowl-engine.log")).at(0));
  EXPECT_EQ(log["source"], "orchestrator");
  EXPECT_EQ(log["level"], "info");
  EXPECT_EQ(log["message"], "Fennowl starting");
  EXPECT_FALSE(log.contains("data"));
}

TEST_F(AgentCli, RedirectedOutputHasNoColourCodes) {
  env_.erase("NO_COLOR");
  fakes::FakeChatServer server;
  server.push_sse({sse::reasoning("thinking"), sse::content("Hello"), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "say hello", "--api-url", server.base_url(), "--debug"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Hello"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

TEST_F(AgentCli, DebugShowsTheModelInUse) {
  // The server runs no manifest model and lists none: the display name is
  // "remote".
  fakes::FakeChatServer server;
  server.set_models(404, "");
  server.push_sse({sse::content("Hi."), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "hi", "--debug", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[DEBUG] model: remote\n"));

  // Without the flag (and without FENNOWL_DEBUG) there are no debug lines.
  server.push_sse({sse::content("Hi."), sse::finish("stop"), sse::done()});
  r = run({"proj", "-p", "hi", "--api-url", server.base_url()});
  EXPECT_THAT(r.out, Not(HasSubstr("[DEBUG]")));

  // A model file the manifest does not know is named by the server's list.
  server.set_models(200, R"({"object":"list","data":[{"id":"/Users/ada/models/tiny.gguf"}]})");
  server.push_sse({sse::content("Hi."), sse::finish("stop"), sse::done()});
  r = run({"proj", "-p", "hi", "--debug", "--api-url", server.base_url()});
  EXPECT_THAT(r.out, HasSubstr("[DEBUG] model: tiny.gguf\n"));
}

// A fake server on a port whose nine lower neighbours the object holds
// (bound, not listening): an agent looks for sibling servers on the nine
// ports above its own, so no other test's agent can be the one that sends
// this server a request.
class SecludedServer {
 public:
  SecludedServer() {
    for (int attempt = 0; attempt < 200 && !server_; ++attempt) {
      const std::uint16_t port = free_port();
      if (port < 10) continue;
      for (std::uint16_t below = port - 9; below < port; ++below) {
        // A port of an ended connection (in TIME_WAIT) is bound with
        // SO_REUSEADDR; it is still no port a server picks or listens on.
        int fd = test::loopback_socket(below);
        if (fd < 0) fd = test::loopback_socket(below, true);
        if (fd < 0) break;
        held_.push_back(fd);
      }
      if (held_.size() == 9) {
        try {
          server_.emplace(port);
        } catch (const std::exception&) {
        }
      }
      if (!server_) release();
    }
    if (!server_) throw std::runtime_error("no free block of ten ports");
  }
  ~SecludedServer() {
    server_.reset();
    release();
  }
  SecludedServer(const SecludedServer&) = delete;
  SecludedServer& operator=(const SecludedServer&) = delete;
  fakes::FakeChatServer& operator*() { return *server_; }
  fakes::FakeChatServer* operator->() { return &*server_; }

 private:
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  std::vector<int> held_;
  std::optional<fakes::FakeChatServer> server_;
};

TEST_F(AgentCli, CloudProviderLineAndKeyReachTheServer) {
  // Cloud APIs serve no /health: the run goes straight to the chat request
  // (a short health deadline makes a wait fail instead of hanging).
  env_["FENNOWL_TEST_REMOTE_HEALTH_DEADLINE_MS"] = "1000";
  for (const char* provider : {"openai", "anthropic"}) {
    SCOPED_TRACE(provider);
    SecludedServer secluded;
    fakes::FakeChatServer& server = *secluded;
    server.set_health(404, "not found");
    server.set_models(200, R"({"data":[]})");
    server.push_sse({sse::content("ok"), sse::finish("stop"), sse::done()});
    env_["OPENAI_API_KEY"] = "sk-test-123";
    env_["ANTHROPIC_API_KEY"] = "sk-ant-456";
    RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url(), "--provider", provider});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("Waiting for remote server")));
    EXPECT_THAT(r.out, StartsWith(fmt::format("Provider: {0} ({1})\nConnecting to local API: {1}\n", provider,
                                              server.base_url())));
    auto chats = server.chat_requests();
    ASSERT_EQ(chats.size(), 1u);
    if (std::string_view(provider) == "openai") {
      EXPECT_EQ(chats[0].header("authorization").value_or(""), "Bearer sk-test-123");
    } else {
      EXPECT_EQ(chats[0].header("x-api-key").value_or(""), "sk-ant-456");
    }
    // Neither a health wait nor a model lookup: every request the server saw
    // is this run's (no other agent looks for siblings on its port).
    for (const auto& req : server.requests()) {
      EXPECT_NE(req.target, "/health");
      EXPECT_NE(req.target, "/v1/models");
    }
  }
}

TEST_F(AgentCli, AnApiUrlEndingInSlashesReachesTheServersPaths) {
  fakes::FakeChatServer server;
  server.set_models(200, R"({"object":"list","data":[{"id":"/models/test-model.gguf"}]})");
  server.push_sse({sse::content("ok"), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url() + "//"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("Waiting for remote server")));
  std::set<std::string> targets;
  for (const auto& req : server.requests()) targets.insert(req.target);
  // /props: the context the server runs with.
  EXPECT_EQ(targets, (std::set<std::string>{"/health", "/props", "/v1/models", "/v1/chat/completions"}));
}

TEST_F(AgentCli, LocalAttachStillWaitsForHealth) {
  fakes::FakeChatServer server;
  server.set_health(404, "not found");
  env_["FENNOWL_TEST_REMOTE_HEALTH_DEADLINE_MS"] = "600";
  RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url()});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("Waiting for remote server to be ready...\n"));
  EXPECT_THAT(r.err, HasSubstr("did not become healthy"));
  EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(AgentCli, PortFileDiscoveryUsesTheFirstHealthyServer) {
  fakes::FakeChatServer unhealthy;
  unhealthy.set_health(503, R"({"status":"loading"})");
  fakes::FakeChatServer app;
  app.push_sse({sse::content("from the app"), sse::finish("stop"), sse::done()});
  announce_port(free_port());  // nothing listening
  announce_port(unhealthy.port());
  announce_port(app.port());

  RunResult r = run({"proj", "-p", "hi", "--llama-server", "/nonexistent/llama-server"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Auto-discovered Fennowl.app at {0}\nConnecting to local API: {0}\n\n  from the app\n",
                               app.base_url()));
  EXPECT_EQ(app.chat_requests().size(), 1u);
  EXPECT_TRUE(unhealthy.chat_requests().empty());
}

TEST_F(AgentCli, GivenApiUrlWinsOverPortFiles) {
  fakes::FakeChatServer app;
  fakes::FakeChatServer given;
  given.push_sse({sse::content("given"), sse::finish("stop"), sse::done()});
  announce_port(app.port());
  RunResult r = run({"proj", "-p", "hi", "--api-url", given.base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Auto-discovered")));
  EXPECT_TRUE(app.requests().empty()) << "the port file must not be read";
  EXPECT_EQ(given.chat_requests().size(), 1u);
}

TEST_F(AgentCli, JsonRunWritesTheWholeLineSequence) {
  fakes::FakeChatServer server;
  write_file(project_ / "a.txt", "alpha\n");
  server.push_sse({sse::tool_call(0, "call_1", "read_file", R"({"path":"a.txt"})"), sse::finish("tool_calls"),
                   sse::done()});
  server.push_sse({sse::content("It says alpha."), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "read a.txt", "--format", "json", "--api-url", server.base_url(),
                     "--system-prompt-append", "EXTRA RULE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "Connecting to local API: " + server.base_url());
  // The machine's own figures; the layers text is always "remote".
  auto hw = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(hw["event"], "hw_info");
  EXPECT_EQ(hw["gpu_layers"], "remote");
  EXPECT_TRUE(hw["chip"].is_string());
  EXPECT_TRUE(hw["ram_total_gb"].is_number());
  EXPECT_TRUE(hw["ram_used_gb"].is_number());
  auto prompt = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(prompt["event"], "system_prompt");
  const std::string text = prompt["text"];
  EXPECT_THAT(text, HasSubstr("\nEXTRA RULE\n"));
  // The line carries exactly the system message the model receives.
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].body_json()["messages"][0]["content"], text);
  // The model is told the time-out its commands really get (60 s unless set).
  EXPECT_THAT(text, HasSubstr(" Execute a shell command (60s timeout)\n"));
  EXPECT_EQ(chats[0].body_json()["tools"][3]["function"]["description"],
            "Execute a shell command. Times out after 60 seconds.");

  // A token rate line follows an answer's piece only when some time passed
  // since the request (none when it all arrives within the same
  // millisecond): the rate is checked where it is made, not here.
  std::vector<std::string> rest;
  for (auto it = lines.begin() + 3; it != lines.end(); ++it) {
    if (it->starts_with(R"({"event":"token_rate",)")) {
      EXPECT_TRUE(nlohmann::json::parse(*it)["tok_per_sec"].is_number()) << *it;
      continue;
    }
    rest.push_back(*it);
  }
  const std::vector<std::string> expected = {
      R"({"event":"user_prompt","text":"read a.txt"})",
      R"({"event":"plan","items":["Parse Target","DNS Resolution","Connectivity Check","Route Analysis","Port Check","Service Check","Diagnosis"]})",
      R"({"command":"a.txt","event":"tool_start","tool":"read_file"})",
      // The tool that ran, not a fixed name.
      R"({"event":"tool_done","exit_code":0,"output":"read a.txt","tool":"read_file"})",
      R"({"content":"It says alpha.","event":"text"})",
      R"({"event":"done","status":"complete"})",
  };
  EXPECT_EQ(rest, expected) << r.out;
}

TEST_F(AgentCli, TheModelIsToldTheBashTimeOutGiven) {
  fakes::FakeChatServer server;
  server.push_sse({sse::content("ok"), sse::finish("stop"), sse::done()});
  RunResult r = run({"proj", "-p", "hi", "--bash-timeout", "7", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 1u);
  const auto body = chats[0].body_json();
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(), HasSubstr(" Execute a shell command (7s timeout)\n"));
  EXPECT_EQ(body["tools"][3]["function"]["description"], "Execute a shell command. Times out after 7 seconds.");
}

// With the embedding model present the prompt is classified before the turn
// and the classification event comes right after the two header lines.
TEST_F(AgentCli, JsonRunWithTheRouteClassifier) {
  fakes::FakeChatServer server;
  server.push_sse({sse::content("hi!"), sse::finish("stop"), sse::done()});
  env_["FENNOWL_EMBEDDING_CACHE_DIR"] = std::string(FENNOWL_TEST_FIXTURES) + "/embeddings";
  RunResult r = run({"proj", "-p", "hello there", "--format", "json", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Fennowl: loading AllMiniLM-L6-V2 from "));
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  auto classification = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(classification["event"], "classification") << lines[3];
  EXPECT_EQ(lines.back(), R"({"event":"done","status":"complete"})");
}

// The children of this process running fennowl-agent (from /proc).
std::vector<pid_t> agent_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "fennowl-agent") continue;
    // After ") ": the state, then the parent's pid.
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != ::getpid()) continue;
    found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

TEST_F(AgentCli, OneShotRunsOnASmallRuntime) {
  // The answer stalls after its first piece until the program is ended: its
  // threads are counted while the turn is under way.
  fakes::FakeChatServer server;
  fakes::ScriptedResponse stalled;
  stalled.pieces = {sse::content("hi") + "\n\n", sse::done() + "\n\n"};
  stalled.headers = {{"Content-Type", "text/event-stream"}};
  stalled.pause = 600s;
  server.push(std::move(stalled));

  std::size_t threads = 0;
  std::thread watcher([&] {
    for (int i = 0; i < 6000 && threads == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (server.chat_requests().empty()) continue;
      for (pid_t pid : agent_children()) {
        std::size_t n = 0;
        for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
          (void)t;
          ++n;
        }
        threads = n;
        ::kill(pid, SIGKILL);
      }
    }
  });
  RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url()});
  watcher.join();
  EXPECT_EQ(r.status, 128 + SIGKILL);
  // The main thread, two workers, two blocking threads and at most a
  // helper thread or two of the libraries.
  EXPECT_GT(threads, 0u);
  EXPECT_LE(threads, 7u) << threads;
}

TEST_F(AgentCli, TurnFailureIsReportedAsError) {
  fakes::FakeChatServer server;
  server.push_status(400, R"({"error":{"message":"bad request from test"}})");
  RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_THAT(r.err, HasSubstr("400"));
}

TEST_F(AgentCli, SlashPromptIsRefusedBeforeAnyTurn) {
  fakes::FakeChatServer server;
  RunResult r = run({"proj", "-p", "/help", "--api-url", server.base_url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Commands are only available in interactive mode.\n");
  EXPECT_TRUE(server.chat_requests().empty());
}

// The one session trace (the copy of the last request lies beside them).
fs::path only_trace_file(const fs::path& home) {
  fs::path found;
  for (const auto& e : fs::recursive_directory_iterator(home / ".fennowl/agent/sessions"))
    if (e.is_regular_file() && e.path().extension() == ".jsonl") {
      EXPECT_TRUE(found.empty()) << "more than one trace file";
      found = e.path();
    }
  return found;
}

TEST_F(AgentCli, LoadSessionReplaysAnEarlierConversation) {
  fakes::FakeChatServer server;
  server.push_sse({sse::content("First answer."), sse::finish("stop"), sse::done()});
  RunResult first = run({"proj", "-p", "remember the word kumquat", "--api-url", server.base_url()});
  ASSERT_EQ(first.status, 0) << first.err;
  const fs::path trace = only_trace_file(home_);
  ASSERT_FALSE(trace.empty());
  // Kept out of the sessions folder so the next run's own trace is not in the way.
  const fs::path saved = tmp_ / "saved.jsonl";
  fs::copy_file(trace, saved);

  server.push_sse({sse::content("kumquat"), sse::finish("stop"), sse::done()});
  RunResult second = run({"proj", "-p", "which word?", "--format", "json", "--api-url", server.base_url(),
                          "--load-session", saved.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  auto lines = lines_of(second.out);
  ASSERT_GE(lines.size(), 3u);
  // The session line is text, before the first JSON line.
  EXPECT_THAT(lines[1], testing::MatchesRegex("Loaded [0-9]+ messages from session trace " + saved.string()));
  EXPECT_THAT(lines[2], HasSubstr(R"("event":"hw_info")"));

  auto chats = server.chat_requests();
  ASSERT_EQ(chats.size(), 2u);
  const auto messages = chats[1].body_json()["messages"];
  const std::string all = messages.dump();
  EXPECT_THAT(all, HasSubstr("remember the word kumquat"));
  EXPECT_THAT(all, HasSubstr("First answer."));
  EXPECT_EQ(messages.back()["content"], "which word?");
}

TEST_F(AgentCli, LoadSessionWithAMissingFileEndsBeforeAnyOutput) {
  fakes::FakeChatServer server;
  const std::string missing = (tmp_ / "nope.jsonl").string();
  RunResult r = run({"proj", "-p", "hi", "--format", "json", "--api-url", server.base_url(), "--load-session",
                     missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Failed to load session " + missing + ": "));
  EXPECT_THAT(r.err, Not(HasSubstr("Error: ")));
  EXPECT_EQ(r.out, "Connecting to local API: " + server.base_url() + "\n");  // no JSON line
  EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(AgentCli, AttachedServerThatNeverAnswersTimesOutWithProgressLines) {
  const std::string url = fmt::format("http://127.0.0.1:{}", free_port());
  env_["FENNOWL_TEST_REMOTE_HEALTH_DEADLINE_MS"] = "5200";
  RunResult r = run({"proj", "-p", "hi", "--api-url", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Connecting to local API: " + url + "\n");
  EXPECT_EQ(r.err, fmt::format("Waiting for remote server to be ready...\n"
                               "  waiting for remote server... (5s)\n"
                               "Error: Remote server at {} did not become healthy within 5s.\n"
                               "Make sure the server is running and the model has finished loading.\n",
                               url));
}

TEST_F(AgentCli, AttachedServerThatBecomesHealthyLater) {
  fakes::FakeChatServer server;
  server.set_health(503, R"({"status":"loading"})");
  server.push_sse({sse::content("ready now"), sse::finish("stop"), sse::done()});
  std::thread flip([&] {
    std::this_thread::sleep_for(1200ms);
    server.set_health(200);
  });
  RunResult r = run({"proj", "-p", "hi", "--api-url", server.base_url()});
  flip.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Waiting for remote server to be ready...\n");
  EXPECT_THAT(r.out, HasSubstr("ready now"));
}

// --- local mode with the fake llama-server ----------------------------------

// The agent finds its manifest in an app bundle's Resources folder, so the
// program is placed in <tmp>/Fennowl.app/Contents/MacOS for these tests.
class LocalMode : public AgentCli {
 protected:
  LocalMode() {
    const fs::path macos = tmp_ / "Fennowl.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(tmp_ / "Fennowl.app/Contents/Resources");
    bundled_ = macos / "fennowl-agent";
    std::error_code ec;
    fs::create_hard_link(program_, bundled_, ec);
    if (ec) fs::copy_file(program_, bundled_);
    write_manifest(0);
    fs::create_directories(home_ / "Library/Application Support/Fennowl/models");
    write_file(home_ / "Library/Application Support/Fennowl/models/test-model.gguf", "GGUF");
    env_["FAKE_LLAMA_ARGV_FILE"] = (tmp_ / "argv.txt").string();
    port_ = free_port();
  }

  void write_manifest(unsigned min_ram_gb, const std::string& extra = "") {
    write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json",
               fmt::format(R"({{"version":1,"default_model":"test","models":[{{"id":"test","name":"Test Model",)"
                           R"("filename":"test-model.gguf","quant":"Q4_K_M","size_bytes":1610612736,"sha256":"x",)"
                           R"("url":"https://example.invalid/m","min_ram_gb":{},"ctx_size":4096,"n_gpu_layers":99,)"
                           R"("app_support_subdir":"Fennowl/models","tier":"small"{}}}]}})",
                           min_ram_gb, extra));
  }

  RunResult run_local(std::vector<std::string> args) {
    std::vector<std::string> full{"proj", "--llama-server", FAKE_LLAMA_SERVER_PATH, "--port", std::to_string(port_)};
    full.insert(full.end(), args.begin(), args.end());
    return run_program(bundled_, full);
  }

  std::vector<std::string> server_argv() { return lines_of(read_file(tmp_ / "argv.txt")); }

  std::string server_log() {
    for (const auto& e : fs::directory_iterator(home_ / "Library/Logs/Fennowl"))
      if (e.path().filename().string().starts_with("llama-server")) return read_file(e.path());
    return "";
  }

  static bool has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag && argv[i + 1] == value) return true;
    return false;
  }

  fs::path bundled_;
  std::uint16_t port_ = 0;
};

TEST_F(LocalMode, OneShotStartsTheServerAnswersAndStopsIt) {
  RunResult r = run_local({"-p", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 5u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("Hardware: "));
  EXPECT_EQ(lines[1], "Model: Test Model Q4_K_M (1.5 GiB) \u2713");
  EXPECT_EQ(lines[2], "Starting llama-server...");
  EXPECT_EQ(lines[3], "\u2713 Health check: ok");
  EXPECT_THAT(r.out, HasSubstr("Hello from the fake server."));

  auto argv = server_argv();
  EXPECT_TRUE(has_pair(argv, "--port", std::to_string(port_)));
  EXPECT_TRUE(has_pair(argv, "--ctx-size", "4096"));
  EXPECT_TRUE(has_pair(argv, "--model",
                       (home_ / "Library/Application Support/Fennowl/models/test-model.gguf").string()));
  EXPECT_THAT(server_log(), HasSubstr("received SIGTERM"));
}

TEST_F(LocalMode, JsonOutputKeepsTheStartupLinesFirst) {
  RunResult r = run_local({"-p", "hi", "--format", "json", "--bash-timeout", "9"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 6u) << r.out;
  EXPECT_THAT(lines[0], StartsWith("Hardware: "));
  EXPECT_EQ(lines[3], "\u2713 Health check: ok");
  EXPECT_THAT(lines[4], HasSubstr(R"("gpu_layers":"remote")"));
  auto prompt = nlohmann::json::parse(lines[5]);
  EXPECT_EQ(prompt["event"], "system_prompt");
  // The local variant names the model in its environment section.
  EXPECT_THAT(prompt["text"].get<std::string>(), HasSubstr("Test Model Q4_K_M"));
  EXPECT_THAT(prompt["text"].get<std::string>(), HasSubstr(" Execute a shell command (9s timeout)\n"));
  EXPECT_EQ(lines.back(), R"({"event":"done","status":"complete"})");
}

TEST_F(LocalMode, MtpAndContextOverridesReachTheServer) {
  RunResult r = run_local({"-p", "hi", "--enable-mtp", "--ctx-size", "8192"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto argv = server_argv();
  EXPECT_TRUE(has_pair(argv, "--ctx-size", "8192"));
  EXPECT_TRUE(has_pair(argv, "--spec-type", "draft-mtp"));
  EXPECT_TRUE(has_pair(argv, "--spec-draft-n-max", "2"));

  // A model with its own speculative type keeps it.
  write_manifest(0, R"(,"spec_type":"ngram-simple","spec_draft_n_max":5)");
  r = run_local({"-p", "hi", "--enable-mtp"});
  EXPECT_EQ(r.status, 0) << r.err;
  argv = server_argv();
  EXPECT_TRUE(has_pair(argv, "--spec-type", "ngram-simple"));
  EXPECT_TRUE(has_pair(argv, "--spec-draft-n-max", "5"));
}

TEST_F(LocalMode, APromptOverTheServersContextGetsItsRefusal) {
  // A context beyond what the model was trained with is cut to that by the
  // server: the agent sends the prompt, and the server's 400 is what the
  // user reads.
  std::string prompt;
  for (int i = 0; i < 2500; ++i) prompt += "hello world ";
  RunResult r = run_local({"-p", prompt, "--ctx-size", "100000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: The model server refused the request (HTTP 400 Bad Request): request ("));
  EXPECT_THAT(r.err, HasSubstr("exceeds the available context size (4096 tokens)"));
  EXPECT_THAT(r.err, HasSubstr("does not fit the server's context"));
  EXPECT_THAT(r.err + r.out, Not(HasSubstr("{\"")));
  EXPECT_TRUE(has_pair(server_argv(), "--ctx-size", "100000"));
}

TEST_F(LocalMode, UserProvidedModelFile) {
  const fs::path own = tmp_ / "own.gguf";
  write_file(own, "GGUF");
  RunResult r = run_local({"-p", "hi", "--model", own.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(1), "Model: " + own.string() + " (user-provided)");
  EXPECT_TRUE(has_pair(server_argv(), "--model", own.string()));

  r = run_local({"-p", "hi", "--model", (tmp_ / "none.gguf").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Model file not found: " + (tmp_ / "none.gguf").string() + "\n");
}

TEST_F(LocalMode, AUserModelNeedsNoManifest) {
  // With a manifest that cannot be read, and with one that has nothing for
  // this machine, the file starts with llama-server's own settings and its
  // context.
  write_file(tmp_ / "own.gguf", "GGUF");
  for (const bool readable : {false, true}) {
    SCOPED_TRACE(readable);
    if (readable)
      write_manifest(1000000);
    else
      write_file(tmp_ / "Fennowl.app/Contents/Resources/model-manifest.json", "{not json");
    RunResult r = run_local({"-p", "hi", "--model", (tmp_ / "own.gguf").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Hello from the fake server."));
    const auto argv = server_argv();
    EXPECT_TRUE(has_pair(argv, "--model", (tmp_ / "own.gguf").string()));
    EXPECT_TRUE(has_pair(argv, "--ctx-size", "0"));
    EXPECT_TRUE(has_pair(argv, "--cache-type-k", "f16"));
    EXPECT_TRUE(has_pair(argv, "--parallel", "1"));
  }
}

TEST_F(LocalMode, AFileThatIsNotAGgufModelIsRefusedBeforeAnyStart) {
  const fs::path dir = tmp_ / "files";
  fs::create_directories(dir / "folder.gguf");
  write_file(dir / "empty.gguf", "");
  write_file(dir / "short.gguf", "GGU");
  write_file(dir / "text.gguf", "version https://git-lfs.github.com/spec/v1\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"folder.gguf", "is not a model file: it is a folder."},
      {"empty.gguf", "is not a GGUF model file: it is empty."},
      {"short.gguf", "is not a GGUF model file: it is too short to be one."},
      {"text.gguf", "is not a GGUF model file: it does not begin with the GGUF signature."},
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    RunResult r = run_local({"-p", "hi", "--model", (dir / name).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + (dir / name).string() + " " + why + "\n");
    EXPECT_FALSE(fs::exists(tmp_ / "argv.txt"));
  }
}

TEST_F(LocalMode, StartFailuresAreReportedWithTheirCauses) {
  {
    // The port is taken: nothing is spawned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    RunResult r = run_local({"-p", "hi"});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("Error: Failed to start llama-server\n\nCaused by:\n    Port {} is already in use. "
                                 "Another instance of fennowl or another service may be running. Try: fennowl "
                                 "--port {} <project>\n",
                                 port_, port_ + 1));
    EXPECT_FALSE(fs::exists(tmp_ / "argv.txt"));
  }
  {
    env_["FAKE_LLAMA_EXIT"] = "3";
    env_["FAKE_LLAMA_LOG_LINES"] = "2";
    RunResult r = run_local({"-p", "hi"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to start llama-server\n\nCaused by:\n    llama-server exited during startup (exit status: "
              "3)\n\nllama-server log (last 20 lines):\nline 1\nline 2\n");
  }
}

TEST_F(LocalMode, EarlyEndsStopTheServerFirst) {
  // A refused slash command and a session file that cannot be loaded both
  // end the run with status 1 after the server was started.
  RunResult r = run_local({"-p", "/help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Commands are only available in interactive mode.\n");
  EXPECT_THAT(lines_of(r.out).back(), "\u2713 Health check: ok");
  EXPECT_THAT(server_log(), HasSubstr("received SIGTERM"));

  fs::remove_all(home_ / "Library/Logs/Fennowl");
  const std::string missing = (tmp_ / "nope.jsonl").string();
  r = run_local({"-p", "hi", "--load-session", missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Failed to load session " + missing + ": "));
  EXPECT_THAT(server_log(), HasSubstr("received SIGTERM"));
}

}  // namespace
}  // namespace fennowl
