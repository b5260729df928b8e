#include "base/runtime.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cassert>

namespace fennowl::rt {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

asio::thread_pool& Runtime::current_blocking() {
  Runtime* r = g_current.load();
  assert(r && "no runtime");
  return r->blocking();
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  g_current.store(this);
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Runtime::~Runtime() {
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  shutdown();
}

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace fennowl::rt
