// Termination signals read on the event loop: SIGTERM and SIGINT are blocked
// and read from a signalfd with a QSocketNotifier, so a handler may do
// anything (stop children, log) on the main thread.
//
// Block them with blockTerminationSignals() first thing in main, before any
// thread exists: threads inherit the mask, so no thread is ever interrupted.
// Children must unblock them again (a blocked signal survives exec).
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace fennowl::app {

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it makes).
void blockTerminationSignals();

class SignalWatcher : public QObject {
  Q_OBJECT
 public:
  // Starts reading SIGTERM and SIGINT; `handler` gets the signal number.
  explicit SignalWatcher(std::function<void(int)> handler, QObject* parent = nullptr);
  ~SignalWatcher() override;
  bool isValid() const { return fd_ >= 0; }

 private:
  void readSignals();

  std::function<void(int)> handler_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace fennowl::app
