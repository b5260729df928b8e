#include "net/http_client.h"

#include <algorithm>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace fennowl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Target {
  bool tls = false;
  std::string host;         // without brackets, for resolution and TLS
  std::string port;         // decimal
  std::string host_header;  // as in the URL, with the port when one was given
  std::string target;       // path and query
};

Result<Target> parse_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error(fmt::format("invalid URL '{}'", url), parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Error(fmt::format("invalid URL '{}'", url), fmt::format("unsupported scheme '{}'", u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Error(fmt::format("invalid URL '{}'", url), "no host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) t.host_header += ":" + std::string(u.port());
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

// A line break in a header would start a header or a request of its own.
Status check_headers(const Headers& headers) {
  for (const auto& h : headers) {
    const std::string& k = h.first;
    const std::string& v = h.second;
    if (k.empty() || k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Error(fmt::format("invalid header '{}'", k.substr(0, k.find_first_of("\r\n"))));
  }
  return {};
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

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string_view canonical_reason(unsigned status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(status));
  if (r.empty() || r.front() == '<') return {};
  return {r.data(), r.size()};
}

// One request's connection, parser and time-out watchdog. Every member is
// touched only on `strand`.
struct StreamingResponse::Impl : std::enable_shared_from_this<StreamingResponse::Impl> {
  explicit Impl(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), resolver(strand), watchdog(strand), socket(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket>> tls;  // owns the socket once TLS starts
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::vector<char> body_buf;
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  bool finished = false;
  beast::error_code pending_error;  // a read error that came together with data
  std::string url;
  unsigned status = 0;
  std::string reason;
  Headers headers;

  // Arms the watchdog: at `at` the pending operation is aborted.
  void arm(std::optional<Clock::time_point> at) {
    if (!at) {
      watchdog.cancel();
      return;
    }
    watchdog.expires_at(*at);
    watchdog.async_wait([w = weak_from_this()](const boost::system::error_code& e) {
      if (e) return;
      auto self = w.lock();
      if (!self || self->watchdog.expiry() > Clock::now()) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->resolver.cancel();
      self->lowest().close(ignored);
    });
  }

  tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

  Error timeout_error() const { return Error(fmt::format("request to {} timed out", url)); }

  template <class F>
  auto with_stream(F&& f) {
    return tls ? f(*tls) : f(socket);
  }

  rt::Task<Status> start(const Request& req, FailureKind& kind) {
    url = req.url;
    kind = FailureKind::other;
    auto target = parse_url(req.url);
    FENNOWL_CO_TRY(target);
    if (auto bad = check_headers(req.headers); !bad) co_return bad;
    const Target& t = *target;

    auto now = Clock::now();
    if (req.timeout) deadline = now + *req.timeout;
    auto connect_deadline = deadline;
    if (req.connect_timeout) {
      auto c = now + *req.connect_timeout;
      connect_deadline = connect_deadline ? std::min(*connect_deadline, c) : c;
    }
    arm(connect_deadline);

    auto fail_connect = [&](std::string msg) -> Error {
      if (timed_out) {
        kind = FailureKind::timeout;
        return timeout_error();
      }
      kind = FailureKind::connect;
      return Error(std::move(msg));
    };

    beast::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    beast::error_code not_literal;
    auto literal = asio::ip::make_address(t.host, not_literal);
    unsigned long port_num = 0;
    try {
      port_num = std::stoul(t.port);
    } catch (...) {
    }
    if (port_num == 0 || port_num > 65535) {
      co_return Error(fmt::format("invalid URL '{}'", req.url), fmt::format("invalid port '{}'", t.port));
    }
    if (!not_literal) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(port_num));
    } else {
      auto results =
          co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return fail_connect(
            fmt::format("error trying to connect to {}: failed to resolve host: {}", t.host, ec.message()));
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty())
        co_return fail_connect(fmt::format("error trying to connect to {}: failed to resolve host", t.host));
    }

    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return fail_connect(fmt::format("error trying to connect to {}:{}: {}", t.host, t.port, ec.message()));
    socket.set_option(tcp::no_delay(true), ec);
    ec = {};

    if (t.tls) {
      tls.emplace(std::move(socket), tls_context());
      if (not_literal) SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str());  // SNI: names only
      tls->set_verify_mode(asio::ssl::verify_peer, ec);
      tls->set_verify_callback(asio::ssl::host_name_verification(t.host), ec);
      ec = {};
      co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return fail_connect(
            fmt::format("error trying to connect to {}:{}: TLS handshake failed: {}", t.host, t.port, ec.message()));
    }
    arm(deadline);

    bhttp::request<bhttp::string_body> msg;
    msg.method_string(req.method);
    msg.target(t.target);
    msg.version(11);
    msg.set(bhttp::field::host, t.host_header);
    for (const auto& h : req.headers) msg.insert(h.first, h.second);
    msg.body() = req.body;
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT") msg.prepare_payload();

    co_await with_stream(
        [&](auto& s) { return bhttp::async_write(s, msg, asio::redirect_error(asio::use_awaitable, ec)); });
    if (ec) {
      if (timed_out) {
        kind = FailureKind::timeout;
        co_return timeout_error();
      }
      co_return Error(fmt::format("error sending request for url ({})", req.url), ec.message());
    }

    parser.emplace();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(64 * 1024);
    co_await with_stream([&](auto& s) {
      return bhttp::async_read_header(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    });
    if (ec) {
      if (timed_out) {
        kind = FailureKind::timeout;
        co_return timeout_error();
      }
      co_return Error(fmt::format("error sending request for url ({})", req.url),
                      fmt::format("error reading the response head: {}", ec.message()));
    }
    const auto& head = parser->get();
    status = head.result_int();
    reason = std::string(head.reason());
    for (const auto& f : head) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    body_buf.resize(64 * 1024);
    co_return Status{};
  }

  rt::Task<Status> read_piece(std::optional<std::string>& out) {
    for (;;) {
      if (pending_error) {
        auto ec = pending_error;
        pending_error = {};
        finished = true;
        co_return body_error(ec);
      }
      if (finished || parser->is_done()) {
        finished = true;
        co_return Status{};
      }
      auto& body = parser->get().body();
      body.data = body_buf.data();
      body.size = body_buf.size();
      beast::error_code ec;
      co_await with_stream([&](auto& s) {
        return bhttp::async_read_some(s, buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = body_buf.size() - body.size;
      if (ec) {
        if (n > 0) {
          pending_error = ec;
        } else {
          finished = true;
          co_return body_error(ec);
        }
      }
      if (n > 0) {
        out.emplace(body_buf.data(), n);
        co_return Status{};
      }
    }
  }

  Error body_error(const beast::error_code& ec) const {
    if (timed_out) return timeout_error();
    return Error("error decoding response body", ec.message());
  }
};

StreamingResponse::StreamingResponse(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamingResponse::StreamingResponse(StreamingResponse&&) noexcept = default;
StreamingResponse& StreamingResponse::operator=(StreamingResponse&&) noexcept = default;
StreamingResponse::~StreamingResponse() {
  if (impl_) {
    // Stop the watchdog; the socket closes with the last owner.
    asio::post(impl_->strand, [impl = impl_] { impl->watchdog.cancel(); });
  }
}

bool StreamingResponse::timed_out() const { return impl_->timed_out; }
unsigned StreamingResponse::status() const { return impl_->status; }
const std::string& StreamingResponse::reason() const { return impl_->reason; }
const Headers& StreamingResponse::headers() const { return impl_->headers; }

rt::Task<Result<std::optional<std::string>>> StreamingResponse::next_piece() {
  std::optional<std::string> out;
  // Without a time-out nothing else touches the connection: read directly in
  // the calling coroutine. With one, read on the strand the watchdog uses.
  // (No co_await inside ?: -- g++ 12 mishandles temporaries there.)
  Status st;
  if (impl_->deadline) {
    st = co_await asio::co_spawn(impl_->strand, impl_->read_piece(out), asio::use_awaitable);
  } else {
    st = co_await impl_->read_piece(out);
  }
  FENNOWL_CO_TRY(st);
  co_return std::move(out);
}

rt::Task<Result<std::string>> StreamingResponse::read_to_end() {
  std::string all;
  for (;;) {
    auto piece = co_await next_piece();
    FENNOWL_CO_TRY(piece);
    if (!*piece) co_return all;
    all += **piece;
  }
}

rt::Task<Result<StreamingResponse>> send(Request req, FailureKind* kind) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<StreamingResponse::Impl>(ex);
  FailureKind k = FailureKind::other;
  Status st = co_await asio::co_spawn(impl->strand, impl->start(req, k), asio::use_awaitable);
  if (!st) {
    if (kind) *kind = k;
    co_return std::move(st).error();
  }
  co_return StreamingResponse(std::move(impl));
}

rt::Task<Result<Response>> fetch(Request req, FailureKind* kind) {
  auto sent = co_await send(std::move(req), kind);
  FENNOWL_CO_TRY(sent);
  Response r;
  r.status = sent->status();
  r.reason = sent->reason();
  r.headers = sent->headers();
  auto body = co_await sent->read_to_end();
  if (!body) {
    if (kind) *kind = sent->timed_out() ? FailureKind::timeout : FailureKind::other;
    co_return std::move(body).error();
  }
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
