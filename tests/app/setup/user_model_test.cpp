// A model file of the user's own in the setup window: picked, refused when
// it is no GGUF model, remembered with the settings, started by the real
// supervisor (with the fake llama-server) without a manifest, and forgotten.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcessEnvironment>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "child_environment.h"
#include "core/model_selection.h"
#include "fake_services.h"
#include "forward_to_window.h"
#include "services/llama_server_manager.h"
#include "services/settings_defaults.h"
#include "setup/onboarding_window.h"
#include "test_support.h"
#include "wait_until.h"

namespace fennowl::app::user_model_tests {
namespace {

namespace fs = std::filesystem;
using testing::waitUntil;

using Forward = testing::ForwardToWindow;

class UserModel : public ::testing::Test {
 protected:
  test::TempDir home;
  // The settings the app keeps in its file.
  std::unique_ptr<SettingsDefaults> defaults = std::make_unique<SettingsDefaults>((home / "Fennowl.ini").string());
  std::optional<std::string> picked;  // what the file dialog answers
  std::int64_t ramGB = 16;             // the computer's memory
  std::vector<std::string> logged;
  fakes::FakeProxySupervisor proxy;
  std::unique_ptr<OnboardingWindowController> window;

  // A GGUF model file of `bytes` bytes.
  fs::path model(const std::string& name, std::size_t bytes = 2 * 1024 * 1024) {
    std::string content = "GGUF";
    content.resize(bytes, '\0');
    const fs::path p = home / name;
    test::write_file(p, content);
    return p;
  }

  OnboardingWindowController& make(ModelServerSupervisor* server = nullptr) {
    SetupServices s;
    s.server = server;
    s.proxy = &proxy;
    s.modelOnDisk = [](const ModelDefinition&) { return false; };
    s.ramGB = ramGB;
    s.overrideModelId = [this] { return overrideModelId(*defaults); };
    s.setOverrideModelId = [this](const std::optional<std::string>& id) { setOverrideModelId(*defaults, id); };
    s.userModelFile = [this] { return userModelPath(*defaults); };
    s.setUserModelFile = [this](const std::optional<std::string>& p) { setUserModelPath(*defaults, p); };
    s.chooseModelFile = [this](QWidget*) { return picked; };
    s.log = [this](const std::string& e, const std::map<std::string, std::string>&) { logged.push_back(e); };
    window = std::make_unique<OnboardingWindowController>(std::move(s));
    return *window;
  }

  // The app quits and starts again: its settings come back from the file.
  void relaunch() {
    window.reset();
    defaults.reset();
    defaults = std::make_unique<SettingsDefaults>((home / "Fennowl.ini").string());
  }

  // The file dialog answers `file` to "Use a model file…".
  void pick(const fs::path& file) {
    picked = file.string();
    window->useModelFileButton()->click();
  }

