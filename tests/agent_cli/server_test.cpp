#include "agent_cli/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "model_manifest.h"
#include "test_support.h"

namespace fennowl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model_manifest::ModelDef;
using test::read_file;
using test::TempDir;
using test::write_file;

const char* const kMsg = "Thinking budget exhausted. Please provide your answer based on reasoning so far.";

std::vector<std::string> common_tail(const std::string& log) {
  return {"--log-file", log,        "--temp",           "0.6", "--top-p",
          "0.95",       "--top-k",  "20",               "--min-p", "0.0",
          "--repeat-penalty", "1.0", "--presence-penalty", "0.0"};
}

ModelDef plain_model() {
  ModelDef m;
  m.id = "m";
  m.filename = "m.gguf";
  m.ctx_size = 32768;
  m.n_gpu_layers = 99;
  return m;
}

TEST(ServerConfigArgs, ExactOrderForEachShapeOfModel) {
  auto cat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> head = {"--model", "/models/m.gguf", "--port", "8080", "--ctx-size", "32768"};

  // Plain: no --parallel, no --cache-ram; the reasoning pair ends the list.
  ModelDef plain = plain_model();
  EXPECT_EQ(config::ServerConfig::from_model_def("/models/m.gguf", 8080, plain).to_args("/logs/a.log"),
            cat(cat(cat(head, {"--n-gpu-layers", "99", "--cache-type-k", "f16", "--cache-type-v", "f16",
                               "--kv-unified"}),
                    common_tail("/logs/a.log")),
                {"--cache-idle-slots", "--reasoning-budget", "4096", "--reasoning-budget-message", kMsg}));

  // Everything set, and negative GPU layers.
  ModelDef full = plain_model();
  full.n_gpu_layers = -1;
  full.cache_type_k = "q8_0";
  full.cache_type_v = "q4_0";
  full.n_slots = 2;
  full.cache_ram_mib = 4096;
  full.spec_type = "mtp";
  full.spec_draft_n_max = 3;
  full.cache_type_k_draft = "q8_0";
  full.cache_type_v_draft = "f16";
  EXPECT_EQ(config::ServerConfig::from_model_def("/models/m.gguf", 8080, full).to_args("/logs/a.log"),
            cat(cat(cat(head, {"--n-gpu-layers", "-1", "--cache-type-k", "q8_0", "--cache-type-v", "q4_0",
                               "--parallel", "2", "--kv-unified"}),
                    common_tail("/logs/a.log")),
                {"--cache-ram", "4096", "--cache-idle-slots", "--reasoning-budget", "4096",
                 "--reasoning-budget-message", kMsg, "--spec-type", "mtp", "--spec-draft-n-max", "3",
                 "--cache-type-k-draft", "q8_0", "--cache-type-v-draft", "f16"}));

  // Draft settings without a speculative type are left out; a speculative
  // type alone ends the list.
  ModelDef drafts_only = plain_model();
  drafts_only.spec_draft_n_max = 3;
  drafts_only.cache_type_k_draft = "q8_0";
  auto c = config::ServerConfig::from_model_def("/models/m.gguf", 8080, drafts_only);
  auto args = c.to_args("/logs/a.log");
  EXPECT_EQ(args.back(), kMsg);
  c.spec_type = "mtp";
  c.spec_draft_n_max.reset();
  c.cache_type_k_draft.reset();
  args = c.to_args("/logs/a.log");
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--spec-type", "mtp"}));
}

TEST(ServerConfigArgs, SettingsChangedAfterConstructionAreUsed) {
  // What --enable-mtp and --ctx-size do to the settings of a model.
  auto c = config::ServerConfig::from_model_def("/m.gguf", 9000, plain_model());
  c.spec_type = "mtp";
  c.spec_draft_n_max = 2;
  c.ctx_size = 65536;
  auto args = c.to_args("/l.log");
  EXPECT_EQ(args[5], "65536");
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"--spec-type", "mtp", "--spec-draft-n-max", "2"}));
}

// --- manager against the fake llama-server --------------------------------

using test::free_port;

// A listening socket on 127.0.0.1:port; -1 on failure.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using test::lines_of;

class Manager : public ::testing::Test {
 protected:
  ServerManager make(std::vector<std::pair<std::string, std::string>> env = {}, std::uint16_t port = 0) {
    auto cfg = config::ServerConfig::from_model_def(dir_ / "m.gguf", port ? port : free_port(), plain_model());
    ServerManager m(cfg, FAKE_LLAMA_SERVER_PATH, dir_ / "logs");
    env.emplace_back("FAKE_LLAMA_ARGV_FILE", argv_file().string());
    m.set_child_env(std::move(env));
    return m;
  }
  fs::path argv_file() const { return dir_ / "argv.txt"; }
  static bool alive(int pid) { return ::kill(pid, 0) == 0; }

  TempDir dir_;
  rt::Runtime rt_{2, 2};
};

