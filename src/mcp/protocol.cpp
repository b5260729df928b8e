#include "mcp/protocol.h"

#include <cstdint>
#include <optional>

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

// The id of a request object as JSON text; none when there is none or the
// text is not a request object with a readable id (the fault then).
std::optional<std::string> read_id_of(std::string_view line, std::optional<json_reader::ParseError>* fault = nullptr) {
  std::optional<std::string> id;
  json_reader::Reader r(line);
  json_reader::Object fields("a request object");
  fields.optional("id", [&](json_reader::Reader& x) { id = read_id(x); });
  if (auto f = r.attempt([&](json_reader::Reader& x) { x.object(fields); })) {
    if (fault) *fault = std::move(f);
    return std::nullopt;
  }
  return id;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of a "\uXXXX" escape at `at`, if there is one.
std::optional<std::uint32_t> unit_at(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    if (!is_hex(text[k])) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(text[k] <= '9' ? text[k] - '0' : (text[k] | 0x20) - 'a' + 10);
  }
  return v;
}

// The line with every escape of a surrogate that has no partner (a low one
// right after a high one) in a string replaced by `replacement`, an escape
// of the same six bytes (so that positions stay); none when there is none.
std::optional<std::string> with_unpaired_surrogates_replaced(std::string_view line, std::string_view replacement) {
  std::optional<std::string> out;
  bool in_string = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\') {
      ++i;
      continue;
    }
    const auto unit = unit_at(line, i);
    if (!unit) {
      i += 2;  // any other escape (or a fault the reader names)
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto next = unit_at(line, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
      if (!out) out.emplace(line);
      out->replace(i, 6, replacement);
    }
    i += 6;
  }
  return out;
}

bool well_formed(std::string_view text) {
  json_reader::Reader r(text);
  return !r.attempt([](json_reader::Reader& x) {
    x.skip();
    x.finish();
  });
}

// A line that is JSON but for strings holding half of a surrogate pair
// (such a string is no text): an invalid request, named by the reader's
// fault, under its id unless the id is one of those strings.
std::optional<BadRequest> unpaired_surrogates(std::string_view line, const json_reader::ParseError& fault) {
  const auto replaced = with_unpaired_surrogates_replaced(line, "\\ufffd");
  if (!replaced || !well_formed(*replaced)) return std::nullopt;
  BadRequest bad{kInvalidRequest, "Invalid Request: " + describe(fault)};
  // An id that reads the same whatever stands for the halves holds none.
  const auto id = read_id_of(*replaced);
  if (id && id == read_id_of(*with_unpaired_surrogates_replaced(line, "\\ufffe"))) bad.id = *id;
  return bad;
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
      if (auto bad = unpaired_surrogates(line, *fault)) return std::move(*bad);
      return BadRequest{kParseError, "Parse error: " + describe(*fault)};
    }
  }
  // The id first, so that a request wrong in other ways is answered under
  // it; a value that cannot be an id makes the request invalid.
  std::optional<json_reader::ParseError> id_fault;
  std::optional<std::string> id = read_id_of(line, &id_fault);
  if (id_fault) return BadRequest{kInvalidRequest, "Invalid Request: " + describe(*id_fault)};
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