  UserModelCard* card() const { return window->userModelCard(); }
  bool cardShown() const { return card()->isVisibleTo(window->window()); }
};

TEST_F(UserModel, APickedFileIsACardRememberedAcrossLaunchesAndRemovedWithoutDeletingIt) {
  const fs::path file = model("my-model.gguf");
  make();
  EXPECT_FALSE(cardShown());
  EXPECT_FALSE(window->serverRow()->actionButton()->isEnabled()) << "no model yet";
  EXPECT_EQ(window->useModelFileButton()->text(), QString::fromUtf8("Use a model file…"));

  // Cancelled: nothing changes.
  window->useModelFileButton()->click();
  EXPECT_FALSE(cardShown());

  picked = file.string();
  window->useModelFileButton()->click();
  ASSERT_TRUE(cardShown());
  EXPECT_EQ(card()->titleLabel()->text(), QStringLiteral("my-model.gguf"));
  EXPECT_EQ(card()->detailLabel()->text(), QString::fromStdString("2.0 MB \u00b7 " + file.string()));
  EXPECT_FALSE(card()->statusLabel()->isVisibleTo(card()));
  EXPECT_TRUE(card()->startButton()->isVisibleTo(card()));
  EXPECT_TRUE(window->serverRow()->actionButton()->isEnabled()) << "a model to start";

  relaunch();
  make();
  ASSERT_TRUE(cardShown());
  EXPECT_EQ(card()->titleLabel()->text(), QStringLiteral("my-model.gguf"));

  card()->removeButton()->click();
  EXPECT_FALSE(cardShown());
  EXPECT_TRUE(fs::exists(file)) << "forgotten, not deleted";
  relaunch();
  make();
  EXPECT_FALSE(cardShown());
  EXPECT_EQ(userModelPath(*defaults), std::nullopt);
}

TEST_F(UserModel, AFileThatIsNotAGgufModelIsRefusedSayingWhy) {
  fs::create_directories(home / "folder.gguf");
  test::write_file(home / "empty.gguf", "");
  test::write_file(home / "short.gguf", "GG");
  test::write_file(home / "page.gguf", "<html>Not found</html>");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.gguf", "The model file " + (home / "missing.gguf").string() + " does not exist."},
      {"folder.gguf", (home / "folder.gguf").string() + " is not a model file: it is a folder."},
      {"empty.gguf", (home / "empty.gguf").string() + " is not a GGUF model file: it is empty."},
      {"short.gguf", (home / "short.gguf").string() + " is not a GGUF model file: it is too short to be one."},
      {"page.gguf",
       (home / "page.gguf").string() + " is not a GGUF model file: it does not begin with the GGUF signature."},
  };
  make();
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    picked = (home / name).string();
    window->useModelFileButton()->click();
    EXPECT_TRUE(window->useModelFileError()->isVisibleTo(window->window()));
    EXPECT_EQ(window->useModelFileError()->text(), QString::fromStdString(why));
    EXPECT_FALSE(cardShown());
    EXPECT_EQ(userModelPath(*defaults), std::nullopt);
  }
  // A model file then clears the refusal.
  picked = model("good.gguf").string();
  window->useModelFileButton()->click();
  EXPECT_FALSE(window->useModelFileError()->isVisibleTo(window->window()));
  EXPECT_TRUE(cardShown());

  // A file that stopped being a model since it was picked is not started.
  test::write_file(home / "good.gguf", "oops");
  card()->startButton()->click();
  EXPECT_TRUE(card()->errorLabel()->isVisibleTo(card()));
  EXPECT_EQ(card()->errorLabel()->text(),
            QString::fromStdString((home / "good.gguf").string() +
                                   " is not a GGUF model file: it does not begin with the GGUF signature."));
  EXPECT_EQ(overrideModelId(*defaults), std::nullopt) << "not chosen";
}

TEST_F(UserModel, ALongPathWrapsAndTheWindowStaysNarrow) {
  const std::string folder = "a-very-long-folder-name-that-goes-on-and-on-and-on-without-any-space-at-all-in-it-"
                             "and-then-some-more-of-it-to-be-sure";
  fs::create_directories(home / folder / folder);
  const fs::path file = model(folder + "/" + folder + "/" + folder + "-model-file-with-a-long-name.gguf");
  make();
  const int before = window->window()->minimumWidth();
  picked = file.string();
  window->useModelFileButton()->click();
  QWidget* w = window->window();
  w->resize(w->minimumSize());
  w->show();
  QApplication::processEvents();
  EXPECT_EQ(w->minimumWidth(), before);
  EXPECT_LE(w->minimumSizeHint().width(), 520);
  EXPECT_LE(card()->width(), w->width());
  // The whole path and name on screen, broken anywhere; the tool tip too.
  for (ClampedLabel* label : {card()->detailLabel(), card()->titleLabel()}) {
    EXPECT_FALSE(label->isCut());
    EXPECT_GT(label->displayedLines().size(), 1);
    EXPECT_EQ(label->displayedLines().join(QString()), label->text());
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_EQ(label->toolTipText(), label->text());
  }
  EXPECT_EQ(card()->detailLabel()->text(), QString::fromStdString("2.0 MB \u00b7 " + file.string()));
}

