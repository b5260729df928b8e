/*
 * Runs the desktop app's life cycle: it prepares folders and signal handling at launch, opens the
 * first window, keeps the proxy running, and stops everything on quit. State reports from the
 * servers and the proxy arrive here as delegate calls, are passed on to the windows that exist,
 * and trigger proxy checks and port file updates. Windows are created on first request and then
 * reused, and they share one set of menus built at launch. The menus have to be set up before the
 * first window is shown, since showing a window is what attaches them.
 */
#include "ui/app_delegate.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <unistd.h>

#include "base/env.h"
#include "base/paths.h"
#include "core/owner_only.h"
#include "ui/cloud_settings_window.h"
#include "ui/shell_services.h"
#include "ui/signal_watcher.h"
#include "ui/style.h"
#include "ui/terminal_view.h"
#include "ui/terminal_window.h"

namespace fennowl::app {
namespace {

// The copy is taken once, so later changes to the process environment are not seen through it. If
// a name occurs twice, emplace keeps the first value.
std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  // The environment as the app was started (its secrets leave the process's
  // own early in main).
  for (const auto& [k, v] : env::all()) env.emplace(k, v);
  return env;
}

// Sends the edit action to the focus widget (line edits, text views).
void sendToFocus(const char* slot) {
  // The slot is looked up by name at run time. With no focus widget nothing happens, and a widget
  // without such a slot merely makes the call fail.
  if (QWidget* w = QApplication::focusWidget()) QMetaObject::invokeMethod(w, slot);
}

}  // namespace

// Hooks left empty in the options get their real implementation here, so the rest of the class can
// call them without checking. A caller that supplies its own can replace exiting, opening URLs,
// console output, the environment and the home folder.
AppDelegate::AppDelegate(ShellServices& services, WindowFactory windows, AppDelegateOptions options)
    : services_(services), windows_(std::move(windows)), options_(std::move(options)) {
  environment_ = options_.environment ? *options_.environment : processEnvironment();
  if (!options_.terminate) options_.terminate = [](int code) { QCoreApplication::exit(code); };
  if (!options_.exitNow) {
    // _exit skips static destructors, exit handlers and the flushing of stdio buffers, so both
    // streams are flushed by hand first.
    options_.exitNow = [](int code) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(code);
    };
  }
  if (!options_.openUrl) options_.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (!options_.console) {
    options_.console = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  }
  if (options_.home.empty()) options_.home = paths::home().value_or(std::string());
}

// The servers and the proxy hold a plain pointer to this object from launch on. Clearing it keeps
// a late state report from reaching a destroyed delegate, which also means services_ has to
// outlive this object.
AppDelegate::~AppDelegate() {
  services_.servers().setDelegate(nullptr);
  services_.proxy().setDelegate(nullptr);
}

// The presence of either variable is enough, even with an empty value. The class lookup is
// consulted after that, and an empty function counts as "not found".
bool AppDelegate::isRunningUnderXCTest(const std::map<std::string, std::string>& environment,
                                       const std::function<bool(const std::string&)>& classLookup) {
  if (environment.count("XCTestConfigurationFilePath") != 0 || environment.count("XCTestSessionIdentifier") != 0)
    return true;
  return classLookup && classLookup("XCTestCase");
}

// Shows "?" both when the build defines no version and when it defines an empty one, so the About
// box has something after its "v".
QString AppDelegate::versionText() {
#ifdef FENNOWL_VERSION
  const QString v = QStringLiteral(FENNOWL_VERSION);
  return v.isEmpty() ? QStringLiteral("?") : v;
#else
  return QStringLiteral("?");
#endif
}

std::filesystem::path AppDelegate::appSupportDir() const { return paths::app_support_dir(options_.home); }
std::filesystem::path AppDelegate::logsDir() const { return paths::logs_dir(options_.home); }

void AppDelegate::console(const std::string& line) const { options_.console(line); }