TEST_F(Manager, StartSpawnsWithTheArgumentsAndWaitsForHealth) {
  auto m = make({{"FAKE_LLAMA_HEALTH", "late:700"}});
  EXPECT_FALSE(m.log_path());
  EXPECT_FALSE(m.tail_log(20));
  Status s = rt_.block_on(m.start());
  ASSERT_TRUE(s.ok()) << fmt::format("{}", s.error());

  ASSERT_TRUE(m.log_path());
  EXPECT_EQ(m.log_path()->parent_path(), dir_ / "logs");
  EXPECT_TRUE(std::regex_match(m.log_path()->filename().string(),
                               std::regex(R"(llama-server-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.log)")));
  EXPECT_EQ(lines_of(read_file(argv_file())), m.config().to_args(*m.log_path()));
  // Not ready at first: several health requests before the 200.
  auto log = read_file(*m.log_path());
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_THAT(log, ::testing::HasSubstr("request: GET /health"));

  ASSERT_TRUE(m.pid());
  int pid = *m.pid();
  EXPECT_TRUE(alive(pid));
  rt_.block_on(m.stop());
  EXPECT_FALSE(m.pid());
  EXPECT_FALSE(alive(pid));  // reaped, not a zombie
  EXPECT_THAT(read_file(*m.log_path()), ::testing::HasSubstr("received SIGTERM"));
  rt_.block_on(m.stop());  // nothing left to stop
}

TEST_F(Manager, PortInUseIsRefusedBeforeSpawning) {
  std::uint16_t port = free_port();
  int fd = listen_on(port);
  ASSERT_GE(fd, 0);
  auto m = make({}, port);
  Status s = rt_.block_on(m.start());
  ::close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(fmt::format("{:#}", s.error()),
            fmt::format("Port {} is already in use. Another instance of fennowl or another service may be running. "
                        "Try: fennowl --port {} <project>",
                        port, port + 1));
  EXPECT_FALSE(fs::exists(argv_file()));
  EXPECT_FALSE(m.pid());
  EXPECT_FALSE(m.log_path());
}

TEST(PortProbe, ConnectionsInTimeWaitDoNotBlockARestart) {
  std::uint16_t port = free_port();
  int lfd = listen_on(port);
  ASSERT_GE(lfd, 0);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(sfd, 0);
  // The server side closes first, so its end (on `port`) goes to TIME_WAIT.
  ::close(sfd);
  ::close(lfd);
  char b;
  EXPECT_EQ(::read(cfd, &b, 1), 0);
  ::close(cfd);

  EXPECT_TRUE(probe_port(port).ok());
}

TEST_F(Manager, EarlyExitIsReportedWithTheLastTwentyLogLines) {
  auto m = make({{"FAKE_LLAMA_LOG_LINES", "30"}, {"FAKE_LLAMA_EXIT", "3"}});
  auto t0 = std::chrono::steady_clock::now();
  Status s = rt_.block_on(m.start());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s.ok());
  std::string expected = "llama-server exited during startup (exit status: 3)\n\nllama-server log (last 20 lines):";
  for (int i = 11; i <= 30; ++i) expected += "\nline " + std::to_string(i);
  EXPECT_EQ(fmt::format("{:#}", s.error()), expected);
  EXPECT_LT(took, 10s);  // found by the exit check, not by the 60 s deadline

  // An empty log adds no block.
  auto quiet = make({{"FAKE_LLAMA_EXIT", "1"}});
  Status q = rt_.block_on(quiet.start());
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(fmt::format("{:#}", q.error()), "llama-server exited during startup (exit status: 1)");
}

TEST_F(Manager, LogTailDropsCarriageReturnsAndTakesWhatThereIs) {
  auto m = make({{"FAKE_LLAMA_LOG_LINES", "3"}, {"FAKE_LLAMA_LOG_CRLF", "1"}, {"FAKE_LLAMA_EXIT", "0"}});
  ASSERT_FALSE(rt_.block_on(m.start()).ok());
  EXPECT_EQ(m.tail_log(20), "line 1\nline 2\nline 3");
  EXPECT_EQ(m.tail_log(2), "line 2\nline 3");
  write_file(*m.log_path(), "bad \xff byte\n");
  EXPECT_EQ(m.tail_log(20), std::nullopt);
}

TEST_F(Manager, ASilentHealthEndpointCannotHoldTheWait) {
  // The fake accepts /health connections and never answers. Each request is
  // bounded (2 s), so the deadline is reached.
  auto m = make({{"FAKE_LLAMA_HEALTH", "hang"}});
  m.set_timing({.health_deadline = 1s});
  auto t0 = std::chrono::steady_clock::now();
  Status s = rt_.block_on(m.start());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s.ok());
  std::string msg = fmt::format("{:#}", s.error());
  EXPECT_THAT(msg, ::testing::StartsWith("llama-server health check timed out after 1s.\n\nllama-server log (last 20 "
                                         "lines):\n"));
  EXPECT_THAT(msg, ::testing::ContainsRegex("\n[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ I srv  llama_server: listening on "
                                            "http://127\\.0\\.0\\.1:"));
  EXPECT_THAT(msg, ::testing::EndsWith("request: GET /health"));
  EXPECT_LT(took, 15s);
  // The failed start leaves its child; dropping the manager ends it.
  ASSERT_TRUE(m.pid());
}