// The user's file gets the check a manifest model gets: the card says what
// it needs in the manifest cards' words, warns when the computer has too
// little, and then starts nothing, also when the file grew after it was
// picked.
TEST_F(UserModel, TooLittleMemoryIsSaidOnTheCardAndNothingStarts) {
  struct Case {
    std::int64_t fileMiB, ramGB;
    const char* line;
    bool fits;
  };
  const Case cases[] = {
      // No trained context in its header: the 32,768 tokens it starts with.
      {2, 4, "Uses about 2.0 GB of RAM. Recommended on 6 GB+ RAM computers.", false},
      {2, 6, "Uses about 2.0 GB of RAM. Recommended on 6 GB+ RAM computers.", true},
      {20 * 1024, 16, "Uses about 22.0 GB of RAM. Recommended on 30 GB+ RAM computers.", false},
      {20 * 1024, 32, "Uses about 22.0 GB of RAM. Recommended on 30 GB+ RAM computers.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + std::string(" with ") + std::to_string(c.ramGB) + " GB");
    const fs::path file = model("sized.gguf");
    fs::resize_file(file, static_cast<std::uintmax_t>(c.fileMiB) * 1024 * 1024);  // sparse: no disk used
    ramGB = c.ramGB;
    picked = file.string();
    make();
    window->useModelFileButton()->click();
    ASSERT_TRUE(cardShown());
    EXPECT_EQ(card()->ramLabel()->text().toStdString(), c.line);
    EXPECT_TRUE(card()->ramLabel()->isVisibleTo(card()));
    EXPECT_EQ(card()->startButton()->isEnabled(), c.fits);
    EXPECT_EQ(card()->ramLabel()->palette().color(QPalette::WindowText) != style::Colors::textSecondary.resolve(card()),
              !c.fits);
    window->handleStartUserModel();
    EXPECT_EQ(overrideModelId(*defaults), c.fits ? std::optional(std::string(kUserModelId)) : std::nullopt);
    card()->removeButton()->click();
    setOverrideModelId(*defaults, std::nullopt);
  }

  // Picked while it fitted, grown since: Start checks again.
  ramGB = 16;
  const fs::path file = model("growing.gguf");
  picked = file.string();
  make();
  window->useModelFileButton()->click();
  ASSERT_TRUE(card()->startButton()->isEnabled());
  fs::resize_file(file, std::uintmax_t{40} * 1024 * 1024 * 1024);
  card()->startButton()->click();
  EXPECT_EQ(overrideModelId(*defaults), std::nullopt);
  EXPECT_FALSE(card()->startButton()->isEnabled());
  EXPECT_EQ(card()->ramLabel()->text(), QStringLiteral("Uses about 42.0 GB of RAM. Recommended on 50 GB+ RAM computers."));
  EXPECT_NE(std::find(logged.begin(), logged.end(), "user_model_too_large"), logged.end());
}

// The figure is what the server will use: the file and the cache of the
// context it runs at, which is the model's trained context when that is
// smaller than the one it is started with (4,096 tokens for this model).
TEST_F(UserModel, TheMemoryFigureIsTheFilePlusTheContextItRunsAt) {
  const auto le = [](std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const auto str = [&](const std::string& s) { return le(s.size(), 8) + s; };
  std::string bytes = "GGUF" + le(3, 4) + le(0, 8) + le(2, 8) + str("general.architecture") + le(8, 4) + str("llama") +
                      str("llama.context_length") + le(4, 4) + le(4096, 4);
  bytes.resize(17440416, '\0');  // 16.6 MiB
  const fs::path file = home / "tiny.gguf";
  test::write_file(file, bytes);
  picked = file.string();
  make();
  window->useModelFileButton()->click();
  ASSERT_TRUE(cardShown());
  // 16.6 MiB and 4,096 tokens at 64 KiB: 272.6 MiB.
  EXPECT_EQ(card()->ramLabel()->text(), QStringLiteral("Uses about 272.6 MB of RAM. Recommended on 2 GB+ RAM computers."));
}

// The real supervisor: the user's file starts with no manifest at all, and
// a file llama-server cannot load says why and is not started again at the
// next launch.
class UserModelStart : public UserModel {
 protected:
  ModelStartMemory memory;  // what the app keeps of its starts across launches

  std::unique_ptr<LlamaServerManager> manager(bool broken = false) {
    LlamaServerManager::Options o;
    auto& steps = o.steps;
    steps.findLlamaServer = [] { return std::optional<std::string>(FAKE_LLAMA_SERVER_PATH); };
    steps.loadManifest = [] { return std::optional<ModelManifest>(); };
    steps.selectModel = [](const ModelManifest&) { return std::optional<ModelDefinition>(); };
    steps.findModelFile = [](const ModelDefinition&) { return std::optional<std::string>(); };
    steps.userModel = [this] { return ModelSelector(home.path().string(), std::nullopt, *defaults, 16).chosenUserModel(); };
    steps.userModelFile = [this] { return userModelPath(*defaults); };
    steps.allocatePort = [](std::uint16_t) { return std::optional<std::uint16_t>(test::free_port()); };
    steps.writePortFile = [](std::uint16_t, std::optional<std::int64_t>) {};
    steps.deletePortFile = [](std::uint16_t) {};
    steps.buildArguments = [this](const ModelDefinition&, const std::string& path, std::uint16_t port, std::int64_t) {
      return QStringList{"--model", QString::fromStdString(path), "--port", QString::number(port), "--log-file",
                         QString::fromStdString((home / ("llama-server-" + std::to_string(port) + ".log")).string())};
    };
    steps.machineRAMGB = [] { return std::int64_t{16}; };
    steps.recallStarts = [this] { return memory; };
    steps.rememberStarts = [this](const ModelStartMemory& m) { memory = m; };
    o.timings.healthPollMs = 50;
    QProcessEnvironment env = test::childEnvironment();
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("FAKE_LLAMA_ARGV_FILE", QString::fromStdString((home / "argv.txt").string()));
    if (broken) env.insert("FAKE_LLAMA_BAD_MODEL", "cut-short");
    o.environment = env;
    auto m = std::make_unique<LlamaServerManager>(std::move(o));
    m->setDelegate(&forward);
    return m;
  }

  // The setup window on `server`: `file` picked in it and started, running.
  void pickAndStart(const fs::path& file, LlamaServerManager& server) {
    make(&server);
    forward.window = window.get();
    picked = file.string();
    window->useModelFileButton()->click();
    card()->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return server.state().isRunning(); })) << server.state().message;
  }

  Forward forward;
};