// Reads the copy taken at construction. A variable that is set but empty comes back as an empty
// string, which differs from nullopt for one that is absent.
std::optional<std::string> AppDelegate::env(const char* name) const {
  auto it = environment_.find(name);
  if (it == environment_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Start-up

void AppDelegate::applicationDidFinishLaunching() {
  // The order matters here: folders, signal handling and the log come before anything that can
  // start a server.
  ensureDirectories();
  installSIGTERMHandler();
  services_.startLog();
  services_.log("app_launch");
  // Registered before the supervisor and the servers are started below, so that their first state
  // changes are reported here.
  services_.servers().setDelegate(this);
  services_.proxy().setDelegate(this);

  // Under a test host the launch ends here. Folders, signal handling, log and delegates are
  // already in place, but there are no menus, windows, proxy timer or servers.
  if (isRunningUnderXCTest(environment_)) {
    console("Fennowl: XCTest host detected; skipping UI and server auto-start");
    services_.log("app_launch_xctest_skip_autostart");
    return;
  }

  startProxySupervisor();
  // Has to precede the first window: attachMenus() returns at once while there is no menu bar, and
  // that window would open without menus or shortcuts.
  setupMenuBar();
  if (hasConfiguredModel()) showChatWindow();
  else showOnboardingWindow();
  // A separate question from the one above, because bundled models count here. If a bundled model
  // is the one file found and nothing is overridden, the setup window opens and the servers are
  // started as well.
  if (anyModelOnDisk()) services_.servers().startAtLaunch(std::nullopt);
  // Bringing the app to the front: the first window was shown and activated.
}

void AppDelegate::ensureDirectories() {
  (void)ensureOwnerOnlyFolder(appSupportDir());
  (void)ensureOwnerOnlyFolder(appSupportDir() / "Models");
  (void)ensureOwnerOnlyFolder(logsDir());
}

void AppDelegate::installSIGTERMHandler() {
  // A second call keeps the existing watcher. The option allows an embedding program to leave
  // signals alone.
  if (sigtermSource_ != nullptr || !options_.watchSignals) return;
  QPointer<AppDelegate> self(this);
  sigtermSource_ = new SignalWatcher(
      [self](int sig) {
        if (self) self->handleTerminationSignal(sig);
      },
      this);
}

// Decides between chat and setup at launch. An override counts without a look at the disk.
// Otherwise at least one model that is not bundled must have its file present; an unreadable or
// empty list counts as no model.
bool AppDelegate::hasConfiguredModel() const {
  if (services_.overrideModelId()) return true;
  const auto models = services_.manifestModels();
  if (!models || models->empty()) return false;
  for (const auto& m : *models) {
    if (m.bundled) continue;
    if (m.fileFound) return true;
  }
  return false;
}

// Unlike hasConfiguredModel(), this accepts bundled models too, since any file found is enough to
// start a server.
bool AppDelegate::anyModelOnDisk() const {
  // The user's own file, when it is the choice, is a model the app starts.
  if (services_.userModelFileChosen()) return true;
  const auto models = services_.manifestModels();
  if (!models) return false;
  for (const auto& m : *models) {
    if (m.fileFound) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Proxy supervision

void AppDelegate::startProxySupervisor() {
  // Ends an earlier timer first, so a repeated call restarts the supervision and does not leave
  // two timers running.
  stopProxySupervisor();
  proxySupervisorTimer_ = new QTimer(this);
  proxySupervisorTimer_->setInterval(options_.proxyIntervalMs);
  proxySupervisorTimer_->setTimerType(Qt::CoarseTimer);
  connect(proxySupervisorTimer_, &QTimer::timeout, this, &AppDelegate::ensureProxyRunning);
  proxySupervisorTimer_->start();
  // `this` as the context: nothing runs once the delegate is gone.
  QTimer::singleShot(options_.proxyFirstCheckMs, this, &AppDelegate::ensureProxyRunning);
}

// Can be called repeatedly: the pointer is cleared, so the next call returns at once.
// deleteLater() leaves the object alive until control is back in the event loop, so stopping from
// within the timer's own signal would not destroy the sender.
void AppDelegate::stopProxySupervisor() {
  if (proxySupervisorTimer_ == nullptr) return;
  proxySupervisorTimer_->stop();
  proxySupervisorTimer_->deleteLater();
  proxySupervisorTimer_ = nullptr;
}

bool AppDelegate::proxySupervisorRunning() const {
  return proxySupervisorTimer_ != nullptr && proxySupervisorTimer_->isActive();
}

// Reached from the periodic timer, the first check after launch, a server that starts running and
// the retry after a proxy failure. Without a running primary server there is no port to point the
// proxy at, so the call does nothing and a later one tries again. The remote settings come from
// the environment copy, so they stay the same for the whole run.
void AppDelegate::ensureProxyRunning() {
  const auto primary = services_.servers().primaryInstance();
  if (!primary || !primary->state.isRunning()) return;
  services_.ensureProxyRunning(primary->port, primary->modelName, env("FENNOWL_REMOTE_URL"),
                               env("FENNOWL_REMOTE_MODEL"), env("FENNOWL_REMOTE_PROVIDER"));
}

// ---------------------------------------------------------------------------
// State changes

void AppDelegate::serverStateDidChange(const LlamaServerState& state) {
  // Each pointer is null until its window is first opened, so a window that does not exist yet is
  // skipped. The proxy check comes last and does not wait for the next timer tick.
  if (companion_) companion_->serverStateDidChange(state);
  if (setup_) setup_->serverStateDidChange(state);
  if (chat_) chat_->serverStateDidChange(state);
  if (state.isRunning()) ensureProxyRunning();
}

void AppDelegate::instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) {
  if (companion_) companion_->instanceStateDidChange(modelId, state);
  if (setup_) setup_->instanceStateDidChange(modelId, state);
  // The port comes from the supervisor, as the report carries just the model id. If the id is not
  // known there, no port file is touched.
  const auto instance = services_.servers().instance(modelId);
  if (!instance) return;
  switch (state.kind) {
    // The port file follows the instance: written when it runs, removed when it has stopped or
    // failed, and left as it is during start-up.
    case ServerState::Kind::running: services_.writePortFile(instance->port); break;
    case ServerState::Kind::notRunning:
    case ServerState::Kind::failed: services_.deletePortFile(instance->port); break;
    case ServerState::Kind::starting: break;
  }
}

void AppDelegate::proxyStateDidChange(const ProxyServerState& state) {
  std::string name;
  switch (state.kind) {
    case ServerState::Kind::notRunning: name = "notRunning"; break;
    case ServerState::Kind::starting: name = "starting"; break;
    case ServerState::Kind::running: name = "running"; break;
    case ServerState::Kind::failed: name = "failed(" + state.message + ")"; break;
  }
  console("Fennowl: proxy state -> " + name);
  // The row is updated from the event loop, after the caller that reported the change has
  // returned. The state is captured by value because the reference may no longer be valid by then.
  QTimer::singleShot(0, this, [this, state] {
    if (setup_) setup_->updateProxyRow(state);
  });
  // Each failure report schedules a single new attempt. If that attempt fails and is reported too,
  // the next one follows from that report.
  if (state.isFailed()) QTimer::singleShot(options_.proxyRetryMs, this, &AppDelegate::ensureProxyRunning);
}

// ---------------------------------------------------------------------------
// Quit and termination

void AppDelegate::applicationShouldTerminate() {
  // Quitting goes on in the event loop for a while, so Quit can be chosen again in that time. The
  // flag makes the second request do nothing.
  if (quitting_) return;
  quitting_ = true;
  // Before the servers stop, so that an answer under way ends as stopped.
  if (chat_) chat_->applicationWillQuit();
  // The supervisor stops before the proxy, since its next tick could otherwise start the proxy
  // again.
  stopProxySupervisor();
  services_.stopProxy();
  // The ports are collected before stopAll(), while the servers are still managed. With none
  // managed, the base port is used, so a server there is still asked to end.
  std::vector<std::uint16_t> ports = services_.managedPorts();
  if (ports.empty()) ports.push_back(ModelServerSupervisor::basePort);
  services_.servers().stopAll();
  for (std::uint16_t port : ports) services_.terminateLlamaServerOnPort(port);
  // The delay runs without blocking the event loop. The final stop and the exit with code 0 follow
  // once it has passed.
  QTimer::singleShot(options_.quitDelayMs, this, [this] {
    applicationWillTerminate();
    options_.terminate(0);
  });
}

// The last stop before the exit. Repeating it after the quit path is harmless for the timer, whose
// pointer is already null, and it catches servers that were started during the delay.
void AppDelegate::applicationWillTerminate() {
  stopProxySupervisor();
  services_.servers().stopAll();
}

// The short way out for a signal: there is no delay and no pass over the ports, and exitNow ends
// the process without returning to the event loop. Any signal other than SIGINT is announced as
// SIGTERM.
void AppDelegate::handleTerminationSignal(int signal) {
  console(signal == SIGINT ? "Fennowl: received SIGINT, stopping managed servers"
                           : "Fennowl: received SIGTERM, stopping managed servers");
  if (chat_) chat_->applicationWillQuit();
  stopProxySupervisor();
  services_.stopProxy();
  services_.servers().stopAll();
  options_.exitNow(0);
}

void AppDelegate::applicationShouldHandleReopen() {
  // Starting the app again is how a user gets back to the chat: another
  // window left open (Setup, an ended terminal) must not keep it hidden.
  showChatWindow();
}

// ---------------------------------------------------------------------------
// Menus

void AppDelegate::setupMenuBar() {
  // Built once. This bar has no parent and owns the menus; the bars that attachMenus() puts into
  // the windows show these same menus.
  if (menuBar_) return;
  menuBar_ = std::make_unique<QMenuBar>();
  // Adds one item and connects it with this object as the context. A key such as "Q" becomes
  // Ctrl+Q, and the action is stored with that key in shortcuts_, from which fitMenusTo() restores
  // it later. A null key gives an item without a shortcut, which stays out of that list.
  auto add = [this](QMenu* menu, const QString& title, const char* key, auto&& slot) {
    QAction* a = menu->addAction(title);
    if (key != nullptr) {
      a->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QString::fromLatin1(key)));
      // The shortcut works in the active window the action belongs to, which is why attachMenus()
      // adds the actions to each window.
      a->setShortcutContext(Qt::WindowShortcut);
      shortcuts_.emplace_back(a, a->shortcut());
    }
    connect(a, &QAction::triggered, this, std::forward<decltype(slot)>(slot));
    return a;
  };

  // Titles as Qt reads them: "&&" shows one "&" (a single one would mark a
  // mnemonic).
  QMenu* app = menuBar_->addMenu(QStringLiteral("Fennowl"));
  add(app, QStringLiteral("About Fennowl"), nullptr, [this] { showAboutPanel(); });
  app->addSeparator();
  add(app, QStringLiteral("Quit Fennowl"), "Q", [this] { applicationShouldTerminate(); });

  QMenu* edit = menuBar_->addMenu(QStringLiteral("Edit"));
  // The method name is used twice: as the slot called on the focus widget, and in fitMenusTo() to
  // test whether that widget has such a slot.
  const auto editItem = [&](const QString& title, const char* key, const char* method) {
    editActions_.emplace_back(add(edit, title, key, [method] { sendToFocus(method); }), QByteArray(method));
  };
  editItem(QStringLiteral("Cut"), "X", "cut");
  editItem(QStringLiteral("Copy"), "C", "copy");
  editItem(QStringLiteral("Paste"), "V", "paste");
  editItem(QStringLiteral("Select All"), "A", "selectAll");

  QMenu* window = menuBar_->addMenu(QStringLiteral("Window"));
  add(window, QStringLiteral("Close Window"), "W", [] {
    if (QWidget* w = QApplication::activeWindow()) w->close();
  });
  add(window, QStringLiteral("Minimize"), "M", [] {
    if (QWidget* w = QApplication::activeWindow()) w->showMinimized();
  });
  window->addSeparator();
  add(window, QStringLiteral("Claude Companion"), "1", [this] { showCompanionWindow(); });
  add(window, QStringLiteral("Local Chat"), "2", [this] { showChatWindow(); });
  add(window, QStringLiteral("Local Terminal"), "3", [this] { showTerminalWindow(); });
  add(window, QStringLiteral("Setup && Models"), "4", [this] { showOnboardingWindow(); });
  add(window, QStringLiteral("Cloud && Routing…"), ",", [this] { showCloudSettingsWindow(); });

  QMenu* help = menuBar_->addMenu(QStringLiteral("Help"));
  routingHelp_ =
      add(help, QStringLiteral("Routing Modes (LOCAL / SMART / CLOUD / RPLI)"), nullptr, [this] { openRoutingHelp(); });
  modelsHelp_ = add(help, QStringLiteral("Local Models && Hardware Tiers"), nullptr, [this] { openModelsHelp(); });
  // A disabled line that refreshHelpMenu() shows when neither document is found, so the menu
  // explains the gap.
  noHelp_ = help->addAction(QStringLiteral("No help documents are installed"));
  noHelp_->setEnabled(false);
  // Where to look when something goes wrong: the About box has them too.
  help->addSeparator();
  add(help, QStringLiteral("Application Logs…"), nullptr, [this] { openLogsDirectory(); });
  add(help, QStringLiteral("Application Support…"), nullptr, [this] { openAppSupportDirectory(); });
  // The documents may come or go while the app runs.
  connect(help, &QMenu::aboutToShow, this, &AppDelegate::refreshHelpMenu);
  refreshHelpMenu();

  menus_ = {app, edit, window, help};
  // Items are fitted to the active window while a menu is open. Hiding the menu enables them all
  // again, because Qt does not fire the shortcut of a disabled action and the focus may change
  // before the menu is next opened.
  for (QMenu* m : menus_) {
    connect(m, &QMenu::aboutToShow, this, [this] { fitMenusTo(QApplication::activeWindow()); });
    connect(m, &QMenu::aboutToHide, this, [this] { fitMenusTo(nullptr); });
  }
}

// Adapts the shared menus to one window, or puts them back to normal for a null window. It has to
// start from the stored keys, as the actions themselves may have had theirs removed by an earlier
// call.
void AppDelegate::fitMenusTo(QWidget* window) {
  const TerminalView* terminal =
      window != nullptr && terminal_ && window == terminal_.get() ? terminal_->terminalView() : nullptr;
  for (const auto& [action, key] : shortcuts_) {
    // A key that the terminal wants for itself is taken off the menu item. If the terminal takes
    // Ctrl+C, Copy is shown without a key, and the call with a null window gives it back.
    const bool taken = terminal != nullptr && !key.isEmpty() && terminal->takesKey(key[0]);
    if (action->shortcut() != (taken ? QKeySequence() : key)) action->setShortcut(taken ? QKeySequence() : key);
  }
  const QWidget* focus = window != nullptr ? QApplication::focusWidget() : nullptr;
  // An edit item is enabled if the focus widget lies in this window and has the slot. For "paste"
  // the lookup is for "paste()", the full signature Qt expects, and -1 means there is none.
  for (const auto& [action, method] : editActions_) {
    // An ended terminal has nothing to paste into.
    const bool can = window == nullptr ||
                     (focus != nullptr && focus->window() == window &&
                      focus->metaObject()->indexOfMethod(QByteArray(method + "()").constData()) >= 0 &&
                      !(terminal != nullptr && terminal->hasEnded() && method == "paste"));
    action->setEnabled(can);
  }
}

// Every window gets the menus in a bar of its own (Linux has no global menu
// bar) and the shortcuts while it is active.
void AppDelegate::attachMenus(QWidget* window) {
  // The property marks a window that already has its menus, so showing it again adds no second
  // bar. Nothing is marked before the menu bar exists, and a later call can still attach the
  // menus.
  if (!menuBar_ || window == nullptr || window->property("fennowlMenus").toBool()) return;
  window->setProperty("fennowlMenus", true);
  for (const auto& [a, key] : shortcuts_) window->addAction(a);
  // A window without a layout, or whose layout already has a menu bar, gets the shortcuts but no
  // bar of its own.
  if (QLayout* layout = window->layout(); layout != nullptr && layout->menuBar() == nullptr) {
    auto* bar = new QMenuBar(window);
    bar->setObjectName(QStringLiteral("menuBar"));
    // addMenu() does not take ownership, so closing or deleting a window leaves the shared menus
    // intact.
    for (QMenu* m : menus_) bar->addMenu(m);
    layout->setMenuBar(bar);
  }
}

// ---------------------------------------------------------------------------
// Windows

// A window opens inside the screen's available area (no part under a panel or
// past the edge): as large as it asks for where that fits, centred when it
// would not fit where it is.
void AppDelegate::keepOnScreen(QWidget* window) {
  const QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  if (area.isEmpty()) return;
  // The minimum size is applied last and wins over the screen. With an area of 1280x700, a window
  // of 1400x900 and a minimum of 800x750, the result is 1280x750.
  const QSize size = window->size().boundedTo(area.size()).expandedTo(window->minimumSize());
  if (size != window->size()) window->resize(size);
  QRect placed(window->pos(), size);
  // A window that was not given a position is centred, and so is one that would reach outside the
  // area. If it is larger than the area, centring puts its top or left edge outside, so both are
  // pulled back to keep the title and menus reachable.
  if (!window->testAttribute(Qt::WA_Moved) || !area.contains(placed)) {
    placed.moveCenter(area.center());
    placed.moveLeft(std::max(placed.left(), area.left()));
    placed.moveTop(std::max(placed.top(), area.top()));
    window->move(placed.topLeft());
  }
}

void AppDelegate::showWindow(QWidget* window) {
  attachMenus(window);
  // A minimized window comes back as it was before.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  // Placement is checked just for a window that is not visible yet; one that is already open stays
  // where the user put it.
  if (!window->isVisible()) keepOnScreen(window);
  window->show();
  window->raise();
  window->activateWindow();
  console("Fennowl: window shown: " + window->objectName().toStdString());
}

void AppDelegate::showChatWindow() {
  if (!chat_) chat_ = windows_.chat(services_);
  showWindow(chat_->widget());
  // A window created just now has missed the earlier state reports, so it is told to fetch the
  // current status itself.
  chat_->refreshServerStatusBanner();
}

void AppDelegate::showOnboardingWindow() {
  if (!setup_) setup_ = windows_.setup(services_);
  showWindow(setup_->widget());
}

void AppDelegate::showCompanionWindow() {
  if (!companion_) companion_ = windows_.companion(services_);
  showWindow(companion_->widget());
}

void AppDelegate::showTerminalWindow() {
  if (!terminal_) {
    // The port is handed over when the terminal window is first created; later openings reuse that
    // window. Without a primary server the base port is used.
    const auto primary = services_.servers().primaryInstance();
    terminal_ = std::make_unique<TerminalWindowController>(primary ? primary->port : ModelServerSupervisor::basePort);
  }
  showWindow(terminal_.get());
}

void AppDelegate::showCloudSettingsWindow() {
  if (!cloudSettings_) cloudSettings_ = std::make_unique<CloudSettingsWindowController>(services_.cloudSettings());
  // The window is kept between openings, so its fields are read again each time to show what is
  // stored now.
  cloudSettings_->reloadFromStore();
  showWindow(cloudSettings_.get());
}

void AppDelegate::showAboutPanel() {
  // The panel is put together on first use and kept. It is a raw pointer until about_ takes it at
  // the end, while the labels and buttons belong to it through the layout.
  if (!about_) {
    auto* view = new AppearanceAwareView;
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    view->setObjectName(QStringLiteral("aboutPanel"));
    view->setWindowTitle(QStringLiteral("About Fennowl"));
    view->setFixedSize(300, 240);
    view->setDynamicBackground(style::Colors::surfacePrimary);

    auto label = [](const QString& text, const QFont& font, const style::DynamicColor& color) {
      auto* l = new QLabel(text);
      l->setFont(font);
      l->setAlignment(Qt::AlignHCenter);
      style::bindColor(l, QPalette::WindowText, color);
      return l;
    };
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, int(style::Spacing::xxl), 0, int(style::Spacing::xxl));
    layout->setSpacing(0);
    layout->addWidget(label(QStringLiteral("Fennowl"), style::Fonts::system(18, QFont::Bold), style::Colors::textPrimary));
    layout->addSpacing(int(style::Spacing::sm));
    layout->addWidget(label(QStringLiteral("v") + versionText(), style::Fonts::system(13, QFont::Normal),
                            style::Colors::textSecondary));
    layout->addSpacing(int(style::Spacing::md));
    layout->addWidget(label(QStringLiteral("Local AI for Claude Code"), style::Fonts::system(11, QFont::Normal),
                            style::Colors::textQuiet));
    layout->addSpacing(int(style::Spacing::xxl));
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(int(style::Spacing::md));
    auto* logs = new QPushButton(QStringLiteral("Application Logs…"));
    auto* support = new QPushButton(QStringLiteral("Application Support…"));
    logs->setAutoDefault(false);
    support->setAutoDefault(false);
    connect(logs, &QPushButton::clicked, this, &AppDelegate::openLogsDirectory);
    connect(support, &QPushButton::clicked, this, &AppDelegate::openAppSupportDirectory);
    buttons->addStretch(1);
    buttons->addWidget(logs);
    buttons->addWidget(support);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
    // Subtracting the panel's own centre turns the screen's centre into a top left corner: for a
    // centre of (960, 540) and a panel of 300x240 that is (811, 421). The move also marks the
    // window as placed, so keepOnScreen() leaves it there if it fits.
    if (const QScreen* screen = view->screen()) view->move(screen->availableGeometry().center() - view->rect().center());
    about_.reset(view);
  }
  showWindow(about_.get());
}

