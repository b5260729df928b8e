// Once through the real model-server supervisor: it starts the test
// llama-server, the window reports it running and a message is answered by
// it.
#include <QProcessEnvironment>

#include "child_environment.h"
#include "controller_fixture.h"
#include "services/llama_server_manager.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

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
  s.findLlamaServer = [] { return std::optional<std::string>(); };
  s.loadManifest = [def] { return std::optional<ModelManifest>(ModelManifest{1, {def}, "small"}); };
  s.selectModel = [def](const ModelManifest&) { return std::optional<ModelDefinition>(def); };
  s.findModelFile = [this](const ModelDefinition& d) {
    return std::optional<std::string>((home.path() / d.filename).string());
  };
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
  LlamaServerManager manager(std::move(o));

  ChatWindowEnvironment cenv;
  cenv.servers = &manager;
  cenv.manifest = [def] { return std::optional<ModelManifest>(ModelManifest{1, {def}, "small"}); };
  ChatWindowController c(std::move(cenv));
  struct Forward final : LlamaServerManagerDelegate {
    ChatWindowController* c;
    void serverStateDidChange(const LlamaServerState& st) override { c->serverStateDidChange(st); }
    void instanceStateDidChange(const std::string&, const LlamaServerState&) override {}
  } forward;
  forward.c = &c;
  manager.setDelegate(&forward);
  EXPECT_TRUE(c.view()->statusBanner()->isVisibleTo(c.view()));

  manager.start(FAKE_LLAMA_SERVER_PATH);
  ASSERT_TRUE(waitFor([&] { return manager.state().isRunning(); }));
  ASSERT_TRUE(waitFor([&] { return !c.view()->statusBanner()->isVisibleTo(c.view()); }));
  c.sendPrompt(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitFor([&] { return !c.isStreaming(); }));
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_EQ(c.conversation()[1].text, "Hello from the fake server.");
  manager.setDelegate(nullptr);
  manager.stopAll();
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
