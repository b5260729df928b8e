// A small HTTP/1.1 client: GET/POST with headers, a body streamed piece by
// piece as it arrives, an optional total time-out, http and https (system CA
// store, host-name verification, SNI).
//
// Every operation is a coroutine that runs on the caller's executor; the
// socket work of one request is serialised on a strand of that executor, so
// the client is safe on a multi-thread io_context. The Beast/Asio machinery
// stays in http_client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/runtime.h"
#include "net/headers.h"

namespace fennowl::http {

struct Request {
  std::string method = "GET";
  std::string url;  // http://host[:port]/path?query or https://...
  Headers headers;
  std::string body;  // sent with Content-Length when not empty (or for POST/PUT)
  // Time for the whole exchange, from the start of the connection to the end
  // of the body. Absent: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Time for name resolution, TCP connect and TLS handshake together.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

// Why a request failed. `connect` covers everything before the request could
// be sent: name resolution, TCP connect (refused, unreachable) and the TLS
// handshake; callers retry those. `timeout` is an expired time-out.
enum class FailureKind { connect, timeout, other };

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
  // True once the request's time-out has expired.
  bool timed_out() const;

  // The next piece of the body as it arrives (never empty); an empty
  // optional once the body has ended. A transport error or an expired
  // time-out is an Error.
  rt::Task<Result<std::optional<std::string>>> next_piece();

  // Reads the rest of the body.
  rt::Task<Result<std::string>> read_to_end();

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends `req` and reads the response head. On failure, `*kind` (when given)
// tells what kind of failure it was.
rt::Task<Result<StreamingResponse>> send(Request req, FailureKind* kind = nullptr);

// Sends `req` and reads the whole response.
rt::Task<Result<Response>> fetch(Request req, FailureKind* kind = nullptr);

// Convenience forms of `fetch`.
rt::Task<Result<Response>> http_get(std::string url, Headers headers = {},
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);
rt::Task<Result<Response>> http_post(std::string url, Headers headers, std::string body,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The canonical reason phrase of a status code ("Not Found"), empty when the
// code has none.
std::string_view canonical_reason(unsigned status);

}  // namespace fennowl::http
