/*
 * Runs an AppDelegate over fake services with real Qt widgets, so launch, quit, menus and windows
 * are checked without a model server, a proxy or a desktop. A test builds the delegate through the
 * fixture, usually launches it, then pushes server or proxy states through the fakes or triggers
 * menu items. What follows is read from visible widgets and from lists that the fakes and the
 * option callbacks fill. Those lists live in the fixture and outlast a single delegate, so tests
 * that build several, or look at one step, clear them or compare with an earlier count. Effects
 * that arrive through a timer or the event loop are awaited with waitUntil; the others are checked
 * straight after the call.
 */
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QUrl>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "base/paths.h"
#include "fake_shell_services.h"
#include "ui/action_texts.h"
#include "test_support.h"
#include "ui/app_delegate.h"
#include "ui/app_instance.h"
#include "ui/cloud_settings_window.h"
#include "ui/terminal_view.h"
#include "ui/terminal_window.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

using testing::FakeShellServices;
using testing::ProxyCall;
using testing::waitUntil;

// The callbacks built in make() capture this and write to the members below. A delegate therefore
// has to end before the fixture does, which holds as long as tests keep it in a local variable.
class Delegate : public ::testing::Test {
 protected:
  std::unique_ptr<AppDelegate> make(std::map<std::string, std::string> env = {}) {
    AppDelegateOptions o;
    o.environment = std::move(env);
    o.home = home_.path().string();
    o.bundle = Bundle(home_.path() / "Fennowl.app");
    // Only the path is set here and no bundle folder is created, so help documents are missing
    // until a test writes them under Contents/Resources.
    o.proxyIntervalMs = 60000;
    // A minute is far longer than these tests wait, while the first check, the retry and the quit
    // delay take 1 ms. A proxy call seen in a test thus comes from a check, a state change or a
    // retry, not from the regular interval.
    o.proxyFirstCheckMs = 1;
    o.proxyRetryMs = 1;
    o.quitDelayMs = 1;
    // The signal test calls handleTerminationSignal itself, so the test process keeps its own
    // signal handling.
    o.watchSignals = false;
    // Ending is recorded instead of done, since a real exit would take the test run with it. Two
    // lists keep the delayed quit apart from the immediate exit after a signal.
    o.terminate = [this](int code) { terminated_.push_back(code); };
    o.exitNow = [this](int code) { exited_.push_back(code); };
    // toLocalFile gives an empty string for a URL that is not a file, so comparing with a path
    // also checks the kind of URL. The answer is read from opens_ at call time, which lets a test
    // change it after make().
    o.openUrl = [this](const QUrl& u) {
      opened_.push_back(u.toLocalFile().toStdString());
      return opens_;
    };
    o.console = [this](const std::string& line) { console_.push_back(line); };
    return std::make_unique<AppDelegate>(services_, stubWindowFactory(), std::move(o));
  }

  // Names of the visible top-level widgets, sorted because Qt promises no order for them. Widgets
  // without an object name are left out, so a helper window must stay unnamed or it would upset
  // the exact comparisons.
  static std::vector<std::string> visibleWindows() {
    std::vector<std::string> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && !w->objectName().isEmpty()) out.push_back(w->objectName().toStdString());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Serves as the user's home: support and log folders, the bundle and the instance socket all lie
  // below it, away from the real ones.
  fennowl::test::TempDir home_;
  FakeShellServices services_;
  std::vector<int> terminated_;
  std::vector<int> exited_;
  std::vector<std::string> opened_;
  bool opens_ = true;  // what the desktop answers
  std::vector<std::string> console_;
};

