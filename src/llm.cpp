/*
 * Builds a message's JSON from the inside out, message to tool call to function, and derives the
 * sorted form from the ordered one, so a field added there reaches both.
 */
#include "llm.h"

namespace fennowl::llm {

nlohmann::ordered_json to_ordered_json(const FunctionCall& f) {
  nlohmann::ordered_json j;
  j["name"] = f.name;
  j["arguments"] = f.arguments;
  return j;
}

nlohmann::ordered_json to_ordered_json(const ToolCall& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["type"] = t.type;
  j["function"] = to_ordered_json(t.function);
  return j;
}

nlohmann::ordered_json to_ordered_json(const Message& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  if (m.content) j["content"] = *m.content;
  if (m.reasoning_content) j["reasoning_content"] = *m.reasoning_content;
  // A present but empty list is still written, as [].
  if (m.tool_calls) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& tc : *m.tool_calls) arr.push_back(to_ordered_json(tc));
    j["tool_calls"] = std::move(arr);
  }
  if (m.tool_call_id) j["tool_call_id"] = *m.tool_call_id;
  return j;
}

// dump() throws when a string is not valid UTF-8, so callers need valid text.
nlohmann::json to_json(const Message& m) {
  // Round trip through the ordered form: std::map then sorts every level.
  return nlohmann::json::parse(to_ordered_json(m).dump());
}

}  // namespace fennowl::llm
