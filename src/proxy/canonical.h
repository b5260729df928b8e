// The provider-neutral chat request of the chat-completions path: what
// route selection inspects and what the upstream request is built from.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennowl::proxy {

struct CanonicalMessage {
  std::string role;
  std::optional<std::string> content;  // list-form content already flattened
  std::optional<std::string> reasoning_content;
  std::vector<nlohmann::json> tool_calls;
  std::optional<std::string> tool_call_id;
};

// The standard chat-completions settings, besides temperature and top_p,
// that go on to the backend.
inline constexpr const char* kPassedChatFields[] = {
    "max_tokens", "max_completion_tokens", "stop", "seed", "response_format",
    "n", "presence_penalty", "frequency_penalty", "user", "tool_choice",
    "parallel_tool_calls", "logit_bias", "logprobs", "top_logprobs"};

// Those of them an Anthropic API has nothing like (token ids are the
// model's own, and it reports no token probabilities): left out of what
// goes there.
inline constexpr const char* kChatFieldsWithoutAnthropicEquivalent[] = {"logit_bias", "logprobs", "top_logprobs"};

struct CanonicalChatRequest {
  std::string request_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> model;
  std::vector<CanonicalMessage> messages;  // never empty
  std::vector<nlohmann::json> tools;
  std::optional<float> temperature;
  std::optional<float> top_p;
  // The client's other generation settings, each checked for its type when
  // read and sent to the backend as given, in the order of
  // `kPassedChatFields`.
  std::vector<std::pair<std::string, nlohmann::json>> passed;
  bool stream = true;

  // The text the route classifier judges: per message, its trimmed content
  // and trimmed reasoning joined by "\n" (either alone when the other is
  // blank, nothing when both are), the messages' parts joined by "\n".
  std::string classification_text() const;
};

}  // namespace fennowl::proxy
