#include "base/pipe_drain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace fennowl::process {

namespace {

// Reads the pipes handed over, dropping what comes, on a thread of its own
// (started on first use). Only that thread closes them once handed over.
class PipeDrain {
 public:
  void add(int fd) noexcept {
    {
      std::lock_guard lock(mu_);
      if (!start()) {
        ::close(fd);
        return;
      }
      incoming_.push_back(fd);
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return count_ + incoming_.size();
  }

 private:
  // Under mu_.
  bool start() noexcept {
    if (started_) return wake_ >= 0;
    started_ = true;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      ::close(wake_);
      wake_ = -1;
      return false;
    }
    return true;
  }

  void run() noexcept {
    std::vector<int> fds;  // oldest first
    std::vector<pollfd> polled;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        for (int fd : incoming_) {
          ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
          fds.push_back(fd);
        }
        incoming_.clear();
        while (fds.size() > kMaxDrainedPipes) {
          ::close(fds.front());
          fds.erase(fds.begin());
        }
        count_ = fds.size();
      }
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        ::usleep(10'000);  // cannot happen with valid descriptors; never spin
        continue;
      }
      if (polled[0].revents != 0) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::vector<int> open;
      open.reserve(fds.size());
      for (std::size_t i = 0; i < fds.size(); ++i) {
        bool ended = false;
        if (polled[i + 1].revents != 0) {
          // What is there now, then back to waiting: one busy pipe cannot
          // starve the others.
          for (int round = 0; round < 16; ++round) {
            const ssize_t n = ::read(fds[i], buf.data(), buf.size());
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
          }
        }
        if (ended)
          ::close(fds[i]);
        else
          open.push_back(fds[i]);
      }
      fds.swap(open);
    }
  }

  std::mutex mu_;
  bool started_ = false;
  int wake_ = -1;
  std::vector<int> incoming_;
  std::size_t count_ = 0;
};

PipeDrain& pipe_drain() {
  static auto* drain = new PipeDrain;  // its thread runs until the program ends
  return *drain;
}

}  // namespace

void drain_in_background(int fd) noexcept {
  if (fd >= 0) pipe_drain().add(fd);
}

std::size_t drained_pipes() { return pipe_drain().size(); }

}  // namespace fennowl::process
