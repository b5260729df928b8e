// The desktop app's entry object: makes the app's folders, handles SIGTERM
// and SIGINT, starts the app log, supervises the proxy, builds the menus,
// opens the first window, starts the primary model server, keeps each window
// once made, passes the supervisors' state changes on to the windows, writes
// and deletes the model servers' port files and runs the quit sequence. It
// is the only delegate of both supervisors. Everything runs on the main
// thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <QByteArray>
#include <QKeySequence>
#include <string>
#include <vector>

#include "core/bundle.h"
#include "core/services.h"
#include "ui/app_windows.h"

class QAction;
class QMenu;
class QMenuBar;
class QTimer;
class QUrl;
class QWidget;

namespace fennowl::app {

class CloudSettingsWindowController;
class ShellServices;
class SignalWatcher;
class TerminalWindowController;

struct AppDelegateOptions {
  // The process environment as the delegate sees it (test host detection,
  // FENNOWL_REMOTE_*); absent: the real one.
  std::optional<std::map<std::string, std::string>> environment;
  // The home folder the app's folders are under; empty: the user's.
  std::string home;
  // The bundle of the help documents; absent: the running program's.
  std::optional<Bundle> bundle;
  int proxyIntervalMs = 5000;
  int proxyFirstCheckMs = 1000;
  int proxyRetryMs = 2000;
  int quitDelayMs = 2000;
  // Reads SIGTERM and SIGINT on the event loop (off in tests that run the
  // delegate in-process).
  bool watchSignals = true;
  // Ends the event loop after the quit sequence; default QCoreApplication::exit.
  std::function<void(int)> terminate;
  // Ends the process at once after a termination signal; default _exit.
  std::function<void(int)> exitNow;
  // Opens a document or folder; false when it could not be done. Default
  // QDesktopServices::openUrl.
  std::function<bool(const QUrl&)> openUrl;
  // One console line; default standard error.
  std::function<void(const std::string&)> console;
};

class AppDelegate final : public QObject,
                          public LlamaServerManagerDelegate,
                          public ProxySupervisorDelegate {
  Q_OBJECT
 public:
  AppDelegate(ShellServices& services, WindowFactory windows, AppDelegateOptions options = {});
  ~AppDelegate() override;

  // True when the environment names a test host ("XCTestConfigurationFilePath"
  // or "XCTestSessionIdentifier"), or `classLookup` finds "XCTestCase".
  static bool isRunningUnderXCTest(const std::map<std::string, std::string>& environment,
                                   const std::function<bool(const std::string&)>& classLookup = {});
  // The build's version, else "?".
  static QString versionText();

  // The start-up sequence.
  void applicationDidFinishLaunching();
  // The quit sequence: stops the proxy and the model servers, then ends the
  // event loop quitDelayMs later. A second request while quitting does nothing.
  void applicationShouldTerminate();
  void applicationWillTerminate();
  // A reopen request (a second launch): shows the chat window, brought to
  // the front and un-minimized, whatever other windows are open.
  void applicationShouldHandleReopen();
  // Places a window about to be shown inside its screen's available area.
  static void keepOnScreen(QWidget* window);
  // SIGTERM (or SIGINT): stop the proxy and the model servers, end at once.
  void handleTerminationSignal(int signal);

  // LlamaServerManagerDelegate / ProxySupervisorDelegate
  void serverStateDidChange(const LlamaServerState& state) override;
  void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) override;
  void proxyStateDidChange(const ProxyServerState& state) override;

  // Menu actions.
  void showAboutPanel();
  void showCompanionWindow();
  void showChatWindow();
  void showTerminalWindow();
  void showOnboardingWindow();
  void showCloudSettingsWindow();
  void openRoutingHelp();
  void openModelsHelp();
  void openLogsDirectory();
  void openAppSupportDirectory();

  void ensureProxyRunning();

  std::filesystem::path appSupportDir() const;
  std::filesystem::path logsDir() const;

  // What exists (null until first shown).
  ChatWindow* chatWindow() const { return chat_.get(); }
  SetupWindow* setupWindow() const { return setup_.get(); }
  CompanionWindow* companionWindow() const { return companion_.get(); }
  TerminalWindowController* terminalWindow() const { return terminal_.get(); }
  CloudSettingsWindowController* cloudSettingsWindow() const { return cloudSettings_.get(); }
  QWidget* aboutPanel() const { return about_.get(); }
  QMenuBar* menuBar() const { return menuBar_.get(); }
  // The window that says where a folder is when it could not be opened
  // (null until then).
  QWidget* folderNotice() const { return folderNotice_.get(); }
  // Shows the Help items whose documents are in the bundle, or, with none,
  // one disabled item that says so.
  void refreshHelpMenu();
  // Makes the menus show what works in `window` (the one they open from):
  // no key the window's terminal takes for its program, and the Edit items
  // its focused widget cannot do turned off. Null: every item as built.
  // Runs as a menu opens (for the active window) and closes (null).
  void fitMenusTo(QWidget* window);
  bool proxySupervisorRunning() const;
  bool isQuitting() const { return quitting_; }

 private:
  void ensureDirectories();
  void installSIGTERMHandler();
  void startProxySupervisor();
  void stopProxySupervisor();
  void setupMenuBar();
  bool hasConfiguredModel() const;
  bool anyModelOnDisk() const;
  void showWindow(QWidget* window);
  void attachMenus(QWidget* window);
  void openBundledPDF(const QString& name);
  std::optional<std::filesystem::path> bundledPDF(const QString& name) const;
  void openFolder(const std::filesystem::path& folder);
  void console(const std::string& line) const;
  std::optional<std::string> env(const char* name) const;

  ShellServices& services_;
  WindowFactory windows_;
  AppDelegateOptions options_;
  std::map<std::string, std::string> environment_;

  std::unique_ptr<ChatWindow> chat_;
  std::unique_ptr<SetupWindow> setup_;
  std::unique_ptr<CompanionWindow> companion_;
  std::unique_ptr<TerminalWindowController> terminal_;
  std::unique_ptr<CloudSettingsWindowController> cloudSettings_;
  std::unique_ptr<QWidget> about_;
  std::unique_ptr<QWidget> folderNotice_;
  QAction* routingHelp_ = nullptr;
  QAction* modelsHelp_ = nullptr;
  QAction* noHelp_ = nullptr;
  std::unique_ptr<QMenuBar> menuBar_;
  std::vector<QMenu*> menus_;
  // The actions with a key, each with its key as built (every window gets them).
  std::vector<std::pair<QAction*, QKeySequence>> shortcuts_;
  std::vector<std::pair<QAction*, QByteArray>> editActions_;  // and the method each calls
  SignalWatcher* sigtermSource_ = nullptr;
  QTimer* proxySupervisorTimer_ = nullptr;
  bool quitting_ = false;
};

}  // namespace fennowl::app
