// The chat engine's values that the chat window's views show: images, tool
// calls and their results, stream metrics and routing decisions.
//
// Stand-in until the chat engine's own headers land on this branch: the
// names and fields are the engine's, so switching is a change of includes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fennowl::app {

struct ChatImage {
  std::string base64Data;
  std::string mimeType;
  bool operator==(const ChatImage&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct ToolResult {
  std::string output;
  bool success = true;
};

struct ChatStreamMetrics {
  std::optional<long long> promptTokens;
  long long completionTokens = 0;
  bool completionIsEstimate = true;
  std::optional<double> ttftSeconds;
  std::optional<double> tokensPerSecond;
  bool isFinal = false;
  bool operator==(const ChatStreamMetrics&) const = default;
};

enum class RoutingMode { allLocal = 0, smart = 1, allAPI = 2, rpli = 3 };
enum class RouteTarget { large, cloudFlash, cloudFrontier };

struct RoutingDecision {
  RouteTarget target = RouteTarget::large;
  std::string label;
  double confidence = 1.0;
  std::uint16_t port = 0;
  std::string modelName;
  std::optional<std::string> fallbackReason;
  std::optional<std::string> cloudBaseURL;
  std::optional<std::string> cloudAPIKey;
  bool disableThinking = false;
  bool isCloud() const { return target != RouteTarget::large; }
};

}  // namespace fennowl::app
