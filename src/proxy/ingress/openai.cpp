#include "proxy/ingress/openai.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "net/http_server.h"
#include "proxy/egress/openai.h"
#include "proxy/headers.h"
#include "proxy/log.h"
#include "proxy/mod.h"
#include "proxy/respond.h"

namespace fennowl::proxy::ingress {

namespace {

using json_reader::Reader;

constexpr std::string_view kUntaggedContent = "data did not match any variant of untagged enum MessageContent";

ContentPart read_part(Reader& r) {
  ContentPart part;
  json_reader::Object o("struct ContentPart");
  o.required("type", part.type).optional("text", part.text);
  r.object(o);
  return part;
}

// A text, or a list of parts; null reads as no content. Anything else is
// reported as one fault of the content as a whole.
std::optional<MessageContent> read_content(Reader& r) {
  if (r.null()) return std::nullopt;
  std::string text;
  if (!r.attempt([&](Reader& a) { text = a.string(); })) return MessageContent(std::move(text));
  std::vector<ContentPart> parts;
  r.array([&](Reader& e) { parts.push_back(read_part(e)); });
  return MessageContent(std::move(parts));
}

OpenAiMessage read_message(Reader& r) {
  OpenAiMessage msg;
  json_reader::Object o("struct OpenAiMessage");
  o.required("role", msg.role)
      .optional("content", [&](Reader& c) { msg.content = read_content(c); })
      .error_text(std::string(kUntaggedContent))
      .optional("reasoning_content", msg.reasoning_content)
      .optional("tool_calls", msg.tool_calls)
      .optional("tool_call_id", msg.tool_call_id);
  r.object(o);
  return msg;
}

}  // namespace

Result<OpenAiChatRequest> parse_chat_request(std::string_view body) {
  return json_reader::parse(body, [](Reader& r) {
    OpenAiChatRequest req;
    json_reader::Object o("struct OpenAiChatRequest");
    o.optional("model", req.model)
        .optional("messages", [&](Reader& m) { m.array([&](Reader& e) { req.messages.push_back(read_message(e)); }); })
        .optional("tools", req.tools)
        .optional("stream", req.stream)
        .optional("temperature", req.temperature)
        .optional("top_p", req.top_p)
        .optional("routing", req.routing);
    r.object(o);
    return req;
  });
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

std::optional<std::string> conversation_id(const http::Headers& headers) {
  auto v = http::find_header(headers, "x-conversation-id");
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

rt::Task<void> chat_completions_handler(std::shared_ptr<AppState> state, http::ServerRequest& req,
                                        http::ResponseWriter& w) {
  constexpr std::string_view kTarget = "fennowl::proxy::ingress::openai";
  auto body = co_await read_body_or_answer(req, w);
  if (!body) co_return;
  const std::string rid = request_id(req.headers());

  auto parsed = parse_chat_request(*body);
  if (!parsed) {
    const auto error = ProxyError::invalid_request(fmt::format("invalid request JSON: {}", parsed.error().message()));
    co_await send_error(w, error);
    co_return;
  }
  OpenAiChatRequest request = std::move(*parsed);
  plog::info(kTarget, "openai /v1/chat/completions", {{"request_id", rid}, {"model", request.model.value_or("none")}});

  auto conversation = conversation_id(req.headers());
  if (conversation && request.routing) state->conversations->record(rid, *conversation, *request.routing);

  auto canonical = into_canonical(std::move(request), rid, conversation);
  if (!canonical) {
    co_await send_error(w, canonical.error());
    co_return;
  }
  const auto remembered = conversation ? state->conversations->lookup(*conversation) : std::nullopt;
  RoutingContext ctx = state->routing();
  const CanonicalChatRequest& cr = *canonical;
  std::function<std::string()> text = [&cr] { return cr.classification_text(); };
  // Calls are made before their co_await: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto selecting = select_target(ctx, rid, cr.model, remembered, std::move(text));
  auto routed = co_await std::move(selecting);
  if (!routed) {
    auto answering = send_error_for_path(w, std::string(req.path()), std::move(routed).error());
    co_await std::move(answering);
    co_return;
  }
  log_routing_decision(rid, routed->target, routed->reason);
  auto forwarding = egress::forward_chat_completion(*state, routed->target, std::move(*canonical), req.headers(), w);
  co_await std::move(forwarding);
}

}  // namespace fennowl::proxy::ingress
