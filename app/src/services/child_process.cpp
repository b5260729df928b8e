#include "services/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include "core/launch_environment.h"

namespace fennowl::app {

void prepareChild(QProcess& process) {
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    // Only async-signal-safe calls: this runs between fork and exec.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the line above took effect.
    if (::getppid() != parent) ::raise(SIGTERM);
  });
}

QProcessEnvironment childProcessEnvironment() {
  QProcessEnvironment out;
  for (const auto& [name, value] : childEnvironment())
    out.insert(QString::fromStdString(name), QString::fromStdString(value));
  return out;
}

int terminationStatus(const QProcess& process) { return process.exitCode(); }

namespace {

// The handles let go of and not yet deleted, with when their SIGKILL is due.
struct Released {
  QPointer<QProcess> process;
  QDeadlineTimer killAt;
};

std::vector<Released>& released() {
  static std::vector<Released> list;  // main thread only
  return list;
}

void remember(QProcess* process, int killAfterMs) {
  auto& list = released();
  std::erase_if(list, [](const Released& r) { return r.process.isNull(); });
  list.push_back({process, QDeadlineTimer(killAfterMs)});
}

}  // namespace

void terminateAndRelease(QProcess* process, int killAfterMs, std::function<void()> beforeKill) {
  if (process == nullptr) return;
  remember(process, killAfterMs);
  if (process->state() == QProcess::NotRunning) {
    process->deleteLater();
    return;
  }
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  process->terminate();
  QPointer<QProcess> weak(process);
  QTimer::singleShot(killAfterMs, process, [weak, beforeKill = std::move(beforeKill)] {
    if (!weak || weak->state() == QProcess::NotRunning) return;
    if (beforeKill) beforeKill();
    // Through the handle, which has not reaped the child yet: its pid cannot
    // have been reused.
    weak->kill();
  });
}

void endReleasedChildren() {
  std::vector<Released> list = std::exchange(released(), {});
  for (Released& r : list) {
    if (r.process.isNull()) continue;
    QProcess* process = r.process.data();
    if (process->state() != QProcess::NotRunning) {
      const qint64 left = r.killAt.remainingTime();
      if (left != 0 && process->waitForFinished(static_cast<int>(std::min<qint64>(left, 60000)))) {
        // ended within its time
      } else if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(-1);
      }
    }
    delete process;
  }
}

QString launchErrorText(const QProcess& process) {
  QString text = process.errorString();
  // Qt words it "execve: No such file or directory"; keep the system's part.
  if (auto colon = text.indexOf(QLatin1String(": ")); colon >= 0) text = text.mid(colon + 2);
  return text;
}

std::optional<QString> launchChild(QProcess* process, QObject* context,
                                   std::function<void(QProcess*)> onFinished) {
  prepareChild(*process);
  QPointer<QProcess> weak(process);
  QObject::connect(process, &QProcess::finished, context, [weak, onFinished = std::move(onFinished)] {
    if (weak) onFinished(weak);
  });
  process->start();
  if (process->waitForStarted(-1)) return std::nullopt;
  const QString why = launchErrorText(*process);
  process->disconnect(context);
  process->deleteLater();
  return why;
}

}  // namespace fennowl::app
