/*
 * Carries AgentEvent values from senders to one receiver through a bounded queue, suspending
 * coroutines rather than blocking threads when it is full or empty. Both ends share one
 * EventChannelState, guarded by its mutex. When push or take cannot proceed, the coroutine
 * registers a waiter and tries again once resumed, since a wake only means that something may have
 * changed. Waiters are moved out of the state under the lock and completed after it is released.
 * The receiver reaches the end when it closes the channel, or when the last sender is gone and the
 * queue is drained.
 */
#include "event_channel.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace fennowl::agent {

namespace asio = boost::asio;

namespace detail {

// A suspended operation waiting for the channel to change. `complete`
// resumes it on its own executor (never inline).
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(bool woken) = 0;
};

// Hides the handler's concrete type so that the state can store it as a Waiter. `complete` moves
// the handler away, so it may be called only once.
template <class Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
  void complete(bool woken) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), woken]() mutable { std::move(h)(woken); });
  }
  Handler handler;
};

struct EventChannelState {
  explicit EventChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<AgentEvent> queue;
  const std::size_t capacity;
  std::size_t ordinary = 0;  // queued events that count against the capacity
  std::size_t senders = 0;
  bool closed = false;
  std::unique_ptr<Waiter> reader;
  // Identifies the wait that `reader` belongs to, so that a timer can tell whether its own wait is
  // still the registered one.
  std::uint64_t reader_id = 0;
  std::uint64_t next_reader_id = 0;
  std::vector<std::unique_ptr<Waiter>> writers;
};

}  // namespace detail

namespace {

using State = detail::EventChannelState;
using WaiterPtr = std::unique_ptr<detail::Waiter>;

// Done is exempt, so it can be queued on a full channel as long as the channel is open.
bool counts_against_capacity(const AgentEvent& ev) { return !std::holds_alternative<Done>(ev); }

// Result of one look at the queue, taken under the lock.
struct Take {
  std::optional<AgentEvent> event;
  bool finished = false;  // closed, or no sender left and nothing queued
};

// Never waits. The end is looked at only when the queue is empty, so events left behind by
// departed senders are still delivered.
Take take(State& s) {
  std::vector<WaiterPtr> writers;
  Take out;
  {
    std::lock_guard lk(s.mu);
    if (!s.queue.empty()) {
      out.event = std::move(s.queue.front());
      s.queue.pop_front();
      if (counts_against_capacity(*out.event)) {
        --s.ordinary;
        // Every waiting writer is woken for one free place; those that lose the race find the
        // channel full and wait again. Taking a Done frees no place, so it wakes no writer.
        writers.swap(s.writers);
      }
    } else {
      out.finished = s.closed || s.senders == 0;
    }
  }
  for (auto& w : writers) w->complete(true);
  return out;
}

// Queues `ev` unless the channel is closed or (for events that count) full.
// On success the waiting reader, if any, is resumed.
enum class Push { Queued, Full, Closed };

// Moves from `ev` only when it returns Queued; send_impl relies on this to retry with the same
// event after Full.
Push push(State& s, AgentEvent& ev) {
  WaiterPtr reader;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return Push::Closed;
    const bool counts = counts_against_capacity(ev);
    // With capacity 2 and two ordinary events queued, a third gets Full, while a Done still goes
    // in and leaves `ordinary` at 2.
    if (counts && s.ordinary >= s.capacity) return Push::Full;
    s.queue.push_back(std::move(ev));
    if (counts) ++s.ordinary;
    reader = std::move(s.reader);
  }
  if (reader) reader->complete(true);
  return Push::Queued;
}

// Completes with true when the reader may find something (an event, the
// close, the last sender gone), with false when `timer` (optional) expired.
template <class Token>
auto async_wait_readable(std::shared_ptr<State> s, asio::steady_timer* timer, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [s = std::move(s), timer](auto handler) {
        using H = detail::HandlerWaiter<decltype(handler)>;
        std::unique_lock lk(s->mu);
        // Checked again under the lock that registers the waiter: an event pushed since the
        // caller's take found no reader to wake, and would otherwise go unnoticed.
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
        // A cancelled timer lands here too, so the id decides, not the error code. If wait 1 was
        // woken by an event and wait 2 is now registered, the late callback of wait 1 sees
        // reader_id 2 and leaves it alone.
        timer->async_wait([s, id](const boost::system::error_code&) {
          WaiterPtr w;
          {
            std::lock_guard g(s->mu);
            if (s->reader && s->reader_id == id) w = std::move(s->reader);
          }
          if (w) w->complete(false);
        });
      },
      token);
}