// Either variable alone marks a test host, whatever its value. The delegates are still set on the
// servers and the proxy, but no server starts and no menu bar or window is made.
TEST_F(Delegate, TestHostSetsUpFoldersLogAndDelegatesOnly) {
  for (const char* name : {"XCTestConfigurationFilePath", "XCTestSessionIdentifier"}) {
    // A model that is on disk and not bundled would start the primary in an ordinary launch, so
    // the empty start list below is due to the test host and not to a lack of models.
    services_.models = std::vector<ManifestModelOnDisk>{{"m", false, true}};
    auto d = make({{name, "x"}});
    d->applicationDidFinishLaunching();
    EXPECT_TRUE(std::filesystem::is_directory(d->appSupportDir() / "Models"));
    EXPECT_TRUE(std::filesystem::is_directory(d->logsDir()));
    EXPECT_EQ(services_.logged, (std::vector<std::string>{"app_launch", "app_launch_xctest_skip_autostart"}));
    EXPECT_EQ(console_, std::vector<std::string>{"Fennowl: XCTest host detected; skipping UI and server auto-start"});
    EXPECT_EQ(services_.servers_.delegate(), d.get());
    EXPECT_EQ(services_.proxy_.delegate(), d.get());
    EXPECT_TRUE(services_.servers_.startCalls().empty());
    EXPECT_FALSE(d->proxySupervisorRunning());
    EXPECT_EQ(d->menuBar(), nullptr);
    EXPECT_TRUE(visibleWindows().empty());
    // The second pass uses the same fakes; without clearing, it would find four log entries where
    // two are expected.
    services_.logged.clear();
    console_.clear();
  }
  // A similar variable name is not enough, while a class found by the lookup is, even with an
  // empty environment.
  EXPECT_FALSE(AppDelegate::isRunningUnderXCTest({{"XCTEST", "1"}}));
  EXPECT_TRUE(AppDelegate::isRunningUnderXCTest({}, [](const std::string& n) { return n == "XCTestCase"; }));
}

// Window and start are decided separately. The chat opens when a model was chosen or one that is
// not bundled is on disk; the primary starts when any model is on disk or the user chose a file of
// their own. So a bundled model alone starts behind Setup, and a chosen model that is gone opens
// the chat with nothing started.
TEST_F(Delegate, FirstWindowAndPrimaryStart) {
  struct Case {
    const char* name;
    std::optional<std::string> override_;
    std::optional<std::vector<ManifestModelOnDisk>> models;
    const char* window;
    bool starts;
    bool userFileChosen = false;
  };
  const std::vector<Case> cases = {
      {"no manifest", std::nullopt, std::nullopt, "setupWindow", false},
      {"empty manifest", std::nullopt, std::vector<ManifestModelOnDisk>{}, "setupWindow", false},
      {"nothing on disk", std::nullopt, std::vector<ManifestModelOnDisk>{{"a", false, false}}, "setupWindow", false},
      {"only the bundled model", std::nullopt,
       std::vector<ManifestModelOnDisk>{{"b", true, true}, {"a", false, false}}, "setupWindow", true},
      {"a downloaded model", std::nullopt,
       std::vector<ManifestModelOnDisk>{{"a", false, false}, {"c", false, true}}, "chatWindow", true},
      {"chosen model gone", std::string("gone"), std::vector<ManifestModelOnDisk>{{"a", false, false}},
       "chatWindow", false},
      {"chosen model, bundled on disk", std::string("gone"), std::vector<ManifestModelOnDisk>{{"b", true, true}},
       "chatWindow", true},
      {"the user's own file, no manifest", std::string("user-model-file"), std::nullopt, "chatWindow", true, true},
      {"the user's own file, nothing else on disk", std::string("user-model-file"),
       std::vector<ManifestModelOnDisk>{{"a", false, false}}, "chatWindow", true, true},
  };
  for (const auto& c : cases) {
    services_.override_ = c.override_;
    services_.models = c.models;
    services_.userFileChosen = c.userFileChosen;
    auto d = make();
    // The fake keeps the start calls of earlier rows, so only the difference counts. The fourth
    // row moves the total from 0 to 1, the fifth from 1 to 2.
    const std::size_t startsBefore = services_.servers_.startCalls().size();
    d->applicationDidFinishLaunching();
    EXPECT_EQ(visibleWindows(), std::vector<std::string>{c.window}) << c.name;
    EXPECT_EQ(services_.servers_.startCalls().size() - startsBefore, c.starts ? 1u : 0u) << c.name;
    if (c.starts) {
      // The start names no model, also in rows where one was chosen.
      EXPECT_EQ(services_.servers_.startCalls().back(), std::nullopt) << c.name;
    }
    EXPECT_TRUE(d->proxySupervisorRunning());
    ASSERT_NE(d->menuBar(), nullptr);
    d.reset();  // closes its windows
  }
}

