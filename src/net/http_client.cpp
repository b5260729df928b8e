#include "net/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "base/utf8_text.h"
#include "net/client_connection.h"
#include "net/url_text.h"
#include "net/wire.h"

namespace fennowl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kClientReadSize = 64 * 1024;
// A body of unknown length read whole doubles its room up to this size,
// then gets the room of its whole limit at once, for limits up to
// kRoomAtOnce (beyond that it keeps doubling).
constexpr std::size_t kDoublingRoom = std::size_t{1} << 20;
constexpr std::size_t kRoomAtOnce = std::size_t{256} << 20;
// The root cause of a connection that could not be made for the lack of a
// descriptor (see is_out_of_descriptors).
constexpr std::string_view kNoDescriptor = "no file descriptor left for another connection";
constexpr std::size_t kHeaderLimit = 64 * 1024;
// An idle limit this long is taken to outlast any read that finds its bytes.
constexpr auto kLongIdle = std::chrono::seconds(1);
// Reads of a body that find their bytes already there, in a row, before one
// goes through the event loop anyway.
constexpr unsigned kReadsBeforeYield = 16;

struct Target {
  bool tls = false;
  std::string host;         // without brackets, for resolution and TLS
  std::string port;         // decimal
  unsigned short port_num = 0;
  std::string host_header;  // as in the URL, with the port when one was given
  std::string target;       // path and query
  std::string key() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }
};

using wire::later;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Error invalid_url(const std::string& url, std::string why) {
  return Error(ErrorKind::invalid_input, fmt::format("invalid URL '{}'", hide_url_secrets(url)), Error(std::move(why)));
}

Result<Target> parse_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return invalid_url(url, parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return invalid_url(url, fmt::format("unsupported scheme '{}'", u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return invalid_url(url, "no host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  unsigned long port_num = 0;
  try {
    port_num = std::stoul(t.port);
  } catch (...) {
  }
  if (port_num == 0 || port_num > 65535) return invalid_url(url, fmt::format("invalid port '{}'", t.port));
  t.port_num = static_cast<unsigned short>(port_num);
  t.host_header = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) t.host_header += ":" + std::string(u.port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

asio::ssl::context make_tls_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // without a CA store every handshake fails verification
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  return ctx;
}

asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = make_tls_context();
  return ctx;
}

bool asks_to_close(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (!wire::iequals(k, "connection")) continue;
    std::string lower(v);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("close") != std::string::npos) return true;
  }
  return false;
}

// The request's head as it goes on the wire.
std::string request_head(const Request& req, const Target& t) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, t.target);
  auto host = find_header(req.headers, "host");
  head += "Host: ";
  head += host ? *host : t.host_header;
  head += "\r\n";
  for (const auto& [k, v] : req.headers) {
    // The client frames the body itself.
    if (wire::iequals(k, "host") || wire::iequals(k, "content-length") || wire::iequals(k, "transfer-encoding"))
      continue;
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  head += "\r\n";
  return head;
}

