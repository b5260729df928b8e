// The Anthropic-style front door: POST /v1/messages and the event-logging
// endpoint that Anthropic-style clients post their telemetry batches to.
#pragma once

#include <memory>

#include "base/runtime.h"

namespace fennowl::http {
class ServerRequest;
class ResponseWriter;
}  // namespace fennowl::http

namespace fennowl::proxy {
struct AppState;
}

namespace fennowl::proxy::ingress {

// POST /api/event_logging/batch: 200 {"status":"ok"} without reading the
// body; the batches are discarded.
rt::Task<void> event_logging_batch_handler(http::ServerRequest& req, http::ResponseWriter& w);

// POST /v1/messages. The translation to and from chat completions is not
// part of this build yet: after the body limit, the answer is 501.
rt::Task<void> messages_handler(std::shared_ptr<AppState> state, http::ServerRequest& req, http::ResponseWriter& w);

}  // namespace fennowl::proxy::ingress
