// The conversation types the session files store: messages with their
// images and tool calls, and the routing mode of a session.
//
// The chat engine owns the real message types; until the session code is
// built on them these small copies, in a namespace of their own, carry the
// same fields.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fennowl::app::session_types {

struct ChatImage {
  std::string base64Data;
  std::string mimeType;
  bool operator==(const ChatImage&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, unparsed
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  enum class Role { user, assistant, system, tool };

  ChatMessage(Role role_ = Role::user, std::string text_ = {}, std::vector<ChatImage> images_ = {},
              std::optional<std::string> reasoning_ = std::nullopt,
              std::optional<std::vector<ToolCall>> toolCalls_ = std::nullopt,
              std::optional<std::string> toolCallId_ = std::nullopt)
      : role(role_),
        text(std::move(text_)),
        images(std::move(images_)),
        reasoning(std::move(reasoning_)),
        toolCalls(std::move(toolCalls_)),
        toolCallId(std::move(toolCallId_)) {}

  Role role = Role::user;
  std::string text;
  std::vector<ChatImage> images;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCall>> toolCalls;
  std::optional<std::string> toolCallId;
  bool operator==(const ChatMessage&) const = default;
};

enum class RoutingMode { allLocal = 0, smart = 1, allAPI = 2, rpli = 3 };

inline std::optional<RoutingMode> routingModeFromRaw(long long raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<RoutingMode>(raw);
}

}  // namespace fennowl::app::session_types
