#include "runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace fennowl::rt {
namespace {

Task<int> add_on_pool(asio::thread_pool& pool, int a, int b) {
  auto caller = std::this_thread::get_id();
  int r = co_await spawn_blocking(pool, [a, b, caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return a + b;
  });
  co_return r;
}

TEST(Runtime, BlockOnRunsBlockingWorkOffTheWorkers) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on(add_on_pool(rt.blocking(), 2, 3)), 5);
}

}  // namespace
}  // namespace fennowl::rt