TEST_F(Delegate, ProxySupervisionOnlyWhileThePrimaryRuns) {
  auto d = make({{"FENNOWL_REMOTE_URL", "https://r.example"}, {"FENNOWL_REMOTE_MODEL", "big"}});
  d->applicationDidFinishLaunching();
  // Twenty times the delay of the first check, so that check has had time to run and has found no
  // primary.
  QTest::qWait(20);
  EXPECT_TRUE(services_.proxyCalls.empty());  // no primary: nothing

  // Starting does not trigger; running does (through the state change).
  services_.servers_.pushPrimary({"q", "Qwen", 8788, LlamaServerState::starting()});
  EXPECT_TRUE(services_.proxyCalls.empty());
  // The state change reaches the proxy within this call, so the next line needs no wait.
  services_.servers_.pushInstanceState("q", LlamaServerState::running());
  ASSERT_FALSE(services_.proxyCalls.empty());
  // Port and name come from the primary pushed above, the two strings from the environment given
  // to make().
  EXPECT_EQ(services_.proxyCalls.back(),
            (ProxyCall{8788, "Qwen", std::string("https://r.example"), std::string("big"), std::nullopt}));

  // A failed proxy is retried while the primary runs.
  const std::size_t before = services_.proxyCalls.size();
  // The retry comes from a timer, so the test waits for the count to grow past the value taken
  // before the failure.
  services_.proxy_.pushState(ProxyServerState::failed("port in use"));
  EXPECT_TRUE(waitUntil([&] { return services_.proxyCalls.size() > before; }));
  EXPECT_NE(std::find(console_.begin(), console_.end(), "Fennowl: proxy state -> failed(port in use)"),
            console_.end());
}

TEST_F(Delegate, StateChangesReachWindowsAndPortFiles) {
  // An empty manifest leads to Setup at launch; the chat is then opened as well, so that both
  // windows are there to receive the states.
  services_.models = std::vector<ManifestModelOnDisk>{};
  auto d = make();
  d->applicationDidFinishLaunching();  // the setup window
  d->showChatWindow();
  // The instance has to be known first, because its port, 8789, is what the port file calls below
  // are made with.
  services_.servers_.putInstance({"q", "Qwen", 8789, LlamaServerState::starting()});
  services_.calls.clear();
  services_.servers_.pushInstanceState("q", LlamaServerState::starting());
  services_.servers_.pushInstanceState("q", LlamaServerState::running());
  services_.servers_.pushInstanceState("q", LlamaServerState::failed("crashed"));
  services_.servers_.pushInstanceState("q", LlamaServerState::notRunning());
  // Four states give three calls: starting touches no file, running writes it, and failed and not
  // running both delete it, the second time although it was deleted before.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"write:8789", "delete:8789", "delete:8789"}));
  // An unknown model id changes no port file.
  services_.calls.clear();
  // Called on the delegate directly, with an id for which the fake holds no instance and so no
  // port.
  d->instanceStateDidChange("unknown", LlamaServerState::running());
  EXPECT_TRUE(services_.calls.empty());

  // The windows show the new state.
  services_.servers_.pushState(LlamaServerState::failed("no memory"));
  auto* setupStatus = d->setupWindow()->widget()->findChild<QLabel*>("statusLine");
  auto* chatStatus = d->chatWindow()->widget()->findChild<QLabel*>("statusLine");
  EXPECT_TRUE(setupStatus->text().contains("failed: no memory"));
  EXPECT_TRUE(chatStatus->text().contains("failed: no memory"));
  services_.proxy_.pushState(ProxyServerState::running());
  // Unlike the server line, the proxy line is given turns of the event loop to appear.
  EXPECT_TRUE(waitUntil([&] { return setupStatus->text().contains("Proxy: running"); }));
}

// Stopping happens inside the call and only the final terminate is delayed, so the order can be
// checked at once. The stop of the servers is counted apart from the calls list, so its place in
// that order is not checked.
TEST_F(Delegate, QuitStopsInOrderSweepsManagedPortsThenEnds) {
  services_.ports = {8788};
  auto d = make();
  d->applicationDidFinishLaunching();
  services_.calls.clear();
  d->applicationShouldTerminate();
  EXPECT_FALSE(d->proxySupervisorRunning());
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"stopProxy", "sweep:8788"}));
  EXPECT_EQ(services_.servers_.stopAllCalls(), 1);
  // A second request during the delay must not stop or sweep again; the unchanged list and the
  // single exit code below show it.
  d->applicationShouldTerminate();  // already quitting
  EXPECT_TRUE(waitUntil([&] { return !terminated_.empty(); }));
  EXPECT_EQ(terminated_, std::vector<int>{0});
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"stopProxy", "sweep:8788"}));

  services_.ports.clear();
  services_.calls.clear();
  // This delegate was not launched, yet quitting still stops the proxy. With no managed port to
  // sweep it falls back to 8787.
  auto d2 = make();
  d2->applicationShouldTerminate();
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"stopProxy", "sweep:8787"}));
}