template <class Stream>
auto read_some(Stream& s, beast::flat_buffer& buffer, beast::error_code& ec) {
  return s.async_read_some(buffer.prepare(kClientReadSize), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

bool is_out_of_descriptors(const Error& e) {
  return e.is(ErrorKind::connect) && !e.causes().empty() && e.causes().back() == kNoDescriptor;
}

std::string_view canonical_reason(unsigned status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (r.empty() || r.front() == '<') return {};
  return {r.data(), r.size()};
}

// Whether work on `ex` is serialised: a strand (of the runtime's context or
// of any executor).
bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// One exchange: the request, its connection while it is in use, and the
// parser of the answer. Members other than the atomic flag are touched on
// `home`, or by the owner between two awaited operations.
struct StreamingResponse::Impl {
  ConnectionPool* pool = nullptr;
  std::shared_ptr<Connection> conn;  // null once returned to the pool or closed
  // Where the exchange's operations run: the strand the request was sent
  // from, so that they run in the caller's coroutine without a hop to
  // another executor and back; for a caller that is not on a strand, the
  // connection's own strand.
  asio::any_io_executor home;
  std::string url;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> idle;
  bool head_request = false;
  bool request_close = false;
  std::optional<wire::Parser<false>> parser;
  std::atomic<bool> timed_out{false};
  std::optional<Error> failed;
  bool finished = false;
  bool saw_eof = false;
  bool retryable = false;     // failed on a reused connection before any byte of the answer
  std::uint64_t received = 0;  // bytes of the answer read
  unsigned reads_in_row = 0;   // reads of the body in a row that did not wait
  unsigned status = 0;
  std::string reason;
  Headers headers;

  // The watchdog time for the next read: bytes that are already there are
  // read without the idle limit, so only real waits count. (Only a short
  // limit could run out during a read that finds its bytes: for a longer
  // one the socket is not asked.)
  std::optional<Clock::time_point> read_deadline(Connection& c) const {
    if (!idle) return deadline;
    if (*idle < kLongIdle && c.bytes_ready()) return deadline;
    return earliest(deadline, later(Clock::now(), *idle));
  }

  Error timeout_error() {
    timed_out = true;
    return Error(ErrorKind::timeout, fmt::format("request to {} timed out", url));
  }
  Error cancelled_error() const { return Error(ErrorKind::cancelled, fmt::format("request to {} was cancelled", url)); }

  // Ends the exchange with `e`: the connection is closed and forgotten.
  Error fail(Error e) {
    failed = e;
    finished = true;
    if (conn) {
      conn->park();
      conn->close();
      conn.reset();
    }
    return e;
  }

  // The body has been read to the end: the connection goes back to the
  // pool when the answer allows it and nothing is left over.
  void complete() {
    finished = true;
    if (!conn) return;
    conn->park();
    bool reusable = parser && parser->keep_alive() && !saw_eof && !request_close && !conn->fired &&
                    conn->buffer.size() == 0 && conn->lowest().is_open();
    if (reusable && pool) {
      pool->put(std::move(conn));
    } else {
      conn->close();
    }
    conn.reset();
  }

  // What an error of a socket operation means.
  Error wire_error(const boost::asio::cancellation_state& cs, const beast::error_code& ec, std::string message,
                   std::string cause) {
    if (cs.cancelled() != asio::cancellation_type::none) return fail(cancelled_error());
    if (conn && conn->fired) return fail(timeout_error());
    ErrorKind kind = wire::is_disconnect(ec) ? ErrorKind::closed : ErrorKind::io;
    return fail(Error(kind, std::move(message), Error(std::move(cause))));
  }

  static rt::Task<Status> start(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c, bool fresh,
                                const Target& t, const std::string& head, const std::string& body,
                                std::optional<std::chrono::milliseconds> connect_timeout) {
    auto cs = co_await asio::this_coro::cancellation_state;
    Impl& x = *self;
    x.conn = c;
    x.retryable = false;
    x.received = 0;
    beast::error_code ec;
    // A cancellation that arrives between two operations cancels none of
    // them: it is looked at before each one.
    auto cancelled = [&cs] { return cs.cancelled() != asio::cancellation_type::none; };
    if (cancelled()) co_return x.fail(x.cancelled_error());

    if (fresh) {
      auto connect_deadline = x.deadline;
      if (connect_timeout) connect_deadline = earliest(connect_deadline, later(Clock::now(), *connect_timeout));
      c->arm(connect_deadline);
      auto fail_connect = [&](std::string msg) -> Error {
        if (cs.cancelled() != asio::cancellation_type::none) return x.fail(x.cancelled_error());
        if (c->fired) return x.fail(x.timeout_error());
        return x.fail(Error(ErrorKind::connect, std::move(msg)));
      };

      std::vector<tcp::endpoint> endpoints;
      beast::error_code not_literal;
      auto literal = asio::ip::make_address(t.host, not_literal);
      if (!not_literal) {
        endpoints.emplace_back(literal, t.port_num);
      } else {
        auto results =
            co_await c->resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
          co_return fail_connect(
              fmt::format("error trying to connect to {}: failed to resolve host: {}", t.host, ec.message()));
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        if (endpoints.empty())
          co_return fail_connect(fmt::format("error trying to connect to {}: failed to resolve host", t.host));
      }

      // Each address in turn, on a socket of its own, opened here so that
      // the lack of a descriptor is told from a connection that failed (no
      // other address would do better).
      for (const auto& endpoint : endpoints) {
        if (cancelled()) co_return x.fail(x.cancelled_error());
        c->open(endpoint.protocol(), ec);
        if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system)
          co_return x.fail(Error(ErrorKind::connect, fmt::format("error trying to connect to {}:{}", t.host, t.port),
                                 Error(std::string(kNoDescriptor))));
        if (ec) break;
        co_await c->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || c->fired || cancelled()) break;
      }
      if (ec)
        co_return fail_connect(fmt::format("error trying to connect to {}:{}: {}", t.host, t.port, ec.message()));
      c->socket.set_option(tcp::no_delay(true), ec);
      ec = {};

      if (t.tls) {
        c->tls.emplace(std::move(c->socket), tls_context());
        if (not_literal) SSL_set_tlsext_host_name(c->tls->native_handle(), t.host.c_str());  // SNI: names only
        c->tls->set_verify_mode(asio::ssl::verify_peer, ec);
        c->tls->set_verify_callback(asio::ssl::host_name_verification(t.host), ec);
        ec = {};
        if (cancelled()) co_return x.fail(x.cancelled_error());
        co_await c->tls->async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
          co_return fail_connect(fmt::format("error trying to connect to {}:{}: TLS handshake failed: {}", t.host,
                                             t.port, ec.message()));
      }
    }

    // The request.
    if (cancelled()) co_return x.fail(x.cancelled_error());
    c->arm(x.deadline);
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    // Over plain TCP, what the socket takes at once is written here, without
    // a trip through the event loop; the rest waits for room.
    std::size_t sent_now = 0;
    if (!c->tls && c->socket.is_open()) sent_now = wire::write_now(c->socket.native_handle(), out, ec);
    if (!ec && sent_now < head.size() + body.size()) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
      rest.consume(sent_now);
      co_await c->with_stream(
          [&](auto& s) { return asio::async_write(s, rest, asio::redirect_error(asio::use_awaitable, ec)); });
    }
    if (ec) {
      x.retryable = !fresh && wire::is_disconnect(ec) && cs.cancelled() == asio::cancellation_type::none && !c->fired;
      co_return x.wire_error(cs, ec, fmt::format("error sending request for url ({})", x.url), ec.message());
    }

    // The answer's head (after any informational answers).
    x.parser.emplace();
    x.parser->header_limit(kHeaderLimit);
    x.parser->body_limit(boost::none);
    if (x.head_request) x.parser->skip(true);
    for (;;) {
      wire::parse_buffered(*x.parser, c->buffer, ec);
      if (ec)
        co_return x.fail(Error(ErrorKind::io, fmt::format("error sending request for url ({})", x.url),
                               Error(fmt::format("error reading the response head: {}", ec.message()))));
      if (x.parser->is_header_done()) {
        if (x.parser->status / 100 == 1 && x.parser->status != 101) {
          x.parser.emplace();
          x.parser->header_limit(kHeaderLimit);
          x.parser->body_limit(boost::none);
          if (x.head_request) x.parser->skip(true);
          continue;
        }
        break;
      }
      if (cancelled()) co_return x.fail(x.cancelled_error());
      c->arm(x.read_deadline(*c));
      std::size_t n = co_await c->with_stream([&](auto& s) { return read_some(s, c->buffer, ec); });
      c->buffer.commit(n);
      x.received += n;
      if (n == 0 && ec) {
        x.retryable = !fresh && x.received == 0 && wire::is_disconnect(ec) &&
                      cs.cancelled() == asio::cancellation_type::none && !c->fired;
        co_return x.wire_error(cs, ec, fmt::format("error sending request for url ({})", x.url),
                               fmt::format("error reading the response head: {}", ec.message()));
      }
    }
    c->disarm();
    x.status = x.parser->status;
    x.reason = x.parser->reason;
    x.headers = x.parser->headers;
    // An answer that arrived whole with its head (a health answer, a short
    // error) has nothing left on the wire: its connection goes back to the
    // pool now, even when the caller never reads the body.
    if (x.parser->is_done()) x.complete();
    co_return Status{};
  }

  static rt::Task<Result<std::optional<std::string>>> read_piece(std::shared_ptr<Impl> self) {
    auto cs = co_await asio::this_coro::cancellation_state;
    Impl& x = *self;
    for (;;) {
      if (x.failed) co_return *x.failed;
      if (!x.parser) co_return std::optional<std::string>();
      if (!x.parser->body.empty()) {
        std::optional<std::string> piece(std::move(x.parser->body));
        x.parser->body.clear();
        if (x.parser->is_done()) x.complete();
        co_return piece;
      }
      if (x.finished || x.parser->is_done()) {
        x.complete();
        co_return std::optional<std::string>();
      }
      Connection& c = *x.conn;
      beast::error_code ec;
      // The piece taken last left the body without room: room for what is
      // buffered now, at once, rather than growing chunk by chunk.
      if (x.parser->body.capacity() < c.buffer.size()) x.parser->body.reserve(c.buffer.size());
      wire::parse_buffered(*x.parser, c.buffer, ec);
      if (ec) co_return x.fail(Error(ErrorKind::io, "error decoding response body", Error(ec.message())));
      if (!x.parser->body.empty() || x.parser->is_done()) continue;
      // What is left is framing the parser holds until it ends (a chunk's
      // size line with its extensions, or the trailers): no longer than a
      // head may be.
      if (c.buffer.size() > kHeaderLimit)
        co_return x.fail(Error(ErrorKind::io, "error decoding response body",
                               Error(fmt::format("a chunk's size line or trailers longer than {} bytes", kHeaderLimit))));

      if (cs.cancelled() != asio::cancellation_type::none) co_return x.fail(x.cancelled_error());
      // Over plain TCP, bytes that are already there are taken at once,
      // without a trip through the event loop; now and then the read goes
      // through the loop anyway, so that a stream that never has to wait
      // still lets the other work of its executor run.
      std::size_t n = 0;
      bool read = false;
      if (!c.tls && c.socket.is_open() && x.reads_in_row < kReadsBeforeYield) {
        // The watchdog looks only at reads that wait: the time for the whole
        // exchange is looked at here.
        if (x.deadline && Clock::now() >= *x.deadline) co_return x.fail(x.timeout_error());
        n = wire::read_now(c.socket.native_handle(), c.buffer, kClientReadSize, ec);
        read = n > 0 || ec;
      }
      if (read) {
        ++x.reads_in_row;
      } else {
        x.reads_in_row = 0;
        c.arm(x.read_deadline(c));
        n = co_await c.with_stream([&](auto& s) { return read_some(s, c.buffer, ec); });
        c.disarm();
        c.buffer.commit(n);
      }
      x.received += n;
      if (n > 0 || !ec) continue;
      if (ec == asio::error::eof && x.parser->need_eof()) {
        x.saw_eof = true;
        beast::error_code eof_ec;
        x.parser->put_eof(eof_ec);
        if (eof_ec)
          co_return x.fail(Error(ErrorKind::closed, "error decoding response body", Error(eof_ec.message())));
        continue;
      }
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      co_return x.wire_error(cs, ec, "error decoding response body", ec.message());
    }
  }

  // The owner's coroutine was cancelled before the operation could start.
  void abandon() {
    if (!home) return;
    asio::post(home, [conn = std::move(conn)] {
      if (conn) {
        conn->park();
        conn->close();
      }
    });
    failed = cancelled_error();
    finished = true;
  }

  // Runs the operation `op` of this exchange on `home` and gives its result;
  // `T` is a Status or Result. Operations report a cancellation as an error
  // of kind `cancelled` instead of throwing.
  template <class T>
  static rt::Task<T> run(std::shared_ptr<Impl> self, rt::Task<T> op) {
    auto ex = co_await asio::this_coro::executor;
    if (ex == self->home) {
      // Already there: the operation runs in the caller's coroutine, which
      // is cancelled as a whole (its cancellation state is the one the
      // operation looks at), and has its throwing switched off meanwhile.
      const bool throws = co_await asio::this_coro::throw_if_cancelled();
      if (throws) {
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) {
          // Cancelled before the operation could start.
          co_return T(self->fail(self->cancelled_error()));
        }
        co_await asio::this_coro::throw_if_cancelled(false);
      }
      T r = co_await std::move(op);
      if (throws) co_await asio::this_coro::throw_if_cancelled(true);
      co_return r;
    }
    auto on_home = [](rt::Task<T> o) -> rt::Task<T> {
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await std::move(o);
    };
    auto spawned = on_home(std::move(op));
    // The caller's cancellation reaches the operation on `home` (see run_on).
    auto on_home_task = rt::run_on(self->home, std::move(spawned));
    try {
      co_return co_await std::move(on_home_task);
    } catch (const boost::system::system_error&) {
      self->abandon();
    }
    co_return T(*self->failed);
  }
};

