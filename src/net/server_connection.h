// One accepted connection of the HTTP server and the protocol spoken on it:
// reading request after request (with their time limits), framing the
// answers (whole, chunked, with a length or until the close), and noticing
// a client that left. A connection knows only its own socket and state;
// what it needs of the server (settings, handlers, hooks, where to serve a
// request) it asks of its ConnectionOwner. Private to net/ (only its .cpp
// files include this header): Asio is in it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "net/http_server.h"
#include "net/request_reader.h"

namespace fennowl::http {

class ServerConnection;

// What a connection asks of the server that accepted it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;

  virtual const ServerOptions& options() const = 0;
  // The server is stopping: no new request is read, an idle connection ends.
  virtual bool stopping() const = 0;

  // The request hook, before a request's handler runs.
  virtual void request_began(ServerRequest& req) = 0;
  // The response hook, for every answer head a handler writes.
  virtual void answer_head(const ServerRequest& req, ResponseHead& head) = 0;
  // The handler of `req`'s route; null when none matches. A HEAD request
  // without a route of its own is served by the GET route (`head_only`).
  virtual const Handler* route(const ServerRequest& req, bool& head_only) const = 0;
  // Answers a request that matched no route (the fallback handler).
  virtual rt::Task<void> no_route(ServerRequest& req, ResponseWriter& w) = 0;
  // Answers a connection there was no room to serve (the overload handler).
  virtual rt::Task<void> overloaded(ServerRequest& req, ResponseWriter& w) = 0;
  // The headers and body of an answer the connection writes by itself to
  // a head it cannot read (the error hook).
  virtual void shape_error(const ErrorAnswer& answer, Headers& headers, std::string& body) = 0;

  // Where the request whose head `conn` has just read is served: true to
  // serve it on `conn`, false when the connection was handed, with it, to
  // another loop (`conn` then ends without closing its socket). The request
  // is counted from here until `served`.
  virtual bool place(ServerConnection& conn) = 0;
  virtual void served(ServerConnection& conn) = 0;
  // The connection has closed (or was handed over): it leaves the server.
  virtual void ended(ServerConnection& conn) = 0;
};

