#include "proxy/ingress/openai.h"

#include <fmt/format.h>

#include "proxy/json_doc.h"

namespace fennowl::proxy::ingress {

namespace {

using json_doc::Document;
using json_doc::Node;
using Kind = json_doc::Node::Kind;

constexpr std::string_view kUntaggedContent = "data did not match any variant of untagged enum MessageContent";

Error bad(std::string message) { return Error(ErrorKind::invalid_input, std::move(message)); }

// Refuses a known field that was already read in this object.
class SeenFields {
 public:
  Status mark(const Document& doc, const json_doc::Member& m, std::string_view name) {
    for (const auto& s : seen_)
      if (s == name) return bad(doc.at(fmt::format("duplicate field `{}`", name), m.key_end));
    seen_.push_back(name);
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& s : seen_)
      if (s == name) return true;
    return false;
  }

 private:
  std::vector<std::string_view> seen_;
};

Result<std::optional<std::string>> read_opt_string(const Document& doc, const Node& n) {
  if (n.kind == Kind::null) return std::optional<std::string>();
  if (n.kind == Kind::string) return std::optional<std::string>(n.text);
  return bad(doc.invalid_type(n, "a string"));
}

Result<std::optional<float>> read_opt_f32(const Document& doc, const Node& n) {
  switch (n.kind) {
    case Kind::null: return std::optional<float>();
    case Kind::unsigned_integer: return std::optional<float>(static_cast<float>(n.u));
    case Kind::signed_integer: return std::optional<float>(static_cast<float>(n.i));
    case Kind::floating: return std::optional<float>(static_cast<float>(n.f));
    default: return bad(doc.invalid_type(n, "f32"));
  }
}

Result<std::vector<nlohmann::json>> read_value_list(const Document& doc, const Node& n) {
  if (n.kind != Kind::array) return bad(doc.invalid_type(n, "a sequence"));
  std::vector<nlohmann::json> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) out.push_back(json_doc::to_json(item));
  return out;
}

// One part of a list-form content; nothing when it is not a valid part.
std::optional<ContentPart> read_part(const Node& n) {
  if (n.kind != Kind::object) return std::nullopt;
  ContentPart part;
  bool has_type = false;
  bool has_text = false;
  for (const auto& m : n.members) {
    if (m.key == "type") {
      if (has_type || m.value.kind != Kind::string) return std::nullopt;
      has_type = true;
      part.type = m.value.text;
    } else if (m.key == "text") {
      if (has_text) return std::nullopt;
      has_text = true;
      if (m.value.kind == Kind::string) {
        part.text = m.value.text;
      } else if (m.value.kind != Kind::null) {
        return std::nullopt;
      }
    }
  }
  if (!has_type) return std::nullopt;
  return part;
}

Result<std::optional<MessageContent>> read_content(const Document& doc, const Node& n) {
  if (n.kind == Kind::null) return std::optional<MessageContent>();
  if (n.kind == Kind::string) return std::optional<MessageContent>(MessageContent(n.text));
  if (n.kind == Kind::array) {
    std::vector<ContentPart> parts;
    parts.reserve(n.items.size());
    bool ok = true;
    for (const auto& item : n.items) {
      auto part = read_part(item);
      if (!part) {
        ok = false;
        break;
      }
      parts.push_back(std::move(*part));
    }
    if (ok) return std::optional<MessageContent>(MessageContent(std::move(parts)));
  }
  return bad(doc.at(kUntaggedContent, n.end));
}

Result<OpenAiMessage> read_message(const Document& doc, const Node& n) {
  if (n.kind != Kind::object) return bad(doc.invalid_type(n, "struct OpenAiMessage"));
  OpenAiMessage msg;
  SeenFields seen;
  for (const auto& m : n.members) {
    const std::string& k = m.key;
    if (k == "role") {
      auto st = seen.mark(doc, m, "role");
      FENNOWL_TRY(st);
      if (m.value.kind != Kind::string) return bad(doc.invalid_type(m.value, "a string"));
      msg.role = m.value.text;
    } else if (k == "content") {
      auto st = seen.mark(doc, m, "content");
      FENNOWL_TRY(st);
      auto v = read_content(doc, m.value);
      FENNOWL_TRY(v);
      msg.content = std::move(*v);
    } else if (k == "reasoning_content") {
      auto st = seen.mark(doc, m, "reasoning_content");
      FENNOWL_TRY(st);
      auto v = read_opt_string(doc, m.value);
      FENNOWL_TRY(v);
      msg.reasoning_content = std::move(*v);
    } else if (k == "tool_calls") {
      auto st = seen.mark(doc, m, "tool_calls");
      FENNOWL_TRY(st);
      auto v = read_value_list(doc, m.value);
      FENNOWL_TRY(v);
      msg.tool_calls = std::move(*v);
    } else if (k == "tool_call_id") {
      auto st = seen.mark(doc, m, "tool_call_id");
      FENNOWL_TRY(st);
      auto v = read_opt_string(doc, m.value);
      FENNOWL_TRY(v);
      msg.tool_call_id = std::move(*v);
    }
  }
  if (!seen.has("role")) return bad(doc.at("missing field `role`", n.end));
  return msg;
}

}  // namespace