StreamingResponse::StreamingResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&&) noexcept = default;
// A connection still held (the body was not read to the end) is closed with
// the last owner of the exchange.
StreamingResponse::~StreamingResponse() = default;

bool StreamingResponse::timed_out() const { return impl_->timed_out; }

bool StreamingResponse::piece_ready() {
  auto& x = *impl_;
  if (x.failed || x.finished || !x.parser) return true;
  if (!x.parser->body.empty() || x.parser->is_done()) return true;
  if (!x.conn || x.conn->buffer.size() == 0) return false;
  beast::error_code ec;
  wire::parse_buffered(*x.parser, x.conn->buffer, ec);
  if (ec) {
    (void)x.fail(Error(ErrorKind::io, "error decoding response body", Error(ec.message())));
    return true;
  }
  return !x.parser->body.empty() || x.parser->is_done();
}
void StreamingResponse::set_idle_timeout(std::optional<std::chrono::milliseconds> idle) { impl_->idle = idle; }
unsigned StreamingResponse::status() const { return impl_->status; }
const std::string& StreamingResponse::reason() const { return impl_->reason; }
const Headers& StreamingResponse::headers() const { return impl_->headers; }

rt::Task<Result<std::optional<std::string>>> StreamingResponse::next_piece() {
  if (impl_->failed) co_return *impl_->failed;
  if (impl_->finished && (!impl_->parser || impl_->parser->body.empty())) co_return std::optional<std::string>();
  auto ex = co_await asio::this_coro::executor;
  if (ex != impl_->home) {
    auto op = Impl::read_piece(impl_);
    co_return co_await Impl::run(impl_, std::move(op));
  }
  // What `run` does on `home`, written out here: a stream calls this once
  // per piece, and this saves it a coroutine frame.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  if (throws) {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return impl_->fail(impl_->cancelled_error());
    co_await asio::this_coro::throw_if_cancelled(false);
  }
  auto r = co_await Impl::read_piece(impl_);
  if (throws) co_await asio::this_coro::throw_if_cancelled(true);
  co_return r;
}