// `socket` (open on one context) as a socket of `ex`, the same connection;
// nothing when it cannot be moved (the connection is closed then).
std::optional<boost::asio::ip::tcp::socket> moved_to(boost::asio::ip::tcp::socket socket,
                                                     const boost::asio::any_io_executor& ex);

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Clock = std::chrono::steady_clock;
  using tcp = boost::asio::ip::tcp;

  ServerConnection(std::shared_ptr<ConnectionOwner> owner, tcp::socket socket, std::uint64_t id, std::size_t loop);

  // Serves the connection on its executor until it ends. `head_read`: the
  // first request's head has been read already (a connection handed over).
  static void start(std::shared_ptr<ServerConnection> conn, bool head_read);

  std::uint64_t id() const { return id_; }
  // The index of its executor among the server's connection executors.
  std::size_t loop() const { return loop_; }
  // The loop that counts the request being served (see ConnectionOwner::place).
  std::size_t serving_loop = 0;
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  int descriptor() { return socket_.native_handle(); }

  // The same connection, with its unread bytes and the request whose head
  // was read, as a new connection object on `ex` (the executor of `loop`);
  // null (nothing changed) when the socket cannot be handed over.
  std::shared_ptr<ServerConnection> hand_over(const boost::asio::any_io_executor& ex, std::size_t loop);

  // ---- what the server reads to make room for new clients (any thread)
  // Waiting for a request that has not begun, since `idle_since` (steady
  // clock ticks).
  std::atomic<bool> idle{true};
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
  std::atomic<bool> reclaimed{false};   // picked to be closed for a new client
  std::atomic<bool> served_any{false};  // has answered a request
  // When the client connected: a connection may wait in the listen queue
  // before it is accepted, and its silence counts from its handshake.
  Clock::time_point accepted_at = Clock::now();
  // Answered by the overload handler: descriptors left no room for it (set
  // before it starts).
  bool shed = false;

  // ---- on the connection's executor
  // Closes the connection when it is still idle with nothing arrived;
  // otherwise it is no longer picked.
  void reclaim();
  // Closes the connection; with `only_idle`, only when it waits for a
  // request. A busy one is closed as a client that went away: its handler
  // is told (see ResponseWriter::cancel_on_client_gone).
  void close_if(bool only_idle);

  // ---- the request and its answer, for ServerRequest and ResponseWriter
  rt::Task<Result<std::string>> read_body(std::size_t limit);
  rt::Task<Status> send(ResponseHead head, std::string body);
  rt::Task<Status> start_stream(ResponseHead head, BodyFraming f);
  Status start_held(ResponseHead head, BodyFraming f);
  rt::Task<Status> write(std::string_view piece);
  rt::Task<Status> finish();
  rt::Task<Status> finish(std::string_view last);
  void abort();
  bool head_sent() const { return phase_ != Phase::none; }
  bool finished() const { return phase_ == Phase::done; }
  bool gone() const { return gone_; }
  static rt::Task<void> wait_gone(std::shared_ptr<ServerConnection> self);
  // A ClientWatch begins and ends.
  void watch_begins();
  void watch_ends() { --cancel_watches_; }

 private:
  enum class Phase { none, streaming, done };

  static rt::Task<void> run(std::shared_ptr<ServerConnection> self, bool head_read);
  rt::Task<void> serve(bool head_read);
  rt::Task<void> serve_one();
  rt::Task<void> serve_shed();

  // Reading
  rt::Task<std::optional<Status>> read_head();
  rt::Task<Status> read_more(std::optional<std::chrono::milliseconds> limit);
  rt::Task<bool> drain_body();
  std::optional<std::chrono::milliseconds> body_wait();
  void arm(std::optional<std::chrono::milliseconds> after);
  void wait_until(Clock::time_point at);

  // Answering
  void begin(ServerRequest& req, bool keep);
  rt::Task<void> end_answer(bool threw);
  void answer_bad_request(const Status& why);
  bool close_after() const;
  Status check_head(const ResponseHead& head) const;
  void prepare(ResponseHead& head);
  Result<std::string> open_stream(ResponseHead& head, BodyFraming f);
  template <class Buffers>
  std::size_t write_at_once(const Buffers& buffers, Status& failure);
  template <class Buffers>
  rt::Task<Status> write_rest(Buffers buffers, std::size_t done);
  template <class Buffers>
  rt::Task<Status> write_out(Buffers buffers);
  template <class Buffers>
  rt::Task<Status> write_after_held(const Buffers& buffers);

  // Watching for the client's leaving
  void watch_reads();
  void on_peeked(const boost::system::error_code& e, std::size_t n);
  void client_left();
  void mark_gone();
  void start_watch();
  void stop_watching();

  void close();

  std::shared_ptr<ConnectionOwner> owner_;
  const ServerOptions& options_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer write_timer_;  // bounds a write that waits for room
  std::uint64_t write_generation_ = 0;
  boost::asio::steady_timer gone_signal_;  // never expires; cancelled when the client is found gone
  // Bound to the connection's coroutine: emitted when the client is found
  // gone while a handler holds a ClientWatch (`cancel_watches_`). The
  // coroutine's completion handler holds the connection (see `start`), so
  // the signal outlives the coroutine.
  boost::asio::cancellation_signal cancel_signal_;
  int cancel_watches_ = 0;
  bool cancel_emitted_ = false;  // since the handler began
  char peeked_ = 0;              // the byte a watch peeks at
  std::string held_;             // a streamed answer's head, held back to go out with its first piece
  const std::uint64_t id_;
  const std::size_t loop_;
  std::uint64_t watch_generation_ = 0;
  std::optional<Clock::time_point> due_;  // when the waiting read is cut short
  bool timer_waiting_ = false;            // a wait of `timer_` is pending
  std::uint64_t read_watch_generation_ = 0;
  bool fired_ = false;
  bool watching_ = false;  // the socket is watched for the client going away
  RequestReader reader_;
  // The deadline of the request's body, once its reading has begun.
  bool body_begun_ = false;
  std::optional<Clock::time_point> body_deadline_;

  // The request being served.
  ServerRequest* request_ = nullptr;
  // A bound on every wait for the client's bytes (for a shed connection).
  std::optional<std::chrono::milliseconds> wait_cap_;
  bool head_only_ = false;  // a HEAD request: answers carry no body
  bool no_body_ = false;    // the answer carries no body (HEAD, 1xx, 204, 304)
  bool keep_alive_ = true;
  bool must_close_ = false;
  bool expects_continue_ = false;
  bool continue_sent_ = false;

  // Its answer.
  Phase phase_ = Phase::none;
  BodyFraming framing_;
  std::uint64_t written_ = 0;
  bool aborted_ = false;
  bool gone_ = false;
};

}  // namespace fennowl::http