// Completes when an event that counts may fit, or the channel closed.
template <class Token>
auto async_wait_writable(std::shared_ptr<State> s, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [s = std::move(s)](auto handler) {
        using H = detail::HandlerWaiter<decltype(handler)>;
        std::unique_lock lk(s->mu);
        // Closes the same gap for writers: a place freed after push returned Full would otherwise
        // wake nobody.
        if (s->closed || s->ordinary < s->capacity) {
          lk.unlock();
          H(std::move(handler)).complete(true);
          return;
        }
        s->writers.push_back(std::make_unique<H>(std::move(handler)));
      },
      token);
}

rt::Task<bool> send_impl(std::shared_ptr<State> s, AgentEvent ev) {
  if (!s) co_return false;
  for (;;) {
    switch (push(*s, ev)) {
      case Push::Queued: co_return true;
      case Push::Closed: co_return false;
      case Push::Full: break;
    }
    co_await async_wait_writable(s, asio::use_awaitable);
  }
}

rt::Task<std::optional<AgentEvent>> receive_impl(std::shared_ptr<State> s) {
  if (!s) co_return std::nullopt;
  for (;;) {
    Take t = take(*s);
    if (t.event) co_return std::move(t.event);
    if (t.finished) co_return std::nullopt;
    co_await async_wait_readable(s, nullptr, asio::use_awaitable);
  }
}

rt::Task<EventReceiver::Received> receive_for_impl(std::shared_ptr<State> s,
                                                   std::chrono::steady_clock::duration timeout) {
  using R = EventReceiver::Received;
  if (!s) co_return R{};
  // Fixed once, so wakes that bring no event do not extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Looking before the deadline check means that a zero timeout still returns a queued event, as
    // does one that arrives just as the timer expires.
    Take t = take(*s);
    if (t.event) co_return R{EventReceiver::Status::Event, std::move(t.event)};
    if (t.finished) co_return R{EventReceiver::Status::Closed, std::nullopt};
    if (std::chrono::steady_clock::now() >= deadline) co_return R{EventReceiver::Status::Timeout, std::nullopt};
    timer.expires_at(deadline);
    co_await async_wait_readable(s, &timer, asio::use_awaitable);
  }
}

}  // namespace

// ---- EventSender ----

EventSender::EventSender(std::shared_ptr<detail::EventChannelState> s) : state_(std::move(s)) {
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

EventSender::EventSender(const EventSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  ++state_->senders;
}

// The count stays as it is: the moved-from sender has no state left, so its release does nothing.
EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(const EventSender& other) {
  // The temporary is counted before the old state is released; between two senders of one channel
  // the count goes 2, 3, 2.
  if (this != &other) *this = EventSender(other);
  return *this;
}

EventSender& EventSender::operator=(EventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventSender::~EventSender() { release(); }

void EventSender::release() noexcept {
  if (!state_) return;
  WaiterPtr reader;
  {
    std::lock_guard lk(state_->mu);
    // The last sender wakes the reader so that it can see the end. `closed` stays false, and
    // queued events remain.
    if (--state_->senders == 0) reader = std::move(state_->reader);
  }
  if (reader) reader->complete(true);
  state_.reset();
}

bool EventSender::try_send(AgentEvent ev) const {
  if (!state_) return false;
  return push(*state_, ev) == Push::Queued;
}

rt::Task<bool> EventSender::send(AgentEvent ev) const { return send_impl(state_, std::move(ev)); }

bool EventSender::is_closed() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

// ---- EventReceiver ----

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

EventReceiver::~EventReceiver() { close(); }

std::optional<AgentEvent> EventReceiver::try_receive() {
  if (!state_) return std::nullopt;
  return take(*state_).event;
}

rt::Task<std::optional<AgentEvent>> EventReceiver::receive() { return receive_impl(state_); }

rt::Task<EventReceiver::Received> EventReceiver::receive_for(std::chrono::steady_clock::duration timeout) {
  return receive_for_impl(state_, timeout);
}

void EventReceiver::close() {
  if (!state_) return;
  WaiterPtr reader;
  std::vector<WaiterPtr> writers;
  // Declared outside the locked block, so the discarded events are destroyed after the mutex is
  // released.
  std::deque<AgentEvent> dropped;
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->ordinary = 0;
    reader = std::move(state_->reader);
    writers.swap(state_->writers);
  }
  if (reader) reader->complete(true);
  // Woken senders find the channel closed and return false.
  for (auto& w : writers) w->complete(true);
}

std::size_t EventReceiver::size() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  // Includes Done events, so the result can exceed the capacity.
  return state_->queue.size();
}

std::pair<EventSender, EventReceiver> make_event_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::EventChannelState>(capacity);
  return {EventSender(s), EventReceiver(s)};
}

}  // namespace fennowl::agent
