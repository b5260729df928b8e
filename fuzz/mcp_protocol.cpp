// The MCP server's request line reader: any line is a request or a bad
// request; the reply line made for it is one line of valid JSON, carrying
// the request's id as it was written.
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/utf8_text.h"
#include "fuzz_check.h"
#include "mcp/protocol.h"

namespace mcp = fennowl::mcp;
namespace jr = fennowl::json_reader;

namespace {

// A reply line: one line of well-formed JSON (an id may be a number no
// double holds, so nlohmann's reading is tried only when it can be).
std::optional<nlohmann::json> reply(const std::string& line, std::string_view id) {
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(jr::parse(line, [](jr::Reader& r) { r.skip(); return 0; }).ok());
  FUZZ_CHECK(line.find(std::string("\"id\":") + std::string(id) + ",") != std::string::npos);
  try {
    return nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = fennowl::fuzz::as_text(data, size);
  const auto read = mcp::read_request(line);
  if (const auto* request = std::get_if<mcp::JsonRpcRequest>(&read)) {
    if (request->id) {
      if (auto answer = reply(mcp::result_line(*request->id, request->params), *request->id))
        FUZZ_CHECK(answer->at("result") == request->params);
      (void)reply(mcp::error_line(*request->id, mcp::kMethodNotFound, request->method), *request->id);
    }
  } else {
    const auto& bad = std::get<mcp::BadRequest>(read);
    FUZZ_CHECK(bad.code == mcp::kParseError || bad.code == mcp::kInvalidRequest);
    FUZZ_CHECK(fennowl::utf8_text::is_valid(bad.message));
    if (auto error = reply(mcp::error_line(bad.id, bad.code, bad.message), bad.id)) {
      FUZZ_CHECK(error->at("error").at("code") == bad.code);
      FUZZ_CHECK(error->at("error").at("message") == bad.message);
    }
  }
  // An excerpt is short, and valid UTF-8 when the text is.
  const std::string cut = mcp::excerpt(line, 16);
  FUZZ_CHECK(cut.size() <= 19);
  if (fennowl::utf8_text::is_valid(line)) FUZZ_CHECK(fennowl::utf8_text::is_valid(cut));
  return 0;
}
