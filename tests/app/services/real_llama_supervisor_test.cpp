// The app's model-server supervisor with its real steps (the bundle, the
// manifest, the user's models folder, the port files) under a scratch HOME,
// running the real llama-server on the tiny test model. Only the port is the
// test's: a free one, never the app's own range.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QProcessEnvironment>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folders.h"
#include "chat/chat_client.h"
#include "child_environment.h"
#include "core/model_ports.h"
#include "core/model_selection.h"
#include "core/user_defaults.h"
#include "fake_services.h"
#include "real_llama.h"
#include "services/llama_server_manager.h"
#include "test_support.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

// Generous: a start on a busy machine.
constexpr int kStartMs = 120000;

// What the manifest says of the tiny model's context, larger than the 4,096
// tokens the model was trained for (and the server runs each slot with).
constexpr std::uint32_t kManifestContext = 65536;

class RealLlamaSupervisor : public test::RealLlamaTest {
 protected:
  void SetUp() override {
    test::RealLlamaTest::SetUp();
    if (IsSkipped()) return;
    // A bundle whose llama-server is the real one, and a manifest of two
    // models: the tiny model, and "cut", its first 8 MB.
    fs::create_directories(bundle() / "Contents/MacOS");
    fs::create_directories(bundle() / "Contents/Resources");
    fs::create_symlink(llama().server, bundle() / "Contents/MacOS/llama-server");
    test::write_file(bundle() / "Contents/Resources/model-manifest.json", R"({"version":1,"default_model":"tiny",
      "models":[
      {"id":"tiny","name":"Tiny","filename":"tiny.gguf","quant":"F32","size_bytes":17440416,"sha256":"TODO",
       "url":"TODO","min_ram_gb":1,"app_support_subdir":"Fennowl/models","ctx_size":65536},
      {"id":"cut","name":"Cut","filename":"cut.gguf","quant":"F32","size_bytes":17440416,"sha256":"TODO",
       "url":"TODO","min_ram_gb":0,"auto_select":false,"app_support_subdir":"Fennowl/models"}]})");
    fs::create_directories(models());
    fs::create_symlink(llama().model, models() / "tiny.gguf");
    std::ifstream in(llama().model, std::ios::binary);
    std::string head(8 * 1024 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    test::write_file(models() / "cut.gguf", head);
  }

  fs::path bundle() const { return home.path() / "Fennowl.app"; }
  fs::path appSupport() const { return home.path() / "Library/Application Support/Fennowl"; }
  fs::path models() const { return appSupport() / "models"; }
  fs::path portFile() const { return appSupport() / ("server-" + std::to_string(port) + ".json"); }
  fs::path serverLog() const {
    return home.path() / ("Library/Logs/Fennowl/llama-server-" + std::to_string(port) + ".log");
  }
  // The app-support folder's port and lock files.
  std::vector<std::string> serverFiles() const {
    std::vector<std::string> out;
    for (const auto& name : folders::entry_names(appSupport()))
      if (name.starts_with("server-") || name.starts_with(".server-")) out.push_back(name);
    return out;
  }

  // The real steps, the port allocated (with its lock file) from a free
  // one instead of the app's first; every sweep's start is noted.
  LlamaServerManager::Options options(std::vector<int> backoffMs = {1000, 3000, 8000}) {
    LlamaServerManager::Options o;
    o.steps = defaultLlamaServerSteps(home.path().string(), Bundle(bundle()), defaults);
    o.steps.allocatePort = [this](std::uint16_t) {
      const auto allocated = ModelServerPorts::forHome(home.path().string()).allocatePort(port);
      if (allocated) port = *allocated;
      return allocated;
    };
    auto sweep = o.steps.cleanupOnStartup;
    o.steps.cleanupOnStartup = [this, sweep](const std::function<bool()>& superseded) {
      {
        std::lock_guard hold(sweepMutex);
        sweepStarts.push_back(Clock::now());
      }
      sweep(superseded);
    };
    o.timings.healthPollMs = 50;
    o.timings.healthTimeoutMs = kStartMs;
    o.timings.killAfterMs = 10000;
    o.timings.restartBackoffMs = std::move(backoffMs);
    QProcessEnvironment env = test::childEnvironment();
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("LLAMA_ARG_THREADS", QString::number(test::kRealLlamaThreads));
    o.environment = env;
    return o;
  }

  // The pid the port file names; none without one.
  std::optional<pid_t> portFilePid() const {
    std::error_code ec;
    if (!fs::exists(portFile(), ec)) return std::nullopt;
    const auto doc = nlohmann::json::parse(test::read_file(portFile()), nullptr, false);
    if (!doc.is_object() || !doc.contains("pid")) return std::nullopt;
    return static_cast<pid_t>(doc["pid"].get<long long>());
  }
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

  std::vector<Clock::time_point> sweeps() {
    std::lock_guard hold(sweepMutex);
    return sweepStarts;
  }

  test::TempDir home;
  InMemoryDefaults defaults;
  std::uint16_t port = test::free_port();
  std::mutex sweepMutex;
  std::vector<Clock::time_point> sweepStarts;
  fakes::RecordingServerDelegate events;
};

