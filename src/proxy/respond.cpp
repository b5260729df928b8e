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

rt::Task<std::optional<std::string>> read_body_or_answer(http::ServerRequest& req, http::ResponseWriter& w,
                                                        std::size_t limit) {
  auto body = co_await req.read_body(limit);
  if (body) co_return std::move(*body);
  if (body.error().is(ErrorKind::closed)) {
    w.abort();
    co_return std::nullopt;
  }
  std::string message = fmt::format("Failed to buffer the request body: {}", body.error().message());
  const ProxyError error = http::is_body_too_large(body.error())    ? ProxyError::too_large(std::move(message))
                           : body.error().is(ErrorKind::timeout) ? ProxyError::timed_out(std::move(message))
                                                                 : ProxyError::invalid_request(std::move(message));
  co_await send_error(w, error);
  co_return std::nullopt;
}

}  // namespace fennowl::proxy