// Unlike a quit, a signal sweeps no ports and waits for no delay: the exit code is there as soon
// as the handler returns.
TEST_F(Delegate, TerminationSignalStopsAndExitsAtOnce) {
  auto d = make();
  d->applicationDidFinishLaunching();
  services_.calls.clear();
  d->handleTerminationSignal(SIGTERM);
  EXPECT_EQ(console_.back(), "Fennowl: received SIGTERM, stopping managed servers");
  EXPECT_EQ(services_.calls, std::vector<std::string>{"stopProxy"});
  EXPECT_EQ(services_.servers_.stopAllCalls(), 1);
  EXPECT_EQ(exited_, std::vector<int>{0});
  EXPECT_FALSE(d->proxySupervisorRunning());
}

// A second launch reaches the running copy through its socket and brings
// back the chat window, whatever else is open, closed or minimized.
TEST_F(Delegate, ASecondLaunchAlwaysBringsBackTheChatWindow) {
  auto d = make();
  d->applicationDidFinishLaunching();  // setup window
  // Declared after the delegate and therefore destroyed before it, so its callback cannot reach a
  // delegate that is gone.
  AppInstanceServer instance;
  const auto socket = AppInstanceServer::socketPath(home_.path());
  ASSERT_TRUE(instance.listen(socket));
  int reopens = 0;
  instance.onReopen = [&] {
    ++reopens;
    d->applicationShouldHandleReopen();
  };
  const auto secondLaunch = [&] {
    // The helper is used several times, so success means one more reopen than before, not a
    // nonzero count.
    const int before = reopens;
    bool sent = false;
    // The sender gets its own thread because the server's callback arrives through this thread's
    // event loop, which waitUntil keeps turning. Sending from here could leave both ends waiting.
    std::thread launch([&] { sent = AppInstanceServer::sendToRunningCopy(socket, "reopen"); });
    const bool reached = waitUntil([&] { return reopens > before; });
    // The join must come before sent is read, as the other thread writes it without a lock.
    launch.join();
    return reached && sent;
  };

  using W = std::vector<std::string>;
  ASSERT_TRUE(secondLaunch());  // Setup open: the chat comes too
  EXPECT_EQ(visibleWindows(), (W{"chatWindow", "setupWindow"}));
  // Held across the closes below, so the test relies on a closed chat being hidden and shown
  // again, not deleted and rebuilt.
  QWidget* chat = d->chatWindow()->widget();

  chat->close();  // closed while Setup stays open
  ASSERT_TRUE(secondLaunch());
  EXPECT_EQ(visibleWindows(), (W{"chatWindow", "setupWindow"}));

  d->setupWindow()->widget()->close();
  d->showTerminalWindow();  // an ended or running terminal is no chat either
  chat->close();
  ASSERT_TRUE(secondLaunch());
  EXPECT_EQ(visibleWindows(), (W{"chatWindow", "terminalWindow"}));

  // Qt counts a minimized window as visible, so the list of visible windows would not notice a
  // chat left minimized; isMinimized has to be asked.
  chat->showMinimized();
  ASSERT_TRUE(secondLaunch());
  EXPECT_FALSE(chat->isMinimized());
  EXPECT_TRUE(chat->isVisible());

  d->terminalWindow()->close();
  chat->close();
  EXPECT_TRUE(visibleWindows().empty());
  EXPECT_TRUE(terminated_.empty());  // closing the last window does not quit
  ASSERT_TRUE(secondLaunch());
  EXPECT_EQ(visibleWindows(), W{"chatWindow"});
}

