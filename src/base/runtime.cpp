/*
 * Starts and stops the threads that run coroutines, and tracks how a spawned task ends. A spawned
 * task and its stop requests share one strand, so the stop signal and its flags need no lock. When
 * the task ends, its completion handler sorts a requested stop from a failure, logs and stores the
 * failure, calls the end handler, and only then marks the task done and closes a channel to
 * release the waiters.
 */
#include "base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cassert>
#include <mutex>

#include "base/logging.h"

namespace fennowl::rt {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

asio::thread_pool& Runtime::current_blocking() {
  Runtime* r = g_current.load();
  assert(r && "no runtime");
  return r->blocking();
}

// The work guard exists before the workers start, so io_.run() does not return while there is no
// task yet. hardware_concurrency may give 0, hence the floor of one.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  g_current.store(this);
}

// Peels one layer a round. For a strand over any_io_executor that wraps a strand of an io_context,
// the first round takes off the outer one and the second returns the io_context's executor.
asio::any_io_executor without_strand(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    auto* s = ex.target<asio::strand<asio::any_io_executor>>();
    if (!s) return ex;
    ex = s->get_inner_executor();
  }
}

// Members are built in order, so thread comes last: it runs io at once and needs the guard in
// place. It must be joined before a Loop is destroyed.
struct EventLoops::Loop {
  Loop() : io(1), guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

EventLoops::EventLoops(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() { shutdown(); }

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(loops_.size());
  for (const auto& l : loops_) out.push_back(l->io.get_executor());
  return out;
}

void EventLoops::shutdown() {
  // Every loop is told to stop before the first join, so they wind down together. The joinable
  // test lets the destructor call this again after an explicit shutdown.
  for (auto& l : loops_) {
    l->guard.reset();
    l->io.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Runtime::~Runtime() {
  Runtime* self = this;
  // Clears the pointer only if it still names this runtime; one built later stays current.
  g_current.compare_exchange_strong(self, nullptr);
  shutdown();
}

// Must not be called from a worker or a pool thread, which would join itself. Blocking work
// already running is waited for; queued work is dropped.
void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

// --- spawned tasks ------------------------------------------------------------

struct SpawnedTask::State {
  State(asio::any_io_executor ex, std::string n)
      : strand(asio::make_strand(std::move(ex))), name(std::move(n)), ended(detail::channel_executor()) {}

  asio::strand<asio::any_io_executor> strand;
  const std::string name;
  // Touched on the strand only.
  asio::cancellation_signal stop_signal;
  // Tells a cancellation asked for through stop() from one that arose inside the task.
  bool stop_requested = false;
  bool over = false;

  std::atomic<bool> done{false};
  mutable std::mutex mu;
  std::exception_ptr failure;  // guarded by mu
  // Never sent to; closed when the task has ended, which completes every
  // pending and later receive at once.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

namespace {

bool is_cancellation(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted ||
           e.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string describe_exception(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

void log_failure(const std::string& task, const std::string& message, const std::exception_ptr& ep) {
  const nlohmann::json data = {{"task", task}, {"error", describe_exception(ep)}};
  logging::log("runtime", logging::Level::Warn, message, data);
}

Task<void> wait_ended(std::shared_ptr<SpawnedTask::State> st) {
  if (!st) co_return;
  boost::system::error_code ec;
  // The closed channel completes the receive with an error; redirect_error keeps that from being
  // thrown at the waiter. st, held by value, keeps the channel alive meanwhile.
  co_await st->ended.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

void SpawnedTask::stop() const {
  if (!state_ || state_->done.load()) return;
  asio::post(state_->strand, [st = state_] {
    // The task may have ended between the check of done and this handler's turn on the strand.
    if (st->over) return;
    st->stop_requested = true;
    st->stop_signal.emit(asio::cancellation_type::terminal);
  });
}

Task<void> SpawnedTask::wait() const { return wait_ended(state_); }

bool SpawnedTask::finished() const { return !state_ || state_->done.load(); }

std::exception_ptr SpawnedTask::failure() const {
  if (!state_) return nullptr;
  std::lock_guard lk(state_->mu);
  return state_->failure;
}

SpawnedTask spawn(asio::any_io_executor ex, std::string name, Task<void> task, TaskEndFn on_end) {
  auto st = std::make_shared<SpawnedTask::State>(without_strand(std::move(ex)), std::move(name));
  // Runs on the strand, after the task's frame is gone.
  auto finish = [st, on_end = std::move(on_end)](std::exception_ptr ep) {
    st->over = true;
    // Both conditions are needed: an operation_aborted that nobody requested stays a failure, and
    // so does another exception thrown while stopping.
    if (ep && st->stop_requested && is_cancellation(ep)) ep = nullptr;
    if (ep) {
      log_failure(st->name, "task failed", ep);
      std::lock_guard lk(st->mu);
      st->failure = ep;
    }
    if (on_end) {
      // An exception leaving here would skip the two steps below and leave the waiters hanging.
      try {
        on_end(ep);
      } catch (...) {
        log_failure(st->name, "end handler failed", std::current_exception());
      }
    }
    // Set before the close, so that a released waiter finds finished() true.
    st->done.store(true);
    st->ended.close();
  };
  auto strand = st->strand;
  // Binding finish to the strand keeps it in turn with stop()'s handler. finish also holds st, so
  // the signal behind the slot lives until the task has ended.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->stop_signal.slot(), asio::bind_executor(strand, std::move(finish))));
  return SpawnedTask(std::move(st));
}

namespace detail {

asio::any_io_executor channel_executor() {
  // Deliberately never destroyed: channels may go during static destruction.
  static asio::io_context* const context = new asio::io_context(1);
  return context->get_executor();
}

}  // namespace detail

}  // namespace fennowl::rt
