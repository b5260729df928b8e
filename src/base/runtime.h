// The asynchronous runtime of the programs.
//
// One `boost::asio::io_context` is run by a set of worker threads (the
// "multi-thread runtime"); every task is a C++20 coroutine
// (`boost::asio::awaitable`) spawned on it. Work that blocks (file system
// walks, model loading, waiting on child processes, reading the terminal)
// goes to the blocking pool through `spawn_blocking`, which resumes the
// caller on its own executor when the work is done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace fennowl::rt {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // `workers` 0 means one per hardware thread.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

  // Runs `task` on the runtime and waits for its result on this thread.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  // Stops the workers; pending tasks are abandoned.
  void shutdown();

  // The blocking pool of the runtime the program runs on (the one built
  // last and still alive).
  static asio::thread_pool& current_blocking();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Suspends the calling coroutine for `d` on its own executor.
Task<void> sleep_for(std::chrono::milliseconds d);

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with the result.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The work lambda is named before the co_await: g++ 12 destroys a lambda
  // temporary inside a co_await expression twice.
  auto work = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool.get_executor(), std::move(work), asio::bind_executor(ex, asio::use_awaitable));
  } else {
    auto r = co_await asio::co_spawn(pool.get_executor(), std::move(work), asio::bind_executor(ex, asio::use_awaitable));
    co_return r;
  }
}

}  // namespace fennowl::rt