// The body is gathered in one string that grows at most to `limit`: a body
// whose announced length is over the limit is refused before any of it is
// read, one within it gets room for exactly that length at once. One of
// unknown length doubles its room while it is small; past that it gets
// room for the whole limit at once (whose pages are taken only as bytes are
// written), so that no copy holds a large room and a larger one together.
// So a body refused at the limit has cost the limit, once, and a small room
// besides.
rt::Task<Result<std::string>> StreamingResponse::read_to_end(std::size_t limit) {
  const auto too_long = [limit] {
    // The response, dropped half-read by the caller, closes its connection.
    return Error(ErrorKind::io, fmt::format("the answer's body is longer than {} bytes", limit));
  };
  std::string all;
  if (impl_->parser && !impl_->head_request && !impl_->failed && !impl_->parser->is_done()) {
    if (const auto announced = impl_->parser->content_length()) {
      if (*announced > limit) co_return too_long();
      all.reserve(static_cast<std::size_t>(*announced));
    }
  }
  for (;;) {
    auto piece = co_await next_piece();
    FENNOWL_CO_TRY(piece);
    if (!*piece) co_return all;
    const std::string& p = **piece;
    if (p.size() > limit - all.size()) co_return too_long();
    if (all.empty() && all.capacity() < p.size()) {
      all = std::move(**piece);
      continue;
    }
    if (all.size() + p.size() > all.capacity()) {
      std::size_t room = std::max(all.size() + p.size(), all.capacity() * 2);
      if (room > kDoublingRoom && limit <= kRoomAtOnce) room = limit;
      all.reserve(std::min(limit, room));
    }
    all += p;
  }
}

