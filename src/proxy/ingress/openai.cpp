/*
 * Reads chat completion requests, checks them and hands them to the target that routing picks. A
 * body goes through parse_chat_request into an OpenAiChatRequest, then through into_canonical into
 * the CanonicalChatRequest that routing and forwarding work on. Generation settings travel beside
 * the typed fields as pairs of key and JSON value in passed, put in one fixed order. The handler
 * joins these steps to the conversation store in the shared AppState, where it records a routing
 * wish before it looks one up. A fault found on the way is answered at that step and ends the
 * request.
 */
#include "proxy/ingress/openai.h"

#include <algorithm>
#include <cstdint>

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

// A part without text still parses, since only its type is required; flatten_content leaves it out
// later.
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
  // attempt gives true when the read failed, so the negated test is the success path. After a
  // failure the same value is read again below, as a list.
  if (!r.attempt([&](Reader& a) { text = a.string(); })) return MessageContent(std::move(text));
  std::vector<ContentPart> parts;
  // An empty list is still content: it yields zero parts and flattens to an empty string, unlike
  // null.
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

// "none", "auto", "required", or a named function:
// {"type":"function","function":{"name":"..."}}.
bool is_tool_choice(const nlohmann::json& choice) {
  if (choice.is_string()) return choice == "none" || choice == "auto" || choice == "required";
  // The object test has to come first, because value() throws on any other JSON type. A missing
  // type falls back to null, which differs from "function", so it is refused without an exception.
  if (!choice.is_object() || choice.value("type", nlohmann::json()) != "function") return false;
  const auto function = choice.find("function");
  if (function == choice.end() || !function->is_object()) return false;
  const auto name = function->find("name");
  return name != function->end() && name->is_string();
}

// Token ids (decimal digits) to biases from -100 to 100.
bool is_logit_bias(const nlohmann::json& bias) {
  if (!bias.is_object()) return false;
  for (const auto& [token, value] : bias.items()) {
    // The empty key needs its own test, as the digit search finds nothing wrong in it. The limit
    // is on length, not value: "9999999999" passes, while eleven digits or "-1" do not.
    if (token.empty() || token.size() > 10 || token.find_first_not_of("0123456789") != std::string::npos) return false;
    // Both ends are allowed: -100 and 100 pass, 100.5 does not. The type test guards
    // get<double>(), which throws on a non-number.
    if (!value.is_number() || value.get<double>() < -100 || value.get<double>() > 100) return false;
  }
  return true;
}

}  // namespace

// The optional() calls only register readers by key; the body is read when r.object(o) runs. What
// the readers capture by reference must therefore still be alive at that point.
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
    // The generation settings passed on, with the types the chat-completions
    // protocol gives them.
    auto pass = [&req](const char* key, nlohmann::json value) { req.passed.emplace_back(key, std::move(value)); };
    // key is captured by value because it is a parameter of this helper, which has returned by the
    // time the reader runs; pass lives on in the enclosing scope. A null setting is not passed on,
    // just like an absent one.
    auto pass_count = [&](const char* key) {
      o.optional(key, [&pass, key](Reader& v) {
        if (!v.null()) pass(key, v.integer<std::uint32_t>());
      });
    };
    auto pass_number = [&](const char* key) {
      o.optional(key, [&pass, key](Reader& v) {
        if (!v.null()) pass(key, v.number("f32"));
      });
    };
    pass_count("max_tokens");
    pass_count("max_completion_tokens");
    o.optional("stop", [&pass](Reader& v) {
      if (v.null()) return;
      std::string one;
      // A single string stays a string and is not wrapped: "END" is passed as "END", and ["a","b"]
      // as an array.
      if (!v.attempt([&](Reader& a) { one = a.string(); })) {
        pass("stop", std::move(one));
        return;
      }
      nlohmann::json list = nlohmann::json::array();
      v.array([&](Reader& e) { list.push_back(e.string()); }, "a string or a sequence of strings");
      pass("stop", std::move(list));
    });
    o.optional("seed", [&pass](Reader& v) {
      if (!v.null()) pass("seed", v.integer<std::int64_t>());
    });
    o.optional("response_format", [&pass](Reader& v) {
      if (v.null()) return;
      nlohmann::json format = v.value();
      if (!format.is_object()) v.fail("invalid type: expected an object");
      pass("response_format", std::move(format));
    });
    pass_count("n");
    pass_number("presence_penalty");
    pass_number("frequency_penalty");
    o.optional("user", [&pass](Reader& v) {
      if (!v.null()) pass("user", v.string());
    });
    o.optional("tool_choice", [&pass](Reader& v) {
      if (v.null()) return;
      nlohmann::json choice = v.value();
      if (!is_tool_choice(choice))
        v.fail(R"(invalid value: expected "none", "auto", "required" or {"type":"function","function":{"name":...}})");
      pass("tool_choice", std::move(choice));
    });
    o.optional("parallel_tool_calls", [&pass](Reader& v) {
      if (!v.null()) pass("parallel_tool_calls", v.boolean());
    });
    o.optional("logit_bias", [&pass](Reader& v) {
      if (v.null()) return;
      nlohmann::json bias = v.value();
      if (!is_logit_bias(bias))
        v.fail("invalid value: expected an object from token ids to numbers from -100 to 100");
      pass("logit_bias", std::move(bias));
    });
    o.optional("logprobs", [&pass](Reader& v) {
      if (!v.null()) pass("logprobs", v.boolean());
    });
    o.optional("top_logprobs", [&pass](Reader& v) {
      if (v.null()) return;
      const auto n = v.integer<std::uint32_t>();
      // The value is read as unsigned, so only the upper bound needs a test: 20 passes, 21 fails.
      if (n > 20) v.fail("invalid value: expected a whole number from 0 to 20");
      pass("top_logprobs", n);
    });
    r.object(o);
    // One order whatever the client's.
    std::stable_sort(req.passed.begin(), req.passed.end(), [](const auto& a, const auto& b) {
      // The rank is the key's index in kPassedChatFields, compared by text rather than by pointer.
      // A key missing from that table ranks after all listed ones, and the stable sort keeps equal
      // ranks in the order they were read.
      auto rank = [](const std::string& k) {
        return std::find_if(std::begin(kPassedChatFields), std::end(kPassedChatFields),
                            [&k](const char* f) { return k == f; }) -
               std::begin(kPassedChatFields);
      };
      return rank(a.first) < rank(b.first);
    });
    return req;
  });
}

