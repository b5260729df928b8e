#include "mcp/protocol.h"

#include <set>

#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::mcp {

namespace {

constexpr std::string_view kInstructions =
    "This MCP server offloads work to a local LLM to save tokens in your context window. DO NOT read files, "
    "fetch URLs, or run commands yourself before delegating to these tools \xE2\x80\x94 that defeats the entire "
    "purpose. The local model handles all I/O server-side; results never enter your context. For example, to "
    "summarize a file, call local_summarize with 'cat file.txt' \xE2\x80\x94 do not Read the file first. To fetch "
    "a web page, call local_web_fetch \xE2\x80\x94 do not use WebFetch first. The goal is to keep your expensive "
    "context small.";

std::string envelope_start(const nlohmann::json& id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += json_text::dump(id);
  return out;
}

}  // namespace

Result<JsonRpcRequest> parse_request(std::string_view line) {
  if (!utf8_text::is_valid(line)) return Error(ErrorKind::invalid_input, "invalid UTF-8 in the request line");
  std::string duplicate;
  std::set<std::string> seen;
  const nlohmann::json::parser_callback_t watch_keys = [&](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      const bool known = key == "jsonrpc" || key == "id" || key == "method" || key == "params";
      if (known && !seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line.begin(), line.end(), watch_keys);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::invalid_input, e.what());
  }
  if (!doc.is_object()) return Error(ErrorKind::invalid_input, "invalid type: expected a request object");
  if (!duplicate.empty()) return Error(ErrorKind::invalid_input, "duplicate field `" + duplicate + "`");
  const auto jsonrpc = doc.find("jsonrpc");
  if (jsonrpc == doc.end()) return Error(ErrorKind::invalid_input, "missing field `jsonrpc`");
  if (!jsonrpc->is_string()) return Error(ErrorKind::invalid_input, "invalid type for `jsonrpc`, expected a string");
  const auto method = doc.find("method");
  if (method == doc.end()) return Error(ErrorKind::invalid_input, "missing field `method`");
  if (!method->is_string()) return Error(ErrorKind::invalid_input, "invalid type for `method`, expected a string");
  JsonRpcRequest req;
  req.method = method->get<std::string>();
  if (const auto id = doc.find("id"); id != doc.end()) req.id = *id;
  if (const auto params = doc.find("params"); params != doc.end()) req.params = *params;
  return req;
}

nlohmann::json ToolResult::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["content"] = nlohmann::json::array({nlohmann::json{{"type", "text"}, {"text", text}}});
  if (is_error) out["isError"] = true;
  return out;
}

std::string result_line(const nlohmann::json& id, const nlohmann::json& result) {
  std::string out = envelope_start(id);
  out += R"(,"result":)";
  out += json_text::dump(result);
  out += "}\n";
  return out;
}

std::string error_line(const nlohmann::json& id, int code, std::string_view message) {
  std::string out = envelope_start(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  json_text::append_string(out, utf8_text::to_lossy(message));
  out += "}}\n";
  return out;
}

nlohmann::json initialize_result() {
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"instructions", std::string(kInstructions)},
      {"protocolVersion", "2024-11-05"},
      {"serverInfo", {{"name", "fennowl-mcp"}, {"version", "0.1.0"}}},
  };
}

}  // namespace fennowl::mcp
