#include "net/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "net/http_client.h"
#include "net/wire.h"

namespace fennowl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kServerReadSize = 64 * 1024;
constexpr std::string_view kBodyTooLarge = "length limit exceeded";
// A new connection that has sent nothing for this long counts as idle when
// descriptors run low (before that its request may well be on its way).
constexpr auto kFreshGrace = std::chrono::seconds(1);
// How long a connection that descriptors leave no room for may take to
// send its request head, and the rest of its request, before its 503.
constexpr auto kShedWait = std::chrono::milliseconds(1000);

Error client_gone_error() { return Error(ErrorKind::closed, "the client closed the connection"); }

// Now + `d`, or nothing (no limit).
std::optional<Clock::time_point> after(std::optional<std::chrono::milliseconds> d) {
  if (!d) return std::nullopt;
  return wire::later(Clock::now(), *d);
}

// The wait allowed for one read: `per_read`, cut short by `deadline`.
std::optional<std::chrono::milliseconds> within(std::optional<std::chrono::milliseconds> per_read,
                                                std::optional<Clock::time_point> deadline) {
  if (!deadline) return per_read;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  if (!per_read || left < *per_read) return left;
  return per_read;
}

// The process's limit of open descriptors (a large number when there is
// none).
std::size_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 30;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// `socket` (open on one context) as a socket of `ex`, the same connection;
// nothing when it cannot be moved (the connection is closed then).
std::optional<tcp::socket> moved_to(tcp::socket socket, const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const int fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

}  // namespace

bool is_body_too_large(const Error& e) { return e.is(ErrorKind::invalid_input) && e.message() == kBodyTooLarge; }

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor executor, ServerOptions opts)
      : ex(std::move(executor)),
        options(std::move(opts)),
        busy(std::make_unique<std::atomic<int>[]>(options.connection_executors.size())) {}

  struct Listener {
    std::mutex mu;  // guards `acceptor` against a close racing the next accept
    std::optional<tcp::acceptor> acceptor;
    bool open = false;
  };

  asio::any_io_executor ex;
  ServerOptions options;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)
  std::map<std::string, std::vector<std::string>> methods_of_path;
  FallbackHandler fallback;
  Handler overload;
  std::function<void(ServerRequest&)> request_hook;
  std::function<void(const ServerRequest&, ResponseHead&)> response_hook;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::map<std::uint64_t, std::weak_ptr<ServerConnection>> conns;
  std::uint64_t next_id = 0;
  std::size_t next_executor = 0;  // the connection_executors entry of the next connection
  // Requests being served on each of the connection_executors.
  std::unique_ptr<std::atomic<int>[]> busy;

  // The executor of the next accepted connection, and its index in
  // connection_executors (0 when there are none).
  std::pair<asio::any_io_executor, std::size_t> connection_executor() {
    if (options.connection_executors.empty()) return {wire::strand_of(ex), 0};
    std::lock_guard lock(mu);
    const auto& all = options.connection_executors;
    const std::size_t i = next_executor++ % all.size();
    return {wire::strand_of(all[i]), i};
  }

  // Where a request that has arrived on a connection of executor `mine`
  // is served: there, unless another executor serves fewer requests
  // (a client may well keep sending on the connections of one of them).
  // The chosen one counts the request until `leave`.
  std::size_t enter(std::size_t mine) {
    const std::size_t n = options.connection_executors.size();
    if (n < 2) return mine;
    std::size_t best = mine;
    int least = busy[mine].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n && least > 0; ++i) {
      const int b = busy[i].load(std::memory_order_relaxed);
      if (b < least) {
        least = b;
        best = i;
      }
    }
    busy[best].fetch_add(1, std::memory_order_relaxed);
    return best;
  }
  void leave(std::size_t loop) {
    if (options.connection_executors.size() >= 2) busy[loop].fetch_sub(1, std::memory_order_relaxed);
  }

  // Descriptors kept free for the rest of the process (upstream
  // connections, files): an accepted connection whose descriptor reaches
  // into them makes room by closing an idle connection.
  std::size_t fd_limit = descriptor_limit();
  std::size_t fd_reserve() const { return std::max<std::size_t>(16, std::min<std::size_t>(fd_limit / 8, 256)); }
  // Connections being answered by the overload handler. They hold
  // descriptors of the reserve too: beyond half of it, new connections wait
  // in the listen queue (not refused, not closed) until some have gone.
  std::atomic<std::size_t> shedding{0};
  bool shedding_full() const { return shedding.load() >= fd_reserve() / 2; }

  void accept_next(std::shared_ptr<Listener> l);
  void on_accept(const std::shared_ptr<Listener>& l, tcp::socket socket, std::size_t loop);
  // Closes up to `count` of the connections that have waited longest for
  // their next request (not `spare`); how many were picked.
  std::size_t close_longest_idle(std::size_t count, std::uint64_t spare);
  void close_listeners();
  void close_connections(bool only_idle);
  std::size_t open_connections() const {
    std::lock_guard lock(mu);
    return conns.size();
  }
};

