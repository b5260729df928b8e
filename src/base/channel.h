// A bounded multi-producer, single-consumer channel between coroutines (and
// plain threads on the sending side).
//
// - `try_send` never waits: when the channel already holds `capacity`
//   undelivered values that count, or has been closed, the value is dropped.
//   A channel may exempt some values from the capacity (the agent-event
//   channel never refuses a turn's end for lack of room).
// - `send` waits for room instead of dropping.
// - The reader gets values in the order they were accepted. When every
//   sender is gone the reader still gets what is queued, then the end.
// - Closing the receiver (or destroying it) discards what is queued, drops
//   what is offered from then on and releases waiting senders with false.
//
// The machinery is Asio's: the values travel through an unbounded
// `concurrent_channel`, and the capacity is a second one holding a permit per
// place, which every value that counts takes before it is queued and gives
// back when it is read (a sender that waits for room waits for a permit).
// The waits do not end on cancellation; `receive_for` ends on a mark its
// timer sends into the channel (see channel_impl.h).
// This header is a typed front that keeps Asio's channel headers away from
// its users; the member definitions live in channel_impl.h, which only the
// translation unit that instantiates a channel for its value type includes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime.h"

namespace fennowl {

namespace detail {
template <class T>
struct ChannelState;
}

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s);
  ChannelSender(const ChannelSender& other);
  ChannelSender(ChannelSender&& other) noexcept;
  ChannelSender& operator=(const ChannelSender& other);
  ChannelSender& operator=(ChannelSender&& other) noexcept;
  ~ChannelSender();

  // Queues the value without waiting; false when it was dropped.
  bool try_send(T v) const;
  // Queues the value, waiting for room when the channel is full; false when
  // the channel is (or becomes) closed. Build the value before the co_await
  // (`T v = ...; co_await tx.send(std::move(v));`): g++ 12 mishandles class
  // temporaries created inside a co_await expression.
  rt::Task<bool> send(T v) const;
  // The sink form: offers the value and forgets about it.
  void operator()(T v) const { (void)try_send(std::move(v)); }
  bool is_closed() const;

 private:
  void release() noexcept;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver();

  // The next queued value, if any, without waiting.
  std::optional<T> try_receive();
  // The next value; nullopt once the channel is closed, or when every sender
  // is gone and nothing is left.
  rt::Task<std::optional<T>> receive();

  enum class Status { Event, Timeout, Closed };
  struct Received {
    Status status = Status::Closed;
    std::optional<T> event;  // set for Status::Event
  };
  // As `receive`, but gives up after `timeout`.
  rt::Task<Received> receive_for(std::chrono::steady_clock::duration timeout);

  // Closes the channel (see above); a waiting `receive` then ends.
  void close();
  // A handle that closes the channel from elsewhere (any thread), as long as
  // the channel exists.
  std::function<void()> closer() const;
  // Undelivered values in the queue.
  std::size_t size() const;

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` values that count; `counts` (none: all
// count) tells which values count against the capacity.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity,
                                                             bool (*counts)(const T&) = nullptr);

}  // namespace fennowl