rt::Task<StreamingResponse::Prefix> StreamingResponse::read_prefix(std::size_t limit) {
  Prefix out;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece || !*piece) break;
    out.bytes += **piece;
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.truncated = true;
      break;
    }
  }
  co_return out;
}

rt::Task<std::string> StreamingResponse::read_error_text(std::size_t limit) {
  const Prefix raw = co_await read_prefix(limit);
  std::string text;
  utf8_text::Utf8Decoder dec;
  dec.feed(raw.bytes, text);
  if (raw.truncated) {
    text += kTruncatedNote;  // a character cut at the end is left out
  } else {
    dec.finish(text);
  }
  co_return text;
}

rt::Task<Result<StreamingResponse>> send(Request req) {
  auto target = parse_url(req.url);
  FENNOWL_CO_TRY(target);
  if (!wire::is_token(req.method))
    co_return Error(ErrorKind::invalid_input, fmt::format("invalid method '{}'", req.method));
  if (auto bad = wire::check_headers(req.headers); !bad) co_return std::move(bad).error();
  const Target& t = *target;

  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<StreamingResponse::Impl>();
  impl->pool = &ConnectionPool::of(ex);
  // Only for messages: a password in the URL is never shown.
  impl->url = hide_url_secrets(req.url);
  impl->idle = req.idle_timeout;
  impl->head_request = req.method == "HEAD";
  impl->request_close = asks_to_close(req.headers);
  if (req.timeout) impl->deadline = later(Clock::now(), *req.timeout);
  const std::string head = request_head(req, t);
  const std::string key = t.key();

  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn = attempt == 0 ? impl->pool->take(key) : nullptr;
    const bool fresh = !conn;
    if (fresh) conn = std::make_shared<Connection>(ex, key);
    impl->home = is_strand(ex) ? ex : asio::any_io_executor(conn->strand);
    conn->set_home(impl->home);
    auto op = StreamingResponse::Impl::start(impl, conn, fresh, t, head, req.body, req.connect_timeout);
    Status st = co_await StreamingResponse::Impl::run(impl, std::move(op));
    if (st) co_return StreamingResponse(std::move(impl));
    if (impl->retryable && attempt == 0) {
      // The server had closed the reused connection: try a fresh one.
      impl->failed.reset();
      impl->finished = false;
      impl->parser.reset();
      continue;
    }
    co_return std::move(st).error();
  }
}

rt::Task<Result<Response>> fetch(Request req, std::size_t limit) {
  auto sent = co_await send(std::move(req));
  FENNOWL_CO_TRY(sent);
  Response r;
  r.status = sent->status();
  r.reason = sent->reason();
  r.headers = sent->headers();
  auto body = co_await sent->read_to_end(limit);
  FENNOWL_CO_TRY(body);
  r.body = std::move(*body);
  co_return r;
}

rt::Task<Result<Response>> http_get(std::string url, Headers headers, std::optional<std::chrono::milliseconds> timeout) {
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  co_return co_await fetch(std::move(req));
}

rt::Task<Result<Response>> http_post(std::string url, Headers headers, std::string body,
                                     std::optional<std::chrono::milliseconds> timeout) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = timeout;
  co_return co_await fetch(std::move(req));
}

}  // namespace fennowl::http
