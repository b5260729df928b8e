// Member definitions of the channel templates of channel.h. Include this in
// the one translation unit that instantiates a channel for its value type
// (`template class ChannelSender<T>; template class ChannelReceiver<T>;`).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <vector>

#include "base/channel.h"

namespace fennowl {

namespace detail {

// A suspended operation waiting for the channel to change. `complete`
// resumes it on its own executor (never inline).
struct ChannelWaiter {
  virtual ~ChannelWaiter() = default;
  virtual void complete(bool woken) = 0;
};

template <class Handler>
struct ChannelHandlerWaiter final : ChannelWaiter {
  explicit ChannelHandlerWaiter(Handler&& h) : handler(std::move(h)) {}
  void complete(bool woken) override {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::move(handler), woken]() mutable { std::move(h)(woken); });
  }
  Handler handler;
};

template <class T>
struct ChannelState {
  using WaiterPtr = std::unique_ptr<ChannelWaiter>;

  ChannelState(std::size_t cap, bool (*c)(const T&)) : capacity(cap), counts_fn(c) {}
  bool counts(const T& v) const { return counts_fn == nullptr || counts_fn(v); }

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;
  bool (*const counts_fn)(const T&);
  std::size_t counted = 0;  // queued values that count against the capacity
  std::size_t senders = 0;
  bool closed = false;
  WaiterPtr reader;
  std::uint64_t reader_id = 0;
  std::uint64_t next_reader_id = 0;
  std::vector<WaiterPtr> writers;

  // Result of one look at the queue.
  struct Take {
    std::optional<T> value;
    bool finished = false;  // closed, or no sender left and nothing queued
  };

  Take take() {
    std::vector<WaiterPtr> woken;
    Take out;
    {
      std::lock_guard lk(mu);
      if (!queue.empty()) {
        out.value = std::move(queue.front());
        queue.pop_front();
        if (counts(*out.value)) {
          --counted;
          woken.swap(writers);
        }
      } else {
        out.finished = closed || senders == 0;
      }
    }
    for (auto& w : woken) w->complete(true);
    return out;
  }

  enum class Push { Queued, Full, Closed };

  // Queues `v` unless the channel is closed or (for values that count)
  // full; on success the waiting reader, if any, is resumed.
  Push push(T& v) {
    WaiterPtr r;
    {
      std::lock_guard lk(mu);
      if (closed) return Push::Closed;
      const bool c = counts(v);
      if (c && counted >= capacity) return Push::Full;
      queue.push_back(std::move(v));
      if (c) ++counted;
      r = std::move(reader);
    }
    if (r) r->complete(true);
    return Push::Queued;
  }

  void close() {
    WaiterPtr r;
    std::vector<WaiterPtr> woken;
    std::deque<T> dropped;
    {
      std::lock_guard lk(mu);
      closed = true;
      dropped.swap(queue);
      counted = 0;
      r = std::move(reader);
      woken.swap(writers);
    }
    if (r) r->complete(true);
    for (auto& w : woken) w->complete(true);
  }
};

// Completes with true when the reader may find something (a value, the
// close, the last sender gone), with false when `timer` (optional) expired.
template <class T, class Token>
auto async_wait_readable(std::shared_ptr<ChannelState<T>> s, boost::asio::steady_timer* timer, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [s = std::move(s), timer](auto handler) {
        using H = ChannelHandlerWaiter<decltype(handler)>;
        std::unique_lock lk(s->mu);
        if (!s->queue.empty() || s->closed || s->senders == 0) {
          lk.unlock();
          H(std::move(handler)).complete(true);
          return;
        }
        const std::uint64_t id = ++s->next_reader_id;
        s->reader = std::make_unique<H>(std::move(handler));
        s->reader_id = id;
        lk.unlock();
        if (timer == nullptr) return;
        timer->async_wait([s, id](const boost::system::error_code&) {
          typename ChannelState<T>::WaiterPtr w;
          {
            std::lock_guard g(s->mu);
            if (s->reader && s->reader_id == id) w = std::move(s->reader);
          }
          if (w) w->complete(false);
        });
      },
      token);
}

// Completes when a value that counts may fit, or the channel closed.
template <class T, class Token>
auto async_wait_writable(std::shared_ptr<ChannelState<T>> s, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [s = std::move(s)](auto handler) {
        using H = ChannelHandlerWaiter<decltype(handler)>;
        std::unique_lock lk(s->mu);
        if (s->closed || s->counted < s->capacity) {
          lk.unlock();
          H(std::move(handler)).complete(true);
          return;
        }
        s->writers.push_back(std::make_unique<H>(std::move(handler)));
      },
      token);
}

template <class T>
rt::Task<bool> channel_send(std::shared_ptr<ChannelState<T>> s, T v) {
  if (!s) co_return false;
  for (;;) {
    switch (s->push(v)) {
      case ChannelState<T>::Push::Queued: co_return true;
      case ChannelState<T>::Push::Closed: co_return false;
      case ChannelState<T>::Push::Full: break;
    }
    co_await async_wait_writable(s, boost::asio::use_awaitable);
  }
}

template <class T>
rt::Task<std::optional<T>> channel_receive(std::shared_ptr<ChannelState<T>> s) {
  if (!s) co_return std::nullopt;
  for (;;) {
    auto t = s->take();
    if (t.value) co_return std::move(t.value);
    if (t.finished) co_return std::nullopt;
    co_await async_wait_readable(s, nullptr, boost::asio::use_awaitable);
  }
}

template <class T>
rt::Task<typename ChannelReceiver<T>::Received> channel_receive_for(std::shared_ptr<ChannelState<T>> s,
                                                                   std::chrono::steady_clock::duration timeout) {
  using R = typename ChannelReceiver<T>::Received;
  using St = typename ChannelReceiver<T>::Status;
  if (!s) co_return R{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto t = s->take();
    if (t.value) co_return R{St::Event, std::move(t.value)};
    if (t.finished) co_return R{St::Closed, std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) co_return R{St::Timeout, std::nullopt};
    timer.expires_at(deadline);
    co_await async_wait_readable(s, &timer, boost::asio::use_awaitable);
  }
}

}  // namespace detail

// ---- ChannelSender ----

template <class T>
ChannelSender<T>::ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

template <class T>
ChannelSender<T>::ChannelSender(const ChannelSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  ++state_->senders;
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
  typename detail::ChannelState<T>::WaiterPtr reader;
  {
    std::lock_guard lk(state_->mu);
    if (--state_->senders == 0) reader = std::move(state_->reader);
  }
  if (reader) reader->complete(true);
  state_.reset();
}

template <class T>
bool ChannelSender<T>::try_send(T v) const {
  return state_ && state_->push(v) == detail::ChannelState<T>::Push::Queued;
}

template <class T>
rt::Task<bool> ChannelSender<T>::send(T v) const {
  return detail::channel_send(state_, std::move(v));
}

template <class T>
bool ChannelSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->closed;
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
  return state_->take().value;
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
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity, bool (*counts)(const T&)) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, counts);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace fennowl
