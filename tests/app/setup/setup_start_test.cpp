// The setup window over the real model-server supervisor: Start and Load
// pressed while the supervisor sweeps stale servers before a start.
#include <gtest/gtest.h>

#include <QLabel>
#include <QToolButton>
#include <QProcessEnvironment>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "child_environment.h"
#include "fake_services.h"
#include "forward_to_window.h"
#include "services/llama_server_manager.h"
#include "setup/onboarding_window.h"
#include "test_support.h"
#include "ui/screenshots.h"
#include "wait_until.h"

namespace fennowl::app::setup_start_tests {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

// Drives the setup window over a real LlamaServerManager whose steps are replaced by lambdas and
// whose server program is a fake one. The variable `chosen` closes the loop: a press on a card
// writes it through setOverrideModelId, and the manager reads it back in selectModel when it
// starts. State changes travel the other way, from the manager through the forwarding delegate to
// the window. Each start passes through cleanupOnStartup, so the `sweeps` counter tells how many
// starts were made. The delegate's window pointer must be cleared before the window is destroyed.
constexpr const char* k9 = "qwen3.5-9b-mtp-q4";
constexpr const char* k4 = "qwen3.5-4b-mtp-iq4xs";

using Forward = testing::ForwardToWindow;

TEST(SetupStart, APressDuringTheSweepIsActedOnWhenItEnds) {
  test::TempDir home;
  test::write_file(home / "model.gguf", "gguf");
  ModelManifest manifest{1, {fakes::makeModel(k9, "Qwen3.5 9B MTP", 16), fakes::makeModel(k4, "Qwen3.5 4B MTP", 8)}, k9};
  std::optional<std::string> chosen;  // the user's model choice

  // Both are atomic because the sweep runs on a pool thread while the test thread reads and writes
  // them.
  std::atomic<bool> release{false};
  std::atomic<int> sweeps{0};
  // A sweep still waiting when the test ends (a failed assertion) is let go
  // before what it uses goes away.
  struct LetGo {
    std::atomic<bool>& release;
    ~LetGo() {
      // Set before waiting: a sweep still in its loop would otherwise keep waitForDone from
      // returning. The guard is declared after release and sweeps, so both still exist when its
      // destructor runs.
      release = true;
      QThreadPool::globalInstance()->waitForDone();
    }
  } letGo{release};
  LlamaServerManager::Options o;
  auto& steps = o.steps;
  // The callback passed in is ignored, so nothing but `release` ends this sweep.
  steps.cleanupOnStartup = [&](const std::function<bool()>&) {
    // Counted before the wait, so the test can tell that a sweep has begun while it is still held.
    ++sweeps;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  steps.findLlamaServer = [] { return std::optional<std::string>(FAKE_LLAMA_SERVER_PATH); };
  steps.loadManifest = [&] { return std::optional<ModelManifest>(manifest); };
  steps.selectModel = [&](const ModelManifest& m) -> std::optional<ModelDefinition> {
    // Read afresh at each call, so a choice made during a sweep can still decide what runs. Until
    // the user chooses, it is the 9B model.
    return *m.model(chosen.value_or(k9));
  };
  steps.findModelFile = [&](const ModelDefinition&) { return std::optional<std::string>((home / "model.gguf").string()); };
  // The requested port is ignored in favour of a free one, so the test does not collide with a
  // server already running on the computer. The port file steps do nothing, for the same
  // separation.
  steps.allocatePort = [](std::uint16_t) { return std::optional<std::uint16_t>(test::free_port()); };
  steps.writePortFile = [](std::uint16_t, std::optional<std::int64_t>) {};
  steps.deletePortFile = [](std::uint16_t) {};
  steps.buildArguments = [](const ModelDefinition&, const std::string& path, std::uint16_t port, std::int64_t) {
    return QStringList{"--model", QString::fromStdString(path), "--port", QString::number(port)};
  };
  steps.machineRAMGB = [] { return std::int64_t{16}; };
  o.timings.healthPollMs = 50;
  QProcessEnvironment env = test::childEnvironment();
  env.insert("PATH", qEnvironmentVariable("PATH"));
  o.environment = env;
  LlamaServerManager manager(std::move(o));
  // The window needs the manager to be built and the manager needs a delegate, so the forwarder is
  // attached first and given its window further down.
  Forward forward;
  manager.setDelegate(&forward);

  fakes::FakeProxySupervisor proxy;
  SetupServices s;
  s.server = &manager;
  s.proxy = &proxy;
  s.manifest = manifest;
  s.ramGB = 16;
  // This is the window's own view of the disk, apart from the manager's findModelFile. With both
  // models present, the cards offer Load and the server row can start.
  s.modelOnDisk = [](const ModelDefinition&) { return true; };
  s.recommendedModelId = [](const ModelManifest&, std::int64_t) { return std::optional<std::string>(k9); };
  s.setOverrideModelId = [&](const std::optional<std::string>& id) { chosen = id.value_or(""); };
  s.log = [](const std::string&, const std::map<std::string, std::string>&) {};
  OnboardingWindowController window(std::move(s));
  forward.window = &window;
  SetupRow* row = window.serverRow();
  ASSERT_TRUE(row->actionButton()->isEnabled());

  // The app starts the server at launch; its sweep takes a while.
  manager.start();
  ASSERT_TRUE(waitUntil([&] { return sweeps == 1; }));
  EXPECT_EQ(row->detailLabel()->text(), QString::fromUtf8("Starting…"));
  EXPECT_FALSE(row->actionButton()->isEnabled()) << "busy: a press would ask for the start under way";

  // The user loads the 4B model meanwhile.
  ModelCardView* small = window.card(k4);
  ASSERT_NE(small, nullptr);
  // The press comes while the first sweep is held. The choice is stored at once and the state
  // stays at starting.
  small->actionClicked();
  EXPECT_EQ(chosen, k4);
  EXPECT_EQ(manager.state(), ServerState::starting());
  EXPECT_FALSE(row->actionButton()->isEnabled());

  // It stays true from here, so the second sweep, the one for the 4B model, passes without
  // waiting.
  release = true;
  ASSERT_TRUE(waitUntil([&] { return manager.state().isRunning(); }));
  ASSERT_TRUE(manager.primaryInstance());
  EXPECT_EQ(manager.primaryInstance()->modelId, k4);
  // The start begun for the 9B model must not leave a server of its own beside the 4B one.
  EXPECT_EQ(manager.runningInstances().size(), 1u);
  EXPECT_TRUE(row->isComplete());
  EXPECT_EQ(sweeps, 2);

  // Stopped, Start is offered again; pressed, it starts and waits again.
  manager.stopAll();
  EXPECT_TRUE(row->actionButton()->isEnabled());
  // Closed again before the press; otherwise the third sweep could end before the disabled button
  // is checked.
  release = false;
  row->actionButton()->click();
  ASSERT_TRUE(waitUntil([&] { return sweeps == 3; }));
  EXPECT_FALSE(row->actionButton()->isEnabled());
  release = true;
  ASSERT_TRUE(waitUntil([&] { return manager.state().isRunning(); }));
  EXPECT_EQ(manager.primaryInstance()->modelId, k4);
  manager.stopAll();
  // The window is declared after the manager and so is destroyed first; without this the forwarder
  // would keep a pointer to it while the manager still exists.
  forward.window = nullptr;
}

// A model file that llama-server cannot load: the card says why, the model
// is not tried again, and the model that ran before runs again.
TEST(SetupStart, ABrokenModelSaysWhyAndTheModelBeforeItComesBack) {
  test::TempDir home;
  test::write_file(home / "Qwen3.5-4B.gguf", "gguf");
  test::write_file(home / "Qwen3.5-9B-truncated.gguf", "gg");
  auto nine = fakes::makeModel(k9, "Qwen3.5 9B MTP", 16);
  nine.filename = "Qwen3.5-9B-truncated.gguf";
  auto four = fakes::makeModel(k4, "Qwen3.5 4B MTP", 8);
  four.filename = "Qwen3.5-4B.gguf";
  ModelManifest manifest{1, {nine, four}, k9};
  // The launch runs the 4B model although the manifest's default is the 9B one, which gives the
  // later failure a model to go back to.
  std::optional<std::string> chosen = k4;
  std::atomic<int> sweeps{0};

  LlamaServerManager::Options o;
  auto& steps = o.steps;
  // This sweep holds nothing up and only counts the starts.
  steps.cleanupOnStartup = [&](const std::function<bool()>&) { ++sweeps; };
  steps.findLlamaServer = [] { return std::optional<std::string>(FAKE_LLAMA_SERVER_PATH); };
  steps.loadManifest = [&] { return std::optional<ModelManifest>(manifest); };
  steps.selectModel = [&](const ModelManifest& m) -> std::optional<ModelDefinition> { return *m.model(*chosen); };
  // Each model gets its own file here, since the test needs one that loads and one that does not.
  steps.findModelFile = [&](const ModelDefinition& d) { return std::optional<std::string>((home / d.filename).string()); };
  steps.allocatePort = [](std::uint16_t) { return std::optional<std::uint16_t>(test::free_port()); };
  steps.writePortFile = [](std::uint16_t, std::optional<std::int64_t>) {};
  steps.deletePortFile = [](std::uint16_t) {};
  steps.buildArguments = [&](const ModelDefinition&, const std::string& path, std::uint16_t port, std::int64_t) {
    return QStringList{"--model", QString::fromStdString(path), "--port", QString::number(port), "--log-file",
                       QString::fromStdString((home / ("llama-server-" + std::to_string(port) + ".log")).string())};
  };
  steps.machineRAMGB = [] { return std::int64_t{16}; };
  o.timings.healthPollMs = 50;
  QProcessEnvironment env = test::childEnvironment();
  env.insert("PATH", qEnvironmentVariable("PATH"));
  // The value occurs in the 9B model's file name and not in the 4B's, and just that model is
  // expected to fail. Keep the two in step when renaming.
  env.insert("FAKE_LLAMA_BAD_MODEL", "truncated");
  o.environment = env;
  LlamaServerManager manager(std::move(o));
  Forward forward;
  manager.setDelegate(&forward);

  fakes::FakeProxySupervisor proxy;
  proxy.setState(ServerState::running());
  SetupServices s;
  s.server = &manager;
  s.proxy = &proxy;
  s.manifest = manifest;
  s.ramGB = 16;
  s.chipName = "AMD Ryzen 7 7840U w/ Radeon 780M Graphics";
  s.modelOnDisk = [](const ModelDefinition&) { return true; };
  s.recommendedModelId = [](const ModelManifest&, std::int64_t) { return std::optional<std::string>(k9); };
  s.setOverrideModelId = [&](const std::optional<std::string>& id) { chosen = id.value_or(""); };
  s.log = [](const std::string&, const std::map<std::string, std::string>&) {};
  auto window = std::make_unique<OnboardingWindowController>(std::move(s));
  forward.window = window.get();

  manager.start();
  // The 4B model has to be running before the press, or there would be no earlier model to return
  // to.
  ASSERT_TRUE(waitUntil([&] { return manager.state().isRunning(); }));
  // The user loads the 9B model, whose file is cut short.
  window->card(k9)->actionClicked();
  // The same condition held before the press, so the sweep count below is what proves the round
  // trip: 4B at launch, 9B on load, 4B again.
  ASSERT_TRUE(waitUntil([&] {
    return manager.state().isRunning() && manager.primaryInstance() && manager.primaryInstance()->modelId == k4;
  }));
  EXPECT_EQ(sweeps, 3);  // launch, load, the way back: the broken model was tried once
  QLabel* error = window->card(k9)->errorLabel();
  EXPECT_TRUE(error->isVisibleTo(window->card(k9)));
  // The reason in words; the server's own lines behind "Details".
  EXPECT_EQ(error->text(), QStringLiteral("The model file is corrupted or incomplete."));
  QToolButton* details = window->card(k9)->detailsButton();
  EXPECT_TRUE(details->isVisibleTo(window->card(k9)));
  EXPECT_FALSE(window->card(k9)->detailsView()->isVisibleTo(window->card(k9)));
  details->click();
  EXPECT_TRUE(window->card(k9)->detailsView()->isVisibleTo(window->card(k9)));
  // Despite its name, path() returns the text of the details here: the exit line first, then the
  // server's own output.
  EXPECT_TRUE(window->card(k9)->detailsView()->path().startsWith(
      QStringLiteral("llama-server exited with code 1 before it was ready: ")));
  EXPECT_TRUE(window->card(k9)->detailsView()->path().contains(QStringLiteral("model is corrupted or incomplete")));
  EXPECT_FALSE(window->card(k4)->errorLabel()->isVisibleTo(window->card(k4)));
  EXPECT_TRUE(window->serverRow()->isComplete());
  ASSERT_TRUE(manager.startFailureNote());
  // The first line names the model that failed, the reason and the model running in its place.
  // Matching the start leaves open what follows the line break.
  EXPECT_TRUE(manager.startFailureNote()->starts_with(
      "Qwen3.5 9B MTP Q4_K_M could not start: The model file is corrupted or incomplete. Qwen3.5 4B MTP Q4_K_M runs "
      "instead.\n"))
      << *manager.startFailureNote();

  window->window()->resize(520, 1000);
  // The callback returns the existing window instead of building one, because its state comes from
  // the failed start above.
  testing::grabInBothAppearances("setup-broken-model", [&] { return window->window(); });
  manager.stopAll();
  forward.window = nullptr;
}

}  // namespace
}  // namespace fennowl::app::setup_start_tests
