// The Fennowl desktop app.
#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "app/program_services.h"
#include "app/window_factory.h"
#include "base/paths.h"
#include "base/process.h"
#include "core/app_logger.h"
#include "core/bundle.h"
#include "core/launch_environment.h"
#include "core/owner_only.h"
#include "services/settings_defaults.h"
#include "sessions/session_persistence.h"
#include "tools/chat_tools.h"
#include "ui/app_delegate.h"
#include "ui/app_instance.h"
#include "ui/signal_watcher.h"
#include "ui/style.h"

using namespace fennowl::app;

int main(int argc, char** argv) {
  // The app holds the API keys (its .env file, its settings) and runs the
  // model's commands: nothing else of the user may read its environment or
  // memory.
  (void)fennowl::process::keep_memory_private();
  // Before any thread exists: every thread inherits the blocked mask, and the
  // delegate reads the signals on the event loop.
  blockTerminationSignals();
  // The embedded browser's sandbox cannot start as root. The writes to the
  // environment are made here, before any thread.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The keys stay in memory (env::all); the process's own environment, which
  // every child and the web engine's helpers inherit, loses them.
  takeSecretsOutOfProcessEnvironment();

  // The embedded browser shares OpenGL contexts with the windows.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Fennowl"));
  // The desktop entry and the icon theme know the app by this id; the
  // windows carry the same icon when it is not installed.
  QGuiApplication::setDesktopFileName(QStringLiteral(FENNOWL_APP_ID));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/fennowl/fennowl.svg")));
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // Qt 6.4 cannot ask for the colour scheme: a dark platform palette means the
  // dark appearance.
  QApplication::setPalette(style::paletteFor(style::appearanceOf(QApplication::palette())));

  const std::string home = fennowl::paths::home().value_or(std::string());
  const auto appSupport = fennowl::paths::app_support_dir(home);
  (void)ensureOwnerOnlyFolder(appSupport);

  // A second launch hands over to the running copy.
  const auto socket = AppInstanceServer::socketPath(appSupport);
  if (AppInstanceServer::sendToRunningCopy(socket, "reopen")) return 0;
  AppInstanceServer instance;
  instance.listen(socket);

  // The file dialogs' history stays with the app's settings, owner-only.
  if (!home.empty()) SettingsDefaults::keepToolkitSettingsBeside(SettingsDefaults::defaultPath(home));
  ProgramServices services(home, Bundle::ofRunningProgram());
  AppDelegateOptions options;
  options.exitNow = [socketPath = socket.string()](int code) {
    // The chat tools' running commands and background jobs end with the app.
    ChatToolExecutor::endRunningCalls();
    // Chat messages still queued for their session files go there first.
    ChatSessionPersistence::waitForWrites();
    AppLogger::shared().flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::unlink(socketPath.c_str());
    ::_exit(code);
  };
  AppDelegate delegate(services, programWindowFactory(), std::move(options));
  instance.onReopen = [&delegate] { delegate.applicationShouldHandleReopen(); };
  instance.onQuit = [&delegate] { delegate.applicationShouldTerminate(); };
  QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });

  const int status = QApplication::exec();
  // The chat tools' running commands and background jobs end with the app
  // (each killed with its process group).
  ChatToolExecutor::endRunningCalls();
  // Ending here, without tearing the supervisors down: a model server that
  // ignored its SIGTERM is not killed on the way out. Chat messages still
  // queued for their session files go there first.
  ChatSessionPersistence::waitForWrites();
  AppLogger::shared().flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The socket that tells a second launch about this one goes with it.
  ::unlink(socket.c_str());
  ::_exit(status);
}
