#include "base/runtime.h"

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

namespace fennowl::rt {
namespace {

// Captures that own resources are destroyed exactly once.
TEST(Runtime, SpawnBlockingWithOwningCaptures) {
  Runtime rt(2, 2);
  auto counter = std::make_shared<int>(0);
  std::function<int()> fn = [counter] { return ++*counter; };
  auto task = [&]() -> Task<int> {
    int total = 0;
    for (int i = 0; i < 3; ++i) total += co_await spawn_blocking(rt.blocking(), fn);
    co_return total;
  };
  EXPECT_EQ(rt.block_on(task()), 6);
  EXPECT_EQ(counter.use_count(), 2);  // `counter` and the copy inside `fn`
}

}  // namespace
}  // namespace fennowl::rt