TEST_F(UserModelStart, StartRunsTheFileWithoutAManifest) {
  const fs::path file = model("tiny.gguf");
  auto server = manager();
  ASSERT_NO_FATAL_FAILURE(pickAndStart(file, *server));
  ASSERT_TRUE(server->primaryInstance());
  EXPECT_EQ(server->primaryInstance()->modelId, userModelId(file.string()));
  EXPECT_EQ(server->activeModelName(), "tiny.gguf");
  EXPECT_NE(test::read_file(home / "argv.txt").find(file.string()), std::string::npos);
  EXPECT_EQ(overrideModelId(*defaults), std::string(kUserModelId));
  EXPECT_TRUE(card()->statusLabel()->isVisibleTo(card()));
  EXPECT_EQ(card()->statusLabel()->text(), QStringLiteral("Running"));
  EXPECT_FALSE(card()->startButton()->isVisibleTo(card()));
  EXPECT_TRUE(window->serverRow()->isComplete());
  server->stopAll();
  forward.window = nullptr;

  // The next launch starts it again, as the user's choice.
  relaunch();
  auto again = manager();
  again->start();
  ASSERT_TRUE(waitUntil([&] { return again->state().isRunning(); })) << again->state().message;
  EXPECT_EQ(again->primaryInstance()->modelId, userModelId(file.string()));
  again->stopAll();
}

