// Member definitions of the channel templates of channel.h. Include this in
// the one translation unit that instantiates a channel for its value type
// (`template class ChannelSender<T>; template class ChannelReceiver<T>;`).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <limits>

#include "base/channel.h"

namespace fennowl {

namespace detail {

// Waits on the Asio channels are never cancelled through Asio: Boost 1.81
// leaves a buffered channel refusing sends after a cancelled receive (until
// the next receive starts), which would drop values. A wait with a time
// limit is ended instead by a mark that its timer sends into the channel.
inline rt::asio::cancellation_slot no_cancellation() { return {}; }

template <class T>
struct ChannelState {
  using ErrorCode = boost::system::error_code;
  struct Item {
    enum class Kind { Value, End, Timeout };
    Kind kind = Kind::Value;
    std::uint64_t wait = 0;  // Timeout: the wait whose time is up
    std::optional<T> value;  // Value
  };
  // Every accepted value, in the order accepted, and the marks. Unbounded:
  // the capacity is kept by the permits. An End, sent when the last sender
  // goes, marks the end.
  using Items = rt::asio::experimental::concurrent_channel<void(ErrorCode, Item)>;
  // One permit per place for a value that counts.
  using Permits = rt::asio::experimental::concurrent_channel<void(ErrorCode)>;

  ChannelState(std::size_t capacity, bool (*c)(const T&))
      : items(rt::detail::channel_executor(), std::numeric_limits<std::size_t>::max()),
        permits(rt::detail::channel_executor(), capacity),
        counts_fn(c) {
    for (std::size_t i = 0; i < capacity; ++i) (void)permits.try_send(ErrorCode{});
  }

  bool counts(const T& v) const { return counts_fn == nullptr || counts_fn(v); }

  // A permit without waiting; false when none is free or the channel is closed.
  bool take_permit() {
    return permits.try_receive([](ErrorCode) {});
  }
  void give_permit() { (void)permits.try_send(ErrorCode{}); }

  // Queues `v`, which holds a permit when it counts; on failure (closed) the
  // permit goes back.
  bool push(T& v, bool counted) {
    ++queued;
    if (items.try_send(ErrorCode{}, Item{Item::Kind::Value, 0, std::optional<T>(std::move(v))})) return true;
    --queued;
    if (counted) give_permit();
    return false;
  }

  bool try_send(T& v) {
    const bool counted = counts(v);
    if (counted && !take_permit()) return false;
    return push(v, counted);
  }

  // What the reader does with one item taken from `items`: an End ends the
  // channel (nullopt); a value that counts gives its permit back. Timeout
  // marks are looked at by the caller.
  std::optional<T> accept(Item& item) {
    if (item.kind == Item::Kind::End) {
      ended = true;
      items.close();
      return std::nullopt;
    }
    --queued;
    if (counts(*item.value)) give_permit();
    return std::move(item.value);
  }

  // The next value without waiting; stale Timeout marks are passed over.
  std::optional<T> try_take() {
    for (;;) {
      if (ended) return std::nullopt;
      bool mark = false;
      std::optional<T> out;
      const bool got = items.try_receive([&](ErrorCode ec, Item item) {
        if (ec) return;
        if (item.kind == Item::Kind::Timeout) mark = true;
        else out = accept(item);
      });
      if (!got || !mark) return out;
    }
  }

  void sender_gone() {
    if (senders.fetch_sub(1) == 1) (void)items.try_send(ErrorCode{}, Item{Item::Kind::End, 0, std::nullopt});
  }

  void close() {
    ended = true;
    // Waiting senders get their permit wait ended; later ones find it closed.
    permits.close();
    while (items.try_receive([](ErrorCode, Item) {})) {
    }
    // A waiting reader is released; what is offered from now on is refused.
    items.close();
  }

