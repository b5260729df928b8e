// A single-value watch channel: one or more senders publish the latest value,
// receivers read it and can wait for the next change. Publishing replaces the
// value under the channel's lock, bumps a version counter and wakes every
// waiting receiver.
//
// The value and its version are kept here; the waiting is Asio's: each
// receiver has a one-place Asio channel (watch.cpp) that a publication fills
// when it is empty, so wake-ups coalesce. The version, not the wake-up, says
// whether there is news, and it is looked at before every wait: so a waiting
// receiver can take part in Asio cancellation like any other operation (a
// wake-up lost around a cancelled wait is made up by that look).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime.h"

namespace fennowl {

namespace detail {
// The wake-up of one watch receiver: a one-place Asio channel.
class WatchWakeup {
 public:
  explicit WatchWakeup(rt::asio::any_io_executor ex);
  ~WatchWakeup();
  WatchWakeup(const WatchWakeup&) = delete;
  WatchWakeup& operator=(const WatchWakeup&) = delete;
  void notify();  // any thread; never blocks; wake-ups coalesce
  // Completes after a notify (or at once when one is pending); throws
  // operation_aborted when the waiting coroutine is cancelled.
  rt::Task<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace detail

template <class T>
class Watch {
  struct State {
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<detail::WatchWakeup>> waiters;
    std::atomic<int> receivers{0};
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver {
   public:
    Receiver(std::shared_ptr<State> st, rt::asio::any_io_executor ex)
        : st_(std::move(st)), signal_(std::make_shared<detail::WatchWakeup>(ex)) {
      std::lock_guard lk(st_->mu);
      seen_ = st_->version;
      st_->waiters.push_back(signal_);
      st_->receivers.fetch_add(1);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (st_) st_->receivers.fetch_sub(1);
    }

    // The latest value; marks it as seen.
    T borrow_and_update() {
      std::lock_guard lk(st_->mu);
      seen_ = st_->version;
      return st_->value;
    }
    T borrow() const {
      std::lock_guard lk(st_->mu);
      return st_->value;
    }
    bool has_changed() const {
      std::lock_guard lk(st_->mu);
      return st_->version != seen_;
    }
    // Waits until a value newer than the last one seen is published.
    // Returns false when the sender closed the channel. The receiver must
    // outlive the wait.
    rt::Task<bool> changed() {
      for (;;) {
        int state = 0;  // 0: wait, 1: changed, 2: closed
        {
          std::lock_guard lk(st_->mu);
          if (st_->version != seen_) state = 1;
          else if (st_->closed) state = 2;
        }
        if (state == 1) co_return true;
        if (state == 2) co_return false;
        co_await signal_->wait();
      }
    }

   private:
    std::shared_ptr<State> st_;
    std::shared_ptr<detail::WatchWakeup> signal_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    explicit Sender(T initial = T{}) : st_(std::make_shared<State>(std::move(initial))) {}
    void publish(T v) {
      std::vector<std::shared_ptr<detail::WatchWakeup>> wake;
      {
        std::lock_guard lk(st_->mu);
        st_->value = std::move(v);
        ++st_->version;
        collect(wake);
      }
      for (auto& w : wake) w->notify();
    }
    int receiver_count() const { return st_->receivers.load(); }
    Receiver subscribe(rt::asio::any_io_executor ex) const { return Receiver(st_, std::move(ex)); }
    T borrow() const {
      std::lock_guard lk(st_->mu);
      return st_->value;
    }
    // Tells waiting receivers that no more values will come.
    void close() {
      std::vector<std::shared_ptr<detail::WatchWakeup>> wake;
      {
        std::lock_guard lk(st_->mu);
        st_->closed = true;
        collect(wake);
      }
      for (auto& w : wake) w->notify();
    }

   private:
    void collect(std::vector<std::shared_ptr<detail::WatchWakeup>>& out) {
      auto& ws = st_->waiters;
      for (auto it = ws.begin(); it != ws.end();) {
        if (auto p = it->lock()) {
          out.push_back(std::move(p));
          ++it;
        } else {
          it = ws.erase(it);
        }
      }
    }
    std::shared_ptr<State> st_;
  };
};

}  // namespace fennowl