// Remove of a file whose server runs stops that server and forgets the
// choice: nothing of it runs now or at the next launch.
TEST_F(UserModelStart, RemoveStopsItsServerAndItIsNoLongerTheActiveModel) {
  const fs::path file = model("tiny.gguf");
  auto server = manager();
  ASSERT_NO_FATAL_FAILURE(pickAndStart(file, *server));
  ASSERT_EQ(memory.lastRanModelId, userModelId(file.string()));
  const std::uint16_t port = server->primaryInstance()->port;
  const auto listening = [port] {
    const int fd = test::connect_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  ASSERT_TRUE(listening());

  card()->removeButton()->click();
  EXPECT_FALSE(cardShown());
  EXPECT_FALSE(server->instance(userModelId(file.string())).has_value());
  EXPECT_FALSE(server->state().isRunning());
  EXPECT_EQ(overrideModelId(*defaults), std::nullopt);
  EXPECT_EQ(userModelPath(*defaults), std::nullopt);
  EXPECT_TRUE(waitUntil([&] { return !listening(); })) << "its llama-server ended";
  EXPECT_EQ(memory.lastRanModelId, std::nullopt) << "not gone back to at the next launch";
  EXPECT_TRUE(fs::exists(file));
  forward.window = nullptr;

  relaunch();
  std::remove((home / "argv.txt").c_str());
  auto again = manager();
  again->start();
  ASSERT_TRUE(waitUntil([&] { return again->state().kind == ServerState::Kind::failed; }));
  EXPECT_FALSE(fs::exists(home / "argv.txt")) << "not started at the next launch";
}

TEST_F(UserModelStart, AFileThatCannotLoadSaysWhyAndIsNotStartedAgainAtLaunch) {
  const fs::path file = model("cut-short.gguf");
  {
    auto server = manager(true);
    make(server.get());
    forward.window = window.get();
    picked = file.string();
    window->useModelFileButton()->click();
    card()->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return server->state().kind == ServerState::Kind::failed; }));
    ASSERT_TRUE(card()->errorLabel()->isVisibleTo(card()));
    EXPECT_EQ(card()->errorLabel()->text(), QStringLiteral("The model file is corrupted or incomplete."));
    EXPECT_TRUE(card()->errorLabel()->toolTip().contains(QStringLiteral("model is corrupted or incomplete")));
    EXPECT_TRUE(card()->startButton()->isVisibleTo(card())) << "it can be tried again";
    forward.window = nullptr;
  }
  relaunch();
  std::remove((home / "argv.txt").c_str());
  auto server = manager(true);
  make(server.get());
  forward.window = window.get();
  server->startAtLaunch();
  ASSERT_TRUE(waitUntil([&] { return server->state().kind == ServerState::Kind::failed; }));
  EXPECT_FALSE(fs::exists(home / "argv.txt")) << "not started again";
  EXPECT_TRUE(server->state().message.starts_with(
      "cut-short.gguf could not start last time: The model file is corrupted or incomplete.\n"))
      << server->state().message;
  window->serverStateDidChange(server->state());
  EXPECT_EQ(card()->errorLabel()->text(), QStringLiteral("The model file is corrupted or incomplete."));
  forward.window = nullptr;
  server->stopAll();

  // With no start at launch, the user's Start is the first: it tries the
  // file, and its failure is told as new, not as last time's.
  relaunch();
  std::remove((home / "argv.txt").c_str());
  auto user = manager(true);
  make(user.get());
  forward.window = window.get();
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return user->state().kind == ServerState::Kind::failed; }));
  EXPECT_TRUE(fs::exists(home / "argv.txt")) << "started";
  EXPECT_EQ(user->state().message.find("last time"), std::string::npos) << user->state().message;
  EXPECT_EQ(user->state().headline(), "The model file is corrupted or incomplete.");
  forward.window = nullptr;
}

// What the supervisor knows of a file of the user's belongs to that file:
// the failure of a broken one is neither shown on the next file's card nor
// left behind once the broken file changed.
TEST_F(UserModelStart, AFailureBelongsToItsFileAlone) {
  const fs::path broken = model("cut-short.gguf");
  const fs::path good = model("tiny.gguf");
  auto server = manager(true);
  make(server.get());
  forward.window = window.get();
  pick(broken);
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return server->state().kind == ServerState::Kind::failed; }));
  ASSERT_TRUE(card()->errorLabel()->isVisibleTo(card()));

  pick(good);
  EXPECT_FALSE(card()->errorLabel()->isVisibleTo(card())) << "tiny.gguf was never started";
  EXPECT_FALSE(card()->statusLabel()->isVisibleTo(card()));
  EXPECT_TRUE(card()->startButton()->isVisibleTo(card()));
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return server->state().isRunning(); })) << server->state().message;
  EXPECT_EQ(card()->statusLabel()->text(), QStringLiteral("Running"));
  EXPECT_EQ(memory.lastRanModelId, userModelId(good.string()));

  // The broken file's failure stays its own while the file is as it was,
  // and goes once it changed (same size, newer time).
  const std::string brokenId = userModelId(broken.string());
  EXPECT_TRUE(server->modelStartFailure(brokenId));
  fs::last_write_time(broken, fs::last_write_time(broken) + std::chrono::seconds(10));
  EXPECT_FALSE(server->modelStartFailure(brokenId));
  server->stopAll();
  forward.window = nullptr;
}

