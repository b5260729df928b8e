// The one outgoing conversation of fennowl-mcp: a non-streaming
// chat-completions request per tool call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/runtime.h"
#include "net/headers.h"

namespace fennowl::mcp {

struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

struct Completion {
  std::string text;
  std::optional<Usage> usage;
};

// The request body (compact JSON, members in their fixed order).
std::string chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                              std::uint32_t max_tokens);

// Reads an answer body; the error is the reader's description.
Result<Completion> parse_chat_response(std::string_view body);

// How long a model request may wait.
struct ModelTimeouts {
  // For name resolution, the TCP connect and a TLS handshake together.
  std::chrono::milliseconds connect{10'000};
  // For each wait for bytes of the answer: its head, then each read of its
  // body.
  std::chrono::milliseconds idle{120'000};
  // For the whole exchange, from the connection to the end of the answer:
  // a server that trickles its answer byte by byte is cut off here.
  std::chrono::milliseconds total{600'000};
};

// Overrides the whole exchange's limit, in whole seconds.
inline constexpr std::string_view kModelTimeoutVariable = "FENNOWL_MCP_MODEL_TIMEOUT_S";

// The most of a successful answer's body that is read.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

class McpLlmClient {
 public:
  McpLlmClient(std::string base_url, std::string model, http::Headers headers, ModelTimeouts timeouts = {})
      : base_url_(std::move(base_url)), model_(std::move(model)), headers_(std::move(headers)), timeouts_(timeouts) {}

  const std::string& model() const { return model_; }

  // The answer, or an error whose message is the whole text ("Failed to connect to LLM API: ...",
  // "llama-server returned ...", "Failed to parse llama-server response: ...", "The model returned
  // no text ..."). A time-out, while connecting, waiting for the answer or past the whole
  // exchange's limit, is "Failed to connect to LLM API: " with the limits; an error body is
  // quoted up to 64 KiB, and an answer body over kMaxAnswerBytes is refused. An answer without
  // text (no choice, a null, missing or empty content) is an error.
  rt::Task<Result<Completion>> complete(std::string system, std::string user,
                                       std::uint32_t max_tokens) const;

 private:
  std::string base_url_;
  std::string model_;
  http::Headers headers_;
  ModelTimeouts timeouts_;
};

}  // namespace fennowl::mcp