// Every window opens inside the screen's available area, shrunk to it when
// it asks for more (never below its minimum).
TEST_F(Delegate, WindowsOpenInsideTheScreensAvailableArea) {
  auto d = make();
  d->applicationDidFinishLaunching();
  d->showChatWindow();
  d->showOnboardingWindow();
  d->showCompanionWindow();
  d->showCloudSettingsWindow();
  d->showTerminalWindow();
  // Larger than an ordinary screen and moved far out, so both the size and the position need
  // correcting. It is passed to keepOnScreen directly, where the app's own windows went through
  // their show methods.
  QWidget* big = new QWidget;
  big->setObjectName("tooBig");
  big->resize(5000, 4000);
  big->move(3000, 3000);
  std::unique_ptr<QWidget> owned(big);
  AppDelegate::keepOnScreen(big);
  for (QWidget* w : {d->chatWindow()->widget(), d->setupWindow()->widget(), d->companionWindow()->widget(),
                     static_cast<QWidget*>(d->cloudSettingsWindow()), static_cast<QWidget*>(d->terminalWindow()), big}) {
    const QRect area = w->screen()->availableGeometry();
    // pos() includes the window frame and size() does not, so the frame's thickness is not part of
    // this rectangle.
    const QRect placed(w->pos(), w->size());
    // A window whose minimum exceeds the area cannot fit. With an area 800 wide and a minimum of
    // 900, only its left and top edges are checked, which keeps its upper left corner reachable.
    if (w->minimumSize().width() <= area.width() && w->minimumSize().height() <= area.height()) {
      EXPECT_TRUE(area.contains(placed)) << w->objectName().toStdString();
    }
    EXPECT_GE(placed.left(), area.left()) << w->objectName().toStdString();
    EXPECT_GE(placed.top(), area.top()) << w->objectName().toStdString();
  }
}

// With no primary at creation the port is 8787. A primary that appears later on 8788 does not
// change it, nor does closing the window and showing it again.
TEST_F(Delegate, TerminalKeepsThePortChosenAtCreation) {
  auto d = make();
  d->applicationDidFinishLaunching();
  d->showTerminalWindow();
  EXPECT_EQ(d->terminalWindow()->apiPort(), 8787);
  services_.servers_.pushPrimary({"q", "Qwen", 8788, LlamaServerState::running()});
  d->terminalWindow()->close();
  d->showTerminalWindow();
  EXPECT_EQ(d->terminalWindow()->apiPort(), 8787);
}

TEST_F(Delegate, MenusShortcutsAndEditActions) {
  auto d = make();
  d->applicationDidFinishLaunching();
  QMenuBar* bar = d->menuBar();
  std::vector<std::string> titles;
  std::map<std::string, std::string> keys;
  for (QAction* m : bar->actions()) {
    titles.push_back(m->text().toStdString());
    for (QAction* a : m->menu()->actions())
      if (!a->isSeparator()) keys[testing::shownText(a->text()).toStdString()] = a->shortcut().toString().toStdString();
  }
  // Compared as a list, so the order of the menus counts too.
  EXPECT_EQ(titles, (std::vector<std::string>{"Fennowl", "Edit", "Window", "Help"}));
  EXPECT_EQ(keys["Quit Fennowl"], "Ctrl+Q");
  EXPECT_EQ(keys["Local Chat"], "Ctrl+2");
  EXPECT_EQ(keys["Cloud & Routing…"], "Ctrl+,");
  EXPECT_EQ(keys["Select All"], "Ctrl+A");
  EXPECT_EQ(keys["About Fennowl"], "");
  // count is used because reading a missing key with [] would add it with an empty value, which
  // looks like an item without a shortcut.
  EXPECT_EQ(keys.count("Routing Modes (LOCAL / SMART / CLOUD / RPLI)"), 1u);

  // Every window carries the menus; a Window item opens its window.
  QWidget* setup = d->setupWindow()->widget();
  EXPECT_NE(setup->findChild<QMenuBar*>("menuBar"), nullptr);
  for (QAction* a : setup->actions())
    if (testing::shownText(a->text()) == "Setup & Models") a->trigger();
  for (QAction* a : setup->actions())
    if (testing::shownText(a->text()) == "Cloud & Routing…") a->trigger();
  EXPECT_NE(d->cloudSettingsWindow(), nullptr);
  EXPECT_TRUE(d->cloudSettingsWindow()->isVisible());

  // Edit actions go to the focus widget.
  auto* field = new QLineEdit("abc", setup);
  setup->activateWindow();
  field->setFocus();
  // Activation is set by hand, since a test platform may not grant it on request. Where the field
  // still gets no focus, the selection check is left out.
  QApplication::setActiveWindow(setup);
  if (QApplication::focusWidget() == field) {
    for (QAction* a : setup->actions())
      if (a->text() == "Select All") a->trigger();
    EXPECT_EQ(field->selectedText(), "abc");
  }
}

