// The pipe drain: its bound on pipes held, and pipes let go once their
// writers are gone.
#include "base/pipe_drain.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fennowl::process {
namespace {

using namespace std::chrono_literals;

// Pipes handed over are held up to the bound (the oldest are closed past
// it), and let go as soon as their writers are gone.
TEST(DrainInBackground, HoldsAtMostTheBoundAndLetsGoOfClosedPipes) {
  constexpr std::size_t kHanded = kMaxDrainedPipes + 40;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t need = 2 * kHanded + 256;
  if (lim.rlim_cur < need) {
    lim.rlim_cur = std::min<rlim_t>(need, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < need) GTEST_SKIP() << "too few descriptors allowed: " << lim.rlim_cur;
  // Writes to a pipe nobody reads fail here instead of ending the test.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);

  auto wait_until = [](auto done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_until([] { return drained_pipes() == 0; })) << drained_pipes();
  std::vector<int> writers;
  for (std::size_t i = 0; i < kHanded; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    drain_in_background(fds[0]);
    writers.push_back(fds[1]);
  }
  EXPECT_TRUE(wait_until([] { return drained_pipes() == kMaxDrainedPipes; })) << drained_pipes();
  // The oldest were closed, the newest are read (a write that fills no
  // pipe: it is drained as it comes).
  EXPECT_TRUE(wait_until([&] { return ::write(writers.front(), "x", 1) < 0 && errno == EPIPE; }));
  const std::string chunk(4096, 'x');
  ::fcntl(writers.back(), F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  EXPECT_TRUE(wait_until([&] {
    while (written < 4000 * chunk.size()) {
      const ssize_t n = ::write(writers.back(), chunk.data(), chunk.size());
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  })) << written;
  for (int fd : writers) ::close(fd);
  EXPECT_TRUE(wait_until([] { return drained_pipes() == 0; })) << drained_pipes();
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace fennowl::process
