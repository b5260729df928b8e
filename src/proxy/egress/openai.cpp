#include "proxy/egress/openai.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::proxy::egress {

UpstreamChatRequest UpstreamChatRequest::from_canonical(CanonicalChatRequest request, std::string model) {
  UpstreamChatRequest out;
  out.request_id = request.request_id;
  request.model.reset();
  request.conversation_id.reset();
  out.request = std::move(request);
  out.model = std::move(model);
  return out;
}

std::string f32_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string UpstreamChatRequest::body() const {
  std::string out = R"({"model":)";
  json_text::append_string(out, model);
  out += R"(,"messages":[)";
  bool first = true;
  for (const auto& m : request.messages) {
    if (!first) out += ',';
    first = false;
    out += R"({"role":)";
    json_text::append_string(out, m.role);
    if (m.content) {
      out += R"(,"content":)";
      json_text::append_string(out, *m.content);
    }
    if (m.reasoning_content) {
      out += R"(,"reasoning_content":)";
      json_text::append_string(out, *m.reasoning_content);
    }
    if (!m.tool_calls.empty()) {
      out += R"(,"tool_calls":[)";
      for (std::size_t k = 0; k < m.tool_calls.size(); ++k) {
        if (k) out += ',';
        out += json_text::dump(m.tool_calls[k]);
      }
      out += ']';
    }
    if (m.tool_call_id) {
      out += R"(,"tool_call_id":)";
      json_text::append_string(out, *m.tool_call_id);
    }
    out += '}';
  }
  out += R"(],"tools":[)";
  for (std::size_t k = 0; k < request.tools.size(); ++k) {
    if (k) out += ',';
    out += json_text::dump(request.tools[k]);
  }
  out += R"(],"stream":)";
  out += request.stream ? "true" : "false";
  if (request.stream) out += R"(,"stream_options":{"include_usage":true})";
  if (request.temperature) {
    out += R"(,"temperature":)";
    out += f32_text(*request.temperature);
  }
  if (request.top_p) {
    out += R"(,"top_p":)";
    out += f32_text(*request.top_p);
  }
  out += '}';
  return out;
}

std::string extract_upstream_error(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    const auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      const auto msg = err->find("message");
      if (msg != err->end()) {
        if (msg->is_string()) return msg->get<std::string>();
      } else {
        const auto type = err->find("type");
        if (type != err->end() && type->is_string()) return type->get<std::string>();
      }
    }
  }
  if (!utf8_text::is_blank(text)) return std::string(text);
  return "upstream backend returned an empty error response";
}

}  // namespace fennowl::proxy::egress
