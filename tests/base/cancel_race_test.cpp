// Cancellations that meet the end of what they cancel: one branch of an
// awaitable operator ends while the other is ending too, many times over, on
// a runtime with several workers. Whatever the interleaving, nothing may be
// touched after it is gone (a crash, or a report of a sanitizer) and every
// race must end.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/runtime.h"

namespace fennowl::rt {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr int kRaces = 500;

// Lets the other workers run for a few turns of the executor.
Task<void> yield_times(int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Kills the child, then ends after `turns` turns: the wait for the child
// (its pipes closing, its exit) ends at about the same time and is
// cancelled as it ends.
Task<void> kill_and_end(process::Child* child, int turns) {
  child->kill(SIGKILL);
  co_await yield_times(turns);
}

Task<int> kill_a_waited_child_many_times() {
  int waits_won = 0;
  for (int i = 0; i < kRaces; ++i) {
    process::Command c;
    c.program = "sleep";
    c.args = {"30"};
    auto child = process::Child::spawn(c);
    if (!child) throw std::runtime_error(child.error().message());
    auto waited = child->wait();
    auto killer = kill_and_end(&*child, i % 8);
    auto raced = co_await (std::move(waited) || std::move(killer));
    if (raced.index() == 0) ++waits_won;
  }
  co_return waits_won;
}

TEST(CancellationRace, AWaitedChildKilledByTheOtherBranch) {
  Runtime rt(4, 1);
  const int waits_won = rt.block_on(kill_a_waited_child_many_times());
  EXPECT_LE(waits_won, kRaces);
}

// A task on another strand (as an HTTP exchange runs on its connection's),
// ending while its caller is cancelled.
Task<int> short_task(int turns) {
  co_await yield_times(turns);
  co_return turns;
}

Task<int> cancel_tasks_on_another_strand(asio::any_io_executor other) {
  int finished = 0;
  for (int i = 0; i < kRaces; ++i) {
    auto on_other = run_on(other, short_task(i % 5));
    auto rival = yield_times(i % 7);
    auto raced = co_await (std::move(on_other) || std::move(rival));
    if (raced.index() == 0) ++finished;
  }
  co_return finished;
}

TEST(CancellationRace, ATaskOnAnotherStrandEndingAsItsCallerIsCancelled) {
  Runtime rt(4, 1);
  auto other = asio::make_strand(rt.io());
  const int finished = rt.block_on(cancel_tasks_on_another_strand(other));
  EXPECT_LE(finished, kRaces);
}

// A cancelled task on another strand ends at its next wait.
TEST(CancellationRace, ACancelledTaskOnAnotherStrandEndsAtItsWait) {
  Runtime rt(2, 1);
  auto other = asio::make_strand(rt.io());
  auto waits_long = []() -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto task = [&]() -> Task<int> {
    auto on_other = run_on(other, waits_long());
    auto rival = yield_times(3);
    auto raced = co_await (std::move(on_other) || std::move(rival));
    co_return static_cast<int>(raced.index());
  };
  EXPECT_EQ(rt.block_on(task()), 1);
}

// Blocking work that ends as its caller is cancelled.
Task<int> cancel_blocking_work_many_times(asio::thread_pool* pool) {
  std::atomic<int> ran{0};
  for (int i = 0; i < kRaces; ++i) {
    auto work = spawn_blocking(*pool, [&ran] { return ++ran; });
    auto rival = yield_times(i % 4);
    (void)co_await (std::move(work) || std::move(rival));
  }
  co_return ran.load();
}

TEST(CancellationRace, BlockingWorkEndingAsItsCallerIsCancelled) {
  Runtime rt(4, 2);
  // Blocking work cannot be stopped: each one runs to its end.
  EXPECT_EQ(rt.block_on(cancel_blocking_work_many_times(&rt.blocking())), kRaces);
}

}  // namespace
}  // namespace fennowl::rt
