/*
 * Turns SIGTERM and SIGINT into handler calls on the Qt event loop: the signals are blocked,
 * collected by a signalfd and drained in a notifier's slot.
 */
#include "ui/signal_watcher.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace fennowl::app {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
  blockTerminationSignals();
  const sigset_t set = terminationSignals();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &SignalWatcher::readSignals);
}

SignalWatcher::~SignalWatcher() {
  // The notifier goes first, so it never watches a descriptor that is closed or reused.
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

void SignalWatcher::readSignals() {
  signalfd_siginfo info;
  // The descriptor is non-blocking: once all pending signals are handled, read fails and the loop
  // ends.
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (handler_) handler_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace fennowl::app
