// The app's ports are fixed (the model servers from 8787 on, the proxy on
// 8800), and ctest runs the tests of several programs at once, each in its
// own process: a test that makes something listen on them holds the lock
// of those ports for its whole run. Locks are taken in one order (the model
// servers' before the proxy's), so two tests can never wait on each other.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace fennowl::app::testing {

class PortLock {
 public:
  // The model servers' range 8787–8796 is one lock, named by its first port.
  static constexpr std::uint16_t modelServers = 8787;
  static constexpr std::uint16_t proxy = 8800;

  explicit PortLock(std::uint16_t port)
      : fd_(::open(("/tmp/fennowl-app-test-port-" + std::to_string(port) + ".lock").c_str(),
                   O_CREAT | O_RDWR | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_;
};

}  // namespace fennowl::app::testing
