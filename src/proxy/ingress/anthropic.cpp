#include "proxy/ingress/anthropic.h"

#include "net/http_server.h"
#include "proxy/error.h"
#include "proxy/mod.h"
#include "proxy/respond.h"

namespace fennowl::proxy::ingress {

rt::Task<void> event_logging_batch_handler(http::ServerRequest&, http::ResponseWriter& w) {
  co_await send_json(w, 200, R"({"status":"ok"})");
}

rt::Task<void> messages_handler(std::shared_ptr<AppState>, http::ServerRequest& req, http::ResponseWriter& w) {
  auto body = co_await read_body_or_answer(req, w);
  if (!body) co_return;
  ProxyError error{"POST /v1/messages is not available in this build", "not_implemented", "api_error",
                   std::nullopt, 501};
  co_await send_error(w, error);
}

}  // namespace fennowl::proxy::ingress
