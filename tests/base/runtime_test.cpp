#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace fennowl::rt {
namespace {

Task<int> add_on_pool(asio::thread_pool& pool, int a, int b) {
  auto caller = std::this_thread::get_id();
  // Lambdas are named before a co_await: g++ 12 destroys a temporary one
  // inside the co_await expression twice.
  auto add = [a, b, caller] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    return a + b;
  };
  int r = co_await spawn_blocking(pool, add);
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
  rt.blocking().join();  // the pool drops its copy of the work once it has run
  EXPECT_EQ(counter.use_count(), 2);  // `counter` and the copy inside `fn`
}

}  // namespace
}  // namespace fennowl::rt

namespace fennowl::rt {
namespace {

TEST(SpawnedTask, AFailureIsReportedAndReleasesTheWaiter) {
  Runtime rt(2, 1);
  std::promise<std::string> reported;
  auto fails = []() -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("boom");
  };
  auto task = spawn(rt.executor(), "failing", fails(),
                    [&](std::exception_ptr ep) { reported.set_value(ep ? describe_exception(ep) : "none"); });
  rt.block_on(task.wait());
  EXPECT_TRUE(task.finished());
  ASSERT_TRUE(task.failure());
  EXPECT_EQ(describe_exception(task.failure()), "boom");
  EXPECT_EQ(reported.get_future().get(), "boom");
}

TEST(SpawnedTask, StopEndsAWaitingTaskWithoutAFailure) {
  Runtime rt(2, 1);
  auto forever = []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); };
  std::atomic<int> ends{0};
  std::atomic<bool> failed{false};
  auto task = spawn(rt.executor(), "sleeper", forever(), [&](std::exception_ptr ep) {
    failed = ep != nullptr;
    ++ends;
  });
  EXPECT_FALSE(task.finished());
  task.stop();
  rt.block_on(task.wait());
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(task.failure());
  EXPECT_FALSE(failed.load());
  task.stop();  // after the end: nothing happens
  rt.block_on(task.wait());
  EXPECT_EQ(ends.load(), 1);

  SpawnedTask none;
  EXPECT_TRUE(none.finished());
  rt.block_on(none.wait());
}

TEST(SpawnedTask, EveryWaiterIsReleasedAlsoWhenItsHandleIsGone) {
  Runtime rt(2, 2);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto gated = [](asio::thread_pool& pool, std::shared_future<void> f) -> Task<void> {
    // Named: a temporary lambda would be destroyed twice (see above), and
    // with it the last reference to the promise's state.
    auto wait = [f] { f.wait(); };
    co_await spawn_blocking(pool, wait);
  };
  auto task = spawn(rt.executor(), "gated", gated(rt.blocking(), open));
  auto first = asio::co_spawn(rt.io(), task.wait(), asio::use_future);
  std::future<void> second;
  {
    SpawnedTask copy = task;
    second = asio::co_spawn(rt.io(), copy.wait(), asio::use_future);
  }
  task = SpawnedTask();  // the waits hold the task, not the handles
  gate.set_value();
  EXPECT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace fennowl::rt
