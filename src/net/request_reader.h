// Reading the requests of one server connection from its bytes, one after
// the other: a request's head within its size limit, then its body within
// a limit of the handler's choosing, or dropped. It knows no socket and no
// clock: the connection puts in the bytes it reads and reads more when told
// that more are needed (and decides how long to wait for them), so the same
// code reads bytes that arrive at once or a few at a time. Beast's parser
// stays in request_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "net/headers.h"

namespace fennowl::http {

class RequestReader {
 public:
  explicit RequestReader(std::size_t max_header_bytes);
  ~RequestReader();
  RequestReader(RequestReader&&) noexcept;
  RequestReader& operator=(RequestReader&&) noexcept;

  // Room for at most `n` more bytes of the connection; `commit` tells how
  // many of them arrived.
  std::span<char> room(std::size_t n);
  void commit(std::size_t n);
  // Bytes that arrived and are not parsed yet (the start of what follows).
  std::size_t buffered() const;

  // Begins the next request, read from the bytes that follow the last one.
  void next_request();
  // Parses what has arrived of the head: true once it is whole, false while
  // more bytes are needed. An error (kind invalid_input) for a malformed
  // head or one over the limit, which bounds the whole head (request line,
  // fields and the blank line that ends them) however its bytes arrive
  // (`head_too_large` tells which), and for one
  // whose body could be mistaken for another request: a transfer coding
  // other than chunked alone (or any on HTTP/1.0), or a Host header
  // missing on HTTP/1.1 or given twice.
  Result<bool> read_head();
  bool head_too_large() const { return head_too_large_; }

  // Whether a request is being read: from `next_request` to `forget`; and
  // whether its head has been read whole (it may still be refused).
  bool has_request() const;
  bool head_read() const;
  // Its head, once read.
  const std::string& method() const;
  const std::string& target() const;
  int version() const;
  const Headers& headers() const;
  bool keep_alive() const;  // by its version and Connection header
  std::optional<std::uint64_t> content_length() const;

  // Whether a body is still to be read (to its end).
  bool body_unread() const;
  // The most body bytes the next reads take; more is the error of
  // `is_body_too_large`, which a body announced longer (by its
  // Content-Length or a chunk's size) gets at once. A chunked body's
  // extensions and trailer fields count with its data (they are not kept:
  // the headers stay those of the head), and one piece of its framing
  // (a chunk's size line, or the last one with the trailers) longer than
  // the head's limit is the same error. Set once before a body is read or
  // dropped.
  Status limit_body(std::uint64_t limit);
  // Parses what has arrived of the body: true once it is whole (take it
  // with `take_body`), false while more bytes are needed. Errors (kind
  // invalid_input): over the limit, a malformed body.
  Result<bool> read_body();
  // The same, but what is parsed is dropped.
  Result<bool> skip_body();
  std::string take_body();

  // Ends the request: nothing more of its body is read.
  void forget();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool head_too_large_ = false;
};

}  // namespace fennowl::http