// ---------------------------------------------------------------------------
// Help documents and folders

void AppDelegate::openRoutingHelp() { openBundledPDF(QStringLiteral("FennowlRouting")); }
void AppDelegate::openModelsHelp() { openBundledPDF(QStringLiteral("FennowlModels")); }

// Looks in the bundle from the options, or else in that of the running program. The error code
// form of the check makes a missing or unreadable path count as "not found" and does not throw.
std::optional<std::filesystem::path> AppDelegate::bundledPDF(const QString& name) const {
  std::optional<Bundle> bundle = options_.bundle ? options_.bundle : Bundle::ofRunningProgram();
  if (!bundle) return std::nullopt;
  const auto file = bundle->resource((name + QStringLiteral(".pdf")).toStdString());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

// Runs once when the menus are built and again each time Help opens. The three actions are created
// together, so the test of the first covers them all, and the placeholder line depends on the two
// visibilities set just before it.
void AppDelegate::refreshHelpMenu() {
  if (routingHelp_ == nullptr) return;
  routingHelp_->setVisible(bundledPDF(QStringLiteral("FennowlRouting")).has_value());
  modelsHelp_->setVisible(bundledPDF(QStringLiteral("FennowlModels")).has_value());
  noHelp_->setVisible(!routingHelp_->isVisible() && !modelsHelp_->isVisible());
}

// The file is looked up again on the click, since it may have gone after the menu was opened.
// openFolder() serves for documents as well as folders.
void AppDelegate::openBundledPDF(const QString& name) {
  if (const auto file = bundledPDF(name)) {
    openFolder(*file);
    return;
  }
  console("[CV] help PDF not found in bundle: " + name.toStdString() + ".pdf");
}

// Opens a folder or document; where that cannot be done, a small window
// says where it is, in text the user can select and copy.
void AppDelegate::openFolder(const std::filesystem::path& folder) {
  const QString path = QString::fromStdString(folder.string());
  if (options_.openUrl(QUrl::fromLocalFile(path))) return;
  console("Fennowl: could not open " + folder.string());
  // The notice is built once and reused, with just the path replaced on later failures.
  if (!folderNotice_) {
    auto* view = new AppearanceAwareView;
    view->setWindowFlag(Qt::Window);
    view->setObjectName(QStringLiteral("folderNotice"));
    view->setWindowTitle(QStringLiteral("Fennowl"));
    view->setDynamicBackground(style::Colors::surfacePrimary);
    auto* layout = new QVBoxLayout(view);
    auto* caption = new QLabel(QStringLiteral("Fennowl could not open this with another program. It is here:"));
    caption->setWordWrap(true);
    style::bindColor(caption, QPalette::WindowText, style::Colors::textPrimary);
    auto* where = new QLabel;
    where->setObjectName(QStringLiteral("folderNoticePath"));
    where->setTextFormat(Qt::PlainText);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    where->setWordWrap(true);
    style::bindColor(where, QPalette::WindowText, style::Colors::textPrimary);
    auto* close = new QPushButton(QStringLiteral("OK"));
    connect(close, &QPushButton::clicked, view, &QWidget::close);
    layout->addWidget(caption);
    layout->addWidget(where);
    layout->addWidget(close, 0, Qt::AlignRight);
    view->resize(420, view->sizeHint().height());
    folderNotice_.reset(view);
  }
  // The label is found by the object name given to it above. The two names have to stay the same,
  // because the result is used without a null check.
  folderNotice_->findChild<QLabel*>(QStringLiteral("folderNoticePath"))->setText(path);
  showWindow(folderNotice_.get());
}

void AppDelegate::openLogsDirectory() { openFolder(logsDir()); }
void AppDelegate::openAppSupportDirectory() { openFolder(appSupportDir()); }

}  // namespace fennowl::app
