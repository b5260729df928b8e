// The HTTP server's reading of requests (the RequestReader a connection
// drives: a head, then the body the handler reads or the server drops, then
// the next request on the same connection) from any bytes: the requests read
// from bytes that arrive in small pieces are the ones read from bytes that
// arrive at once; a head never exceeds its limit, nor does the framing of
// a chunked body the reader holds while waiting for its end; trailers are
// never taken for headers; no header name or value holds a line break; a
// body never exceeds its limit; a request with a Content-Length has a body of that
// length; a dropped body takes the same bytes as a read one; a request
// read has one Host at most (exactly one on HTTP/1.1) and no transfer coding
// but chunked alone, so that its body can never be read as a request.
#include <cctype>
#include <charconv>
#include <vector>

#include "fuzz_check.h"
#include "net/http_server.h"
#include "net/request_reader.h"

namespace http = fennowl::http;

namespace {

// Requests a keep-alive connection reads in a row at most.
constexpr int kMaxRequests = 3;

struct Read {
  std::string method, target;
  int version = 0;
  http::Headers headers;
  std::string body;
  bool keep_alive = false;
  std::size_t used = 0;  // bytes taken up to the end of this request
  std::size_t head = 0;  // bytes of its head
};

// What a connection reads from `bytes`, given to the reader `piece` bytes
// at a time (0: all at once): the requests in order, up to the first that
// fails or runs out of bytes (whose error ends the list).
struct Reading {
  std::vector<Read> requests;
  std::optional<std::string> error;
};

Reading read_all(std::string_view bytes, std::size_t max_head, std::size_t max_body, std::size_t piece,
                 bool drop_bodies) {
  http::RequestReader reader(max_head);
  std::size_t given = 0;
  // Moves the next piece of `bytes` into the reader; false when none is left.
  auto arrive = [&] {
    if (given == bytes.size()) return false;
    const std::size_t n = piece == 0 ? bytes.size() - given : std::min(piece, bytes.size() - given);
    const auto room = reader.room(n);
    FUZZ_CHECK(room.size() >= n);
    std::copy_n(bytes.data() + given, n, room.data());
    reader.commit(n);
    given += n;
    return true;
  };
  Reading out;
  auto fail = [&](std::string why) {
    out.error = std::move(why);
    return std::move(out);
  };
  std::size_t before = 0;  // where this request begins
  for (int i = 0; i < kMaxRequests; ++i) {
    reader.next_request();
    for (;;) {
      auto head = reader.read_head();
      if (!head) return fail(head.error().message());
      if (*head) break;
      // What waits for the rest of a head is part of it.
      FUZZ_CHECK(reader.buffered() < max_head);
      if (!arrive()) return fail("the request head is not complete");
    }
    Read r;
    r.head = given - reader.buffered() - before;
    FUZZ_CHECK(r.head <= max_head);
    r.method = reader.method();
    r.target = reader.target();
    r.version = reader.version();
    r.headers = reader.headers();
    r.keep_alive = reader.keep_alive() && reader.version() >= 11;
    if (auto limited = reader.limit_body(max_body); !limited) return fail(limited.error().message());
    for (;;) {
      auto whole = drop_bodies ? reader.skip_body() : reader.read_body();
      if (!whole) return fail(whole.error().message());
      if (*whole) break;
      // A piece of framing waited for fits in the head's limit.
      FUZZ_CHECK(reader.buffered() <= max_head);
      if (!arrive()) return fail("the request body is not complete");
    }
    r.body = reader.take_body();
    r.used = given - reader.buffered();
    before = r.used;
    // The headers are the head's: trailers are not added to them.
    FUZZ_CHECK(reader.headers() == r.headers);
    out.requests.push_back(std::move(r));
    if (!out.requests.back().keep_alive) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fennowl::fuzz::Input in(data, size);
  const unsigned choice = in.byte();
  const std::string_view bytes = in.rest();
  const std::size_t max_head = (choice & 1) ? 64 * 1024 : 24 + (choice >> 1) % 64;
  const std::size_t max_body = (choice & 2) ? 1 << 20 : (choice >> 2) % 32;
  const std::size_t piece = 1 + (choice >> 3) % 7;

  const Reading at_once = read_all(bytes, max_head, max_body, 0, false);
  const Reading in_pieces = read_all(bytes, max_head, max_body, piece, false);
  const Reading dropped = read_all(bytes, max_head, max_body, piece, true);

  // The same requests however the bytes arrive. A refused request is
  // refused either way; which fault is named (a malformed line, the head's
  // limit, the end of the bytes) depends on how far the parser had looked
  // when the bytes ran out.
  FUZZ_CHECK(at_once.requests.size() == in_pieces.requests.size());
  FUZZ_CHECK(at_once.error.has_value() == in_pieces.error.has_value());
  for (std::size_t i = 0; i < at_once.requests.size(); ++i) {
    const Read& a = at_once.requests[i];
    const Read& b = in_pieces.requests[i];
    FUZZ_CHECK(a.method == b.method && a.target == b.target && a.version == b.version && a.headers == b.headers &&
               a.body == b.body && a.keep_alive == b.keep_alive && a.used == b.used && a.head == b.head);
  }
  // Dropping a body reads as far as reading it: the same requests, each
  // ending at the same byte, with nothing kept of its body.
  FUZZ_CHECK(dropped.requests.size() == in_pieces.requests.size());
  FUZZ_CHECK(dropped.error.has_value() == in_pieces.error.has_value());
  for (std::size_t i = 0; i < dropped.requests.size(); ++i) {
    FUZZ_CHECK(dropped.requests[i].used == in_pieces.requests[i].used);
    FUZZ_CHECK(dropped.requests[i].body.empty());
  }

  std::size_t before = 0;
  for (const Read& a : at_once.requests) {
    FUZZ_CHECK(a.used > before && a.used <= bytes.size());
    before = a.used;
    FUZZ_CHECK(a.body.size() <= max_body);
    FUZZ_CHECK(!a.method.empty() && !a.target.empty());
    FUZZ_CHECK(a.version == 10 || a.version == 11);
    int hosts = 0;
    std::string codings;  // every transfer coding, lower case, without blanks and commas
    for (const auto& [name, value] : a.headers) {
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(name.find_first_of("\r\n: ") == std::string::npos);
      FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
      std::string lower(name);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "host") ++hosts;
      if (lower != "transfer-encoding") continue;
      FUZZ_CHECK(a.version == 11);
      for (char ch : value)
        if (ch != ' ' && ch != '\t' && ch != ',') codings += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      FUZZ_CHECK(codings == "chunked");
    }
    FUZZ_CHECK(hosts <= 1 && (a.version == 10 || hosts == 1));
    if (const auto length = http::find_header(a.headers, "content-length");
        length && !http::find_header(a.headers, "transfer-encoding")) {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size()) FUZZ_CHECK(a.body.size() == n);
    }
  }
  return 0;
}
