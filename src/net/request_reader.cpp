#include "net/request_reader.h"

#include <limits>

#include <boost/beast/core/flat_buffer.hpp>

#include "net/http_server.h"
#include "net/wire.h"

namespace fennowl::http {

namespace {

constexpr std::string_view kBodyTooLarge = "length limit exceeded";

Error body_too_large() { return Error(ErrorKind::invalid_input, std::string(kBodyTooLarge)); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What a head must hold besides its syntax, so that its body is read as
// the client framed it, never as a request of its own. The only transfer
// coding read is chunked, alone and last: any other (gzip, identity, an
// unknown name), one after chunked, chunked twice, or a coding on an
// HTTP/1.0 request leaves the body's length unknown. An HTTP/1.1 request
// names exactly one Host, an HTTP/1.0 one at most one.
Status check_framing(const Headers& headers, int version) {
  int hosts = 0;
  int codings = 0;
  bool unknown_coding = false;
  bool transfer_encoding = false;
  for (const auto& [name, value] : headers) {
    if (wire::iequals(name, "host")) {
      ++hosts;
      continue;
    }
    if (!wire::iequals(name, "transfer-encoding")) continue;
    transfer_encoding = true;
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
      while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
      if (item.empty()) continue;  // an empty list element counts for nothing
      ++codings;
      if (!wire::iequals(item, "chunked")) unknown_coding = true;
    }
  }
  if (transfer_encoding && (version < 11 || codings != 1 || unknown_coding))
    return Error(ErrorKind::invalid_input, "unsupported transfer coding");
  if (hosts > 1 || (version >= 11 && hosts == 0))
    return Error(ErrorKind::invalid_input, hosts > 1 ? "more than one Host header" : "no Host header");
  return {};
}

}  // namespace

bool is_body_too_large(const Error& e) { return e.is(ErrorKind::invalid_input) && e.message() == kBodyTooLarge; }

struct RequestReader::Impl {
  std::uint32_t header_limit = 0;
  boost::beast::flat_buffer buffer;
  std::optional<wire::Parser<true>> parser;
  std::size_t head_used = 0;  // bytes of the head the parser has taken
  std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();