// Another file chosen while one runs takes its place at once; what runs,
// what the card says and what ran last are the new file's.
TEST_F(UserModelStart, AnotherFileChosenWhileOneRunsReplacesIt) {
  const fs::path first = model("tiny.gguf");
  const fs::path second = model("tiny-nostop.gguf");
  auto server = manager();
  make(server.get());
  forward.window = window.get();
  pick(first);
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return server->state().isRunning(); })) << server->state().message;

  pick(second);
  ASSERT_TRUE(waitUntil([&] {
    return server->state().isRunning() && server->primaryInstance() &&
           server->primaryInstance()->modelId == userModelId(second.string());
  })) << server->state().message;
  EXPECT_FALSE(server->instance(userModelId(first.string())));
  EXPECT_EQ(server->runningModelNames(), std::vector<std::string>{"tiny-nostop.gguf"});
  EXPECT_NE(test::read_file(home / "argv.txt").find(second.string()), std::string::npos);
  EXPECT_EQ(card()->titleLabel()->text(), QStringLiteral("tiny-nostop.gguf"));
  EXPECT_EQ(card()->statusLabel()->text(), QStringLiteral("Running"));
  EXPECT_EQ(memory.lastRanModelId, userModelId(second.string()));
  server->stopAll();
  forward.window = nullptr;

  // Picked while nothing runs: the card offers Start and nothing starts.
  const fs::path third = model("third.gguf");
  pick(third);
  EXPECT_TRUE(card()->startButton()->isVisibleTo(card()));
  EXPECT_FALSE(card()->statusLabel()->isVisibleTo(card()));
  EXPECT_FALSE(server->primaryInstance());
}

// A file chosen in place of one that runs, that cannot load: the file that
// ran before comes back, once (nothing loops), now and at the next launch;
// the failure stays the broken file's.
TEST_F(UserModelStart, AReplacementThatCannotLoadGivesWayToTheFileThatRanBefore) {
  const fs::path good = model("tiny.gguf");
  const fs::path broken = model("cut-short.gguf");
  auto server = manager(true);
  make(server.get());
  forward.window = window.get();
  pick(good);
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return server->state().isRunning(); })) << server->state().message;

  pick(broken);
  // Settled: the file that ran before runs, and no start is on its way (a
  // start needs a sweep or a restart's back-off, or a server to end).
  ASSERT_TRUE(waitUntil([&] {
    return memory.failures.contains(userModelId(broken.string())) && server->state().isRunning() &&
           server->instance(userModelId(good.string())) && !server->startPending();
  })) << server->state().message;
  ASSERT_TRUE(server->startFailureNote());
  EXPECT_NE(server->startFailureNote()->find("tiny.gguf runs instead"), std::string::npos) << *server->startFailureNote();
  EXPECT_EQ(memory.lastRanModelId, userModelId(good.string()));
  EXPECT_EQ(server->instance(userModelId(good.string()))->state, ServerState::running());
  EXPECT_TRUE(server->instance(userModelId(broken.string()))->state.isFailed()) << "tried once, not again";
  server->stopAll();
  forward.window = nullptr;

  // The next launch: the chosen file failed and is unchanged, so the one
  // that ran last runs.
  relaunch();
  auto again = manager();
  again->startAtLaunch();
  ASSERT_TRUE(waitUntil([&] { return again->state().isRunning() || again->state().isFailed(); }));
  ASSERT_TRUE(again->state().isRunning()) << again->state().message;
  EXPECT_EQ(again->primaryInstance()->modelId, userModelId(good.string()));
  again->stopAll();
}

