// Once through the real model-server supervisor: it starts the test
// llama-server, the window reports it running and a message is answered by
// it. Then the window against the real llama-server itself.
#include <QLocale>
#include <QProcessEnvironment>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "child_environment.h"
#include "controller_fixture.h"
#include "real_llama.h"
#include "services/llama_server_manager.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// All the supervisor's steps assigned here are lambdas that answer from fixed test data, while its
// process handling, health polling and state changes run as they are. The path under test is the
// manager's state passing through a delegate to the window, then a prompt going from the window to
// the child process.
TEST_F(ControllerTest, AMessageIsAnsweredThroughTheRealSupervisorAndTestServer) {
  test::write_file(home.path() / "small.gguf", "gguf");
  ModelDefinition def;
  def.id = "small";
  def.name = "Small";
  def.filename = "small.gguf";
  const std::uint16_t port = test::free_port();

  LlamaServerManager::Options o;
  auto& s = o.steps;
  s.cleanupOnStartup = [](const std::function<bool()>&) {};
  // With nothing found here, the only server path is the one handed to start().
  s.findLlamaServer = [] { return std::optional<std::string>(); };
  s.loadManifest = [def] { return std::optional<ModelManifest>(ModelManifest{1, {def}, "small"}); };
  s.selectModel = [def](const ModelManifest&) { return std::optional<ModelDefinition>(def); };
  s.findModelFile = [this](const ModelDefinition& d) {
    return std::optional<std::string>((home.path() / d.filename).string());
  };
  // The free port was picked beforehand and is returned whatever port is asked for.
  s.allocatePort = [port](std::uint16_t) { return std::optional<std::uint16_t>(port); };
  s.writePortFile = [](std::uint16_t, std::optional<std::int64_t>) {};
  s.deletePortFile = [](std::uint16_t) {};
  s.buildArguments = [this](const ModelDefinition&, const std::string& path, std::uint16_t p, std::int64_t) {
    return QStringList{"--model", QString::fromStdString(path), "--port", QString::number(p), "--log-file",
                       QString::fromStdString((home.path() / "server.log").string())};
  };
  s.machineRAMGB = [] { return std::int64_t{16}; };
  o.timings.healthPollMs = 50;
  o.timings.killAfterMs = 300;
  QProcessEnvironment env = test::childEnvironment();
  env.insert("PATH", qEnvironmentVariable("PATH"));
  o.environment = env;
  // After this move `s` refers into a moved-from object, so every step has to be set above this
  // line.
  LlamaServerManager manager(std::move(o));

  ChatWindowEnvironment cenv;
  cenv.servers = &manager;
  cenv.manifest = [def] { return std::optional<ModelManifest>(ModelManifest{1, {def}, "small"}); };
  ChatWindowController c(std::move(cenv));
  // Relays the overall state to the window and drops the changes of single instances. The pointer
  // has no initial value, so it must be assigned before the manager gets this delegate.
  struct Forward final : LlamaServerManagerDelegate {
    ChatWindowController* c;
    void serverStateDidChange(const LlamaServerState& st) override { c->serverStateDidChange(st); }
    void instanceStateDidChange(const std::string&, const LlamaServerState&) override {}
  } forward;
  forward.c = &c;
  manager.setDelegate(&forward);
  // Seeing the banner before the start gives the later wait for its disappearance a meaning.
  EXPECT_TRUE(c.view()->statusBanner()->isVisibleTo(c.view()));

  manager.start(FAKE_LLAMA_SERVER_PATH);
  ASSERT_TRUE(waitFor([&] { return manager.state().isRunning(); }));
  // The manager can be running before the window has heard of it; this second wait proves that the
  // state came through the delegate.
  ASSERT_TRUE(waitFor([&] { return !c.view()->statusBanner()->isVisibleTo(c.view()); }));
  c.sendPrompt(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitFor([&] { return !c.isStreaming(); }));
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_EQ(c.conversation()[1].text, "Hello from the fake server.");
  // Locals are destroyed in reverse order, so `forward` and `c` go before the manager. Detaching
  // first keeps state changes during the stop from reaching them.
  manager.setDelegate(nullptr);
  manager.stopAll();
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// The window against the real llama-server, started with the context the
// manifest asks for (65,536), which the tiny model's server caps at what it
// was trained for.
class RealLlamaController : public ControllerTest {
 protected:
  void SetUp() override {
    // A skip here leaves before the base set-up, and the test body is not run.
    if (const std::string why = test::real_llama_missing(); !why.empty()) GTEST_SKIP() << why;
    ControllerTest::SetUp();
  }
};

TEST_F(RealLlamaController, TheContextIsTheServersAndARequestOverItIsToldInTheBubble) {
  constexpr std::uint32_t manifestContext = 65536;
  test::LlamaServer server(test::LlamaServer::Options().ctx(manifestContext));
  ASSERT_TRUE(server.ok()) << server.failure();
  const auto props = nlohmann::json::parse(test::plain_get(server.port(), "/props").body);
  const auto running = props.at("default_generation_settings").at("n_ctx").get<std::uint32_t>();
  // If both sizes were equal, the checks below could not tell which of them the window used.
  ASSERT_LT(running, manifestContext);

  manifest.models[0].ctx_size = manifestContext;
  // The window still reads its server list from the test's own `servers`; only the port leads to
  // the real process.
  servers.setInstances({{"qwen-test", "Qwen Test", server.port(), ServerState::running()}});
  servers.setPrimaryModelId("qwen-test");
  servers.setState(ServerState::running());
  auto& c = make();
  // What the window goes by, once the server has told it: the server's
  // size, not the manifest's.
  c.ctxSize("Qwen Test", server.port());
  // The call above may still give the manifest's size, so the question is repeated until the
  // server's own number is returned.
  ASSERT_TRUE(waitFor([&] { return c.ctxSize("Qwen Test", server.port()) == running; }, 30000))
      << c.ctxSize("Qwen Test", server.port()).value_or(0);

  // The phrase is 29 bytes long, so the loop stops after 2,260 rounds at 65,540 bytes, the first
  // multiple of 29 that reaches 65,536.
  std::string big;
  while (big.size() < 64 * 1024) big += "the module layout in detail, ";
  type(QString::fromStdString(big));
  ASSERT_TRUE(waitFor([&] { return !c.isStreaming() && !c.isCompacting(); }, 120000));
  ASSERT_EQ(bubbles().size(), 2u);
  bubbles()[1]->flushPending();
  // Refused before sending, counted against the size the server runs with.
  const std::string held = QLocale(QLocale::English).toString(static_cast<int>(running)).toStdString();
  EXPECT_THAT(bubbles()[1]->bodyTextView()->toPlainText().toStdString(),
              ::testing::AllOf(::testing::HasSubstr("This message was not sent: it is too long for the model."),
                               ::testing::HasSubstr("the model's context holds " + held + ",")));
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
