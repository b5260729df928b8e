// HTTP/1.1 wire helpers shared by the client and the server (private to
// net/: only its .cpp files include this header).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/deadline.h"
#include "base/error.h"
#include "net/headers.h"

namespace fennowl::http::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Collects one message: its start line, its header fields in order and the
// body bytes parsed so far (which the owner takes away as it likes).
template <bool isRequest>
class Parser : public bhttp::basic_parser<isRequest> {
 public:
  std::string method;
  std::string target;
  unsigned status = 0;
  std::string reason;
  int version = 11;
  Headers headers;
  std::string body;  // parsed body bytes not yet taken
  // Of a chunked body: the sizes its chunks announced, and the bytes of its
  // chunk extensions and trailer fields (names and values; neither kept).
  std::uint64_t chunk_bytes = 0;
  std::uint64_t extra_bytes = 0;
  std::uint64_t chunks_seen = 0;  // chunk-size lines parsed (the last one too)

 protected:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target_str, int v,
                       beast::error_code&) override {
    method.assign(method_str.data(), method_str.size());
    target.assign(target_str.data(), target_str.size());
    version = v;
  }
  void on_response_impl(int code, beast::string_view reason_str, int v, beast::error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(reason_str.data(), reason_str.size());
    version = v;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    if (this->is_header_done()) {
      // A trailer field of a chunked body: counted, not kept.
      extra_bytes += name.size() + value.size();
      return;
    }
    headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions, beast::error_code&) override {
    chunk_bytes += size;
    extra_bytes += extensions.size();
    ++chunks_seen;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b, beast::error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Feeds the bytes of `buffer` to `parser` until it needs more or the message
// is complete (or, with `header_only`, its header); the parsed bytes leave
// the buffer. The header is parsed in one go once it is complete; the body
// as far as it goes.
template <bool isRequest, class DynamicBuffer>
void parse_buffered(bhttp::basic_parser<isRequest>& parser, DynamicBuffer& buffer, beast::error_code& ec,
                    bool header_only = false) {
  ec = {};
  while (buffer.size() > 0 && !parser.is_done() && !(header_only && parser.is_header_done())) {
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec) return;
    if (used == 0) return;
  }
}

// Reads what socket `fd` holds now into `buffer`, without waiting. The bytes
// read (committed to the buffer); 0 with no error when nothing is there yet
// (or the call was interrupted); 0 with `eof` at the end of the stream, or
// the socket's error.
template <class DynamicBuffer>
std::size_t read_now(int fd, DynamicBuffer& buffer, std::size_t max, beast::error_code& ec) {
  ec = {};
  auto space = buffer.prepare(max);
  const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
  if (n > 0) {
    buffer.commit(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  if (n == 0) {
    ec = boost::asio::error::eof;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = beast::error_code(errno, boost::system::system_category());
  }
  return 0;
}

// Writes as much of `buffers` as socket `fd` takes now, without waiting (and
// without SIGPIPE); the bytes written, or the socket's error. Only the
// first 16 buffers of a longer sequence are tried.
template <class ConstBufferSequence>
std::size_t write_now(int fd, const ConstBufferSequence& buffers, beast::error_code& ec) {
  ec = {};
  std::array<iovec, 16> iov{};
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
    const boost::asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = b.size();
    ++count;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }
}

// The TCP connections the HTTP client holds open (in use or pooled), which
// the server counts among the descriptors in use.
inline std::atomic<std::size_t>& client_connections_open() {
  static std::atomic<std::size_t> open{0};
  return open;
}

// `now` + `d` on the steady clock, or nothing when beyond its range.
using ::fennowl::deadline::later;

// A strand of `ex`. When `ex` is an io_context's executor, the strand is
// one of that executor itself (not of the type-erased wrapper): such a
// strand fits in an any_io_executor, which every asynchronous operation
// copies and asks for work tracking; a strand of the wrapper does not fit
// and costs an allocation each time.
inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

// The io_context executor that `ex` is or runs on as a strand; `ex` itself
// otherwise.
inline boost::asio::any_io_executor plain_executor_of(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

// Errors that mean the peer went away (or the socket was closed under us).
inline bool is_disconnect(const beast::error_code& ec) {
  namespace ae = boost::asio::error;
  return ec == ae::eof || ec == ae::connection_reset || ec == ae::broken_pipe || ec == ae::connection_aborted ||
         ec == ae::not_connected || ec == ae::bad_descriptor || ec == ae::shut_down ||
         ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A line break or NUL in a header would start a header or a message of its
// own; a name must be non-empty and hold no colon.
inline Status check_headers(const Headers& headers) {
  for (const auto& [k, v] : headers) {
    if (k.empty() || k.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(ErrorKind::invalid_input, fmt::format("invalid header '{}'", k.substr(0, k.find_first_of("\r\n"))));
  }
  return {};
}

// An HTTP token (methods, header names).
inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace fennowl::http::wire