// The command line of a process, its arguments split.
std::vector<std::string> commandLine(pid_t pid) {
  std::vector<std::string> out;
  const std::string raw = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (std::size_t at = 0; at < raw.size();) {
    const auto nul = raw.find('\0', at);
    out.push_back(raw.substr(at, nul - at));
    at = nul == std::string::npos ? raw.size() : nul + 1;
  }
  return out;
}

TEST_F(RealLlamaSupervisor, RunsTheManifestsModelTellsTheContextItRunsWithAndCleansUpOnStop) {
  LlamaServerManager m(options());
  m.setDelegate(&events);
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }, kStartMs));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message << "\n" << test::read_file(serverLog());
  EXPECT_EQ(m.activeModelName(), "Tiny F32");

  // The port file names the server, which answers its health check; the
  // port's lock file is gone.
  ASSERT_TRUE(fs::exists(portFile()));
  const auto doc = nlohmann::json::parse(test::read_file(portFile()));
  EXPECT_EQ(doc.at("port").get<int>(), port);
  EXPECT_EQ(doc.at("app_pid").get<long long>(), ::getpid());
  const auto pid = static_cast<pid_t>(doc.at("pid").get<long long>());
  EXPECT_EQ(serverFiles(), std::vector<std::string>{portFile().filename().string()});
  EXPECT_EQ(test::plain_get(port, "/health").status, 200);
  const auto args = commandLine(pid);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args.front()).filename(), "llama-server");
  const auto ctx = std::find(args.begin(), args.end(), "--ctx-size");
  ASSERT_NE(ctx, args.end());
  EXPECT_EQ(*(ctx + 1), std::to_string(kManifestContext)) << "the manifest's size is what the server is asked for";

  // The server runs with less than the manifest says: what the app reads
  // back is the server's size, from /props, the same as /slots tells.
  ChatCompletionClient client(port, std::nullopt);
  std::optional<std::optional<std::uint32_t>> context;
  client.fetchContextSize([&](std::optional<std::uint32_t> n) { context = n; });
  ASSERT_TRUE(waitUntil([&] { return context.has_value(); }));
  ASSERT_TRUE(*context);
  EXPECT_LT(**context, kManifestContext);
  const auto props = nlohmann::json::parse(test::plain_get(port, "/props").body);
  const auto slots = nlohmann::json::parse(test::plain_get(port, "/slots").body);
  EXPECT_EQ(**context, props.at("default_generation_settings").at("n_ctx").get<std::uint32_t>());
  EXPECT_EQ(**context, slots.at(0).at("n_ctx").get<std::uint32_t>());

  // A conversation over that context: refused, and told to the user with
  // the server's own reason.
  std::string big;
  while (big.size() < 64 * 1024) big += "the module layout in detail, ";
  std::optional<ChatCompletionError> error;
  bool finished = false;
  QObject::connect(&client, &ChatCompletionClient::failed, [&](const ChatCompletionError& e) { error = e; });
  QObject::connect(&client, &ChatCompletionClient::finished, [&] { finished = true; });
  client.stream({ChatMessage::user(big)});
  ASSERT_TRUE(waitUntil([&] { return error || finished; }, kStartMs));
  ASSERT_TRUE(error) << "answered in full";
  EXPECT_EQ(error->kind, ChatCompletionError::Kind::badStatus);
  EXPECT_EQ(error->status, 400);
  EXPECT_THAT(error->description(),
              ContainsRegex("^The model server returned an error \\(HTTP 400\\)\\.\nrequest \\([0-9]+ tokens\\) "
                            "exceeds the available context size \\(" +
                            std::to_string(**context) + " tokens\\), try increasing it$"));
  EXPECT_TRUE(m.state().isRunning()) << "a refused request is no crash";

  // Stopped as SIGTERM stops the app: the server ends by itself (its log
  // says it cleaned up), the port and the port file are free.
  m.stopAll();
  EXPECT_TRUE(serverFiles().empty());
  ASSERT_TRUE(waitUntil([&] { return gone(pid); }, 30000));
  EXPECT_FALSE(test::port_accepts(port));
  EXPECT_THAT(test::read_file(serverLog()), HasSubstr("cleaning up before exit"));
  EXPECT_EQ(m.state(), ServerState::notRunning());
  EXPECT_TRUE(m.managedPorts().empty());
}

