#include "net/server_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "net/http_client.h"
#include "net/wire.h"

namespace fennowl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kServerReadSize = 64 * 1024;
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

// `piece` as one chunk: its size line (written into `size_line`), the
// piece, and `after` (the line end, and the last chunk when it ends the
// body).
std::array<asio::const_buffer, 3> chunk(std::array<char, 24>& size_line, std::string_view piece,
                                        std::string_view after) {
  char* end = std::to_chars(size_line.data(), size_line.data() + 16, piece.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
          asio::buffer(piece.data(), piece.size()), asio::buffer(after.data(), after.size())};
}

}  // namespace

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

ServerConnection::ServerConnection(std::shared_ptr<ConnectionOwner> owner, tcp::socket socket, std::uint64_t id,
                                   std::size_t loop)
    : serving_loop(loop),
      owner_(std::move(owner)),
      options_(owner_->options()),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      write_timer_(socket_.get_executor()),
      gone_signal_(socket_.get_executor(), Clock::time_point::max()),
      id_(id),
      loop_(loop),
      reader_(options_.max_header_bytes) {
  // The kernel knows how long ago the connection last received data: for
  // one that has sent nothing, since its handshake.
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    accepted_at -= std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The coroutine's cancellation state lives in the connection's signal
// (`cancel_signal_`), and Asio touches it until the coroutine's very last
// step, after `run` has returned: one that ends without ever waiting (a
// connection handed over with its request, answered at once and closed)
// takes one more trip through the event loop there. So the completion
// handler, which Asio lets go only after that, holds the connection: the
// signal never goes before the coroutine bound to it, whichever of the two
// would end first.
void ServerConnection::start(std::shared_ptr<ServerConnection> conn, bool head_read) {
  auto ex = conn->executor();
  auto slot = conn->cancel_signal_.slot();
  auto serving = run(conn, head_read);
  asio::co_spawn(ex, std::move(serving),
                 asio::bind_cancellation_slot(slot, [keep = std::move(conn)](const std::exception_ptr&) {}));
}

// `self` keeps the connection alive until the end (the coroutine may start
// on another thread after its spawner let go).
rt::Task<void> ServerConnection::run(std::shared_ptr<ServerConnection> self, bool head_read) {
  co_await self->serve(head_read);
}

void ServerConnection::close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void ServerConnection::reclaim() {
  boost::system::error_code ec;
  if (idle && socket_.is_open() && socket_.available(ec) == 0 && !ec) {
    close();
  } else {
    reclaimed = false;  // a request began meanwhile, or its bytes are there
  }
}

void ServerConnection::close_if(bool only_idle) {
  if (idle) {
    close();
    return;
  }
  if (only_idle) return;
  // A busy connection ends as if its client had gone: its handler learns
  // so at once (what it awaits under a ClientWatch is cancelled), rather
  // than when the work it waits for next touches the closed socket.
  client_left();
  close();
}

// ---------------------------------------------------------------------------
// Serving request after request

rt::Task<void> ServerConnection::serve(bool head_read) {
  boost::system::error_code ignored;
  if (!head_read) socket_.set_option(tcp::no_delay(true), ignored);
  if (shed) {
    co_await serve_shed();
    arm(std::nullopt);
    close();
    owner_->ended(*this);
    co_return;
  }
  bool moved = false;
  for (;; head_read = false) {
    if (!head_read) {
      auto head = co_await read_head();
      if (!head) break;
      if (!*head) {
        answer_bad_request(*head);
        break;
      }
      if (!owner_->place(*this)) {
        moved = true;
        break;
      }
    }
    co_await serve_one();
    served_any = true;
    owner_->served(*this);
    if (aborted_ || gone_ || must_close_ || !keep_alive_ || owner_->stopping()) break;
    if (!co_await drain_body()) break;
  }
  arm(std::nullopt);
  if (moved) co_return;  // the socket and the entry in the server's list are the new connection's
  close();
  owner_->ended(*this);
}

rt::Task<void> ServerConnection::serve_one() {
  ServerRequest req(shared_from_this(), reader_.method(), reader_.target(), reader_.version(), reader_.headers());
  begin(req, reader_.keep_alive() && reader_.version() >= 11);
  bool head_only = false;
  const Handler* handler = owner_->route(req, head_only);
  head_only_ = head_only;
  ResponseWriter writer(shared_from_this());
  bool threw = false;
  try {
    if (handler) {
      co_await (*handler)(req, writer);
    } else {
      co_await owner_->no_route(req, writer);
    }
  } catch (...) {
    threw = true;
  }
  if (cancel_emitted_) {
    // The client went away under a ClientWatch: what is left here is no
    // longer cancelled.
    cancel_emitted_ = false;
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_await end_answer(threw);
  request_ = nullptr;
}

// A connection that descriptors leave no room for: its request head is
// awaited for a short while and its body dropped (so that closing the
// connection cannot reset it before the answer is read), then the
// overload handler answers and the connection closes.
rt::Task<void> ServerConnection::serve_shed() {
  wait_cap_ = kShedWait;
  auto head = co_await read_head();
  if (head && !*head) {
    answer_bad_request(*head);
    co_return;
  }
  if (!head && !fired_) co_return;  // the client went away
  if (head) (void)co_await drain_body();
  const bool known = head.has_value();
  ServerRequest req(shared_from_this(), known ? reader_.method() : std::string(),
                    known ? reader_.target() : std::string(), known ? reader_.version() : 11,
                    known ? reader_.headers() : Headers{});
  reader_.forget();  // nothing of the body is left to read
  begin(req, false);
  must_close_ = true;
  ResponseWriter writer(shared_from_this());
  bool threw = false;
  try {
    co_await owner_->overloaded(req, writer);
  } catch (...) {
    threw = true;
  }
  co_await end_answer(threw);
  request_ = nullptr;
}

std::shared_ptr<ServerConnection> ServerConnection::hand_over(const asio::any_io_executor& ex, std::size_t loop) {
  auto socket = moved_to(std::move(socket_), ex);
  if (!socket) return nullptr;
  auto next = std::make_shared<ServerConnection>(owner_, std::move(*socket), id_, loop);
  next->reader_ = std::move(reader_);
  next->idle = false;
  return next;
}

// ---------------------------------------------------------------------------
// Reading requests

// A read that waits is cut short at `after` from now (nothing: no limit)
// by cancelling it, not by closing the connection, so that an expired
// request can still be answered. Re-arming or disarming forgets the
// previous time; the timer itself is reset only when the new time comes
// before the wait already pending (a wait that ends early looks again and
// waits on), so that the reads of request after request cost no timer
// operations of their own.
void ServerConnection::arm(std::optional<std::chrono::milliseconds> after) {
  due_.reset();
  if (!after) return;
  fired_ = false;
  due_ = wire::later(Clock::now(), *after);
  if (!due_ || (timer_waiting_ && timer_.expiry() <= *due_)) return;
  wait_until(*due_);
}

void ServerConnection::wait_until(Clock::time_point at) {
  const std::uint64_t g = ++watch_generation_;
  timer_waiting_ = true;
  timer_.expires_at(at);
  timer_.async_wait([w = weak_from_this(), g](const boost::system::error_code& e) {
    auto self = w.lock();
    if (!self || self->watch_generation_ != g) return;
    self->timer_waiting_ = false;
    if (e || !self->due_) return;
    if (Clock::now() < *self->due_) {
      self->wait_until(*self->due_);
      return;
    }
    self->due_.reset();
    self->fired_ = true;
    boost::system::error_code ignored;
    self->socket_.cancel(ignored);
  });
}

// Reads more bytes of the request; an error when the read failed.
rt::Task<Status> ServerConnection::read_more(std::optional<std::chrono::milliseconds> limit) {
  boost::system::error_code ec;
  if (wait_cap_ && (!limit || *limit > *wait_cap_)) limit = wait_cap_;
  arm(limit);
  const auto room = reader_.room(kServerReadSize);
  std::size_t n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  arm(std::nullopt);
  reader_.commit(n);
  if (n > 0) co_return Status{};
  if (fired_) co_return Error(ErrorKind::timeout, "reading the request timed out");
  if (wire::is_disconnect(ec) || ec == asio::error::operation_aborted) co_return client_gone_error();
  co_return Error(ErrorKind::io, "reading the request failed", Error(ec.message()));
}

// Reads the next request's head. Nothing when the connection is to end;
// an error when the head is malformed, too large or too slow to arrive.
rt::Task<std::optional<Status>> ServerConnection::read_head() {
  reader_.next_request();
  body_begun_ = false;
  body_deadline_.reset();
  const bool waiting = reader_.buffered() == 0;
  if (waiting) {
    idle_since = Clock::now().time_since_epoch().count();
    reclaimed = false;
  }
  idle = waiting;
  // The whole head must arrive within its deadline, counted from its first
  // byte.
  std::optional<Clock::time_point> deadline;
  if (!waiting) deadline = after(options_.head_timeout);
  for (;;) {
    auto whole = reader_.read_head();
    if (!whole) {
      idle = false;
      co_return Status(std::move(whole).error());
    }
    if (*whole) break;
    if (idle && owner_->stopping()) co_return std::nullopt;
    const auto limit = idle ? options_.keep_alive_timeout : within(options_.read_timeout, deadline);
    auto st = co_await read_more(limit);
    if (!st) {
      if (!idle && st.error().is(ErrorKind::timeout))
        co_return Status(Error(ErrorKind::timeout, "reading the request head timed out"));
      co_return std::nullopt;
    }
    if (idle) {
      idle = false;
      deadline = after(options_.head_timeout);
    }
  }
  idle = false;
  co_return Status{};
}

rt::Task<Result<std::string>> ServerConnection::read_body(std::size_t limit) {
  if (!reader_.has_request()) co_return std::string();
  if (!reader_.body_unread()) co_return reader_.take_body();
  if (auto limited = reader_.limit_body(static_cast<std::uint64_t>(limit)); !limited) {
    must_close_ = true;
    co_return std::move(limited).error();
  }
  if (expects_continue_ && !continue_sent_ && phase_ == Phase::none) {
    continue_sent_ = true;
    auto st = co_await write_out(asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
    if (!st) {
      must_close_ = true;
      co_return std::move(st).error();
    }
  }
  for (;;) {
    auto whole = reader_.read_body();
    if (!whole) {
      must_close_ = true;
      co_return std::move(whole).error();
    }
    if (*whole) co_return reader_.take_body();
    auto st = co_await read_more(body_wait());
    if (!st) {
      must_close_ = true;
      co_return std::move(st).error();
    }
  }
}

// Reads and drops the rest of an unread body; false when the connection
// cannot serve another request.
rt::Task<bool> ServerConnection::drain_body() {
  if (!reader_.body_unread()) co_return true;
  if (expects_continue_ && !continue_sent_) co_return false;
  if (!reader_.limit_body(static_cast<std::uint64_t>(options_.drain_limit))) co_return false;
  for (;;) {
    auto ended = reader_.skip_body();
    if (!ended) co_return false;
    if (*ended) co_return true;
    auto st = co_await read_more(body_wait());
    if (!st) co_return false;
  }
}

// The wait allowed for the next read of the body: the per-read limit, cut
// short by the deadline of the whole body (counted from its first read).
std::optional<std::chrono::milliseconds> ServerConnection::body_wait() {
  if (!body_begun_) {
    body_begun_ = true;
    body_deadline_ = after(options_.body_timeout);
  }
  return within(options_.read_timeout, body_deadline_);
}

// ---------------------------------------------------------------------------
// Answering

// Readies the connection for the answer to `req`.
void ServerConnection::begin(ServerRequest& req, bool keep) {
  request_ = &req;
  held_.clear();
  head_only_ = false;
  no_body_ = false;
  keep_alive_ = keep;
  must_close_ = false;
  continue_sent_ = false;
  expects_continue_ = false;
  if (auto expect = req.header("expect")) expects_continue_ = wire::iequals(*expect, "100-continue");
  phase_ = Phase::none;
  aborted_ = false;
  written_ = 0;
  owner_->request_began(req);
}

// Ends an answer its handler left unfinished: an empty 500 when none was
// begun, the end of a streamed one.
rt::Task<void> ServerConnection::end_answer(bool threw) {
  if (phase_ != Phase::streaming) stop_watching();
  if (aborted_) co_return;
  if (phase_ == Phase::none) {
    ResponseHead head;
    head.status = 500;
    must_close_ = must_close_ || threw;
    std::string empty;
    (void)co_await send(std::move(head), std::move(empty));
  } else if (phase_ == Phase::streaming) {
    if (threw) {
      abort();
    } else {
      (void)co_await finish();
    }
  }
}

// Answers a head that could not be read, and the connection ends: 408 for
// one too slow to arrive, 431 for one too large, 400 for anything else,
// shaped by the error hook. Only what the socket takes at once is written:
// a client that does not read is not waited for.
void ServerConnection::answer_bad_request(const Status& why) {
  ErrorAnswer answer;
  answer.status = why.error().is(ErrorKind::timeout) ? 408 : reader_.head_too_large() ? 431 : 400;
  std::string_view target = reader_.head_read() ? std::string_view(reader_.target()) : std::string_view();
  answer.path = target.substr(0, target.find('?'));
  answer.message = why.error().message();
  if (reader_.head_read()) answer.headers = &reader_.headers();
  ResponseHead head(answer.status);
  std::string body;
  owner_->shape_error(answer, head.headers, body);
  if (!wire::check_headers(head.headers)) {
    head.headers.clear();
    body.clear();
  }
  const std::string text = head_text(head, BodyFraming::with_length(body.size()), true);
  const std::array<asio::const_buffer, 2> out{asio::buffer(text), asio::buffer(body)};
  Status ignored;
  (void)write_at_once(out, ignored);
}

bool ServerConnection::close_after() const {
  if (!keep_alive_ || must_close_ || owner_->stopping()) return true;
  if (reader_.body_unread()) {
    if (expects_continue_ && !continue_sent_) return true;
    auto len = reader_.content_length();
    if (len && *len > options_.drain_limit) return true;
  }
  return false;
}

Status ServerConnection::check_head(const ResponseHead& head) const {
  if (phase_ != Phase::none || aborted_) return Error(ErrorKind::invalid_input, "the answer has already begun");
  if (head.status < 100 || head.status > 999)
    return Error(ErrorKind::invalid_input, fmt::format("invalid status {}", head.status));
  if (head.reason.find_first_of("\r\n") != std::string::npos)
    return Error(ErrorKind::invalid_input, "invalid reason phrase");
  return wire::check_headers(head.headers);
}

// Runs the response hook and decides whether the answer has a body.
void ServerConnection::prepare(ResponseHead& head) {
  if (request_) owner_->answer_head(*request_, head);
  no_body_ = head_only_ || head.status / 100 == 1 || head.status == 204 || head.status == 304;
}

// Writes what the socket takes at once (most answers and pieces), without
// a trip through the event loop: the bytes written; `failure` is set when
// the client is gone.
template <class Buffers>
std::size_t ServerConnection::write_at_once(const Buffers& buffers, Status& failure) {
  if (gone_) {
    failure = client_gone_error();
    return 0;
  }
  boost::system::error_code ec;
  std::size_t n = 0;
  if (socket_.is_open()) n = wire::write_now(socket_.native_handle(), buffers, ec);
  if (ec) {
    mark_gone();
    failure = Error(ErrorKind::closed, "the client closed the connection", Error(ec.message()));
  }
  return n;
}

// Writes `buffers` but their first `done` bytes, waiting for room.
template <class Buffers>
rt::Task<Status> ServerConnection::write_rest(Buffers buffers, std::size_t done) {
  boost::system::error_code ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  // A client that stops reading is given up after the write time-out: the
  // connection is closed, and the answer's producer learns it is gone.
  const std::uint64_t g = ++write_generation_;
  if (const auto limit = options_.write_timeout) {
    write_timer_.expires_after(*limit);
    write_timer_.async_wait([w = weak_from_this(), g](const boost::system::error_code& e) {
      if (e) return;
      auto self = w.lock();
      if (!self || self->write_generation_ != g) return;
      self->mark_gone();
      self->close();
    });
  }
  co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
  ++write_generation_;
  write_timer_.cancel();
  if (ec) {
    mark_gone();
    co_return Error(ErrorKind::closed, "the client closed the connection", Error(ec.message()));
  }
  co_return Status{};
}

template <class Buffers>
rt::Task<Status> ServerConnection::write_out(Buffers buffers) {
  Status failure;
  const std::size_t n = write_at_once(buffers, failure);
  if (!failure) co_return failure;
  if (n == asio::buffer_size(buffers)) co_return Status{};
  co_return co_await write_rest(buffers, n);
}

rt::Task<Status> ServerConnection::send(ResponseHead head, std::string body) {
  if (auto bad = check_head(head); !bad) co_return bad;
  prepare(head);
  const bool close_conn = close_after();
  if (close_conn) must_close_ = true;
  std::string text = head_text(head, BodyFraming::with_length(body.size()), close_conn);
  phase_ = Phase::done;
  if (no_body_) body.clear();
  std::array<asio::const_buffer, 2> out{asio::buffer(text), asio::buffer(body)};
  co_return co_await write_out(out);
}

// Opens a streamed answer: its head's text, or the error of a bad head.
Result<std::string> ServerConnection::open_stream(ResponseHead& head, BodyFraming f) {
  if (auto bad = check_head(head); !bad) return std::move(bad).error();
  prepare(head);
  if (f.kind == BodyFraming::Kind::chunked && request_ && request_->version() < 11) f = BodyFraming::until_close();
  if (f.kind == BodyFraming::Kind::until_close) must_close_ = true;
  const bool close_conn = close_after();
  if (close_conn) must_close_ = true;
  std::string text = head_text(head, f, close_conn);
  framing_ = f;
  written_ = 0;
  phase_ = Phase::streaming;
  return text;
}

rt::Task<Status> ServerConnection::start_stream(ResponseHead head, BodyFraming f) {
  auto text = open_stream(head, f);
  if (!text) co_return std::move(text).error();
  auto st = co_await write_out(asio::buffer(*text));
  if (st && !watching_) watch_reads();
  co_return st;
}

Status ServerConnection::start_held(ResponseHead head, BodyFraming f) {
  auto text = open_stream(head, f);
  if (!text) return std::move(text).error();
  held_ = std::move(*text);
  if (!watching_) watch_reads();
  return Status{};
}

// Writes `buffers` after the held head, if any, and lets go of the head.
template <class Buffers>
rt::Task<Status> ServerConnection::write_after_held(const Buffers& buffers) {
  std::array<asio::const_buffer, std::tuple_size_v<Buffers> + 1> out{};
  out[0] = asio::buffer(held_);
  std::copy(buffers.begin(), buffers.end(), out.begin() + 1);
  // Written in this frame when it goes out at once (the common case).
  Status failure;
  const std::size_t n = write_at_once(out, failure);
  if (!failure) {
    held_.clear();
    co_return failure;
  }
  if (n == asio::buffer_size(out)) {
    held_.clear();
    co_return Status{};
  }
  auto st = co_await write_rest(out, n);
  held_.clear();
  co_return st;
}

rt::Task<Status> ServerConnection::write(std::string_view piece) {
  if (phase_ != Phase::streaming || aborted_) co_return Error(ErrorKind::invalid_input, "no streamed answer is open");
  if (gone_) co_return client_gone_error();
  if (piece.empty()) co_return Status{};
  if (framing_.kind == BodyFraming::Kind::length && written_ + piece.size() > framing_.length)
    co_return Error(ErrorKind::invalid_input, "more body than the announced length");
  written_ += piece.size();
  if (no_body_) {
    if (held_.empty()) co_return Status{};
    co_return co_await write_after_held(std::array<asio::const_buffer, 0>{});
  }
  if (framing_.kind == BodyFraming::Kind::chunked) {
    std::array<char, 24> size_line{};
    const auto out = chunk(size_line, piece, "\r\n");
    if (!held_.empty()) co_return co_await write_after_held(out);
    // A piece is written in this frame when it goes out at once (the
    // common case), without a coroutine of its own.
    Status failure;
    const std::size_t n = write_at_once(out, failure);
    if (!failure) co_return failure;
    if (n == asio::buffer_size(out)) co_return Status{};
    co_return co_await write_rest(out, n);
  }
  const std::array<asio::const_buffer, 1> out{asio::buffer(piece.data(), piece.size())};
  if (!held_.empty()) co_return co_await write_after_held(out);
  co_return co_await write_out(out[0]);
}

rt::Task<Status> ServerConnection::finish(std::string_view last) {
  if (last.empty() || no_body_ || framing_.kind != BodyFraming::Kind::chunked || phase_ != Phase::streaming ||
      aborted_ || gone_) {
    if (!last.empty()) {
      auto st = co_await write(last);
      if (!st) co_return st;
    }
    co_return co_await finish();
  }
  written_ += last.size();
  std::array<char, 24> size_line{};
  const auto out = chunk(size_line, last, "\r\n0\r\n\r\n");
  Status st = co_await write_after_held(out);
  stop_watching();
  phase_ = Phase::done;
  co_return st;
}

rt::Task<Status> ServerConnection::finish() {
  if (phase_ == Phase::done) co_return Status{};
  if (phase_ != Phase::streaming || aborted_) co_return Error(ErrorKind::invalid_input, "no streamed answer is open");
  if (framing_.kind == BodyFraming::Kind::length && written_ != framing_.length && !no_body_) {
    abort();
    co_return Error(ErrorKind::invalid_input, "less body than the announced length");
  }
  Status st;
  if (framing_.kind == BodyFraming::Kind::chunked && !no_body_) {
    st = co_await write_after_held(std::array<asio::const_buffer, 1>{asio::buffer("0\r\n\r\n", 5)});
  } else if (!held_.empty()) {
    st = co_await write_after_held(std::array<asio::const_buffer, 0>{});
  }
  stop_watching();
  phase_ = Phase::done;
  co_return st;
}

void ServerConnection::abort() {
  if (!held_.empty()) {
    // The answer began: the client sees it cut off, as when its head went
    // out on its own.
    Status ignored;
    (void)write_at_once(asio::buffer(held_), ignored);
    held_.clear();
  }
  aborted_ = true;
  stop_watching();
  phase_ = Phase::done;
  close();
}

// ---------------------------------------------------------------------------
// Noticing a client that left

// While a streamed answer is written, or a handler works on its answer
// once the request has been read, watches the socket for the client going
// away, without taking any bytes.
//
// The end of the client's input while its request is served means it has
// gone: a client that closed its socket and one that only shut down its
// sending side (as HTTP/1.0-style tools do) look the same on the wire, and
// telling them apart would take a byte outside the answer. So the work
// for the answer (an upstream request, the local model's one slot) ends at
// once, and the connection closes without one. An answer written before
// the watch begins (one that needs no waiting) still reaches a client that
// half-closed.
void ServerConnection::watch_reads() {
  watching_ = true;
  const std::uint64_t g = ++read_watch_generation_;
  // A receive that peeks (and so takes no byte) rather than a wait for
  // readiness, which would register the socket with the event loop anew
  // each time: this one costs at most a try at once.
  socket_.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                        [self = shared_from_this(), g](const boost::system::error_code& e, std::size_t n) {
                          if (e == asio::error::operation_aborted || self->read_watch_generation_ != g ||
                              !self->watching_)
                            return;
                          self->on_peeked(e, n);
                        });
}

void ServerConnection::on_peeked(const boost::system::error_code& e, std::size_t n) {
  if (!e && n > 0) {
    watching_ = false;  // the client sent more (a next request): it is still there
    return;
  }
  client_left();  // the end of its input, a reset or another error
}

void ServerConnection::client_left() {
  mark_gone();
  boost::system::error_code ignored;
  socket_.cancel(ignored);  // a write waiting for room fails now
  if (cancel_watches_ > 0 && !cancel_emitted_) {
    // Runs as a handler of its own, while the connection's coroutine is
    // suspended: what it awaits is cancelled.
    cancel_emitted_ = true;
    cancel_signal_.emit(asio::cancellation_type::terminal);
  }
}

void ServerConnection::mark_gone() {
  gone_ = true;
  gone_signal_.cancel();  // wakes the waiters of `wait_gone`
}

// Before the answer has begun the socket is watched from here on, once the
// body has been read (before that its end cannot be told from the
// client's).
void ServerConnection::start_watch() {
  if (!gone_ && !watching_ && phase_ == Phase::none && !aborted_ && !reader_.body_unread() && socket_.is_open())
    watch_reads();
}

void ServerConnection::watch_begins() {
  ++cancel_watches_;
  start_watch();
}

// Completes once the client is known to have gone away, or when the
// waiting coroutine is cancelled.
rt::Task<void> ServerConnection::wait_gone(std::shared_ptr<ServerConnection> self) {
  self->start_watch();
  while (!self->gone_) {
    boost::system::error_code ec;
    co_await self->gone_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void ServerConnection::stop_watching() {
  if (!watching_) return;
  watching_ = false;
  ++read_watch_generation_;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

// ---------------------------------------------------------------------------
// The handler's view of the request and its answer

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
  co_return co_await conn_->start_stream(std::move(head), framing);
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
bool ResponseWriter::head_sent() const { return conn_->head_sent(); }
bool ResponseWriter::finished() const { return conn_->finished(); }
bool ResponseWriter::client_gone() const { return conn_->gone(); }
rt::Task<void> ResponseWriter::wait_client_gone() { return ServerConnection::wait_gone(conn_); }
ClientWatch ResponseWriter::cancel_on_client_gone() { return ClientWatch(conn_); }

ClientWatch::ClientWatch(std::shared_ptr<ServerConnection> conn) : conn_(std::move(conn)) { conn_->watch_begins(); }

ClientWatch::~ClientWatch() {
  if (conn_) conn_->watch_ends();
}

}  // namespace fennowl::http
