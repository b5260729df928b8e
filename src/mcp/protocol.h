// The JSON-RPC side of fennowl-mcp: reading one request line, the tool-call
// result type and the reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fennowl::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

// The longest request line read; a longer one is answered with a parse
// error and skipped without being held.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// One incoming request. `id` is the id's JSON text whenever the line carries
// an "id" member (0, "" and null included): only a message without one is a
// notification. A number keeps the text it was written with, so that an id
// past 64 bits or written with an exponent comes back unchanged.
struct JsonRpcRequest {
  std::optional<std::string> id;
  std::string method;
  nlohmann::json params;  // null when absent
};

// A line that is not a request: its error code (kParseError for text that is
// not JSON, kInvalidRequest for JSON that is not a request object), the
// reply's message, and the id's JSON text ("null" unless the id itself was
// readable).
struct BadRequest {
  int code = kParseError;
  std::string message;
  std::string id = "null";
};

// Reads one line as a request. Messages name the fault and where it was
// found ("expected value at line 1 column 1"), quoting at most a short
// excerpt of the line.
std::variant<JsonRpcRequest, BadRequest> read_request(std::string_view line);

// `text` cut to at most `max_bytes` at a character boundary, with "..."
// after a cut: the most of an outside text that a message quotes.
std::string excerpt(std::string_view text, std::size_t max_bytes = 200);

// "600 s", or "1500 ms" for a time that is not whole seconds.
std::string describe_duration(std::chrono::milliseconds d);

// The result of a tool call: one text item, and the error flag on failure.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult ok(std::string t) { return {std::move(t), false}; }
  static ToolResult error(std::string t) { return {std::move(t), true}; }
  nlohmann::json to_json() const;
};

// One compact reply line with its "\n": jsonrpc, id (its JSON text, written
// as it is), then result or error.
std::string result_line(std::string_view id, const nlohmann::json& result);
std::string error_line(std::string_view id, int code, std::string_view message);

// The "initialize" result, with the tools' usage text.
nlohmann::json initialize_result(std::string instructions);

}  // namespace fennowl::mcp
