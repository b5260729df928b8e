#include "net/server_admission.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/server_connection.h"
#include "net/wire.h"

namespace fennowl::http {

namespace {

using Clock = std::chrono::steady_clock;

// A new connection that has sent nothing for this long counts as idle when
// descriptors run low (before that its request may well be on its way).
constexpr auto kFreshGrace = std::chrono::seconds(1);

// The process's limit of open descriptors (a large number when there is
// none).
std::size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 30;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// How many descriptors the process holds besides the server's connections,
// once the event machinery of each of `executors` is up: the number of the
// lowest free one (every one below it is open; with gaps, more are). An
// event loop opens its descriptors (its poller, its wake-up and its timer)
// with its first I/O object: a timer opens them now, so that they are
// counted here and not taken later from the room of the connections.
std::size_t descriptors_held(const std::vector<boost::asio::any_io_executor>& executors) {
  for (const auto& ex : executors) boost::asio::steady_timer wake_up(ex);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::close(fd);
  return static_cast<std::size_t>(fd);
}

}  // namespace

Admission::Admission(std::vector<boost::asio::any_io_executor> loops, std::size_t descriptors_per_connection)
    : loops_(std::move(loops)),
      descriptors_per_connection_(descriptors_per_connection),
      fd_limit_(descriptor_limit()),
      fd_base_(descriptors_held(loops_)),
      busy_(std::make_unique<std::atomic<int>[]>(loops_.size())) {}

std::size_t Admission::fd_reserve() const {
  return std::max<std::size_t>(16, std::min<std::size_t>(fd_limit_ / 8, 256));
}

std::shared_ptr<ServerConnection> Admission::admit(std::shared_ptr<ConnectionOwner> owner,
                                                   boost::asio::ip::tcp::socket socket, std::size_t loop) {
  // Descriptors are handed out lowest first: this one's number is how many
  // are open below it.
  const auto fd = static_cast<std::size_t>(socket.native_handle());
  std::shared_ptr<ServerConnection> conn;
  std::uint64_t conn_id = 0;
  {
    std::lock_guard lock(mu_);
    conn_id = next_id_++;
    conn = std::make_shared<ServerConnection>(std::move(owner), std::move(socket), conn_id, loop);
    conns_.emplace(conn_id, conn);
  }
  // Close to the limit: an idle connection makes room, else this one is
  // answered 503 rather than taking descriptors the busy ones need. Each
  // connection let in may still open what it needs (an upstream
  // connection) at any time: room for that is kept for every one of them,
  // on top of the descriptors open now. Those are counted two ways, and
  // the larger count holds: by the new descriptor's number (every lower
  // one is open: this sees descriptors of any kind), and by what is known
  // to be open (the process's own at the start, the connections, the
  // client's connections in use or pooled; this sees the descriptors above
  // a gap that closed connections left). A client connection in use is
  // one a connection has opened: it is not promised twice.
  const std::size_t more = std::max<std::size_t>(1, descriptors_per_connection_) - 1;
  const std::size_t open = open_count();
  const std::size_t admitted = open - std::min(open, shedding_.load());
  const std::size_t by_number = fd + open * more;
  const std::size_t by_count =
      fd_base_ + open + std::max(wire::client_connections_open().load(), admitted * more);
  const bool low = std::max(by_number, by_count) + fd_reserve() >= fd_limit_;
  if (low && close_longest_idle(1, conn_id) == 0) {
    conn->shed = true;
    ++shedding_;
  }
  return conn;
}

std::size_t Admission::make_room() { return close_longest_idle(fd_reserve(), std::numeric_limits<std::uint64_t>::max()); }

std::size_t Admission::close_longest_idle(std::size_t count, std::uint64_t spare) {
  std::vector<std::shared_ptr<ServerConnection>> picked;
  std::vector<std::pair<Clock::rep, std::shared_ptr<ServerConnection>>> idle_ones;  // let go outside the lock
  {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    for (auto& [id, w] : conns_) {
      if (id == spare) continue;
      auto c = w.lock();
      // Idle: waiting for its next request after an answer, or new and
      // silent for a while (its request may be on its way before that).
      if (c && c->idle && !c->reclaimed && !c->shed && (c->served_any || now - c->accepted_at >= kFreshGrace))
        idle_ones.emplace_back(c->idle_since.load(), std::move(c));
    }
    count = std::min(count, idle_ones.size());
    std::partial_sort(idle_ones.begin(), idle_ones.begin() + static_cast<std::ptrdiff_t>(count), idle_ones.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) {
      idle_ones[i].second->reclaimed = true;
      picked.push_back(std::move(idle_ones[i].second));
    }
  }
  for (auto& c : picked) boost::asio::post(c->executor(), [c] { c->reclaim(); });
  return picked.size();
}

// Where a request that has arrived on a connection of loop `mine` is
// served: there, unless another loop serves fewer requests (a client may
// well keep sending on the connections of one of them). The chosen one
// counts the request until `leave`.
std::size_t Admission::enter(std::size_t mine) {
  const std::size_t n = loops_.size();
  if (n < 2) return mine;
  std::size_t best = mine;
  int least = busy_[mine].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n && least > 0; ++i) {
    const int b = busy_[i].load(std::memory_order_relaxed);
    if (b < least) {
      least = b;
      best = i;
    }
  }
  busy_[best].fetch_add(1, std::memory_order_relaxed);
  return best;
}

void Admission::leave(std::size_t loop) {
  if (loops_.size() >= 2) busy_[loop].fetch_sub(1, std::memory_order_relaxed);
}

bool Admission::place(ServerConnection& conn) {
  const std::size_t loop = conn.loop();
  std::size_t serving = enter(loop);
  if (serving != loop) {
    // The connection moves, with the request whose head it read, to the
    // loop that serves it: the same socket, bytes and parser under a new
    // connection object there.
    if (auto next = conn.hand_over(wire::strand_of(loops_[serving]), serving)) {
      {
        std::lock_guard lock(mu_);
        conns_[conn.id()] = next;
      }
      ServerConnection::start(std::move(next), true);
      return false;
    }
    // Served here after all.
    leave(serving);
    busy_[loop].fetch_add(1, std::memory_order_relaxed);
    serving = loop;
  }
  conn.serving_loop = serving;
  return true;
}

void Admission::served(ServerConnection& conn) { leave(conn.serving_loop); }

void Admission::ended(ServerConnection& conn) {
  if (conn.shed) --shedding_;
  std::lock_guard lock(mu_);
  conns_.erase(conn.id());
}

std::vector<std::shared_ptr<ServerConnection>> Admission::open() const {
  std::vector<std::shared_ptr<ServerConnection>> all;
  std::lock_guard lock(mu_);
  for (auto& [k, w] : conns_)
    if (auto c = w.lock()) all.push_back(std::move(c));
  return all;
}

std::size_t Admission::open_count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::size_t Admission::accepted() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

}  // namespace fennowl::http