// The menus opened from the terminal window show only keys that work there:
// while the agent runs, the control characters are its own, so Quit, Close,
// Minimize and the Edit keys are shown without them (Ctrl+2 still opens the
// chat); Cut and Paste, which the terminal cannot do, are off. Once the
// agent has ended, every key is shown again and works. Other windows keep
// every item as built.
TEST_F(Delegate, TerminalMenusShowOnlyTheKeysThatWorkThere) {
  // The agent the window finds: ~/fennowl/build/fennowl-agent.
  fennowl::test::TempDir home;
  const auto agent = home.path() / "fennowl/build/fennowl-agent";
  std::filesystem::create_directories(agent.parent_path());
  // Stands in for the agent: it prints "ready", then reads lines until one is "quit". The terminal
  // so stays in its running state for as long as the test wants.
  fennowl::test::write_file(agent, "#!/bin/sh\nprintf 'ready\\n'\nwhile IFS= read -r l; do [ \"$l\" = quit ] && exit 0; done\n");
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  // The terminal looks for the agent in this home, not in the one given to make(). The override is
  // global, so it covers the creation of the window and is cleared right after for later tests.
  paths::set_home_override_for_testing(home.path().string());
  auto d = make();
  d->applicationDidFinishLaunching();
  d->showTerminalWindow();
  paths::clear_home_override_for_testing();
  TerminalWindowController* terminal = d->terminalWindow();
  TerminalView* view = terminal->terminalView();
  // Seeing the script's output proves that the agent is running before the menus are read;
  // otherwise they might show the state without one.
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("ready"); })) << view->screenText().toStdString();
  QApplication::setActiveWindow(terminal);
  view->setFocus();
  ASSERT_EQ(QApplication::activeWindow(), terminal);

  // Each item's shown key ("-" when off) as a menu opens from the active
  // window, and then after it closed.
  const auto shown = [&] {
    std::map<std::string, std::string> out;
    for (QAction* m : d->menuBar()->actions()) {
      // Emitting the signals by hand lets the items adapt and go back without a real popup, which
      // could take the focus that the result depends on.
      Q_EMIT m->menu()->aboutToShow();
      for (QAction* a : m->menu()->actions())
        if (!a->isSeparator() && a->isVisible())
          out[testing::shownText(a->text()).toStdString()] =
              a->isEnabled() ? a->shortcut().toString().toStdString() : "-";
      Q_EMIT m->menu()->aboutToHide();
    }
    return out;
  };
  // Help items other than About are not listed, and only listed items are compared, so further
  // menu entries do not disturb the test.
  const std::map<std::string, std::string> asBuilt = {
      {"About Fennowl", ""},         {"Quit Fennowl", "Ctrl+Q"},   {"Cut", "Ctrl+X"},
      {"Copy", "Ctrl+C"},            {"Paste", "Ctrl+V"},           {"Select All", "Ctrl+A"},
      {"Close Window", "Ctrl+W"},    {"Minimize", "Ctrl+M"},        {"Claude Companion", "Ctrl+1"},
      {"Local Chat", "Ctrl+2"},      {"Local Terminal", "Ctrl+3"},  {"Setup & Models", "Ctrl+4"},
      {"Cloud & Routing…", "Ctrl+,"}};
  auto expected = asBuilt;
  // An empty string means the item is on but shows no key, while "-" means it is off.
  for (const char* item : {"Quit Fennowl", "Close Window", "Minimize"}) expected[item] = "";
  expected["Cut"] = "-";
  // The terminal copies, selects and pastes (on its own keys while the agent
  // runs).
  for (const char* item : {"Copy", "Paste", "Select All"}) expected[item] = "";
  auto running = shown();
  for (const auto& [item, key] : expected) EXPECT_EQ(running[item], key) << "running: " << item;
  // Closed again: every item as built, for the other windows.
  for (QAction* m : d->menuBar()->actions())
    for (QAction* a : m->menu()->actions())
      if (auto it = asBuilt.find(testing::shownText(a->text()).toStdString()); it != asBuilt.end()) {
        // aboutToHide has put the keys back, so shortcuts work from other windows although the
        // terminal is still the active one.
        EXPECT_EQ(a->shortcut().toString().toStdString(), it->second);
        EXPECT_TRUE(a->isEnabled());
      }
  // A key shown there works there.
  QTest::keyClick(view, Qt::Key_2, Qt::ControlModifier);
  EXPECT_TRUE(d->chatWindow() != nullptr && d->chatWindow()->widget()->isVisible());

  // The typed line ends the script's loop with exit code 0, which takes the view out of its
  // running state.
  QTest::keyClicks(view, "quit");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return !view->isRunning(); }));
  // Ctrl+2 has opened the chat, which may have become the active window, so the terminal is made
  // active again before the menus are read.
  QApplication::setActiveWindow(terminal);
  view->setFocus();
  // With the agent gone the keys return, Copy and Select All included. Paste, which was on without
  // a key before, is now off like Cut.
  expected = asBuilt;
  for (const char* item : {"Cut", "Paste"}) expected[item] = "-";
  auto ended = shown();
  for (const auto& [item, key] : expected) EXPECT_EQ(ended[item], key) << "ended: " << item;
  // The same key that belonged to the agent while it ran now closes the window.
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(terminal->isVisible()) << "Ctrl+W closed it";

  // A window with a text field: the Edit items are on.
  d->showOnboardingWindow();
  QWidget* setup = d->setupWindow()->widget();
  auto* field = new QLineEdit("abc", setup);
  // A child added to a window already on screen stays hidden until shown, and a hidden widget
  // cannot take the focus that turns the Edit items on.
  field->show();
  QApplication::setActiveWindow(setup);
  field->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), field);
  auto inSetup = shown();
  for (const auto& [item, key] : asBuilt) EXPECT_EQ(inSetup[item], key) << "setup: " << item;
}

