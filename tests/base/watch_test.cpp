/*
 * Exercises a channel that keeps only the latest value, from subscribing through waiting to
 * reading. A receiver waits in changed(), which yields true for a publication and false once the
 * sender closes, then borrow_and_update() reads the value and marks it seen. The waits run as
 * coroutines on a runtime while the test thread publishes or closes.
 */
#include "base/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <thread>

namespace fennowl {
namespace {

namespace asio = rt::asio;
TEST(Watch, ReceiversSeeLatestValueAndCount) {
  rt::Runtime rt(2, 1);
  Watch<std::optional<double>>::Sender tx;
  EXPECT_EQ(tx.receiver_count(), 0);
  {
    auto rx = tx.subscribe(rt.executor());
    EXPECT_EQ(tx.receiver_count(), 1);
    EXPECT_FALSE(rx.has_changed());
    tx.publish(12.5);
    // Overwrites 12.5 before it was read, so a single read gives 20.0 and leaves nothing pending.
    tx.publish(20.0);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), 20.0);
    EXPECT_FALSE(rx.has_changed());
  }
  EXPECT_EQ(tx.receiver_count(), 0);
}

TEST(Watch, WaitingReceiverIsWokenFromAnotherThread) {
  rt::Runtime rt(2, 1);
  Watch<int>::Sender tx(0);
  auto waiter = [&]() -> rt::Task<int> {
    auto rx = tx.subscribe(co_await asio::this_coro::executor);
    bool ok = co_await rx.changed();
    co_return ok ? rx.borrow_and_update() : -1;
  };
  auto fut = asio::co_spawn(rt.io(), waiter(), asio::use_future);
  // Publish until the waiter has subscribed and seen a change.
  for (int i = 1; fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) tx.publish(i);
  // Published values start at 1, so a positive result rules out both the initial 0 and the -1 for
  // a closed channel.
  EXPECT_GT(fut.get(), 0);
}

TEST(Watch, CloseEndsTheWait) {
  rt::Runtime rt(1, 1);
  Watch<int>::Sender tx(0);
  auto rx = std::make_shared<Watch<int>::Receiver>(tx.subscribe(rt.executor()));
  // The lambda is passed uncalled, so co_spawn keeps it, and the receiver it captures, alive while
  // the coroutine runs.
  auto fut = asio::co_spawn(rt.io(), [rx]() -> rt::Task<bool> { co_return co_await rx->changed(); }, asio::use_future);
  // Gives the coroutine time to start waiting before the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.close();
  EXPECT_FALSE(fut.get());
}

}  // namespace
}  // namespace fennowl

namespace fennowl {
namespace {

// A wait given up (the other side of a race won) leaves the receiver usable:
// the next publication is seen.
TEST(Watch, ACancelledWaitLosesNoLaterChange) {
  rt::Runtime rt(2, 1);
  Watch<int>::Sender tx(0);
  auto rx = tx.subscribe(rt.executor());
  auto race = [](Watch<int>::Receiver& r) -> rt::Task<std::size_t> {
    using namespace rt::asio::experimental::awaitable_operators;
    rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor, std::chrono::milliseconds(1));
    // The operator cancels the side that loses; index 0 means the timer finished first.
    auto first = co_await (timer.async_wait(rt::asio::use_awaitable) || r.changed());
    co_return first.index();
  };
  // Nothing is published yet, so only the timer can win, and three waits in a row are abandoned.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt.block_on(race(rx)), 0u);
  tx.publish(5);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow_and_update(), 5);
}

}  // namespace
}  // namespace fennowl
