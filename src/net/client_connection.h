// The HTTP client's connections and the pool that keeps them alive: one
// connection to a server (its socket, TLS, and the watchdog that closes it
// when a time limit runs out), and the idle connections of one execution
// context, watched for their end and swept by age. Private to net/ (only
// its .cpp files include this header): Asio is in it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace fennowl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One connection to a server. While an exchange uses it, everything in it
// is touched only on that exchange's `home` executor (a strand): the
// exchange's operations run there, and so does the watchdog's closing of
// the connection. In the pool nobody uses it but the pool, which watches it
// for its end (see ConnectionPool). The watchdog's timer wait outlives
// exchanges (see `arm`): its state is under `watch_mu`.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(const asio::any_io_executor& ex, std::string k);

  // The executor of the connection's I/O objects: the io_context's own when
  // the caller runs on one (the handlers run on `home` anyway: they are
  // the exchange's coroutine's, and the watchdog is bound to it), so that
  // operations copy no strand; the connection's strand otherwise.
  asio::any_io_executor io_executor(const asio::any_io_executor& ex) const;

  asio::any_io_executor strand;  // the home of exchanges whose caller is not on a strand
  asio::any_io_executor home;    // of the exchange that uses the connection now (set under watch_mu)
  tcp::resolver resolver;
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;  // owns the socket once TLS starts
  asio::steady_timer timer;                           // the watchdog
  beast::flat_buffer buffer;                          // bytes read and not yet parsed
  char peeked = 0;                                    // the byte the pool's watch peeks at
  std::string key;
  std::atomic<bool> counted{false};  // among the client's open connections
  Clock::time_point idle_since{};
  std::uint64_t pooled = 0;  // counts its stays in the pool (under the pool's lock)
  std::mutex watch_mu;
  std::uint64_t watch_generation = 0;    // of the pending wait
  std::optional<Clock::time_point> due;  // when the watchdog closes the connection
  bool waiting = false;                  // a wait of the timer is pending
  bool fired = false;                    // the watchdog closed the connection (on `home`)

  ~Connection();

  tcp::socket& lowest();

  // Opens the socket for `protocol` (closing one opened before).
  void open(const tcp& protocol, boost::system::error_code& ec);
  void uncount();

  template <class F>
  auto with_stream(F&& f) {
    return tls ? f(*tls) : f(socket);
  }

  void close();

  // Begins an exchange on `h`.
  void set_home(asio::any_io_executor h);

  // At `at` the pending operation is aborted by closing the connection.
  // Re-arming or disarming forgets the previous time. The timer itself is
  // reset only when the new time is earlier than the wait already pending:
  // a wait that ends before the time looks again and waits on, so that a
  // stream's reads (armed and disarmed once per piece), and exchange after
  // exchange on a kept-alive connection, cost no timer operations of their
  // own. The wait runs on the timer's own executor and hands the closing
  // to the home of the exchange that armed it.
  void arm(std::optional<Clock::time_point> at);
  void disarm();
  // For a connection that goes idle: the pending wait, if any, is left to
  // run out with nothing to do, or to serve the next exchange.
  void park();

  // (Under watch_mu.)
  void wait_until(Clock::time_point at);

  // Whether a read would return at once: bytes wait in the socket (or, with
  // TLS, decrypted bytes in the TLS layer; a partial record could still
  // make the read wait).
  bool bytes_ready();

  // A connection in the pool should have nothing to read: bytes mean the
  // server closed it (end of stream) or sent something unasked.
  bool looks_idle();
};

// The idle connections of one execution context. A service of the context,
// so that the pooled connections go away with it. A pooled connection is
// watched: when the server closes it (or sends anything unasked) or its
// idle age runs out, it leaves the pool and is closed at once, rather than
// lingering half-closed until a request happens to take it. A stay in the
// pool costs no registration with the event loop and no timer of its own:
// the watch is a receive that peeks (at most one try at once), and one timer
// for the whole pool, armed for its oldest connection, reaps those whose age
// has run out.
class ConnectionPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& ctx) : service(ctx) {}

  static ConnectionPool& of(const asio::any_io_executor& ex);

  // An idle connection to `key` that still looks usable, or null.
  std::shared_ptr<Connection> take(const std::string& key);

  void put(std::shared_ptr<Connection> c);

 private:
  void shutdown() override;

  // Completes when the pooled connection's socket has something to read:
  // the server's end of it, bytes nobody asked for, or an error. (Under the
  // lock.)
  void watch(const std::shared_ptr<Connection>& c, std::uint64_t stay);

  // Takes the connection out of the pool and closes it, when it is still
  // there on the stay `stay`.
  void reap(const std::weak_ptr<Connection>& w, std::uint64_t stay);

  // (Under the lock.)
  void arm_sweep(Clock::time_point at);

  // Closes the connections whose idle age has run out, and arms the timer
  // for the oldest one left. Each list is in the order of its connections'
  // arrival: the oldest first.
  void sweep();

  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::optional<asio::steady_timer> sweep_;  // armed while the pool is not empty
  bool sweeping_ = false;
  bool shut_down_ = false;
};

}  // namespace fennowl::http
