// The agent-event channel: a bounded multi-producer, single-consumer queue
// of `AgentEvent`s between the agent (and the orchestration tasks) and the
// terminal interface.
//
// - `EventSender::try_send` never waits: when the channel already holds
//   `capacity` undelivered events, or has been closed, the event is dropped.
// - A `Done` is never dropped for lack of room: it does not count against
//   the capacity, so the end of a turn always reaches the reader and the
//   terminal cannot wait for ever. (Only a closed channel drops it.)
// - `EventSender::send` waits for room instead of dropping.
// - The reader gets events in the order they were accepted. When every
//   sender is gone the reader still gets what is queued, then the end.
// - Destroying the receiver closes the channel: from then on every event is
//   dropped silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "agent_events.h"
#include "runtime.h"

namespace fennowl::agent {

inline constexpr std::size_t kEventChannelCapacity = 256;

namespace detail {
struct EventChannelState;
}

class EventReceiver;

class EventSender {
 public:
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(const EventSender& other);
  EventSender& operator=(EventSender&& other) noexcept;
  ~EventSender();

  // Queues the event without waiting; false when it was dropped.
  bool try_send(AgentEvent ev) const;

  // Queues the event, waiting for room when the channel is full; false when
  // the channel is (or becomes) closed. Build the event before the co_await
  // (`AgentEvent ev = Warning{...}; co_await tx.send(std::move(ev));`):
  // g++ 12 mishandles class temporaries created inside a co_await expression.
  rt::Task<bool> send(AgentEvent ev) const;

  // The sink form: offers the event and forgets about it.
  void operator()(AgentEvent ev) const { (void)try_send(std::move(ev)); }

  bool is_closed() const;

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel(std::size_t);
  explicit EventSender(std::shared_ptr<detail::EventChannelState> s);
  void release() noexcept;
  std::shared_ptr<detail::EventChannelState> state_;
};

class EventReceiver {
 public:
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next queued event, if any, without waiting.
  std::optional<AgentEvent> try_receive();

  // The next event; nullopt once the channel is closed, or when every sender
  // is gone and nothing is left.
  rt::Task<std::optional<AgentEvent>> receive();

  enum class Status { Event, Timeout, Closed };
  struct Received {
    Status status = Status::Closed;
    std::optional<AgentEvent> event;  // set for Status::Event
  };

  // As `receive`, but gives up after `timeout`.
  rt::Task<Received> receive_for(std::chrono::steady_clock::duration timeout);

  // Closes the channel: queued events are discarded, senders drop what
  // they offer from now on, waiting senders are released with false.
  void close();

  // Undelivered events in the queue.
  std::size_t size() const;

 private:
  friend std::pair<EventSender, EventReceiver> make_event_channel(std::size_t);
  explicit EventReceiver(std::shared_ptr<detail::EventChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EventChannelState> state_;
};

// A new channel with room for `capacity` events besides turn ends.
std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity = kEventChannelCapacity);

}  // namespace fennowl::agent
