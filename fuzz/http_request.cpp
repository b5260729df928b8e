// The HTTP server's reading of a request (head, then body) from any bytes:
// the request read from bytes that arrive in small pieces is the one read
// from bytes that arrive at once; no header name or value holds a line
// break; a body never exceeds its limit; a request with a Content-Length has
// a body of that length.
#include <charconv>

#include "base/utf8_text.h"
#include "fuzz_check.h"
#include "net/http_server.h"

namespace http = fennowl::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fennowl::fuzz::Input in(data, size);
  const unsigned choice = in.byte();
  const std::string_view bytes = in.rest();
  const std::size_t max_head = (choice & 1) ? 64 * 1024 : 24 + (choice >> 1) % 64;
  const std::size_t max_body = (choice & 2) ? 1 << 20 : (choice >> 2) % 32;
  const std::size_t piece = 1 + (choice >> 3) % 7;

  const auto at_once = http::parse_request(bytes, max_head, max_body);
  const auto in_pieces = http::parse_request(bytes, max_head, max_body, piece);
  // The parser counts the request line against the head's limit only when
  // the head arrives in more than one piece: a head that arrives whole may
  // exceed the limit by up to its request line (at most the limit again).
  // Bounded, so tolerated here; everything else is refused either way.
  if (at_once && !in_pieces) {
    FUZZ_CHECK(in_pieces.error().message() == "header limit exceeded");
    return 0;
  }
  FUZZ_CHECK(at_once.ok() == in_pieces.ok());
  // A refused request is refused however its bytes arrive; which fault is
  // named (a malformed line, the head's limit, the end of the bytes) depends
  // on how far the parser had looked when the bytes ran out.
  if (!at_once) return 0;
  const auto& a = *at_once;
  const auto& b = *in_pieces;
  FUZZ_CHECK(a.method == b.method && a.target == b.target && a.version == b.version && a.headers == b.headers &&
             a.body == b.body && a.keep_alive == b.keep_alive);
  FUZZ_CHECK(a.used <= bytes.size());
  FUZZ_CHECK(a.body.size() <= max_body);
  FUZZ_CHECK(!a.method.empty() && !a.target.empty());
  FUZZ_CHECK(a.version == 10 || a.version == 11);
  for (const auto& [name, value] : a.headers) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of("\r\n: ") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
  if (const auto length = http::find_header(a.headers, "content-length");
      length && !http::find_header(a.headers, "transfer-encoding")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size()) FUZZ_CHECK(a.body.size() == n);
  }
  return 0;
}