  Result<bool> parse_body(bool keep);
};

// Reads what has arrived of the body. Besides its data, a chunked body
// holds framing: its chunks' size lines with their extensions, and its
// trailer fields. The extensions and trailers count with the data against
// the body's limit; and one piece of framing (a chunk's size line with its
// extensions and line break, or the last chunk's line with the trailer
// fields and the blank line that ends them) must fit in the head's limit,
// however its bytes arrive. The parser takes such a piece only once it has
// seen all of it (with the line break that ends the chunk before it), so it
// is never shown more than the limit leaves: a piece it still waits to see
// end within that is too long. Data is taken as far as it is shown.
Result<bool> RequestReader::Impl::parse_body(bool keep) {
  boost::beast::error_code ec;
  if (!parser->chunked()) {
    wire::parse_buffered(*parser, buffer, ec);
  } else {
    while (buffer.size() > 0 && !parser->is_done()) {
      // The line break that ends a chunk's data comes with the next line.
      const std::size_t cap = std::size_t{header_limit} + (parser->chunks_seen > 0 ? 2 : 0);
      const std::size_t shown = std::min(buffer.size(), cap);
      const auto data = buffer.data();
      const std::size_t used = parser->put(boost::asio::const_buffer(data.data(), shown), ec);
      buffer.consume(used);
      if (!keep) parser->body.clear();
      if (ec == boost::beast::http::error::need_more) {
        ec = {};
        if (shown == cap) return body_too_large();
        break;
      }
      if (ec || used == 0) break;
    }
  }
  if (!keep) parser->body.clear();
  if (ec == boost::beast::http::error::body_limit) return body_too_large();
  if (ec) return Error(ErrorKind::invalid_input, "malformed request body", Error(ec.message()));
  if (parser->extra_bytes > body_limit || parser->chunk_bytes > body_limit - parser->extra_bytes)
    return body_too_large();
  return parser->is_done();
}

RequestReader::RequestReader(std::size_t max_header_bytes) : impl_(std::make_unique<Impl>()) {
  impl_->header_limit =
      static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
}
RequestReader::~RequestReader() = default;
RequestReader::RequestReader(RequestReader&&) noexcept = default;
RequestReader& RequestReader::operator=(RequestReader&&) noexcept = default;

std::span<char> RequestReader::room(std::size_t n) {
  auto space = impl_->buffer.prepare(n);
  return {static_cast<char*>(space.data()), space.size()};
}

void RequestReader::commit(std::size_t n) { impl_->buffer.commit(n); }
std::size_t RequestReader::buffered() const { return impl_->buffer.size(); }

void RequestReader::next_request() {
  auto& parser = impl_->parser.emplace();
  parser.header_limit(impl_->header_limit);
  parser.body_limit(boost::none);
  impl_->head_used = 0;
  impl_->body_limit = std::numeric_limits<std::uint64_t>::max();
  head_too_large_ = false;
}

// The head's limit bounds the whole head, its request line included,
// however its bytes arrive: the parser is never shown more of the head than
// the limit leaves, and a head that has not ended within it is too large.
Result<bool> RequestReader::read_head() {
  auto& parser = *impl_->parser;
  auto& buffer = impl_->buffer;
  const std::size_t limit = impl_->header_limit;
  auto too_large = [this] {
    head_too_large_ = true;
    return Error(ErrorKind::invalid_input, "header limit exceeded");
  };
  while (!parser.is_header_done() && buffer.size() > 0) {
    if (impl_->head_used >= limit) return too_large();
    const auto data = buffer.data();
    const std::size_t shown = std::min(buffer.size(), limit - impl_->head_used);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(data.data(), shown), ec);
    buffer.consume(used);
    impl_->head_used += used;
    if (ec == boost::beast::http::error::need_more) {
      if (impl_->head_used + buffer.size() >= limit) return too_large();
      return false;
    }
    if (ec) {
      head_too_large_ = ec == boost::beast::http::error::header_limit;
      return Error(ErrorKind::invalid_input, ec.message());
    }
    if (used == 0) break;
  }
  if (!parser.is_header_done()) return false;
  if (auto bad = check_framing(impl_->parser->headers, impl_->parser->version); !bad) return std::move(bad).error();
  return true;
}

bool RequestReader::has_request() const { return impl_->parser.has_value(); }
bool RequestReader::head_read() const { return impl_->parser && impl_->parser->is_header_done(); }
const std::string& RequestReader::method() const { return impl_->parser->method; }
const std::string& RequestReader::target() const { return impl_->parser->target; }
int RequestReader::version() const { return impl_->parser->version; }
const Headers& RequestReader::headers() const { return impl_->parser->headers; }
bool RequestReader::keep_alive() const { return impl_->parser->keep_alive(); }

std::optional<std::uint64_t> RequestReader::content_length() const {
  auto len = impl_->parser->content_length();
  if (!len) return std::nullopt;
  return *len;
}

bool RequestReader::body_unread() const { return impl_->parser && !impl_->parser->is_done(); }

Status RequestReader::limit_body(std::uint64_t limit) {
  // The parser looks at an announced length only with the head.
  if (auto len = impl_->parser->content_length(); len && *len > limit) return body_too_large();
  impl_->parser->body_limit(limit);
  impl_->body_limit = limit;
  return {};
}

Result<bool> RequestReader::read_body() { return impl_->parse_body(true); }

Result<bool> RequestReader::skip_body() { return impl_->parse_body(false); }

std::string RequestReader::take_body() { return std::move(impl_->parser->body); }

void RequestReader::forget() { impl_->parser.reset(); }

}  // namespace fennowl::http