// One accepted connection: reads requests one after the other and runs
// their handlers. Everything here runs on the socket's strand.
class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::shared_ptr<Server::Impl> s, tcp::socket sock, std::uint64_t conn_id, std::size_t loop_index)
      : server(std::move(s)),
        socket(std::move(sock)),
        timer(socket.get_executor()),
        write_timer(socket.get_executor()),
        gone_signal(socket.get_executor(), Clock::time_point::max()),
        id(conn_id),
        loop(loop_index) {}

  std::shared_ptr<Server::Impl> server;
  tcp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer write_timer;  // bounds a write that waits for room
  std::uint64_t write_generation = 0;
  asio::steady_timer gone_signal;  // never expires; cancelled when the client is found gone
  // Bound to the connection's coroutine: emitted when the client is found
  // gone while a handler holds a ClientWatch (`cancel_watches`).
  asio::cancellation_signal cancel_signal;
  int cancel_watches = 0;
  bool cancel_emitted = false;  // since the handler began
  char peeked = 0;              // the byte a watch peeks at
  std::string held;             // a streamed answer's head, held back to go out with its first piece
  std::uint64_t id;
  std::size_t loop;  // the index of the socket's executor in the server's connection_executors
  std::uint64_t watch_generation = 0;
  std::optional<Clock::time_point> due;  // when the waiting read is cut short
  bool timer_waiting = false;            // a wait of `timer` is pending
  std::uint64_t read_watch_generation = 0;
  bool fired = false;
  bool watching = false;  // the socket is watched for the client going away
  beast::flat_buffer buffer;
  std::optional<wire::Parser<true>> parser;
  // The deadline of the request's body, once its reading has begun.
  bool body_begun = false;
  std::optional<Clock::time_point> body_deadline;

  // The request being served.
  ServerRequest* request = nullptr;
  // Waiting for a request that has not begun, since `idle_since` (steady
  // clock ticks); read by the server when it makes room for new clients.
  std::atomic<bool> idle{true};
  std::atomic<Clock::rep> idle_since{Clock::now().time_since_epoch().count()};
  std::atomic<bool> reclaimed{false};  // picked to be closed for a new client
  std::atomic<bool> served_any{false};  // has answered a request
  const Clock::time_point accepted_at = Clock::now();
  // Answered by the overload handler: descriptors left no room for it.
  bool shed = false;
  // A bound on every wait for the client's bytes (for a shed connection).
  std::optional<std::chrono::milliseconds> wait_cap;
  // The client has ended its side: no more requests come.
  bool peer_done = false;
  bool head_only = false;  // a HEAD request: answers carry no body
  bool no_body = false;    // the answer carries no body (HEAD, 1xx, 204, 304)
  bool keep_alive = true;
  bool must_close = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool head_too_large = false;

  // Its answer.
  enum class Phase { none, streaming, done };
  Phase phase = Phase::none;
  BodyFraming framing;
  std::uint64_t written = 0;
  bool aborted = false;
  bool gone = false;

  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // A read that waits is cut short at `after` from now (nothing: no limit)
  // by cancelling it, not by closing the connection, so that an expired
  // request can still be answered. Re-arming or disarming forgets the
  // previous time; the timer itself is reset only when the new time comes
  // before the wait already pending (a wait that ends early looks again and
  // waits on), so that the reads of request after request cost no timer
  // operations of their own.
  void arm(std::optional<std::chrono::milliseconds> after) {
    due.reset();
    if (!after) return;
    fired = false;
    due = wire::later(Clock::now(), *after);
    if (!due || (timer_waiting && timer.expiry() <= *due)) return;
    wait_until(*due);
  }
  void wait_until(Clock::time_point at) {
    const std::uint64_t g = ++watch_generation;
    timer_waiting = true;
    timer.expires_at(at);
    timer.async_wait([w = weak_from_this(), g](const boost::system::error_code& e) {
      auto self = w.lock();
      if (!self || self->watch_generation != g) return;
      self->timer_waiting = false;
      if (e || !self->due) return;
      if (Clock::now() < *self->due) {
        self->wait_until(*self->due);
        return;
      }
      self->due.reset();
      self->fired = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  // While a streamed answer is written, or a handler works on its answer
  // once the request has been read, watches the socket for the client going
  // away, without taking any bytes.
  //
  // An end of input alone does not mean the client has gone: a client that
  // shuts down its sending side after its request (HTTP/1.0-style tools)
  // still reads the answer, and is owed it. It does mean no more requests
  // come, so the connection closes after this answer. To tell that
  // half-close from a client that closed its socket altogether (which also
  // reads as an end of input), one byte of urgent data is sent: a socket
  // that is still open takes it out of band, so its reader never sees it in
  // the answer, while a closed one has nothing left to take it and its
  // system answers with a reset. From then on only an error (that reset, or
  // any later one) wakes the watch. A client that half-closes and later
  // closes altogether is noticed at the next write that fails.
  void watch_reads() {
    watching = true;
    const std::uint64_t g = ++read_watch_generation;
    if (peer_done) {
      socket.async_wait(tcp::socket::wait_error, [self = shared_from_this(), g](const boost::system::error_code& e) {
        if (e || self->read_watch_generation != g || !self->watching) return;
        self->on_error_wake();
      });
      return;
    }
    // A receive that peeks (and so takes no byte) rather than a wait for
    // readiness, which would register the socket with the event loop anew
    // each time: this one costs at most a try at once.
    socket.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                         [self = shared_from_this(), g](const boost::system::error_code& e, std::size_t n) {
                           if (e == asio::error::operation_aborted || self->read_watch_generation != g ||
                               !self->watching)
                             return;
                           self->on_peeked(e, n);
                         });
  }
  void on_error_wake() {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      // Woken without an error (urgent data of the client's own): nothing
      // more to learn here; writes still report a client that has gone.
      watching = false;
      return;
    }
    client_left();
  }
  void on_peeked(const boost::system::error_code& e, std::size_t n) {
    if (!e && n > 0) {
      watching = false;  // the client sent more (a next request): it is still there
      return;
    }
    if (e && e != asio::error::eof) {
      client_left();
      return;
    }
    peer_done = true;
    must_close = true;
    const char probe = 0;
    if (::send(socket.native_handle(), &probe, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != EINTR) {
      client_left();
      return;
    }
    watch_reads();
  }
  void client_left() {
    mark_gone();
    boost::system::error_code ignored;
    socket.cancel(ignored);  // a write waiting for room fails now
    if (cancel_watches > 0 && !cancel_emitted) {
      // Runs as a handler of its own, while the connection's coroutine is
      // suspended: what it awaits is cancelled.
      cancel_emitted = true;
      cancel_signal.emit(asio::cancellation_type::terminal);
    }
  }
  void mark_gone() {
    gone = true;
    gone_signal.cancel();  // wakes the waiters of `wait_gone`
  }

  // Before the answer has begun the socket is watched from here on, once the
  // body has been read (before that its end cannot be told from the
  // client's).
  void start_watch() {
    if (!gone && !watching && phase == Phase::none && !aborted && !body_unread() && socket.is_open()) watch_reads();
  }

  // Completes once the client is known to have gone away, or when the
  // waiting coroutine is cancelled.
  static rt::Task<void> wait_gone(std::shared_ptr<ServerConnection> self) {
    self->start_watch();
    while (!self->gone) {
      boost::system::error_code ec;
      co_await self->gone_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  void stop_watching() {
    if (!watching) return;
    watching = false;
    ++read_watch_generation;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  bool body_unread() const { return parser && !parser->is_done(); }

  bool close_after() const {
    if (!keep_alive || must_close || server->stopping) return true;
    if (body_unread()) {
      if (expects_continue && !continue_sent) return true;
      auto len = parser->content_length();
      if (len && *len > server->options.drain_limit) return true;
    }
    return false;
  }

  std::string head_text(ResponseHead& head, BodyFraming f, bool close_conn) {
    // Statuses that never have a body have no framing either.
    const bool framed = !(head.status / 100 == 1 || head.status == 204 || head.status == 304);
    std::string reason = head.reason;
    if (reason.empty()) reason = std::string(canonical_reason(head.status));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", head.status, reason);
    for (const auto& [k, v] : head.headers) {
      if (wire::iequals(k, "content-length") || wire::iequals(k, "transfer-encoding") || wire::iequals(k, "connection"))
        continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (framed) {
      switch (f.kind) {
        case BodyFraming::Kind::length: out += fmt::format("Content-Length: {}\r\n", f.length); break;
        case BodyFraming::Kind::chunked: out += "Transfer-Encoding: chunked\r\n"; break;
        case BodyFraming::Kind::until_close: break;
      }
    }
    if (close_conn) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // Writes what the socket takes at once (most answers and pieces), without
  // a trip through the event loop: the bytes written; `failure` is set when
  // the client is gone.
  template <class Buffers>
  std::size_t write_at_once(const Buffers& buffers, Status& failure) {
    if (gone) {
      failure = client_gone_error();
      return 0;
    }
    boost::system::error_code ec;
    std::size_t n = 0;
    if (socket.is_open()) n = wire::write_now(socket.native_handle(), buffers, ec);
    if (ec) {
      mark_gone();
      failure = Error(ErrorKind::closed, "the client closed the connection", Error(ec.message()));
    }
    return n;
  }

  // Writes `buffers` but their first `done` bytes, waiting for room.
  template <class Buffers>
  rt::Task<Status> write_rest(Buffers buffers, std::size_t done) {
    boost::system::error_code ec;
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(done);
    // A client that stops reading is given up after the write time-out: the
    // connection is closed, and the answer's producer learns it is gone.
    const std::uint64_t g = ++write_generation;
    if (const auto limit = server->options.write_timeout) {
      write_timer.expires_after(*limit);
      write_timer.async_wait([w = weak_from_this(), g](const boost::system::error_code& e) {
        if (e) return;
        auto self = w.lock();
        if (!self || self->write_generation != g) return;
        self->mark_gone();
        self->close();
      });
    }
    co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
    ++write_generation;
    write_timer.cancel();
    if (ec) {
      mark_gone();
      co_return Error(ErrorKind::closed, "the client closed the connection", Error(ec.message()));
    }
    co_return Status{};
  }

  template <class Buffers>
  rt::Task<Status> write_out(Buffers buffers) {
    Status failure;
    const std::size_t n = write_at_once(buffers, failure);
    if (!failure) co_return failure;
    if (n == asio::buffer_size(buffers)) co_return Status{};
    co_return co_await write_rest(buffers, n);
  }

  Status check_head(const ResponseHead& head) const {
    if (phase != Phase::none || aborted) return Error(ErrorKind::invalid_input, "the answer has already begun");
    if (head.status < 100 || head.status > 999)
      return Error(ErrorKind::invalid_input, fmt::format("invalid status {}", head.status));
    if (head.reason.find_first_of("\r\n") != std::string::npos)
      return Error(ErrorKind::invalid_input, "invalid reason phrase");
    return wire::check_headers(head.headers);
  }

  // Runs the response hook and decides whether the answer has a body.
  void prepare(ResponseHead& head) {
    if (server->response_hook && request) server->response_hook(*request, head);
    no_body = head_only || head.status / 100 == 1 || head.status == 204 || head.status == 304;
  }

  rt::Task<Status> send(ResponseHead head, std::string body) {
    if (auto bad = check_head(head); !bad) co_return bad;
    prepare(head);
    const bool close_conn = close_after();
    if (close_conn) must_close = true;
    std::string text = head_text(head, BodyFraming::with_length(body.size()), close_conn);
    phase = Phase::done;
    if (no_body) body.clear();
    std::array<asio::const_buffer, 2> out{asio::buffer(text), asio::buffer(body)};
    co_return co_await write_out(out);
  }

  // Opens a streamed answer: its head's text, or the error of a bad head.
  Result<std::string> open_stream(ResponseHead& head, BodyFraming f) {
    if (auto bad = check_head(head); !bad) return std::move(bad).error();
    prepare(head);
    if (f.kind == BodyFraming::Kind::chunked && request && request->version() < 11)
      f = BodyFraming::until_close();
    if (f.kind == BodyFraming::Kind::until_close) must_close = true;
    const bool close_conn = close_after();
    if (close_conn) must_close = true;
    std::string text = head_text(head, f, close_conn);
    framing = f;
    written = 0;
    phase = Phase::streaming;
    return text;
  }

  rt::Task<Status> start(ResponseHead head, BodyFraming f) {
    auto text = open_stream(head, f);
    if (!text) co_return std::move(text).error();
    auto st = co_await write_out(asio::buffer(*text));
    if (st && !watching) watch_reads();
    co_return st;
  }

  Status start_held(ResponseHead head, BodyFraming f) {
    auto text = open_stream(head, f);
    if (!text) return std::move(text).error();
    held = std::move(*text);
    if (!watching) watch_reads();
    return Status{};
  }

  // Writes `buffers` after the held head, if any, and lets go of the head.
  template <class Buffers>
  rt::Task<Status> write_after_held(const Buffers& buffers) {
    std::array<asio::const_buffer, std::tuple_size_v<Buffers> + 1> out{};
    out[0] = asio::buffer(held);
    std::copy(buffers.begin(), buffers.end(), out.begin() + 1);
    // Written in this frame when it goes out at once (the common case).
    Status failure;
    const std::size_t n = write_at_once(out, failure);
    if (!failure) {
      held.clear();
      co_return failure;
    }
    if (n == asio::buffer_size(out)) {
      held.clear();
      co_return Status{};
    }
    auto st = co_await write_rest(out, n);
    held.clear();
    co_return st;
  }

  rt::Task<Status> write(std::string_view piece) {
    if (phase != Phase::streaming || aborted) co_return Error(ErrorKind::invalid_input, "no streamed answer is open");
    if (gone) co_return client_gone_error();
    if (piece.empty()) co_return Status{};
    if (framing.kind == BodyFraming::Kind::length && written + piece.size() > framing.length)
      co_return Error(ErrorKind::invalid_input, "more body than the announced length");
    written += piece.size();
    if (no_body) {
      if (held.empty()) co_return Status{};
      co_return co_await write_after_held(std::array<asio::const_buffer, 0>{});
    }
    if (framing.kind == BodyFraming::Kind::chunked) {
      std::array<char, 24> size_line{};
      const auto out = chunk(size_line, piece, "\r\n");
      if (!held.empty()) co_return co_await write_after_held(out);
      // A piece is written in this frame when it goes out at once (the
      // common case), without a coroutine of its own.
      Status failure;
      const std::size_t n = write_at_once(out, failure);
      if (!failure) co_return failure;
      if (n == asio::buffer_size(out)) co_return Status{};
      co_return co_await write_rest(out, n);
    }
    const std::array<asio::const_buffer, 1> out{asio::buffer(piece.data(), piece.size())};
    if (!held.empty()) co_return co_await write_after_held(out);
    co_return co_await write_out(out[0]);
  }

  // `piece` as one chunk: its size line (written into `size_line`), the
  // piece, and `after` (the line end, and the last chunk when it ends the
  // body).
  static std::array<asio::const_buffer, 3> chunk(std::array<char, 24>& size_line, std::string_view piece,
                                                 std::string_view after) {
    char* end = std::to_chars(size_line.data(), size_line.data() + 16, piece.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return {asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
            asio::buffer(piece.data(), piece.size()), asio::buffer(after.data(), after.size())};
  }

  rt::Task<Status> finish(std::string_view last) {
    if (last.empty() || no_body || framing.kind != BodyFraming::Kind::chunked || phase != Phase::streaming ||
        aborted || gone) {
      if (!last.empty()) {
        auto st = co_await write(last);
        if (!st) co_return st;
      }
      co_return co_await finish();
    }
    written += last.size();
    std::array<char, 24> size_line{};
    const auto out = chunk(size_line, last, "\r\n0\r\n\r\n");
    Status st = co_await write_after_held(out);
    stop_watching();
    phase = Phase::done;
    co_return st;
  }

  rt::Task<Status> finish() {
    if (phase == Phase::done) co_return Status{};
    if (phase != Phase::streaming || aborted) co_return Error(ErrorKind::invalid_input, "no streamed answer is open");
    if (framing.kind == BodyFraming::Kind::length && written != framing.length && !no_body) {
      abort();
      co_return Error(ErrorKind::invalid_input, "less body than the announced length");
    }
    Status st;
    if (framing.kind == BodyFraming::Kind::chunked && !no_body) {
      st = co_await write_after_held(std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)});
    } else if (!held.empty()) {
      st = co_await write_after_held(std::array<asio::const_buffer, 0>{});
    }
    stop_watching();
    phase = Phase::done;
    co_return st;
  }

  void abort() {
    if (!held.empty()) {
      // The answer began: the client sees it cut off, as when its head went
      // out on its own.
      Status ignored;
      (void)write_at_once(asio::buffer(held), ignored);
      held.clear();
    }
    aborted = true;
    stop_watching();
    phase = Phase::done;
    close();
  }

  // Reads more bytes of the request into the buffer; false with an error
  // when the read failed.
  rt::Task<Status> read_more(std::optional<std::chrono::milliseconds> limit) {
    boost::system::error_code ec;
    if (wait_cap && (!limit || *limit > *wait_cap)) limit = wait_cap;
    arm(limit);
    std::size_t n =
        co_await socket.async_read_some(buffer.prepare(kServerReadSize), asio::redirect_error(asio::use_awaitable, ec));
    arm(std::nullopt);
    buffer.commit(n);
    if (n > 0) co_return Status{};
    if (fired) co_return Error(ErrorKind::timeout, "reading the request timed out");
    if (wire::is_disconnect(ec) || ec == asio::error::operation_aborted) co_return client_gone_error();
    co_return Error(ErrorKind::io, "reading the request failed", Error(ec.message()));
  }

  rt::Task<Result<std::string>> read_body(std::size_t limit) {
    if (!parser) co_return std::string();
    if (parser->is_done()) co_return std::move(parser->body);
    auto len = parser->content_length();
    if (len && *len > limit) {
      must_close = true;
      co_return Error(ErrorKind::invalid_input, std::string(kBodyTooLarge));
    }
    if (expects_continue && !continue_sent && phase == Phase::none) {
      continue_sent = true;
      auto st = co_await write_out(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
      if (!st) {
        must_close = true;
        co_return std::move(st).error();
      }
    }
    parser->body_limit(static_cast<std::uint64_t>(limit));
    for (;;) {
      beast::error_code ec;
      wire::parse_buffered(*parser, buffer, ec);
      if (ec == bhttp::error::body_limit) {
        must_close = true;
        co_return Error(ErrorKind::invalid_input, std::string(kBodyTooLarge));
      }
      if (ec) {
        must_close = true;
        co_return Error(ErrorKind::invalid_input, "malformed request body", Error(ec.message()));
      }
      if (parser->is_done()) co_return std::move(parser->body);
      auto st = co_await read_more(body_wait());
      if (!st) {
        must_close = true;
        co_return std::move(st).error();
      }
    }
  }

  // Reads and drops the rest of an unread body; false when the connection
  // cannot serve another request.
  rt::Task<bool> drain_body() {
    if (!body_unread()) co_return true;
    if (expects_continue && !continue_sent) co_return false;
    parser->body_limit(static_cast<std::uint64_t>(server->options.drain_limit));
    for (;;) {
      beast::error_code ec;
      wire::parse_buffered(*parser, buffer, ec);
      parser->body.clear();
      if (ec) co_return false;
      if (parser->is_done()) co_return true;
      auto st = co_await read_more(body_wait());
      if (!st) co_return false;
    }
  }

  // The wait allowed for the next read of the body: the per-read limit, cut
  // short by the deadline of the whole body (counted from its first read).
  std::optional<std::chrono::milliseconds> body_wait() {
    if (!body_begun) {
      body_begun = true;
      body_deadline = after(server->options.body_timeout);
    }
    return within(server->options.read_timeout, body_deadline);
  }

  // Reads the next request's head. Nothing when the connection is to end;
  // an error when the head is malformed, too large or too slow to arrive.
  rt::Task<std::optional<Status>> read_head() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server->options.max_header_bytes));
    parser->body_limit(boost::none);
    body_begun = false;
    body_deadline.reset();
    const bool waiting = buffer.size() == 0;
    if (waiting) {
      idle_since = Clock::now().time_since_epoch().count();
      reclaimed = false;
    }
    idle = waiting;
    // The whole head must arrive within its deadline, counted from its first
    // byte.
    std::optional<Clock::time_point> deadline;
    if (!waiting) deadline = after(server->options.head_timeout);
    for (;;) {
      beast::error_code ec;
      wire::parse_buffered(*parser, buffer, ec, /*header_only=*/true);
      if (ec) {
        idle = false;
        head_too_large = ec == bhttp::error::header_limit;
        co_return Status(Error(ErrorKind::invalid_input, ec.message()));
      }
      if (parser->is_header_done()) break;
      if (idle && server->stopping) co_return std::nullopt;
      const auto limit =
          idle ? server->options.keep_alive_timeout : within(server->options.read_timeout, deadline);
      auto st = co_await read_more(limit);
      if (!st) {
        if (!idle && st.error().is(ErrorKind::timeout))
          co_return Status(Error(ErrorKind::timeout, "reading the request head timed out"));
        co_return std::nullopt;
      }
      if (idle) {
        idle = false;
        deadline = after(server->options.head_timeout);
      }
    }
    idle = false;
    co_return Status{};
  }

  // Answers a head that could not be read, and the connection ends: 408 for
  // one too slow to arrive, 431 for one too large, 400 for anything else.
  // Only what the socket takes at once is written: a client that does not
  // read is not waited for.
  void answer_bad_request(const Status& why) {
    std::string text = why.error().is(ErrorKind::timeout) ? "HTTP/1.1 408 Request Timeout\r\n"
                       : head_too_large                    ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                                           : "HTTP/1.1 400 Bad Request\r\n";
    text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    Status ignored;
    (void)write_at_once(asio::buffer(text), ignored);
  }

  // Readies the connection for the answer to `req`.
  void begin(ServerRequest& req, bool keep) {
    request = &req;
    held.clear();
    head_only = false;
    no_body = false;
    keep_alive = keep;
    must_close = peer_done;
    continue_sent = false;
    expects_continue = false;
    if (auto expect = req.header("expect")) expects_continue = wire::iequals(*expect, "100-continue");
    phase = Phase::none;
    aborted = false;
    written = 0;
    if (server->request_hook) server->request_hook(req);
  }

  // Ends an answer its handler left unfinished: an empty 500 when none was
  // begun, the end of a streamed one.
  rt::Task<void> end_answer(bool threw) {
    if (phase != Phase::streaming) stop_watching();
    if (aborted) co_return;
    if (phase == Phase::none) {
      ResponseHead head;
      head.status = 500;
      must_close = must_close || threw;
      std::string empty;
      (void)co_await send(std::move(head), std::move(empty));
    } else if (phase == Phase::streaming) {
      if (threw) {
        abort();
      } else {
        (void)co_await finish();
      }
    }
  }

  // A connection that descriptors leave no room for: its request head is
  // awaited for a short while and its body dropped (so that closing the
  // connection cannot reset it before the answer is read), then the
  // overload handler answers and the connection closes.
  rt::Task<void> serve_shed() {
    wait_cap = kShedWait;
    auto head = co_await read_head();
    if (head && !*head) {
      answer_bad_request(*head);
      co_return;
    }
    if (!head && !fired) co_return;  // the client went away
    if (head) (void)co_await drain_body();
    const bool known = head.has_value();
    ServerRequest req(shared_from_this(), known ? parser->method : std::string(),
                      known ? parser->target : std::string(), known ? parser->version : 11,
                      known ? parser->headers : Headers{});
    parser.reset();  // nothing of the body is left to read
    begin(req, false);
    must_close = true;
    ResponseWriter writer(shared_from_this());
    bool threw = false;
    try {
      co_await server->overload(req, writer);
    } catch (...) {
      threw = true;
    }
    co_await end_answer(threw);
    request = nullptr;
  }

  rt::Task<void> serve_one() {
    ServerRequest req(shared_from_this(), parser->method, parser->target, parser->version, parser->headers);
    begin(req, parser->keep_alive() && parser->version >= 11);
    const Handler* handler = nullptr;
    std::string path(req.path());
    if (auto it = server->routes.find({req.method(), path}); it != server->routes.end()) {
      handler = &it->second;
    } else if (req.method() == "HEAD") {
      if (auto get = server->routes.find({"GET", path}); get != server->routes.end()) {
        handler = &get->second;
        head_only = true;
      }
    }
    ResponseWriter writer(shared_from_this());
    bool threw = false;
    try {
      if (handler) {
        co_await (*handler)(req, writer);
      } else {
        RouteMiss miss{server->methods_of_path.count(path) > 0};
        co_await server->fallback(req, writer, miss);
      }
    } catch (...) {
      threw = true;
    }
    if (cancel_emitted) {
      // The client went away under a ClientWatch: what is left here is no
      // longer cancelled.
      cancel_emitted = false;
      co_await asio::this_coro::reset_cancellation_state();
    }
    co_await end_answer(threw);
    request = nullptr;
  }

  // Serves the connection; `self` keeps it alive until the end (the
  // coroutine may start on another thread after its spawner let go).
  // `head_read`: the first request's head is already in the parser.
  static rt::Task<void> run(std::shared_ptr<ServerConnection> self, bool head_read) {
    co_await self->serve(head_read);
  }

  // Hands the connection, with the request whose head has been read, to
  // the executor `to` of the server's connection_executors: the same
  // socket, bytes and parser under a new connection object there. False
  // (nothing changed) when the socket cannot be handed over.
  bool move_to(std::size_t to) {
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return false;
    auto ex = wire::strand_of(server->options.connection_executors[to]);
    tcp::socket moved(ex);
    const int fd = socket.release(ec);
    if (ec) return false;
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    auto next = std::make_shared<ServerConnection>(server, std::move(moved), id, to);
    next->buffer = std::move(buffer);
    next->parser = std::move(parser);
    next->idle = false;
    {
      std::lock_guard lock(server->mu);
      server->conns[id] = next;
    }
    auto slot = next->cancel_signal.slot();
    asio::co_spawn(ex, run(std::move(next), true), asio::bind_cancellation_slot(slot, asio::detached));
    return true;
  }

  rt::Task<void> serve(bool head_read) {
    boost::system::error_code ignored;
    if (!head_read) socket.set_option(tcp::no_delay(true), ignored);
    if (shed) {
      co_await serve_shed();
      arm(std::nullopt);
      close();
      --server->shedding;
      std::lock_guard lock(server->mu);
      server->conns.erase(id);
      co_return;
    }
    bool moved = false;
    for (;; head_read = false) {
      std::size_t serving = loop;
      if (!head_read) {
        auto head = co_await read_head();
        if (!head) break;
        if (!*head) {
          answer_bad_request(*head);
          break;
        }
        serving = server->enter(loop);
        if (serving != loop) {
          moved = move_to(serving);
          if (moved) break;
          // Served here after all.
          server->leave(serving);
          server->busy[loop].fetch_add(1, std::memory_order_relaxed);
          serving = loop;
        }
      }
      co_await serve_one();
      served_any = true;
      server->leave(serving);
      if (aborted || gone || must_close || !keep_alive || server->stopping) break;
      if (!co_await drain_body()) break;
    }
    arm(std::nullopt);
    if (moved) co_return;  // the socket and the entry in the list are the new connection's
    close();
    std::lock_guard lock(server->mu);
    server->conns.erase(id);
  }
};

// ---------------------------------------------------------------------------
// Requests and answers

ServerRequest::ServerRequest(std::shared_ptr<ServerConnection> conn, std::string method, std::string target,
                             int version, Headers headers)
    : conn_(std::move(conn)),
      method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)) {}

ServerRequest::~ServerRequest() = default;

std::string_view ServerRequest::path() const {
  std::string_view t(target_);
  return t.substr(0, t.find('?'));
}

rt::Task<Result<std::string>> ServerRequest::read_body(std::size_t limit) {
  if (body_) co_return *body_;
  auto body = co_await conn_->read_body(limit);
  FENNOWL_CO_TRY(body);
  body_ = *body;
  co_return body;
}

ResponseWriter::ResponseWriter(std::shared_ptr<ServerConnection> conn) : conn_(std::move(conn)) {}
ResponseWriter::~ResponseWriter() = default;

rt::Task<Status> ResponseWriter::send(ResponseHead head, std::string body) {
  co_return co_await conn_->send(std::move(head), std::move(body));
}

rt::Task<Status> ResponseWriter::send(unsigned status, Headers headers, std::string body) {
  ResponseHead head;
  head.status = status;
  head.headers = std::move(headers);
  co_return co_await conn_->send(std::move(head), std::move(body));
}

rt::Task<Status> ResponseWriter::start(ResponseHead head, BodyFraming framing) {
  co_return co_await conn_->start(std::move(head), framing);
}

Status ResponseWriter::start_held(ResponseHead head, BodyFraming framing) {
  return conn_->start_held(std::move(head), framing);
}

// Hands out the connection's own operation, without a coroutine frame of
// its own: a stream calls this once per piece.
rt::Task<Status> ResponseWriter::write(std::string_view piece) { return conn_->write(piece); }
rt::Task<Status> ResponseWriter::finish() { co_return co_await conn_->finish(); }
rt::Task<Status> ResponseWriter::finish(std::string_view last_piece) { return conn_->finish(last_piece); }
void ResponseWriter::abort() { conn_->abort(); }
bool ResponseWriter::head_sent() const { return conn_->phase != ServerConnection::Phase::none; }
bool ResponseWriter::finished() const { return conn_->phase == ServerConnection::Phase::done; }
bool ResponseWriter::client_gone() const { return conn_->gone; }
rt::Task<void> ResponseWriter::wait_client_gone() { return ServerConnection::wait_gone(conn_); }
ClientWatch ResponseWriter::cancel_on_client_gone() { return ClientWatch(conn_); }

ClientWatch::ClientWatch(std::shared_ptr<ServerConnection> conn) : conn_(std::move(conn)) {
  ++conn_->cancel_watches;
  conn_->start_watch();
}

ClientWatch::~ClientWatch() {
  if (conn_) --conn_->cancel_watches;
}

// ---------------------------------------------------------------------------
// The server

void Server::Impl::accept_next(std::shared_ptr<Listener> l) {
  std::lock_guard lock(l->mu);
  if (!l->open) return;
  if (shedding_full()) {
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(5));
    timer->async_wait([self = shared_from_this(), l, timer](const boost::system::error_code&) { self->accept_next(l); });
    return;
  }
  // The socket is accepted on the listener's own context and only then
  // handed to its loop: a pending accept never holds an object of another
  // context, which may be gone by the time this one drops the operation.
  l->acceptor->async_accept([self = shared_from_this(), l](const boost::system::error_code& ec, tcp::socket accepted) {
    if (!ec) {
      auto [ex_of_conn, loop] = self->connection_executor();
      if (auto socket = moved_to(std::move(accepted), ex_of_conn)) self->on_accept(l, std::move(*socket), loop);
      self->accept_next(l);
      return;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    // Out of descriptors or the like: idle connections make room, then the
    // next accept is tried a little later (the closes run on their
    // connections' strands).
    std::size_t closing = 0;
    if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
      closing = self->close_longest_idle(self->fd_reserve(), std::numeric_limits<std::uint64_t>::max());
    auto timer =
        std::make_shared<asio::steady_timer>(self->ex, std::chrono::milliseconds(closing > 0 ? 5 : 50));
    timer->async_wait([self, l, timer](const boost::system::error_code&) { self->accept_next(l); });
  });
}

void Server::Impl::on_accept(const std::shared_ptr<Listener>&, tcp::socket socket, std::size_t loop) {
  if (stopping) return;  // the socket closes here
  // Descriptors are handed out lowest first: this one's number is how many
  // are open below it.
  const auto fd = static_cast<std::size_t>(socket.native_handle());
  std::shared_ptr<ServerConnection> conn;
  std::uint64_t conn_id = 0;
  {
    std::lock_guard lock(mu);
    conn_id = next_id++;
    conn = std::make_shared<ServerConnection>(shared_from_this(), std::move(socket), conn_id, loop);
    conns.emplace(conn_id, conn);
  }
  // Close to the limit: an idle connection makes room, else this one is
  // answered 503 rather than taking descriptors the busy ones need.
  // Connections accepted in a burst have not yet opened what they need
  // (an upstream connection): each open one counts with what it may still
  // open, on top of the descriptors open now (an overestimate once they
  // have: the room is never promised twice).
  const std::size_t more = std::max<std::size_t>(1, options.descriptors_per_connection) - 1;
  const bool low = fd + open_connections() * more + fd_reserve() >= fd_limit;
  if (low && close_longest_idle(1, conn_id) == 0) {
    conn->shed = true;
    ++shedding;
  }
  auto ex_of_conn = conn->socket.get_executor();
  auto slot = conn->cancel_signal.slot();
  asio::co_spawn(ex_of_conn, ServerConnection::run(std::move(conn), false),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

std::size_t Server::Impl::close_longest_idle(std::size_t count, std::uint64_t spare) {
  std::vector<std::shared_ptr<ServerConnection>> picked;
  std::vector<std::pair<Clock::rep, std::shared_ptr<ServerConnection>>> idle_ones;  // let go outside the lock
  {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns) {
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
  for (auto& c : picked) {
    asio::post(c->socket.get_executor(), [c] {
      boost::system::error_code ec;
      if (c->idle && c->socket.is_open() && c->socket.available(ec) == 0 && !ec) {
        c->close();
      } else {
        c->reclaimed = false;  // a request began meanwhile, or its bytes are there
      }
    });
  }
  return picked.size();
}

void Server::Impl::close_listeners() {
  std::vector<std::shared_ptr<Listener>> all;
  {
    std::lock_guard lock(mu);
    all.swap(listeners);
  }
  for (auto& l : all) {
    std::lock_guard lock(l->mu);
    l->open = false;
    boost::system::error_code ignored;
    if (l->acceptor) l->acceptor->close(ignored);
  }
}

void Server::Impl::close_connections(bool only_idle) {
  std::vector<std::shared_ptr<ServerConnection>> all;
  {
    std::lock_guard lock(mu);
    for (auto& [k, w] : conns)
      if (auto c = w.lock()) all.push_back(std::move(c));
  }
  for (auto& c : all) {
    asio::post(c->socket.get_executor(), [c, only_idle] {
      if (!only_idle || c->idle) c->close();
    });
  }
}

// The listeners and connections get strands of their own, beside the
// server's maker: not strands of the maker's strand, which would serialise
// them all with it.
Server::Server(asio::any_io_executor ex, ServerOptions options)
    : impl_(std::make_shared<Impl>(rt::without_strand(std::move(ex)), options)) {
  impl_->fallback = [](ServerRequest&, ResponseWriter& w, RouteMiss miss) -> rt::Task<void> {
    const unsigned status = miss.method_not_allowed ? 405 : 404;
    (void)co_await w.send(status, {}, std::string());
  };
  impl_->overload = [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head(503, Headers{{std::string("Retry-After"), std::string("1")}});
    (void)co_await w.send(std::move(head), std::string());
  };
}

Server::~Server() {
  impl_->stopping = true;
  impl_->close_listeners();
  impl_->close_connections(false);
}

void Server::route(std::string method, std::string path, Handler handler) {
  impl_->methods_of_path[path].push_back(method);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::fallback(FallbackHandler handler) { impl_->fallback = std::move(handler); }
void Server::on_overload(Handler handler) { impl_->overload = std::move(handler); }
void Server::on_request(std::function<void(ServerRequest&)> hook) { impl_->request_hook = std::move(hook); }
void Server::on_response(std::function<void(const ServerRequest&, ResponseHead&)> hook) {
  impl_->response_hook = std::move(hook);
}

Result<unsigned short> Server::listen(const std::string& address, unsigned short port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Error(ErrorKind::invalid_input, fmt::format("invalid listen address '{}'", address));
  tcp::endpoint ep(addr, port);
  auto l = std::make_shared<Impl::Listener>();
  l->acceptor.emplace(asio::make_strand(impl_->ex));
  auto fail = [&](const char* what) -> Error {
    return Error(ErrorKind::io, fmt::format("cannot listen on {}:{}", address, port),
                 Error(fmt::format("{}: {}", what, ec.message())));
  };
  l->acceptor->open(ep.protocol(), ec);
  if (ec) return fail("open");
  l->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  l->acceptor->bind(ep, ec);
  if (ec) return fail("bind");
  l->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  unsigned short bound = l->acceptor->local_endpoint(ec).port();
  l->open = true;
  impl_->stopping = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->listeners.push_back(l);
  }
  impl_->accept_next(l);
  return bound;
}

void Server::close_listeners() { impl_->close_listeners(); }

bool Server::listening() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->listeners.empty();
}

std::size_t Server::connections() const { return impl_->open_connections(); }

std::size_t Server::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->next_id;
}

rt::Task<void> Server::stop(std::chrono::milliseconds grace) {
  impl_->stopping = true;
  impl_->close_listeners();
  impl_->close_connections(true);
  const auto deadline = Clock::now() + grace;
  auto ex = co_await asio::this_coro::executor;
  while (impl_->open_connections() > 0 && Clock::now() < deadline) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    impl_->close_connections(true);
  }
  impl_->close_connections(false);
}

Result<ParsedRequest> parse_request(std::string_view bytes, std::size_t max_header_bytes, std::size_t max_body_bytes,
                                    std::size_t piece) {
  wire::Parser<true> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(boost::none);
  beast::flat_buffer buffer;
  std::size_t given = 0;
  // Moves the next piece of `bytes` into the buffer; false when none is left.
  auto arrive = [&] {
    if (given == bytes.size()) return false;
    const std::size_t n = piece == 0 ? bytes.size() - given : std::min(piece, bytes.size() - given);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), bytes.data() + given, n);
    buffer.commit(n);
    given += n;
    return true;
  };
  beast::error_code ec;
  for (;;) {
    wire::parse_buffered(parser, buffer, ec, /*header_only=*/true);
    if (ec) return Error(ErrorKind::invalid_input, ec.message());
    if (parser.is_header_done()) break;
    if (!arrive()) return Error(ErrorKind::invalid_input, "the request head is not complete");
  }
  if (auto len = parser.content_length(); len && *len > max_body_bytes)
    return Error(ErrorKind::invalid_input, std::string(kBodyTooLarge));
  parser.body_limit(static_cast<std::uint64_t>(max_body_bytes));
  for (;;) {
    wire::parse_buffered(parser, buffer, ec);
    if (ec == bhttp::error::body_limit) return Error(ErrorKind::invalid_input, std::string(kBodyTooLarge));
    if (ec) return Error(ErrorKind::invalid_input, "malformed request body", Error(ec.message()));
    if (parser.is_done()) break;
    if (!arrive()) return Error(ErrorKind::invalid_input, "the request body is not complete");
  }
  ParsedRequest out;
  out.method = std::move(parser.method);
  out.target = std::move(parser.target);
  out.version = parser.version;
  out.headers = std::move(parser.headers);
  out.body = std::move(parser.body);
  out.keep_alive = parser.keep_alive() && parser.version >= 11;
  out.used = given - buffer.size();
  return out;
}

}  // namespace fennowl::http