// While the file that ran before runs in place of the broken choice, Setup
// shows a card for each; Remove on the broken one keeps the one that runs,
// which becomes the choice: it runs on, the note about the broken file goes,
// and the next start runs it.
TEST_F(UserModelStart, RemovingTheBrokenChoiceKeepsTheModelThatRunsAsTheChoice) {
  const fs::path good = model("tiny.gguf");
  const fs::path broken = model("cut-short.gguf");
  auto server = manager(true);
  make(server.get());
  forward.window = window.get();
  pick(good);
  card()->startButton()->click();
  ASSERT_TRUE(waitUntil([&] { return server->state().isRunning(); })) << server->state().message;
  pick(broken);
  ASSERT_TRUE(waitUntil([&] {
    return server->state().isRunning() && server->startFailureNote() && !server->startPending();
  })) << server->state().message;

  // Two cards: the chosen (broken) file's, with why, and the running one's.
  ASSERT_TRUE(cardShown());
  EXPECT_EQ(card()->titleLabel()->text(), QStringLiteral("cut-short.gguf"));
  EXPECT_EQ(card()->errorLabel()->text(), QStringLiteral("The model file is corrupted or incomplete."));
  UserModelCard* running = window->runningModelCard();
  ASSERT_TRUE(running->isVisibleTo(window->window()));
  EXPECT_EQ(running->titleLabel()->text(), QStringLiteral("tiny.gguf"));
  EXPECT_EQ(running->statusLabel()->text(), QStringLiteral("Running"));
  EXPECT_FALSE(running->startButton()->isVisibleTo(running));

  const auto port = server->instance(userModelId(good.string()))->port;
  card()->removeButton()->click();
  EXPECT_EQ(userModelPath(*defaults), good.string());
  EXPECT_EQ(overrideModelId(*defaults), std::string(kUserModelId));
  EXPECT_TRUE(server->state().isRunning()) << "not stopped";
  EXPECT_EQ(server->primaryInstance()->port, port);
  EXPECT_FALSE(server->startFailureNote()) << "the chat's banner no longer tells of the removed file";
  EXPECT_FALSE(server->modelStartFailure(userModelId(broken.string())));
  EXPECT_FALSE(window->runningModelCard()->isVisibleTo(window->window()));
  ASSERT_TRUE(cardShown());
  EXPECT_EQ(card()->titleLabel()->text(), QStringLiteral("tiny.gguf"));
  EXPECT_EQ(card()->statusLabel()->text(), QStringLiteral("Running"));
  EXPECT_TRUE(fs::exists(broken)) << "forgotten, not deleted";
  server->stopAll();
  forward.window = nullptr;

  // The next start, at launch or the user's, runs the file that stayed.
  for (const bool atLaunch : {true, false}) {
    relaunch();
    auto again = manager(true);
    if (atLaunch) again->startAtLaunch(); else again->start();
    ASSERT_TRUE(waitUntil([&] { return again->state().isRunning() || again->state().isFailed(); }));
    ASSERT_TRUE(again->state().isRunning()) << again->state().message;
    EXPECT_EQ(again->primaryInstance()->modelId, userModelId(good.string()));
    EXPECT_FALSE(again->startFailureNote());
    again->stopAll();
  }
}

// A broken choice with nothing to fall back on, told at launch: once the
// user removes it, nothing tells of it any more (the supervisor reads "not
// running", the chat's banner then points to Setup without naming it).
TEST_F(UserModelStart, RemovingAFileThatCouldNotStartLastTimeEndsItsFailure) {
  const fs::path broken = model("cut-short.gguf");
  {
    auto server = manager(true);
    make(server.get());
    forward.window = window.get();
    pick(broken);
    card()->startButton()->click();
    ASSERT_TRUE(waitUntil([&] { return server->state().isFailed(); }));
    forward.window = nullptr;
  }
  relaunch();
  auto server = manager(true);
  make(server.get());
  forward.window = window.get();
  server->startAtLaunch();
  ASSERT_TRUE(waitUntil([&] { return server->state().isFailed(); }));
  ASSERT_TRUE(server->state().message.starts_with("cut-short.gguf could not start last time"))
      << server->state().message;
  card()->removeButton()->click();
  EXPECT_EQ(server->state(), ServerState::notRunning());
  EXPECT_EQ(server->reportedState(), ServerState::notRunning());
  EXPECT_FALSE(server->startFailureNote());
  EXPECT_FALSE(cardShown());
  forward.window = nullptr;
}

}  // namespace
}  // namespace fennowl::app::user_model_tests
