#include "mcp/protocol.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::mcp {

namespace {

std::string envelope_start(std::string_view id) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id;
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// "{message} at line {line} column {column}", the message cut to an excerpt.
std::string describe(const json_reader::ParseError& e) {
  return fmt::format("{} at line {} column {}", excerpt(e.message), e.line, e.column);
}

// An id as JSON text: a string (written anew), a number (as it was written)
// or null; anything else fails the read.
std::string read_id(json_reader::Reader& r) {
  if (r.null()) return "null";
  std::string text;
  if (!r.attempt([&](json_reader::Reader& x) { json_text::append_string(text, x.string()); })) return text;
  return std::string(r.number_text("a string, a number or null"));
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Most of the start, some of the end (where a message names what was
  // expected), each cut at a character boundary.
  std::size_t head = max_bytes * 3 / 4;
  while (head > 0 && is_continuation(text[head])) --head;
  std::size_t tail = text.size() - (max_bytes - max_bytes * 3 / 4);
  while (tail < text.size() && is_continuation(text[tail])) ++tail;
  std::string out(text.substr(0, head));
  out += "...";
  out += text.substr(tail);
  return out;
}

std::string describe_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::variant<JsonRpcRequest, BadRequest> read_request(std::string_view line) {
  using json_reader::Reader;
  // Text that is not JSON at all is a parse error.
  {
    Reader r(line);
    if (auto fault = r.attempt([](Reader& x) {
          x.skip();
          x.finish();
        })) {
      return BadRequest{kParseError, "Parse error: " + describe(*fault)};
    }
  }
  // The id first, so that a request wrong in other ways is answered under
  // it; a value that cannot be an id makes the request invalid.
  std::optional<std::string> id;
  {
    Reader r(line);
    json_reader::Object fields("a request object");
    fields.optional("id", [&](Reader& x) { id = read_id(x); });
    if (auto fault = r.attempt([&](Reader& x) { x.object(fields); })) {
      return BadRequest{kInvalidRequest, "Invalid Request: " + describe(*fault)};
    }
  }
  JsonRpcRequest req;
  std::string jsonrpc;  // required; "2.0" alone
  Reader r(line);
  json_reader::Object fields("a request object");
  fields.required("jsonrpc", jsonrpc)
      .optional("id", [](Reader& x) { x.skip(); })
      .required("method", req.method)
      .optional("params", req.params);
  if (auto fault = r.attempt([&](Reader& x) { x.object(fields); })) {
    return BadRequest{kInvalidRequest, "Invalid Request: " + describe(*fault), id.value_or("null")};
  }
  if (jsonrpc != "2.0") {
    std::string quoted;
    json_text::append_string(quoted, utf8_text::to_lossy(excerpt(jsonrpc, 40)));
    return BadRequest{kInvalidRequest, "Invalid Request: unsupported jsonrpc version " + quoted + ", expected \"2.0\"",
                      id.value_or("null")};
  }
  req.id = std::move(id);
  return req;
}

nlohmann::json ToolResult::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["content"] = nlohmann::json::array({nlohmann::json{{"type", "text"}, {"text", text}}});
  if (is_error) out["isError"] = true;
  return out;
}

std::string result_line(std::string_view id, const nlohmann::json& result) {
  std::string out = envelope_start(id);
  out += R"(,"result":)";
  out += json_text::dump(result);
  out += "}\n";
  return out;
}

std::string error_line(std::string_view id, int code, std::string_view message) {
  std::string out = envelope_start(id);
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  json_text::append_string(out, utf8_text::to_lossy(message));
  out += "}}\n";
  return out;
}

nlohmann::json initialize_result(std::string instructions) {
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"instructions", std::move(instructions)},
      {"protocolVersion", "2024-11-05"},
      {"serverInfo", {{"name", "fennowl-mcp"}, {"version", "0.1.0"}}},
  };
}

}  // namespace fennowl::mcp
