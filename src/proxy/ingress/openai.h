// The OpenAI-style chat-completions front door: the request body as the
// client sends it, its checks and its conversion into the canonical request.
//
// Only these keys of the request are read: model, messages, tools, stream,
// temperature, top_p, routing and the settings of kPassedChatFields
// (max_tokens, max_completion_tokens, stop, seed, response_format, n,
// presence_penalty, frequency_penalty, user, tool_choice,
// parallel_tool_calls, logit_bias, logprobs, top_logprobs); and five of
// each message. Every other key is ignored and never reaches a backend.
// A key given twice in one object is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "proxy/canonical.h"
#include "net/headers.h"
#include "proxy/error.h"

namespace fennowl::proxy::ingress {

struct ContentPart {
  std::string type;
  std::optional<std::string> text;
};

// A message's content: a text, or a list of parts.
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;

struct OpenAiMessage {
  std::string role;
  std::optional<MessageContent> content;
  std::optional<std::string> reasoning_content;
  std::vector<nlohmann::json> tool_calls;
  std::optional<std::string> tool_call_id;
};

struct OpenAiChatRequest {
  std::optional<std::string> model;
  std::vector<OpenAiMessage> messages;
  std::vector<nlohmann::json> tools;
  bool stream = false;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // The settings of kPassedChatFields the client gave (not null), checked.
  std::vector<std::pair<std::string, nlohmann::json>> passed;
  std::optional<std::string> routing;
};

// Reads the body. The error's message is the reader's description of the
// first problem, with its line and column.
Result<OpenAiChatRequest> parse_chat_request(std::string_view body);

// The texts of the parts whose type is exactly "text" and that have one,
// joined by "\n"; a text form is returned as it is.
std::string flatten_content(const MessageContent& content);

// Checks that there is at least one message and that streaming was asked
// for, then converts. "routing" is not part of the result.
ProxyResult<CanonicalChatRequest> into_canonical(OpenAiChatRequest request, std::string request_id,
                                                 std::optional<std::string> conversation_id);

}  // namespace fennowl::proxy::ingress

namespace fennowl::http {
class ServerRequest;
class ResponseWriter;
}  // namespace fennowl::http

namespace fennowl::proxy {
struct AppState;
}

namespace fennowl::proxy::ingress {

// The conversation id of the x-conversation-id header (its first value,
// when every byte is a tab or visible ASCII; the empty text is an id too).
std::optional<std::string> conversation_id(const http::Headers& headers);

// POST /v1/chat/completions: reads and checks the request, remembers a
// per-conversation routing choice, selects the backend and relays its
// streamed answer (or answers the error).
rt::Task<void> chat_completions_handler(std::shared_ptr<AppState> state, http::ServerRequest& req,
                                        http::ResponseWriter& w);

}  // namespace fennowl::proxy::ingress
