#include "ui/app_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace fennowl::app {

std::filesystem::path AppInstanceServer::socketPath(const std::filesystem::path& appSupportDir) {
  return appSupportDir / "app.sock";
}

bool AppInstanceServer::sendToRunningCopy(const std::filesystem::path& socket, const QByteArray& message) {
  QLocalSocket s;
  s.connectToServer(QString::fromStdString(socket.string()));
  if (!s.waitForConnected(1000)) return false;
  s.write(message + '\n');
  if (!s.waitForBytesWritten(2000)) return false;
  // The running copy closes the connection once it has read the line.
  s.waitForDisconnected(2000);
  return true;
}

AppInstanceServer::AppInstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        while (s->canReadLine()) {
          const QByteArray line = s->readLine().trimmed();
          if (line == "reopen" && onReopen) onReopen();
          if (line == "quit" && onQuit) onQuit();
        }
        s->disconnectFromServer();
      });
    }
  });
}

bool AppInstanceServer::listen(const std::filesystem::path& socket) {
  const QString path = QString::fromStdString(socket.string());
  if (server_->listen(path)) return true;
  QLocalServer::removeServer(path);
  return server_->listen(path);
}

}  // namespace fennowl::app
