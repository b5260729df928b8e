// The chat-completions request the proxy sends to the chosen backend, and
// the message it reports when the backend answers with an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/canonical.h"

namespace fennowl::proxy::egress {

struct UpstreamChatRequest {
  std::string request_id;  // for the log, not sent in the body
  CanonicalChatRequest request;
  std::string model;  // the target's configured model name

  // The canonical request with the target's model name in place of the
  // client's; the conversation id and the client's model are dropped.
  static UpstreamChatRequest from_canonical(CanonicalChatRequest request, std::string model);

  // The compact JSON body, keys in the fixed order model, messages, tools,
  // stream, stream_options (only when streaming), temperature and top_p
  // (only when given, in the shortest text that reads back to the same
  // 32-bit value; null when not finite).
  std::string body() const;
};

// The shortest decimal text of `value` that reads back to the same float;
// "null" for a value that is not finite.
std::string f32_text(float value);

// The message to report for a failed upstream answer: the "message" of its
// "error" object (when a string), else that object's "type" (when a
// string), else the whole text as received; a blank text gives
// "upstream backend returned an empty error response".
std::string extract_upstream_error(std::string_view text);

}  // namespace fennowl::proxy::egress