TEST_F(RealLlamaSupervisor, AKilledServerComesBackAfterEachBackOffUntilTheLimit) {
  EXPECT_EQ(LlamaServerTimings{}.restartBackoffMs, (std::vector<int>{1000, 3000, 8000}));
  // The same steps, a tenth as long.
  const std::vector<int> backoff = {100, 300, 800};
  LlamaServerManager m(options(backoff));
  m.setDelegate(&events);
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }, kStartMs));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message;
  const auto first = portFilePid();
  ASSERT_TRUE(first);

  // kill -9: told as a signal, the port file goes at once, and a new server
  // comes up after the first back-off with a port file of its own.
  events.events.clear();
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return m.state().kind == ServerState::Kind::starting; }));
  EXPECT_EQ(m.state(), ServerState::starting("Restarting after a crash (was killed by signal 9 (SIGKILL)), "
                                             "attempt 1 of 3"));
  EXPECT_EQ(events.events.front(),
            (fakes::RecordingServerDelegate::Event{"tiny", ServerState::failed("llama-server was killed by signal 9 "
                                                                               "(SIGKILL)")}));
  EXPECT_FALSE(fs::exists(portFile()));
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }, kStartMs));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message;
  ASSERT_EQ(sweeps().size(), 2u);
  EXPECT_GE(sweeps()[1] - killed, std::chrono::milliseconds(backoff[0]));
  const auto second = portFilePid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(gone(*first));

  // Now every restart fails (the model file was cut meanwhile): the
  // back-offs grow, and after the third the supervisor gives up.
  fs::remove(models() / "tiny.gguf");
  fs::copy_file(models() / "cut.gguf", models() / "tiny.gguf");
  ASSERT_EQ(::kill(*second, SIGKILL), 0);
  ASSERT_TRUE(waitUntil(
      [&] { return m.state().isFailed() && m.state().message.find("not restarted again") != std::string::npos; },
      kStartMs));
  // The last failure's reason, told alike by the model's card and the row.
  EXPECT_EQ(m.state().headline(),
            "The model file is corrupted or incomplete; it ended 4 times in a row and is not restarted again.");
  EXPECT_TRUE(m.state().details().starts_with("llama-server exited with code 1 before it was ready")) << m.state().message;
  ASSERT_TRUE(m.primaryInstance());
  EXPECT_EQ(m.primaryInstance()->state, m.state());
  const auto s = sweeps();
  ASSERT_EQ(s.size(), 5u);
  // Each restart waited at least its back-off after the failure before it
  // (which came after the sweep that started it).
  for (std::size_t i = 3; i < s.size(); ++i)
    EXPECT_GE(s[i] - s[i - 1], std::chrono::milliseconds(backoff[i - 2])) << "restart " << i - 1;
  const auto failed = m.instance("tiny");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, m.state());
  EXPECT_FALSE(fs::exists(portFile()));
  testing::runEventsFor(1000);
  EXPECT_EQ(sweeps().size(), 5u) << "no restart after the last";
}

TEST_F(RealLlamaSupervisor, ATruncatedModelIsToldInWordsFromTheServersOwnLog) {
  LlamaServerManager m(options({100, 300, 800}));
  m.setDelegate(&events);

  // With nothing that ran before: the failure stays, without a restart.
  setOverrideModelId(defaults, "cut");
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.state().isFailed(); }, kStartMs)) << m.state().message;
  // The cause, then the server's last error line: "exiting due to model
  // loading error" as a rule, but the server may end before its last lines
  // reach the file.
  const std::string reason = m.state().message;
  EXPECT_THAT(reason, ::testing::StartsWith(
                          "The model file is corrupted or incomplete.\n"
                          "llama-server exited with code 1 before it was ready: error loading model: tensor "
                          "'token_embd.weight' data is not within the file bounds, model is corrupted or incomplete; "));
  EXPECT_THAT(reason, ::testing::Not(ContainsRegex("[0-9]\\.[0-9]{3} [A-Z] |srv  |cmn  ")));
  // Read from lines with the server's time and level before them.
  EXPECT_THAT(test::read_file(serverLog()),
              ContainsRegex("\n[0-9]+\\.[0-9]{2}\\.[0-9]{3}\\.[0-9]{3} E llama_model_load: error loading model: "));
  EXPECT_EQ(m.modelStartFailure("cut"), reason);
  EXPECT_TRUE(serverFiles().empty());
  testing::runEventsFor(500);
  EXPECT_EQ(sweeps().size(), 1u);

  // After a model that ran, the truncated one gives way to it.
  m.stopAll();
  setOverrideModelId(defaults, "tiny");
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }, kStartMs));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message;
  m.stopAll();
  setOverrideModelId(defaults, "cut");
  m.start();
  ASSERT_TRUE(waitUntil([&] { return m.instance("cut") && m.instance("cut")->state.isFailed(); }, kStartMs));
  EXPECT_EQ(m.instance("cut")->state.headline(), "The model file is corrupted or incomplete.");
  ASSERT_TRUE(waitUntil([&] { return m.state().isRunning() || m.state().isFailed(); }, kStartMs));
  ASSERT_TRUE(m.state().isRunning()) << m.state().message;
  EXPECT_EQ(m.primaryInstance()->modelId, "tiny");
  EXPECT_EQ(m.startFailureNote(),
            "Cut F32 could not start: The model file is corrupted or incomplete. Tiny F32 runs instead.\n" +
                m.instance("cut")->state.details());
  const auto pid = portFilePid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(commandLine(*pid).at(2), (models() / "tiny.gguf").string());
  m.stopAll();
  EXPECT_TRUE(waitUntil([&] { return gone(*pid); }, 30000));
}

}  // namespace
}  // namespace fennowl::app
