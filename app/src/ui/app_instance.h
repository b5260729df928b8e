// One running copy of the app per user: the first copy listens on a local
// socket in the app-support folder; a second launch sends it "reopen" (show
// the chat window, whatever else is open) and exits. "quit" asks the
// running copy for its normal quit sequence.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>

class QLocalServer;

namespace fennowl::app {

class AppInstanceServer : public QObject {
  Q_OBJECT
 public:
  static std::filesystem::path socketPath(const std::filesystem::path& appSupportDir);

  // Sends `message` to a running copy; true when one took it.
  static bool sendToRunningCopy(const std::filesystem::path& socket, const QByteArray& message);

  explicit AppInstanceServer(QObject* parent = nullptr);
  // Listens at `socket` (a stale socket file is replaced).
  bool listen(const std::filesystem::path& socket);

  std::function<void()> onReopen;
  std::function<void()> onQuit;

 private:
  QLocalServer* server_;
};

}  // namespace fennowl::app
