/*
 * Wakes a waiting coroutine by passing an empty error code through a one-place channel, which
 * `notify` fills and `wait` empties.
 */
#include "base/watch.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>

namespace fennowl::detail {

struct WatchWakeup::Impl {
  explicit Impl(rt::asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

WatchWakeup::WatchWakeup(rt::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
WatchWakeup::~WatchWakeup() = default;

// A failed send on a full channel can be ignored: the wake-up already stored there ends the next
// `wait`.
void WatchWakeup::notify() { (void)impl_->ch.try_send(boost::system::error_code{}); }

rt::Task<void> WatchWakeup::wait() {
  boost::system::error_code ec;
  co_await impl_->ch.async_receive(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  // The channel is never closed: an error is a cancelled wait.
  if (ec) throw boost::system::system_error(rt::asio::error::operation_aborted);
}

}  // namespace fennowl::detail
