// A small HTTP/1.1 server on the shared runtime.
//
// The server listens on one or more address:port pairs (port 0 picks a free
// port), reads requests on keep-alive connections and hands each one to the
// handler coroutine registered for its method and path. The request's head
// is read before the handler runs; its body is read when the handler asks
// for it, with a byte limit of the handler's choosing. The handler answers
// either with a whole response or with a streamed one: the head first, then
// body pieces as they come (chunked, with a known length, or delimited by the
// end of the connection). Writes report a client that went away, so that a
// handler can stop the work that feeds it.
//
// Descriptors: each open connection counts with the descriptors it may
// hold when busy (`descriptors_per_connection`: its own and, for a proxy,
// its upstream connection's), on top of those the process holds besides,
// and a reserve is kept free. When an accepted connection leaves no room
// by that count (or accepting fails for the lack of a descriptor), the
// connections that have waited longest for their next request are closed,
// so that new clients are served rather than refused by idle ones. Only
// idle connections are closed: one that has served a request and waits
// for the next with nothing in its socket, or a new one that has sent
// nothing for a second. A busy connection is never closed to make room;
// when no idle one is left, the new connection is answered by the overload
// handler (by default 503 with `Retry-After: 1`) once its request head has
// arrived (or a second has passed), and closed.
//
// A client whose input ends while its request is served (it closed its
// socket, or only shut down its sending side) has gone: a handler waiting
// for it learns so at once, and the connection closes without an answer
// when none has been written. Nothing but the answer is ever sent.
//
// A head the server cannot read (malformed, over its limit, too slow to
// arrive, or whose body could be taken for a request of its own: a
// transfer coding other than chunked alone, a Host missing on HTTP/1.1 or
// given twice) is answered by the server itself (400, 408 or 431, shaped
// by the error hook) and the connection closed.
//
// Requests that match no route go to the fallback handler, which learns
// whether the path exists under another method (by default: 404 or 405 with
// an empty body). A HEAD request without a route of its own is served by the
// GET route, with the body left out.
//
// Each connection runs on a strand of its own; its handlers run on that
// strand (of the server's executor, or of one of the executors the options
// name). Beast and Asio stay in the .cpp files of net/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "net/headers.h"

namespace fennowl::http {

class ServerConnection;

// See `ResponseWriter::cancel_on_client_gone`: while it lives, a client that
// goes away cancels what the handler awaits.
class ClientWatch {
 public:
  ClientWatch() = default;
  explicit ClientWatch(std::shared_ptr<ServerConnection> conn);
  ClientWatch(ClientWatch&& other) noexcept : conn_(std::move(other.conn_)) {}
  ClientWatch& operator=(ClientWatch&&) = delete;
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch();

 private:
  std::shared_ptr<ServerConnection> conn_;
};

// A request whose head has been read.
class ServerRequest {
 public:
  ServerRequest(std::shared_ptr<ServerConnection> conn, std::string method, std::string target, int version,
                Headers headers);
  ~ServerRequest();
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // path and query, as sent
  std::string_view path() const;                         // the target without its query
  int version() const { return version_; }                // 10 or 11
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }  // for hooks that add or change headers
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }

  // Reads the whole body, refusing more than `limit` bytes with the error
  // that `is_body_too_large` recognises (the connection is then closed after
  // the answer). A second call returns the same body. Other errors: the
  // client went away (closed), a malformed body (invalid_input), a read
  // time-out (timeout).
  rt::Task<Result<std::string>> read_body(std::size_t limit);

 private:
  std::shared_ptr<ServerConnection> conn_;
  std::string method_;
  std::string target_;
  int version_;
  Headers headers_;
  std::optional<std::string> body_;
};

// The error of `read_body` for a body over the limit: kind invalid_input,
// message "length limit exceeded".
bool is_body_too_large(const Error& e);

// The status line and headers of an answer. Framing headers (Content-Length,
// Transfer-Encoding, Connection) are the server's own: those given here are
// dropped. (Not an aggregate on purpose: g++ 12 destroys an aggregate
// temporary built inside a co_await expression twice, and `w.start({}, ...)`
// must be safe to write.)
struct ResponseHead {
  ResponseHead() {}
  explicit ResponseHead(unsigned s, Headers h = {}, std::string r = {})
      : status(s), reason(std::move(r)), headers(std::move(h)) {}
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  Headers headers;
};

// How a streamed body is delimited.
struct BodyFraming {
  enum class Kind { chunked, length, until_close };
  Kind kind = Kind::chunked;
  std::uint64_t length = 0;  // for Kind::length
  static BodyFraming chunked() { return {Kind::chunked, 0}; }
  static BodyFraming with_length(std::uint64_t n) { return {Kind::length, n}; }
  static BodyFraming until_close() { return {Kind::until_close, 0}; }
};