// An "&" in a title is shown as typed: no item or button of any window
// reads it as a mnemonic (which would show "Setup _Models").
TEST_F(Delegate, MenuAndButtonTextsShowTheirAmpersands) {
  auto d = make();
  d->applicationDidFinishLaunching();
  std::map<std::string, std::vector<std::string>> items;
  for (QAction* m : d->menuBar()->actions())
    for (QAction* a : m->menu()->actions())
      if (!a->isSeparator()) items[m->text().toStdString()].push_back(testing::shownText(a->text()).toStdString());
  EXPECT_EQ(items["Window"], (std::vector<std::string>{"Close Window", "Minimize", "Claude Companion", "Local Chat",
                                                        "Local Terminal", "Setup & Models", "Cloud & Routing…"}));
  // Hidden items are listed too, which is why both documents and the line saying there are none
  // appear together.
  EXPECT_EQ(items["Help"], (std::vector<std::string>{"Routing Modes (LOCAL / SMART / CLOUD / RPLI)",
                                                      "Local Models & Hardware Tiers",
                                                      "No help documents are installed", "Application Logs…",
                                                      "Application Support…"}));

  d->showChatWindow();
  d->showOnboardingWindow();
  d->showCompanionWindow();
  d->showCloudSettingsWindow();
  d->showAboutPanel();
  d->showTerminalWindow();
  std::vector<QWidget*> windows{d->chatWindow()->widget(), d->setupWindow()->widget(),
                                d->companionWindow()->widget(), d->cloudSettingsWindow(), d->aboutPanel(),
                                d->terminalWindow()};
  for (QWidget* w : windows) {
    ASSERT_NE(w, nullptr);
    const std::vector<QString> texts = testing::actionAndButtonTexts(w);
    // An empty list of texts would pass the next check without proving anything, so at least two
    // are required.
    EXPECT_GT(texts.size(), 1u) << w->objectName().toStdString();
    EXPECT_EQ(testing::mnemonicTexts(w), std::vector<std::string>{}) << w->objectName().toStdString();
  }
  // The windows with a layout carry the menus themselves.
  const std::vector<QString> setupTexts = testing::actionAndButtonTexts(d->setupWindow()->widget());
  // The raw text holds the doubled "&&", which Qt draws as one "&"; shownText turns it into the
  // "Setup & Models" compared above.
  EXPECT_NE(std::find(setupTexts.begin(), setupTexts.end(), QStringLiteral("Setup && Models")), setupTexts.end());
}

