#include "proxy/respond.h"

#include <fmt/format.h>

namespace fennowl::proxy {

rt::Task<void> send_json(http::ResponseWriter& w, unsigned status, std::string body) {
  http::ResponseHead head(status, {{"content-type", "application/json"}});
  (void)co_await w.send(std::move(head), std::move(body));
}

rt::Task<void> send_error(http::ResponseWriter& w, const ProxyError& error) {
  co_await send_json(w, error.status, error.body());
}

rt::Task<std::optional<std::string>> read_body_or_answer(http::ServerRequest& req, http::ResponseWriter& w) {
  auto body = co_await req.read_body(kMaxBodyBytes);
  if (body) co_return std::move(*body);
  if (body.error().is(ErrorKind::closed)) {
    w.abort();
    co_return std::nullopt;
  }
  const bool too_large = http::is_body_too_large(body.error());
  const unsigned status = too_large ? 413 : body.error().is(ErrorKind::timeout) ? 408 : 400;
  http::ResponseHead head(status, {{"content-type", "text/plain; charset=utf-8"}});
  (void)co_await w.send(std::move(head), fmt::format("Failed to buffer the request body: {}", body.error().message()));
  co_return std::nullopt;
}

}  // namespace fennowl::proxy