// The answer to one request. Errors of the writing operations have kind
// `closed` when the client went away.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<ServerConnection> conn);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // A whole answer with a Content-Length.
  rt::Task<Status> send(ResponseHead head, std::string body);
  rt::Task<Status> send(unsigned status, Headers headers, std::string body);

  // A streamed answer: the head now, the body through `write` and `finish`.
  rt::Task<Status> start(ResponseHead head, BodyFraming framing = BodyFraming::chunked());
  // The same, but the head is held back to go out with the first piece (or
  // the end of the body, or ahead of an abort): one trip to the client
  // instead of two, for a handler that writes at once. Nothing is written
  // here; the error is that of a bad head.
  Status start_held(ResponseHead head, BodyFraming framing = BodyFraming::chunked());
  // Sends one piece of the body (an empty piece sends nothing).
  rt::Task<Status> write(std::string_view piece);
  // Ends the body regularly (the last chunk; for a known length, only when
  // all of it was written, otherwise the answer is aborted).
  rt::Task<Status> finish();
  // Sends `last_piece` and ends the body, in one write: `write` and then
  // `finish`, with one trip to the client instead of two.
  rt::Task<Status> finish(std::string_view last_piece);
  // Ends the answer abnormally: the connection is closed at once, without
  // ending the body, so the client sees an interrupted answer. Also closes
  // the connection after a finished answer, without telling the client
  // beforehand.
  void abort();

  bool head_sent() const;
  bool finished() const;
  // True once the client is known to have gone away.
  bool client_gone() const;
  // Completes once the client is known to have gone away (at once when it
  // already is), or when the awaiting coroutine is cancelled. It is known
  // while a streamed answer is open (the connection is watched), after a
  // write failed, and, once the request's body has been read, while the
  // handler works on its answer (waiting starts the watch).
  rt::Task<void> wait_client_gone();
  // The same watch without a second coroutine: until the returned object
  // goes, a client found gone (as `wait_client_gone` finds it) cancels what
  // the handler awaits in its own coroutine, as a terminal cancellation of
  // its cancellation slot (an `http_client` operation then ends with an
  // error of kind `cancelled`, and a new asynchronous operation the handler
  // starts afterwards throws). A client already gone is not cancelled for:
  // look at `client_gone` first.
  [[nodiscard]] ClientWatch cancel_on_client_gone();

 private:
  std::shared_ptr<ServerConnection> conn_;
};

using Handler = std::function<rt::Task<void>(ServerRequest&, ResponseWriter&)>;

// Why a request matched no route.
struct RouteMiss {
  bool method_not_allowed = false;  // the path exists under another method
};
using FallbackHandler = std::function<rt::Task<void>(ServerRequest&, ResponseWriter&, RouteMiss)>;

// An answer the server writes by itself, to a request whose head it cannot
// read: 400, 408 or 431.
struct ErrorAnswer {
  unsigned status = 400;
  std::string_view path;     // the request's path, when its head was read whole
  std::string_view message;  // what was wrong
  const Headers* headers = nullptr;  // the request's headers, when its head was read whole
};
using ErrorAnswerHook = std::function<void(const ErrorAnswer&, Headers& headers, std::string& body)>;

struct ServerOptions {
  std::size_t max_header_bytes = 64 * 1024;
  // How long a kept-alive connection may wait for its next request.
  std::optional<std::chrono::milliseconds> keep_alive_timeout = std::chrono::minutes(2);
  // How long each read of a request (head or body) may wait once the
  // request has begun.
  std::optional<std::chrono::milliseconds> read_timeout = std::chrono::minutes(1);
  // Time for a whole request head, from its first byte, and for a whole
  // body, from the first read of it: a client that trickles its bytes is
  // not kept for ever. An expired head is answered 408 Request Timeout and
  // the connection closed; an expired body fails `read_body` with a
  // time-out (the handler answers).
  std::optional<std::chrono::milliseconds> head_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::milliseconds> body_timeout = std::chrono::seconds(60);
  // How long a write of the answer may wait for the client to take bytes:
  // a client that stops reading is taken as gone and its connection closed.
  std::optional<std::chrono::milliseconds> write_timeout = std::chrono::minutes(1);
  // Descriptors a busy connection may hold: its own, and for a proxy the
  // one of its upstream connection. Connections are served while that many
  // for each open one fit below the limit of open files, with a reserve.
  std::size_t descriptors_per_connection = 1;
  // A body the handler did not read is read and dropped up to this size so
  // that the connection can serve the next request; a longer one closes it.
  std::size_t drain_limit = 8 * 1024 * 1024;
  // Where connections run: each accepted connection gets a strand of the
  // next of these executors in turn (each one thread's event loop, see
  // `rt::EventLoops`). Empty: a strand of the server's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

class Server {
 public:
  explicit Server(boost::asio::any_io_executor ex, ServerOptions options = {});
  ~Server();  // closes every listener and connection at once
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `handler` for `method` and the exact `path` (no query).
  void route(std::string method, std::string path, Handler handler);
  void fallback(FallbackHandler handler);
  // Called for every request before its handler (the request's headers may
  // be changed), and for every answer head the handlers write.
  void on_request(std::function<void(ServerRequest&)> hook);
  void on_response(std::function<void(const ServerRequest&, ResponseHead&)> hook);
  // Answers a connection that descriptors do not leave room to serve (see
  // above); the connection is closed after it. The request's path is empty
  // when its head did not arrive in time. The response hook still runs.
  void on_overload(Handler handler);
  // Shapes the answers the server writes by itself to a request head it
  // cannot read (see above): the hook sets their headers and body, given
  // the status, the request's path (empty when its head was not read
  // whole) and what was wrong. By default they have neither. No other hook
  // runs for them.
  void on_error_answer(ErrorAnswerHook hook);

  // Starts listening on `address` (an IP address) and `port` (0: any free
  // port); the bound port. Routes and hooks are set before the first listen.
  Result<unsigned short> listen(const std::string& address, unsigned short port);
  // Closes the listeners; connections already open go on.
  void close_listeners();
  bool listening() const;

  // Graceful stop: no new connections; idle connections close at once,
  // busy ones after their current answer. After `grace` the rest are closed
  // (their handlers see the client gone), and the stop completes once they
  // have ended, or two seconds later at the most.
  rt::Task<void> stop(std::chrono::milliseconds grace);

  // Open connections, and connections accepted since the server was made.
  std::size_t connections() const;
  std::size_t accepted() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fennowl::http
