// Chat messages and the streaming chat-completions client.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennowl::llm {

// HTTP headers sent with every request (name, value), in order.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, not a parsed object
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static Message system(std::string text) { return {"system", std::move(text), {}, {}, {}}; }
  static Message user(std::string text) { return {"user", std::move(text), {}, {}, {}}; }
  static Message assistant(std::string text) { return {"assistant", std::move(text), {}, {}, {}}; }
  static Message tool(std::string call_id, std::string text) {
    return {"tool", std::move(text), {}, {}, std::move(call_id)};
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// JSON forms. `ordered_json` keeps the field order (conversation dump);
// `json` sorts keys by byte order (request bodies on the wire). Absent
// optional fields are left out, never written as null.
nlohmann::ordered_json to_ordered_json(const FunctionCall& f);
nlohmann::ordered_json to_ordered_json(const ToolCall& t);
nlohmann::ordered_json to_ordered_json(const Message& m);
nlohmann::json to_json(const Message& m);

}  // namespace fennowl::llm