  Items items;
  Permits permits;
  bool (*const counts_fn)(const T&);
  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> queued{0};  // accepted values not yet read
  std::atomic<bool> ended{false};      // closed, or the End was read
  std::uint64_t waits = 0;             // the reader's timed waits so far
};

template <class T>
rt::Task<bool> channel_send(std::shared_ptr<ChannelState<T>> s, T v) {
  namespace asio = rt::asio;
  if (!s) co_return false;
  const bool counted = s->counts(v);
  if (counted && !s->take_permit()) {
    auto [ec] = co_await s->permits.async_receive(
        asio::bind_cancellation_slot(no_cancellation(), asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return false;  // closed
  }
  co_return s->push(v, counted);
}

// The next item that is not a stale Timeout mark (of a wait other than
// `wait`); none when the channel is closed.
template <class T>
rt::Task<std::optional<typename ChannelState<T>::Item>> channel_next(std::shared_ptr<ChannelState<T>> s,
                                                                     std::uint64_t wait) {
  namespace asio = rt::asio;
  using Item = typename ChannelState<T>::Item;
  for (;;) {
    auto [ec, item] = co_await s->items.async_receive(
        asio::bind_cancellation_slot(no_cancellation(), asio::as_tuple(asio::use_awaitable)));
    if (ec) co_return std::nullopt;
    if (item.kind == Item::Kind::Timeout && item.wait != wait) continue;
    co_return std::optional<Item>(std::move(item));
  }
}

template <class T>
rt::Task<std::optional<T>> channel_receive(std::shared_ptr<ChannelState<T>> s) {
  if (!s || s->ended) co_return std::nullopt;
  auto item = co_await channel_next(s, 0);
  if (!item) co_return std::nullopt;
  co_return s->accept(*item);
}

template <class T>
rt::Task<typename ChannelReceiver<T>::Received> channel_receive_for(std::shared_ptr<ChannelState<T>> s,
                                                                   std::chrono::steady_clock::duration timeout) {
  using R = typename ChannelReceiver<T>::Received;
  using St = typename ChannelReceiver<T>::Status;
  using Item = typename ChannelState<T>::Item;
  namespace asio = rt::asio;
  if (!s || s->ended) co_return R{};
  const std::uint64_t wait = ++s->waits;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([s, wait](const boost::system::error_code& ec) {
    if (!ec) (void)s->items.try_send(boost::system::error_code{}, Item{Item::Kind::Timeout, wait, std::nullopt});
  });
  auto item = co_await channel_next(s, wait);
  timer.cancel();
  if (!item) co_return R{St::Closed, std::nullopt};
  if (item->kind == Item::Kind::Timeout) co_return R{St::Timeout, std::nullopt};
  auto v = s->accept(*item);
  if (!v) co_return R{St::Closed, std::nullopt};
  co_return R{St::Event, std::move(v)};
}

}  // namespace detail

// ---- ChannelSender ----

template <class T>
ChannelSender<T>::ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
  if (state_) ++state_->senders;
}

template <class T>
ChannelSender<T>::ChannelSender(const ChannelSender& other) : state_(other.state_) {
  if (state_) ++state_->senders;
}

template <class T>
ChannelSender<T>::ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}

template <class T>
ChannelSender<T>& ChannelSender<T>::operator=(const ChannelSender& other) {
  if (this != &other) *this = ChannelSender(other);
  return *this;
}

template <class T>
ChannelSender<T>& ChannelSender<T>::operator=(ChannelSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
ChannelSender<T>::~ChannelSender() {
  release();
}

template <class T>
void ChannelSender<T>::release() noexcept {
  if (!state_) return;
  state_->sender_gone();
  state_.reset();
}

template <class T>
bool ChannelSender<T>::try_send(T v) const {
  return state_ && state_->try_send(v);
}

template <class T>
rt::Task<bool> ChannelSender<T>::send(T v) const {
  return detail::channel_send(state_, std::move(v));
}

template <class T>
bool ChannelSender<T>::is_closed() const {
  return !state_ || !state_->items.is_open();
}

// ---- ChannelReceiver ----

template <class T>
ChannelReceiver<T>& ChannelReceiver<T>::operator=(ChannelReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
ChannelReceiver<T>::~ChannelReceiver() {
  close();
}

template <class T>
std::optional<T> ChannelReceiver<T>::try_receive() {
  if (!state_) return std::nullopt;
  return state_->try_take();
}

template <class T>
rt::Task<std::optional<T>> ChannelReceiver<T>::receive() {
  return detail::channel_receive(state_);
}

template <class T>
rt::Task<typename ChannelReceiver<T>::Received> ChannelReceiver<T>::receive_for(
    std::chrono::steady_clock::duration timeout) {
  return detail::channel_receive_for(state_, timeout);
}

template <class T>
void ChannelReceiver<T>::close() {
  if (state_) state_->close();
}

template <class T>
std::function<void()> ChannelReceiver<T>::closer() const {
  std::weak_ptr<detail::ChannelState<T>> weak = state_;
  return [weak] {
    if (auto s = weak.lock()) s->close();
  };
}

template <class T>
std::size_t ChannelReceiver<T>::size() const {
  if (!state_ || state_->ended) return 0;
  return state_->queued.load();
}

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity, bool (*counts)(const T&)) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, counts);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace fennowl