std::string flatten_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  std::string out;
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
    // Skipped before the separator is added, so a dropped part leaves no blank line: text "a", a
    // part without text, then text "b" give "a\nb".
    if (part.type != "text" || !part.text) continue;
    if (!first) out += '\n';
    // A flag rather than a test for empty output, so that an empty first text still counts: "" and
    // "b" give "\nb".
    first = false;
    out += *part.text;
  }
  return out;
}

// Consumes the request, moving its fields out. The routing field is not carried over, so a caller
// that needs it must read it beforehand.
ProxyResult<CanonicalChatRequest> into_canonical(OpenAiChatRequest request, std::string request_id,
                                                 std::optional<std::string> conversation_id) {
  // Absent and empty messages end up here alike. This test comes first, so a request with both
  // faults is told about messages.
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
    // Null or absent content leaves the canonical field at its default.
    if (m.content) c.content = flatten_content(*m.content);
    c.reasoning_content = std::move(m.reasoning_content);
    c.tool_calls = std::move(m.tool_calls);
    c.tool_call_id = std::move(m.tool_call_id);
    out.messages.push_back(std::move(c));
  }
  out.tools = std::move(request.tools);
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  out.passed = std::move(request.passed);
  out.stream = request.stream;
  return out;
}

std::optional<std::string> conversation_id(const http::Headers& headers) {
  auto v = http::find_header(headers, "x-conversation-id");
  // An unusable header counts as no conversation; the request goes on instead of being refused.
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
  // Must come before into_canonical, which consumes request, and before the lookup below for the
  // same conversation. The record stays even if into_canonical then refuses the request.
  if (conversation && request.routing) state->conversations->record(rid, *conversation, *request.routing);

  // conversation is copied, not moved, because the lookup still needs it.
  auto canonical = into_canonical(std::move(request), rid, conversation);
  if (!canonical) {
    co_await send_error(w, canonical.error());
    co_return;
  }
  const auto remembered = conversation ? state->conversations->lookup(*conversation) : std::nullopt;
  RoutingContext ctx = state->routing();
  const CanonicalChatRequest& cr = *canonical;
  // Holds a reference into canonical, so the text is built only if asked for. canonical must stay
  // in place and unmoved until target selection has finished.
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
  // Moves canonical out, so cr and the text callback must not be used from here on. state is a
  // by-value parameter and keeps AppState alive while the forwarding is awaited.
  auto forwarding = egress::forward_chat_completion(*state, routed->target, std::move(*canonical), req.headers(), w);
  co_await std::move(forwarding);
}

}  // namespace fennowl::proxy::ingress
