// The asynchronous runtime of the programs.
//
// One `boost::asio::io_context` is run by a set of worker threads (the
// "multi-thread runtime"); every task is a C++20 coroutine
// (`boost::asio::awaitable`) spawned on it. Work that blocks (file system
// walks, model loading, waiting on child processes, reading the terminal)
// goes to the blocking pool through `spawn_blocking`, which resumes the
// caller on its own executor when the work is done.
//
// Coroutine parameters. A coroutine keeps its parameters in its frame, and an
// `rt::Task` does not start before it is awaited: a reference parameter is a
// reference to the caller's object, read later. So a function returning
// `rt::Task` takes its parameters by value (move what is big). A reference
// (or pointer, or a member coroutine's `this`) is right only for an object
// that the caller owns and that outlives the task — in practice a named
// object of the caller that is awaited at once — never for something a
// caller may pass as a temporary. A member that must not depend on its
// object's life returns a coroutine that holds the object's shared state by
// value (see `SpawnedTask::wait`). Class temporaries written inside a
// `co_await` expression are best avoided anyway: g++ 12 mishandles them.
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
#include <exception>
#include <functional>
#include <memory>
#include <string>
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

// Event loops of their own, one thread each, for a server whose
// connections each stay on one thread: a connection's handlers, its
// timers and the upstream exchanges it makes (whose connection pool is the
// loop's own) then run where its bytes arrive, with no hand-off to another
// thread and no thread woken for it. Work spread over the loops is not
// shared among them: each connection stays on the loop it was given.
class EventLoops {
 public:
  // `threads` 0 means one per hardware thread.
  explicit EventLoops(unsigned threads = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // One executor per loop.
  std::vector<asio::any_io_executor> executors() const;
  std::size_t size() const { return loops_.size(); }

  // Stops the loops; pending work is abandoned.
  void shutdown();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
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

// A task spawned to run beside its spawner, which can ask it to stop and wait
// for its end.
//
// The task runs on a strand of its own. Its end is always reported: when an
// exception ends it, the exception is written to the engine log (source
// "runtime"), kept (`failure`) and handed to the spawner's `on_end`; then
// every waiter is released. Nothing is swallowed and no waiter is left
// hanging. `stop` emits a terminal cancellation on the task's strand: the
// task ends at its next wait that can be cancelled, and that end is not a
// failure.
class SpawnedTask {
 public:
  struct State;
  SpawnedTask() = default;  // no task: finished from the start
  explicit SpawnedTask(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Asks the task to stop (any thread); nothing happens once it has ended.
  void stop() const;
  // Completes once the task has ended. Holds the task's state, not this
  // handle: the handle may go while the wait is pending.
  Task<void> wait() const;
  bool finished() const;
  // The exception that ended the task; none while it runs, after a normal
  // end and after a stop.
  std::exception_ptr failure() const;

 private:
  std::shared_ptr<State> state_;
};

// The message of an exception ("unknown exception" when it is not a
// std::exception).
std::string describe_exception(const std::exception_ptr& ep);

// Called once on the task's strand when it has ended, with the exception
// that ended it (null for a normal end or a stop).
using TaskEndFn = std::function<void(std::exception_ptr)>;

// Spawns `task` on a new strand of `ex` and returns at once. `name` names the
// task in the log.
SpawnedTask spawn(asio::any_io_executor ex, std::string name, Task<void> task, TaskEndFn on_end = {});

namespace detail {
// The execution context that owns the bookkeeping of the channels (which
// are made before a runtime exists and may outlive it). It never runs, so
// every wait on such a channel must carry the waiter's executor (as
// `use_awaitable` does; bind it with `bind_executor` otherwise). It lives as
// long as the process.
asio::any_io_executor channel_executor();
}  // namespace detail

}  // namespace fennowl::rt
