#include "base/watch.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>

namespace fennowl::detail {

struct WakeSignal::Impl {
  explicit Impl(rt::asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

WakeSignal::WakeSignal(rt::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() { impl_->ch.try_send(boost::system::error_code{}); }

rt::Task<bool> WakeSignal::wait() {
  boost::system::error_code ec;
  co_await impl_->ch.async_receive(rt::asio::redirect_error(rt::asio::use_awaitable, ec));
  co_return !ec;
}

void WakeSignal::close() { impl_->ch.close(); }

}  // namespace fennowl::detail