TEST_F(Delegate, HelpItemsShowWhatIsThereAndAFolderThatCannotBeOpenedIsNamed) {
  auto d = make();
  d->applicationDidFinishLaunching();
  QMenu* help = nullptr;
  for (QAction* m : d->menuBar()->actions())
    if (m->text() == "Help") help = m->menu();
  ASSERT_NE(help, nullptr);
  const auto visibleItems = [&] {
    // What is visible depends on the files present at that moment, so the menu is refreshed before
    // it is read.
    d->refreshHelpMenu();
    std::vector<std::string> out;
    for (QAction* a : help->actions())
      if (a->isVisible()) out.push_back(testing::shownText(a->text()).toStdString() + (a->isEnabled() ? "" : " (off)"));
    return out;
  };
  using Items = std::vector<std::string>;
  // The empty entry is the separator, which has no text.
  EXPECT_EQ(visibleItems(), (Items{"No help documents are installed (off)", "", "Application Logs…",
                                   "Application Support…"}));
  std::filesystem::create_directories(home_.path() / "Fennowl.app/Contents/Resources");
  // One document of the two is enough to hide the line about missing help, while the item for the
  // other document stays hidden.
  fennowl::test::write_file(home_.path() / "Fennowl.app/Contents/Resources/FennowlModels.pdf", "%PDF");
  EXPECT_EQ(visibleItems(), (Items{"Local Models & Hardware Tiers", "", "Application Logs…", "Application Support…"}));

  // The folders are in the menu, not only in the About box.
  const auto trigger = [&](const char* text) {
    for (QAction* a : help->actions())
      if (testing::shownText(a->text()).toStdString() == text) a->trigger();
  };
  opened_.clear();
  trigger("Application Support…");
  EXPECT_EQ(opened_, Items{d->appSupportDir().string()});

  // The desktop cannot open the folder: a window says where it is, in
  // selectable text.
  opens_ = false;
  trigger("Application Logs…");
  ASSERT_NE(d->folderNotice(), nullptr);
  EXPECT_TRUE(d->folderNotice()->isVisible());
  auto* path = d->folderNotice()->findChild<QLabel*>("folderNoticePath");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text().toStdString(), (home_.path() / "Library/Logs/Fennowl").string());
  EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(Delegate, AWindowMenuItemBringsBackAMinimizedWindow) {
  auto d = make();
  d->applicationDidFinishLaunching();
  d->showOnboardingWindow();
  QWidget* setup = d->setupWindow()->widget();
  setup->showMinimized();
  // Without this the check after the trigger would also pass for a window that had not been
  // minimized at all.
  ASSERT_TRUE(setup->isMinimized());
  // Found by its key, not its text: Ctrl+4 is the item for Setup.
  for (QAction* a : setup->actions())
    if (a->shortcut() == QKeySequence("Ctrl+4")) a->trigger();
  EXPECT_FALSE(setup->isMinimized());
  EXPECT_TRUE(setup->isVisible());
  d->showChatWindow();
  QWidget* chat = d->chatWindow()->widget();
  chat->showMinimized();
  d->showChatWindow();
  EXPECT_FALSE(chat->isMinimized());
}

// No launch comes first: help, folders and the About box work on a delegate that was only built.
TEST_F(Delegate, HelpDocumentsFoldersAndAbout) {
  auto d = make();
  d->openRoutingHelp();
  // A missing document gives a console line and opens nothing, which the count of one opened file
  // after the next call confirms.
  EXPECT_EQ(console_.back(), "[CV] help PDF not found in bundle: FennowlRouting.pdf");
  std::filesystem::create_directories(home_.path() / "Fennowl.app/Contents/Resources");
  fennowl::test::write_file(home_.path() / "Fennowl.app/Contents/Resources/FennowlModels.pdf", "%PDF");
  d->openModelsHelp();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (home_.path() / "Fennowl.app/Contents/Resources/FennowlModels.pdf").string());
  d->openLogsDirectory();
  EXPECT_EQ(opened_.back(), (home_.path() / "Library/Logs/Fennowl").string());
  d->openAppSupportDirectory();
  EXPECT_EQ(opened_.back(), (home_.path() / "Library/Application Support/Fennowl").string());

  d->showAboutPanel();
  QWidget* about = d->aboutPanel();
  EXPECT_EQ(about->windowTitle(), "About Fennowl");
  EXPECT_EQ(about->size(), QSize(300, 240));
  QStringList texts;
  for (auto* l : about->findChildren<QLabel*>()) texts << l->text();
  // findChildren returns direct children in the order they were added, so the sequence of the
  // labels is checked as well.
  EXPECT_EQ(texts, (QStringList{"Fennowl", "v" + AppDelegate::versionText(), "Local AI for Claude Code"}));
  EXPECT_NE(AppDelegate::versionText(), "?");
  d->showAboutPanel();
  // A second request shows the same panel again and builds no new one.
  EXPECT_EQ(d->aboutPanel(), about);
}

}  // namespace
}  // namespace fennowl::app