TEST_F(Manager, StopEscalatesToSigkillAfterTheGracePeriod) {
  auto m = make({{"FAKE_LLAMA_TERM", "ignore"}});
  m.set_timing({.stop_grace = 400ms});
  ASSERT_TRUE(rt_.block_on(m.start()).ok());
  int pid = *m.pid();
  auto t0 = std::chrono::steady_clock::now();
  rt_.block_on(m.stop());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(m.pid());
  EXPECT_THAT(read_file(*m.log_path()), ::testing::HasSubstr("received SIGTERM"));
}

TEST_F(Manager, SwapModelRestartsWithTheNewSettings) {
  auto m = make();
  ASSERT_TRUE(rt_.block_on(m.start()).ok());
  int first = *m.pid();
  auto next = m.config();
  next.ctx_size = 8192;
  next.model_path = dir_ / "small.gguf";
  ASSERT_TRUE(rt_.block_on(m.swap_model(next)).ok());
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(m.pid());
  EXPECT_NE(*m.pid(), first);
  EXPECT_EQ(m.config(), next);
  auto args = lines_of(read_file(argv_file()));
  EXPECT_EQ(args, next.to_args(*m.log_path()));
  EXPECT_EQ(args[1], (dir_ / "small.gguf").string());
  rt_.block_on(m.stop());
}

TEST_F(Manager, DroppingTheManagerKillsTheChild) {
  int pid = -1;
  {
    auto m = make({{"FAKE_LLAMA_TERM", "ignore"}});
    ASSERT_TRUE(rt_.block_on(m.start()).ok());
    pid = *m.pid();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(describe_wait_status(status), "signal: 9 (SIGKILL)");
}

TEST_F(Manager, SpawnFailureNamesTheProgram) {
  auto cfg = config::ServerConfig::from_model_def(dir_ / "m.gguf", free_port(), plain_model());
  ServerManager m(cfg, dir_ / "no-such-llama-server", dir_ / "logs");
  Status s = rt_.block_on(m.start());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(fmt::format("{:#}", s.error()),
            "Failed to start llama-server at " + (dir_ / "no-such-llama-server").string() +
                ": No such file or directory");
}

TEST(FindLlamaServer, LookupRules) {
  TempDir dir;
  fs::path checkout = dir / "checkout";
  fs::path plain_prog = dir / "bin/fennowl-agent";
  fs::path app_prog = dir / "Fennowl.app/Contents/MacOS/fennowl-agent";
  write_file(dir / "bin/llama-server", "");
  const std::string bundle_missing =
      "llama-server not found in app bundle.\nThe release build requires llama-server at "
      "Contents/MacOS/llama-server.\nPlace the binary there, give its path with --llama-server PATH, or use "
      "--api-url URL for a server that is already running.";

  // An explicit path is the only place tried.
  auto exp = orchestrator::find_llama_server(dir / "bin/llama-server", plain_prog, checkout);
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(*exp, dir / "bin/llama-server");
  auto exp_missing = orchestrator::find_llama_server(dir / "nope", plain_prog, checkout);
  ASSERT_FALSE(exp_missing.ok());
  EXPECT_EQ(exp_missing.error().message(), "llama-server not found at " + (dir / "nope").string());

  // Beside the running program.
  auto beside = orchestrator::find_llama_server(std::nullopt, plain_prog, checkout);
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(*beside, dir / "bin/llama-server");

  // In a bundle without it: a packaging error, even with a checkout build.
  write_file(checkout / "build/llama-server", "");
  auto bundle = orchestrator::find_llama_server(std::nullopt, app_prog, checkout);
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.error().message(), bundle_missing);

  // Outside a bundle: the checkout build, or its message.
  auto dev = orchestrator::find_llama_server(std::nullopt, dir / "other/fennowl-agent", checkout);
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev, checkout / "build/llama-server");
  auto none = orchestrator::find_llama_server(std::nullopt, std::nullopt, dir / "empty");
  ASSERT_FALSE(none.ok());
  // It points at what this project has: the place, the option, a running server.
  EXPECT_EQ(none.error().message(),
            "llama-server not found at " + (dir / "empty/build/llama-server").string() +
                ".\nPlace a llama-server binary there (or next to fennowl-agent), give its path with --llama-server "
                "PATH, or use --api-url URL for a server that is already running.");
}

}  // namespace
}  // namespace fennowl::server
