/*
 * Opens, times and recycles the client's connections. An exchange takes an idle connection by key
 * or makes a new one, sets its home executor, and arms the watchdog around its waits; afterwards
 * the connection is pooled or closed. In the pool, a peeking receive and one shared age timer
 * compete with the next taker, and the stay number `pooled`, changed under the pool's lock,
 * decides whose claim still holds. `watch_generation` does the same for timer waits.
 */
#include "net/client_connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>

#include "net/wire.h"

namespace fennowl::http {

namespace {

constexpr std::size_t kMaxIdlePerKey = 256;
constexpr auto kMaxIdleAge = std::chrono::seconds(60);

}  // namespace

Connection::Connection(const asio::any_io_executor& ex, std::string k)
    : strand(wire::strand_of(wire::plain_executor_of(ex))),
      resolver(io_executor(ex)),
      socket(io_executor(ex)),
      timer(io_executor(ex)),
      key(std::move(k)) {}

asio::any_io_executor Connection::io_executor(const asio::any_io_executor& ex) const {
  auto plain = wire::plain_executor_of(ex);
  if (plain.target<asio::io_context::executor_type>()) return plain;
  return strand;
}

Connection::~Connection() { uncount(); }

tcp::socket& Connection::lowest() { return tls ? tls->next_layer() : socket; }

void Connection::open(const tcp& protocol, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  socket.close(ignored);
  // Uncounting before the new open means that trying several addresses in turn counts one
  // connection at most, and a failed open leaves none counted.
  uncount();
  socket.open(protocol, ec);
  if (ec) return;
  counted = true;
  ++wire::client_connections_open();
}

void Connection::uncount() {
  // The exchange makes repeated calls harmless: only the one that finds the flag set lowers the
  // global count.
  if (counted.exchange(false)) --wire::client_connections_open();
}

void Connection::close() {
  boost::system::error_code ignored;
  resolver.cancel();
  lowest().close(ignored);
  uncount();
}

void Connection::set_home(asio::any_io_executor h) {
  std::lock_guard lock(watch_mu);
  home = std::move(h);
}

void Connection::arm(std::optional<Clock::time_point> at) {
  std::lock_guard lock(watch_mu);
  due = at;
  if (!at) return;
  // With a wait pending for second 5 and a new time of 8, the timer is left alone: its handler
  // wakes at 5, sees `due` is 8 and waits again. A new time of 3 replaces the wait.
  if (waiting && timer.expiry() <= *at) return;
  wait_until(*at);
}

void Connection::disarm() {
  std::lock_guard lock(watch_mu);
  due.reset();
}

void Connection::park() { disarm(); }

void Connection::wait_until(Clock::time_point at) {
  // Resetting the timer cannot recall a handler already queued as successful; the new number makes
  // that one return without touching `waiting`.
  const std::uint64_t g = ++watch_generation;
  waiting = true;
  timer.expires_at(at);
  timer.async_wait([w = weak_from_this(), g](const boost::system::error_code& e) {
    auto self = w.lock();
    if (!self) return;
    std::lock_guard lock(self->watch_mu);
    if (self->watch_generation != g) return;
    self->waiting = false;
    if (e || !self->due) return;
    if (Clock::now() < *self->due) {
      self->wait_until(*self->due);
      return;
    }
    asio::post(self->home, [self, at = *self->due] {
      {
        std::lock_guard again(self->watch_mu);
        // Disarmed or armed anew meanwhile: the exchange went on.
        if (self->due != at) return;
      }
      // Set before closing, so that the operation aborted by the close is reported as a timeout
      // and not as an I/O error.
      self->fired = true;
      self->close();
    });
  });
}

bool Connection::bytes_ready() {
  if (tls) return SSL_pending(tls->native_handle()) > 0;
  boost::system::error_code ec;
  return socket.available(ec) > 0 && !ec;
}

bool Connection::looks_idle() {
  if (!lowest().is_open()) return false;
  char c;
  // The peek leaves any byte in place. A result of 0 is end of stream and 1 is unasked data; only
  // "would block" means open and quiet.
  ssize_t n = ::recv(lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::execution_context::id ConnectionPool::id;

ConnectionPool& ConnectionPool::of(const asio::any_io_executor& ex) {
  static std::mutex creation;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  // The lookup and the creation must be one step: a second thread creating the service in between
  // would make make_service throw.
  std::lock_guard lock(creation);
  if (asio::has_service<ConnectionPool>(ctx)) return asio::use_service<ConnectionPool>(ctx);
  {
    // Make sure the services a pooled connection uses exist before this
    // one: services are shut down and destroyed in the reverse order of
    // their creation.
    tcp::socket socket(ex);
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex);
    auto strand = asio::make_strand(ex);
  }
  auto& pool = asio::make_service<ConnectionPool>(ctx);
  pool.sweep_.emplace(wire::plain_executor_of(ex));
  return pool;
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::vector<std::shared_ptr<Connection>> dead;
  std::shared_ptr<Connection> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    // The newest connection is tried first, from the back; a rejected one goes to `dead` and the
    // next newest is tried.
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      ++c->pooled;  // its watch ends with nothing to do
      boost::system::error_code ignored;
      // Ends the pending peek with operation_aborted, which the watch ignores; if it had already
      // completed, the raised `pooled` makes reap return.
      c->lowest().cancel(ignored);
      if (now - c->idle_since <= kMaxIdleAge && c->looks_idle()) {
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
    if (list.empty()) idle_.erase(it);
  }
  return found;  // `dead` closes its connections outside the lock
}

void ConnectionPool::put(std::shared_ptr<Connection> c) {
  c->idle_since = Clock::now();
  std::shared_ptr<Connection> evicted;  // closed outside the lock
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  auto& list = idle_[c->key];
  // The 257th idle connection for a key pushes out the oldest, at the front.
  if (list.size() >= kMaxIdlePerKey) {
    evicted = std::move(list.front());
    ++evicted->pooled;
    list.erase(list.begin());
  }
  // The watch starts before another exchange can take the connection. An
  // end that came before it is found by its first try, or else is still to
  // be reported by the event loop, which then completes it.
  const std::uint64_t stay = ++c->pooled;
  watch(c, stay);
  // The pool was empty when no sweep is armed: this one is the oldest.
  if (!sweeping_) arm_sweep(c->idle_since + kMaxIdleAge);
  list.push_back(std::move(c));
}

void ConnectionPool::shutdown() {
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> gone;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    // Swapping lets the connections be destroyed after the lock is released.
    gone.swap(idle_);
  }
}

void ConnectionPool::watch(const std::shared_ptr<Connection>& c, std::uint64_t stay) {
  c->lowest().async_receive(asio::buffer(&c->peeked, 1), tcp::socket::message_peek,
                            [this, w = std::weak_ptr<Connection>(c), stay](const boost::system::error_code& e,
                                                                          std::size_t) {
                              // An aborted peek means the connection was taken or closed on this
                              // side, so there is nothing to reap.
                              if (e != asio::error::operation_aborted) reap(w, stay);
                            });
}

void ConnectionPool::reap(const std::weak_ptr<Connection>& w, std::uint64_t stay) {
  auto c = w.lock();
  if (!c) return;
  {
    std::lock_guard lock(mu_);
    // For example, a watch from stay 5 may report late, after a take made it 6 and a put made it
    // 7; it must not remove the connection now on stay 7.
    if (c->pooled != stay) return;  // taken meanwhile, or dropped
    auto it = idle_.find(c->key);
    if (it == idle_.end()) return;
    auto& list = it->second;
    auto at = std::find(list.begin(), list.end(), c);
    if (at == list.end()) return;
    list.erase(at);
    if (list.empty()) idle_.erase(it);
    ++c->pooled;
  }
  c->close();
}

void ConnectionPool::arm_sweep(Clock::time_point at) {
  sweeping_ = true;
  sweep_->expires_at(at);
  sweep_->async_wait([this](const boost::system::error_code& e) {
    if (!e) sweep();
  });
}

void ConnectionPool::sweep() {
  std::vector<std::shared_ptr<Connection>> expired;
  {
    std::lock_guard lock(mu_);
    sweeping_ = false;
    if (shut_down_) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> oldest;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      // Each list is oldest first, so everything before the first young entry has expired. An age
      // of exactly 60 seconds counts as expired, so a sweep firing on time removes its connection
      // instead of re-arming for the same moment.
      auto kept = std::find_if(list.begin(), list.end(),
                               [&](const auto& c) { return now - c->idle_since < kMaxIdleAge; });
      for (auto i = list.begin(); i != kept; ++i) {
        ++(*i)->pooled;
        expired.push_back(std::move(*i));
      }
      list.erase(list.begin(), kept);
      if (list.empty()) {
        it = idle_.erase(it);
        continue;
      }
      if (!oldest || list.front()->idle_since < *oldest) oldest = list.front()->idle_since;
      ++it;
    }
    // The connection the timer was armed for may have been taken since, so a sweep can expire
    // nothing and just move on to the oldest one left. With an empty pool the timer stays unarmed
    // until the next put.
    if (oldest) arm_sweep(*oldest + kMaxIdleAge);
  }
  for (auto& c : expired) c->close();
}

}  // namespace fennowl::http
