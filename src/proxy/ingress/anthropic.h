// The Anthropic-style front door: POST /v1/messages and the event-logging
// endpoint that Anthropic-style clients post their telemetry batches to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"

namespace fennowl::http {
class ServerRequest;
class ResponseWriter;
}  // namespace fennowl::http

namespace fennowl::proxy {
struct AppState;
}

namespace fennowl::proxy::ingress {

// POST /api/event_logging/batch: 200 {"status":"ok"}; the batches are
// discarded, and one over 2 MiB is refused with 413.
rt::Task<void> event_logging_batch_handler(http::ServerRequest& req, http::ResponseWriter& w);

// What the handler reads from a messages body before routing. Each reader
// parses the body on its own and never fails: a body that is not JSON, or
// a field of the wrong type, gives the default.
struct PeekedFields {
  std::optional<std::string> model;  // "model" when a string
  bool stream = false;               // "stream" when a boolean
};
PeekedFields peek_request_fields(std::string_view body);
// metadata.user_id when a string (the empty one too).
std::optional<std::string> extract_conversation_id(std::string_view body);
// "routing" when a string.
std::optional<std::string> extract_routing(std::string_view body);
// The text of the last user message: its content text, or its text blocks
// joined by "\n"; none when that is empty.
std::optional<std::string> extract_classification_text(std::string_view body);

// POST /v1/messages: a local target gets the request translated into chat
// completions and its answer translated back; the remote API gets the body
// byte for byte and its answer is relayed.
rt::Task<void> messages_handler(std::shared_ptr<AppState> state, http::ServerRequest& req, http::ResponseWriter& w);

}  // namespace fennowl::proxy::ingress
