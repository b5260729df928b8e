// The chat-completions request the proxy sends to the chosen backend, and
// the message it reports when the backend answers with an error.
#pragma once

#include <cstddef>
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

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/runtime.h"
#include "net/headers.h"

namespace fennowl::http {
class ResponseWriter;
class StreamingResponse;
struct Request;
}  // namespace fennowl::http

namespace fennowl::proxy {
struct AppState;
struct ProxyTarget;
}  // namespace fennowl::proxy

namespace fennowl::proxy::egress {

// The log messages of one relay: the chat-completions path's ("openai
// upstream stream completed", ...) or the messages pass-through's.
struct RelayEvents {
  std::string_view target;
  std::string_view completed;
  std::string_view error;
  std::string_view idle_timeout;
  // Where the answer ends, whatever the upstream sends afterwards (that is
  // not relayed, and the upstream connection is closed):
  //   done_marker: after the event-stream line "data: [DONE]" (and the
  //     blank line after it when it came with it);
  //   message_stop: after the event "message_stop" (its "event:" line, its
  //     data and the blank line that ends it).
  enum class End { upstream_body, done_marker, message_stop };
  End end = End::upstream_body;
};
extern const RelayEvents kOpenAiRelay;
extern const RelayEvents kAnthropicRelay;

// Sends the request to the target's chat-completions endpoint and answers
// the client: a 200 event stream relayed byte for byte, or the error (401
// for an unusable API key, 502 when the backend cannot be reached, the
// backend's own status with its extracted message).
rt::Task<void> forward_chat_completion(const AppState& state, const ProxyTarget& target,
                                       CanonicalChatRequest request, http::Headers incoming,
                                       http::ResponseWriter& w);

// The longest line of an upstream's event stream, on every road: a chunk
// carries a few tokens, so a longer line is no answer. A translated stream
// ends with an error event there, a relayed one is cut off; neither holds
// the line in memory.
inline constexpr std::size_t kMaxUpstreamLineBytes = std::size_t{4} * 1024 * 1024;

// Relays the upstream body to the client's already started answer, piece
// by piece and unchanged, waiting at most `idle` for each piece (the
// upstream's own idle time-out is set to it). The end of the upstream body
// (or the end marker, when `events` says so) ends the answer; an upstream
// failure or an expired wait cuts the answer off; a client that goes away
// ends the upstream request at once. An upstream answer left unfinished
// closes its connection. A line longer than kMaxUpstreamLineBytes cuts the
// answer off.
rt::Task<void> relay_stream(http::StreamingResponse upstream, http::ResponseWriter& w,
                            std::chrono::milliseconds idle, std::string request_id, const RelayEvents& events);

// The text of an error body, decoded with the charset its content-type
// names (UTF-8 when none or an unknown one; bad bytes replaced).
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

// Reads the text of an upstream's error body: at most 64 KiB of it (the
// rest is never read), decoded as `decode_body` does with `content_type`,
// with "\n...(truncated)" after a body that went on.
rt::Task<std::string> read_error_body(http::StreamingResponse& upstream, std::optional<std::string> content_type);

// The same text without the note, and whether the body was cut.
struct ErrorBodyText {
  std::string text;
  bool truncated = false;
};
rt::Task<ErrorBodyText> read_error_body_text(http::StreamingResponse& upstream,
                                             std::optional<std::string> content_type);

// Sends `req` upstream and waits for the answer's head while the client
// waits for its answer. A client that goes away first ends the upstream
// request at once (its connection is closed) and its own connection too:
// the error then has kind `closed` and nothing is to be answered.
rt::Task<Result<http::StreamingResponse>> send_while_client_waits(http::Request req, http::ResponseWriter& w);

// The longest whole (not streamed) answer read from an upstream.
inline constexpr std::size_t kMaxWholeAnswerBytes = std::size_t{16} * 1024 * 1024;

// Reads the rest of an upstream's body the same way: a client that goes
// away ends the read and both connections. A body longer than
// kMaxWholeAnswerBytes is an error.
rt::Task<Result<std::string>> read_while_client_waits(http::StreamingResponse& upstream, http::ResponseWriter& w);

}  // namespace fennowl::proxy::egress
