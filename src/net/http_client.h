// A small HTTP/1.1 client: any method with headers and a body, the answer's
// body streamed piece by piece as it arrives, http and https (system CA
// store, host-name verification, SNI).
//
// Time limits: a total time-out for the whole exchange, a connect time-out,
// and an idle time-out that bounds every wait for bytes of the answer (the
// head and each read of the body).
//
// Cancellation: `send`, `next_piece` and the operations built on them obey
// the cancellation slot of the awaiting coroutine (a `||` of awaitable
// operators, a bound cancellation signal): a cancelled operation ends at
// once with an error of kind `cancelled` and its connection is closed.
//
// Connections are kept alive and reused, one pool per (scheme, host, port)
// and per execution context. A connection goes back to the pool only once
// its answer's body has been read to the end and the answer allows
// keep-alive; a connection that failed, timed out, was cancelled or was
// dropped half-read is closed. When a reused connection turns out to have
// been closed by the server before any byte of the answer arrived, the
// request is sent once more on a fresh connection.
//
// Failures carry an ErrorKind: invalid_input (bad URL, header or method),
// connect (name resolution, TCP connect, TLS handshake, no descriptor left
// for the socket: see is_out_of_descriptors), timeout, cancelled, closed
// (the server closed the connection early) and io (anything else on the
// wire, a malformed answer).
//
// Every operation is a coroutine on the caller's executor. The socket work
// of an exchange is serialised on the strand the request was sent from,
// where it runs without leaving the caller's coroutine; a caller that is
// not on a strand gets a strand of the connection's own (each operation
// then hops there and back), so the client is safe on a multi-thread
// io_context either way. One StreamingResponse must not be read by two
// coroutines at once. The Beast/Asio machinery stays in http_client.cpp and
// client_connection (private to net/).
#pragma once

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"
#include "net/headers.h"

namespace fennowl::http {

// (Not an aggregate on purpose: g++ 12 destroys an aggregate temporary
// built inside a co_await expression twice.)
struct Request {
  Request() {}
  std::string method = "GET";
  std::string url;  // http://host[:port]/path?query or https://...
  Headers headers;
  std::string body;  // sent with Content-Length when not empty (or for POST/PUT/PATCH)
  // Time for the whole exchange, from the start of the connection to the end
  // of the body. Absent: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Time for name resolution, TCP connect and TLS handshake together.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Time allowed for each wait for the answer: for its head after the
  // request was sent, and for each read of its body that has to wait
  // (bytes that have already arrived are handed out at once, so the time
  // the caller spends between two reads does not count). A time too large
  // for the clock means no limit, for every time-out here.
  std::optional<std::chrono::milliseconds> idle_timeout;
};

// A complete response.
struct Response {
  unsigned status = 0;
  std::string reason;  // the server's reason phrase
  Headers headers;
  std::string body;
  bool success() const { return status >= 200 && status < 300; }
};

// A response whose head has been read; the body is read piece by piece.
class StreamingResponse {
 public:
  struct Impl;
  explicit StreamingResponse(std::shared_ptr<Impl> impl);
  StreamingResponse(StreamingResponse&&) noexcept;
  StreamingResponse& operator=(StreamingResponse&&) noexcept;
  ~StreamingResponse();

  unsigned status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  bool success() const { return status() >= 200 && status() < 300; }
  // True once one of the request's time-outs has expired.
  bool timed_out() const;
  // Replaces the request's idle time-out for the reads of the body that
  // follow (nothing: no limit; 0: a read that would have to wait fails).
  void set_idle_timeout(std::optional<std::chrono::milliseconds> idle);

  // The next piece of the body as it arrives (never empty); an empty
  // optional once the body has ended. A transport error, an expired
  // time-out or a cancellation is an Error; after one, every call returns
  // it again.
  rt::Task<Result<std::optional<std::string>>> next_piece();
  // Whether `next_piece` would answer without waiting: a piece of the body
  // (or its end, or an error) is already here. Looks only at bytes already
  // read. Called between two operations, where they run.
  bool piece_ready();

  // Reads the rest of the body; a body that goes on past `limit` bytes is
  // an error (kind `io`), and the response is then to be dropped. A body
  // announced longer than `limit` is refused before any of it is read; the
  // memory taken never exceeds `limit`.
  rt::Task<Result<std::string>> read_to_end(std::size_t limit = std::numeric_limits<std::size_t>::max());

  // Reads at most `limit` bytes of the rest of the body as text, for an
  // error answer: a server may send anything, so nothing past the limit is
  // read. Bytes that are not UTF-8 become U+FFFD; when the body went on past
  // the limit, a character cut at the limit is left out and
  // "\n...(truncated)" is appended. A transport error ends the text where it
  // stood (an error body is quoted, never relied on).
  rt::Task<std::string> read_error_text(std::size_t limit = kMaxErrorBodyBytes);
  static constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
  static constexpr std::string_view kTruncatedNote = "\n...(truncated)";

  // The bytes under `read_error_text`, for a reader that decodes them
  // itself (another charset): at most `limit` bytes of the rest of the
  // body, and whether it went on past them. A transport error ends the
  // bytes where they stood.
  struct Prefix {
    std::string bytes;
    bool truncated = false;
  };
  rt::Task<Prefix> read_prefix(std::size_t limit = kMaxErrorBodyBytes);

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends `req` and reads the response head.
rt::Task<Result<StreamingResponse>> send(Request req);

// The most of a body `fetch` reads by default (16 MiB).
inline constexpr std::size_t kMaxFetchBodyBytes = std::size_t{16} * 1024 * 1024;

// Sends `req` and reads the whole response; a body longer than `limit`
// bytes is an error (kind `io`, see read_to_end).
rt::Task<Result<Response>> fetch(Request req, std::size_t limit = kMaxFetchBodyBytes);

// Convenience forms of `fetch` (with its default limit).
rt::Task<Result<Response>> http_get(std::string url, Headers headers = {},
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
rt::Task<Result<Response>> http_post(std::string url, Headers headers, std::string body,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Whether `e` (of `send` or `fetch`) is a connection that could not be made
// because the process has no descriptor left for its socket: an overload
// of this process, not a fault of the server.
bool is_out_of_descriptors(const Error& e);

// The canonical reason phrase of a status code ("Not Found"), empty when the
// code has none.
std::string_view canonical_reason(unsigned status);

}  // namespace fennowl::http
