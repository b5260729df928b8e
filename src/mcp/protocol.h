// The JSON-RPC side of fennowl-mcp: reading one request line, the tool-call
// result type and the reply line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fennowl::mcp {

// One incoming request. `id` is set whenever the line carries an "id"
// member (0, "" and null included): only a message without one is a
// notification.
struct JsonRpcRequest {
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params;  // null when absent
};

// Reads one line as a request; the error text is the reader's description.
Result<JsonRpcRequest> parse_request(std::string_view line);

// The result of a tool call: one text item, and the error flag on failure.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult ok(std::string t) { return {std::move(t), false}; }
  static ToolResult error(std::string t) { return {std::move(t), true}; }
  nlohmann::json to_json() const;
};

// One compact reply line with its "\n": jsonrpc, id, then result or error.
std::string result_line(const nlohmann::json& id, const nlohmann::json& result);
std::string error_line(const nlohmann::json& id, int code, std::string_view message);

// The "initialize" result.
nlohmann::json initialize_result();

}  // namespace fennowl::mcp