Result<OpenAiChatRequest> parse_chat_request(std::string_view body) {
  auto parsed = Document::parse(body);
  FENNOWL_TRY(parsed);
  const Document& doc = *parsed;
  const Node& root = doc.root();
  if (root.kind != Kind::object) return bad(doc.invalid_type(root, "struct OpenAiChatRequest"));
  OpenAiChatRequest req;
  SeenFields seen;
  for (const auto& m : root.members) {
    const std::string& k = m.key;
    if (k == "model") {
      auto st = seen.mark(doc, m, "model");
      FENNOWL_TRY(st);
      auto v = read_opt_string(doc, m.value);
      FENNOWL_TRY(v);
      req.model = std::move(*v);
    } else if (k == "messages") {
      auto st = seen.mark(doc, m, "messages");
      FENNOWL_TRY(st);
      if (m.value.kind != Kind::array) return bad(doc.invalid_type(m.value, "a sequence"));
      req.messages.reserve(m.value.items.size());
      for (const auto& item : m.value.items) {
        auto msg = read_message(doc, item);
        FENNOWL_TRY(msg);
        req.messages.push_back(std::move(*msg));
      }
    } else if (k == "tools") {
      auto st = seen.mark(doc, m, "tools");
      FENNOWL_TRY(st);
      auto v = read_value_list(doc, m.value);
      FENNOWL_TRY(v);
      req.tools = std::move(*v);
    } else if (k == "stream") {
      auto st = seen.mark(doc, m, "stream");
      FENNOWL_TRY(st);
      if (m.value.kind != Kind::boolean) return bad(doc.invalid_type(m.value, "a boolean"));
      req.stream = m.value.boolean;
    } else if (k == "temperature" || k == "top_p") {
      auto st = seen.mark(doc, m, k);
      FENNOWL_TRY(st);
      auto v = read_opt_f32(doc, m.value);
      FENNOWL_TRY(v);
      (k == "temperature" ? req.temperature : req.top_p) = *v;
    } else if (k == "routing") {
      auto st = seen.mark(doc, m, "routing");
      FENNOWL_TRY(st);
      auto v = read_opt_string(doc, m.value);
      FENNOWL_TRY(v);
      req.routing = std::move(*v);
    }
  }
  return req;
}

std::string flatten_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
    if (part.type != "text" || !part.text) continue;
    if (!first) out += '\n';
    first = false;
    out += *part.text;
  }
  return out;
}

ProxyResult<CanonicalChatRequest> into_canonical(OpenAiChatRequest request, std::string request_id,
                                                 std::optional<std::string> conversation_id) {
  if (request.messages.empty())
    return ProxyError::invalid_param("messages", "messages must contain at least one item");
  if (!request.stream) return ProxyError::invalid_param("stream", "stream=true is required by the proxy MVP");
  CanonicalChatRequest out;
  out.request_id = std::move(request_id);
  out.conversation_id = std::move(conversation_id);
  out.model = std::move(request.model);
  out.messages.reserve(request.messages.size());
  for (auto& m : request.messages) {
    CanonicalMessage c;
    c.role = std::move(m.role);
    if (m.content) c.content = flatten_content(*m.content);
    c.reasoning_content = std::move(m.reasoning_content);
    c.tool_calls = std::move(m.tool_calls);
    c.tool_call_id = std::move(m.tool_call_id);
    out.messages.push_back(std::move(c));
  }
  out.tools = std::move(request.tools);
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  out.stream = request.stream;
  return out;
}

}  // namespace fennowl::proxy::ingress
