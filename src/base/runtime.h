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

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
  //
  // The task runs on a strand, and so do the branches of its awaitable
  // operators (`a || b`, `a && b`), which run on the executor of the task
  // that awaits them. So no two of them ever run at once: when one branch
  // ends and cancels another, the cancellation reaches the other while it
  // waits, never while it runs or ends on another worker. (The awaitable
  // operators of Asio require this: a cancellation is handed on through
  // slots that are not guarded against other threads.) Work meant to run
  // beside the task goes to `spawn` or `spawn_blocking`.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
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

// The executor under `ex` when it is a strand (through strands of strands),
// else `ex`: for what makes strands of its own to run beside its maker
// rather than in turn with it.
asio::any_io_executor without_strand(asio::any_io_executor ex);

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
//
// `fn` cannot be stopped once it runs: a cancellation of the caller is not
// handed to the pool (where it could only meet the work's end on another
// thread); a cancelled caller goes on when `fn` has returned, and its next
// wait that can be cancelled ends it.
template <class F>
auto spawn_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The work lambda is named before the co_await: g++ 12 destroys a lambda
  // temporary inside a co_await expression twice.
  auto work = [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); };
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::bind_executor(ex, asio::use_awaitable));
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool.get_executor(), std::move(work), std::move(token));
  } else {
    auto r = co_await asio::co_spawn(pool.get_executor(), std::move(work), std::move(token));
    co_return r;
  }
}

namespace detail {

// Hands a cancellation of the caller of `run_on` to the task it runs. Touched
// on the task's strand only.
struct CancelRelay {
  asio::cancellation_signal signal;  // the task's cancellation slot
  bool ended = false;                // the task has ended: nothing to cancel
};

// Installed in the caller's cancellation slot: carries the cancellation
// over to the task's strand, holding the relay, not a pointer into the
// caller's slot (which is reused once the caller goes on).
struct ForwardCancel {
  // A constructor, not an aggregate: the slot builds it with parentheses,
  // which clang before 16 accepts only for a constructor.
  ForwardCancel(asio::any_io_executor t, std::shared_ptr<CancelRelay> r) : target(std::move(t)), relay(std::move(r)) {}
  asio::any_io_executor target;
  std::shared_ptr<CancelRelay> relay;
  void operator()(asio::cancellation_type_t type) const {
    asio::post(target, [relay = relay, type] {
      if (!relay->ended) relay->signal.emit(type);
    });
  }
};

}  // namespace detail

// Runs `task` on `target`, a strand (or any executor that never runs two
// handlers at once), and resumes the caller on its own executor with the
// result, or with the exception that ended the task.
//
// A cancellation of the caller is delivered to the task on `target`, so it
// never meets the task running on another thread, and only while the task
// runs: a task that has ended (its frame gone) is not touched. The caller
// goes on once the task has ended (a cancelled task ends at its next wait
// that can be cancelled).
template <class T>
Task<T> run_on(asio::any_io_executor target, Task<T> task) {
  auto relay = std::make_shared<detail::CancelRelay>();
  auto start = [target, relay](auto handler, Task<T> t) {
    // Runs on the caller's executor, as the caller starts waiting.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<detail::ForwardCancel>(target, relay);
    auto caller = asio::get_associated_executor(handler);
    // The end runs on `target` (the handler has no executor of its own),
    // then resumes the caller on its executor.
    auto on_end = [relay, caller, handler = std::move(handler)](std::exception_ptr e, T r) mutable {
      relay->ended = true;
      asio::dispatch(caller, [handler = std::move(handler), e, r = std::move(r)]() mutable {
        std::move(handler)(e, std::move(r));
      });
    };
    asio::co_spawn(target, std::move(t), asio::bind_cancellation_slot(relay->signal.slot(), std::move(on_end)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      start, asio::use_awaitable, std::move(task));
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

// Spawns `task` on a new strand of `ex` (of the executor under it, when `ex`
// is a strand) and returns at once. `name` names the task in the log.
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
