#include "proxy/ingress/anthropic.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/url_text.h"
#include "net/sse.h"
#include "provider.h"
#include "proxy/egress/openai.h"
#include "proxy/headers.h"
#include "proxy/log.h"
#include "proxy/mod.h"
#include "proxy/respond.h"
#include "proxy/router.h"
#include "proxy/translate.h"

namespace fennowl::proxy::ingress {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "fennowl::proxy::ingress::anthropic";
constexpr std::string_view kEventStream = "text/event-stream; charset=utf-8";
using egress::kMaxUpstreamLineBytes;

json parse_or_null(std::string_view body) {
  auto doc = parse_json(body);
  return doc ? std::move(*doc) : json();
}

const json* find_member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

using http::replace_header;

// Sends `req` upstream. When the connection fails, logs `event`, answers
// the client with a connection error "{prefix}: {cause}" and gives nothing;
// a client that goes away first ends the request and is not answered.
rt::Task<std::optional<http::StreamingResponse>> send_upstream(http::Request req, std::string rid, std::string event,
                                                               std::string prefix, http::ResponseWriter& w) {
  auto sending = egress::send_while_client_waits(std::move(req), w);
  auto sent = co_await std::move(sending);
  if (sent) co_return std::optional<http::StreamingResponse>(std::move(*sent));
  if (w.client_gone()) {
    plog::debug(kTarget, "client went away; upstream request ended", {{"request_id", rid}});
    co_return std::nullopt;
  }
  auto refusing = refuse_when_out_of_descriptors(sent.error(), w, "/v1/messages", rid);
  if (co_await std::move(refusing)) co_return std::nullopt;
  const std::string error = sent.error().chain();
  plog::warn(kTarget, event, {{"request_id", rid}, {"error", error}});
  const auto failure = ProxyError::connection(fmt::format("{}: {}", prefix, error));
  co_await send_error(w, failure);
  co_return std::nullopt;
}

// The error answer of the chat-completions road, in the messages form:
// {"error":{"message":...,"type":"api_error"},"type":"error"}.
std::string messages_error_body(std::string_view message) {
  std::string out = R"({"error":{"message":)";
  json_text::append_string(out, message);
  out += R"(,"type":"api_error"},"type":"error"})";
  return out;
}

// A request the messages handler refuses (or an upstream failure it
// answers): the proxy's error object (with the field it names as "param")
// in the messages form, so that clients of either protocol read it:
// {"error":{"message":...,"type":"invalid_request_error","param":...,"code":...},"type":"error"}.
std::string invalid_request_body(const ProxyError& error) {
  std::string body = error.body();
  body.insert(body.size() - 1, R"(,"type":"error")");
  return body;
}

// How the chat-completions road names its backend in logs and errors.
struct ChatBackend {
  std::string_view name;           // "local llama-server"
  std::string_view reach_failed;   // the warning when it cannot be reached
  std::string_view reach_prefix;   // "failed to reach ...: {cause}"
  std::string_view read_prefix;    // "failed to read ...: {cause}"
  std::string_view response;       // the event that logs its status
};
constexpr ChatBackend kLocalBackend{"local llama-server", "local llama-server connection failed",
                                    "failed to reach local llama-server", "failed to read local response",
                                    "local llama-server response"};
constexpr ChatBackend kRemoteChatBackend{"remote chat-completions API", "openai-style remote connection failed",
                                         "failed to reach upstream backend",
                                         "failed to read remote chat-completions response",
                                         "openai-style remote response"};

// "unreadable answer from {backend}: {reason}", the 502 of an answer that
// arrived whole but cannot be translated.
std::string unreadable(const ChatBackend& backend, std::string_view reason) {
  return fmt::format("unreadable answer from {}: {}", backend.name, reason);
}

// Translates the backend's event stream into messages events. The answer's
// head waits for the first readable chunk: a stream that ends, fails or
// stays silent before one is answered with an error (502) instead of an
// empty stream. Once message_start has gone out, an upstream failure or an
// expired wait cuts the answer off, and a chunk the translation refuses
// ends it with an error event.
rt::Task<void> translate_pieces(http::StreamingResponse& upstream, http::ResponseWriter& w, std::string model,
                                const std::string& rid, const ChatBackend& backend) {
  AnthropicStreamTranslator translator(std::move(model));
  http::sse::Decoder lines(kMaxUpstreamLineBytes);
  // Before the head: the answer is an error of its own, not a cut stream.
  auto refuse = [&](std::string message) -> rt::Task<void> {
    plog::warn(kTarget, "upstream answer refused", {{"request_id", rid}, {"error", message}});
    co_await send_json(w, 502, messages_error_body(message));
  };
  for (;;) {
    auto next = upstream.next_piece();
    auto piece = co_await std::move(next);
    if (!piece) {
      if (w.client_gone()) co_return;
      const bool idle = piece.error().is(ErrorKind::timeout);
      if (idle) {
        plog::warn(kTarget, "upstream stream idle timeout", {{"request_id", rid}});
      } else {
        plog::warn(kTarget, fmt::format("upstream stream error: {}", piece.error().chain()), {{"request_id", rid}});
      }
      if (!w.head_sent()) {
        const std::string cause = idle ? std::string("upstream stream idle timeout") : piece.error().chain();
        const auto failure = ProxyError::connection(fmt::format("{}: {}", backend.read_prefix, cause));
        co_await send_error(w, failure);
        co_return;
      }
      w.abort();
      co_return;
    }
    const bool ended = !*piece;
    std::string events;
    std::optional<std::string> refused;
    if (ended) {
      // A last line without a line feed waits in the translator for its end.
      if (auto last = lines.finish()) events = translator.feed(*last);
      events += translator.end();
    } else {
      if (auto fed = lines.feed(**piece); !fed) {
        refused = fed.error().message();
      } else if (const auto complete = lines.take_lines()) {
        events = translator.feed(*complete);
      }
    }
    if (translator.refused()) refused = translator.refusal();
    if (!w.head_sent()) {
      // Lines read before a refused one in the same piece still count: the
      // answer does not depend on how the upstream's bytes were cut.
      if (refused && events.empty()) {
        plog::warn(kTarget, fmt::format("upstream stream error: {}", *refused), {{"request_id", rid}});
        auto refusing = refuse(unreadable(backend, *refused));
        co_await std::move(refusing);
        co_return;
      }
      // The end, or the end marker, without a chunk (a marker alone makes
      // no message).
      if ((ended || translator.finished()) && !translator.started()) {
        const auto type = http::find_header(upstream.headers(), "content-type");
        auto refusing = refuse(unreadable(
            backend, fmt::format("no readable chunk in its event stream (content-type {})", type.value_or("none"))));
        co_await std::move(refusing);
        co_return;
      }
      if (events.empty()) continue;
      http::ResponseHead head(200, {{"content-type", std::string(kEventStream)},
                                    {"cache-control", "no-cache"},
                                    {"x-request-id", rid}});
      // The head goes out with the events written next.
      if (!w.start_held(std::move(head))) co_return;
    }
    if (refused) {
      plog::warn(kTarget, fmt::format("upstream stream error: {}", *refused), {{"request_id", rid}});
      const json error = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", unreadable(backend, *refused)}}}};
      events += format_sse_event("error", error);
    }
    // The answer is complete at the end marker or at an error event:
    // whatever the upstream sends after it is not read (its connection is
    // dropped). Its last events go out with the end of the body.
    if (ended || refused || translator.finished()) {
      auto finishing = w.finish(events);
      const Status finished = co_await std::move(finishing);
      if (!finished && w.client_gone())
        plog::debug(kTarget, "client went away; upstream request ended", {{"request_id", rid}});
      co_return;
    }
    if (!events.empty()) {
      const Status written = co_await w.write(events);
      if (!written) {
        plog::debug(kTarget, "client went away; upstream request ended", {{"request_id", rid}});
        co_return;
      }
    }
  }
}

// The backend's event stream, translated into messages events piece by
// piece. One watcher for the whole stream (not one per piece): a client
// that goes away while the upstream is silent ends the translation, and
// the upstream request with it.
rt::Task<void> translate_stream(http::StreamingResponse upstream, http::ResponseWriter& w, std::string model,
                                std::chrono::milliseconds idle, std::string rid, const ChatBackend& backend) {
  upstream.set_idle_timeout(idle);
  const auto watch = w.cancel_on_client_gone();
  auto translating = translate_pieces(upstream, w, std::move(model), rid, backend);
  co_await std::move(translating);
  if (w.client_gone() && !w.finished()) {
    plog::debug(kTarget, "client went away; upstream request ended", {{"request_id", rid}});
    w.abort();
  }
}

// The readers of the fields the handler looks at before routing, on the
// parsed body (a body that is not JSON reads as null: every field absent).
PeekedFields peek_fields(const json& doc) {
  PeekedFields out;
  if (const json* model = find_member(doc, "model"); model && model->is_string()) out.model = model->get<std::string>();
  if (const json* stream = find_member(doc, "stream"); stream && stream->is_boolean()) out.stream = stream->get<bool>();
  return out;
}

std::optional<std::string> conversation_id_of(const json& doc) {
  const json* metadata = find_member(doc, "metadata");
  const json* user = metadata ? find_member(*metadata, "user_id") : nullptr;
  if (user && user->is_string()) return user->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> routing_of(const json& doc) {
  const json* routing = find_member(doc, "routing");
  if (routing && routing->is_string()) return routing->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> classification_text_of(const json& doc) {
  const json* messages = find_member(doc, "messages");
  if (!messages || !messages->is_array()) return std::nullopt;
  const json* last_user = nullptr;
  for (const json& m : *messages) {
    const json* role = find_member(m, "role");
    if (role && role->is_string() && role->get_ref<const std::string&>() == "user") last_user = &m;
  }
  const json* content = last_user ? find_member(*last_user, "content") : nullptr;
  if (!content) return std::nullopt;
  std::string text;
  if (content->is_string()) {
    text = content->get<std::string>();
  } else if (content->is_array()) {
    bool first = true;
    for (const json& block : *content) {
      const json* type = find_member(block, "type");
      const json* t = find_member(block, "text");
      if (!type || !type->is_string() || type->get_ref<const std::string&>() != "text" || !t || !t->is_string())
        continue;
      if (!first) text += '\n';
      first = false;
      text += t->get_ref<const std::string&>();
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

// A refusal of the field at `at` ("messages.0.content"), named as the
// error's param and at the start of its message.
ProxyError invalid_field(const std::string& at, std::string_view why) {
  return ProxyError::invalid_param(at, fmt::format("{}: {}", at, why));
}

bool is_string_member(const json& v, std::string_view key) {
  const json* m = find_member(v, key);
  return m && m->is_string();
}

// Why a content block at `at` cannot be translated. A block is an object
// with a string "type"; its fields have the types the messages protocol
// gives them. A user message holds text and tool_result blocks, an
// assistant message text, tool_use, thinking and redacted_thinking blocks
// (the last are dropped: their content is sealed for the model that made
// it). Images, documents and every other kind would be lost on the way:
// they are refused rather than dropped.
std::optional<ProxyError> invalid_block(const json& block, std::string_view role, const std::string& at) {
  if (!block.is_object()) return invalid_field(at, "must be a content block (an object with a \"type\")");
  const json* type = find_member(block, "type");
  if (!type || !type->is_string()) return invalid_field(at + ".type", "field required (a string)");
  const std::string& t = type->get_ref<const std::string&>();
  auto needs_string = [&](const char* key) -> std::optional<ProxyError> {
    if (is_string_member(block, key)) return std::nullopt;
    return invalid_field(fmt::format("{}.{}", at, key), "must be a string");
  };
  if (t == "text") return needs_string("text");
  if (role == "assistant" && t == "tool_use") {
    if (auto bad = needs_string("id")) return bad;
    if (auto bad = needs_string("name")) return bad;
    const json* input = find_member(block, "input");
    if (!input || !input->is_object()) return invalid_field(at + ".input", "must be an object");
    return std::nullopt;
  }
  if (role == "assistant" && t == "thinking") return needs_string("thinking");
  if (role == "assistant" && t == "redacted_thinking") return std::nullopt;
  if (role == "user" && t == "tool_result") {
    if (auto bad = needs_string("tool_use_id")) return bad;
    const json* content = find_member(block, "content");
    if (!content || content->is_string()) return std::nullopt;
    if (!content->is_array()) return invalid_field(at + ".content", "must be a string or an array of text blocks");
    for (std::size_t k = 0; k < content->size(); ++k) {
      const json& inner = (*content)[k];
      const std::string inner_at = fmt::format("{}.content.{}", at, k);
      if (!is_string_member(inner, "type") || inner["type"] != "text")
        return invalid_field(inner_at, "a tool result is sent to this backend as text: only text blocks are read");
      if (auto bad = invalid_block(inner, role, inner_at)) return bad;
    }
    return std::nullopt;
  }
  return invalid_field(at + ".type",
                       fmt::format("\"{}\" blocks in a{} {} message cannot be sent to a chat-completions backend "
                                   "(a user message holds text and tool_result blocks, an assistant message "
                                   "text, tool_use and thinking blocks)",
                                   t, role == "assistant" ? "n" : "", role));
}

// Why one entry of "messages" cannot be translated: an object whose "role"
// is "user" or "assistant" and whose "content" is a text or a list of
// blocks.
std::optional<ProxyError> invalid_message(const json& message, std::size_t i) {
  const std::string at = fmt::format("messages.{}", i);
  if (!message.is_object()) return invalid_field(at, "must be an object with a role and content");
  const json* role = find_member(message, "role");
  if (!role || !role->is_string() || (*role != "user" && *role != "assistant"))
    return invalid_field(at + ".role", "must be \"user\" or \"assistant\"");
  const json* content = find_member(message, "content");
  if (!content) return invalid_field(at + ".content", "field required");
  if (content->is_string()) return std::nullopt;
  if (!content->is_array()) return invalid_field(at + ".content", "must be a string or an array of content blocks");
  for (std::size_t k = 0; k < content->size(); ++k)
    if (auto bad = invalid_block((*content)[k], role->get_ref<const std::string&>(), fmt::format("{}.content.{}", at, k)))
      return bad;
  return std::nullopt;
}

// Why a parsed body is no messages request the proxy can translate: it
// must be an object with a non-empty "messages" list of messages it can
// translate whole, a "system" that is a text or a list of text blocks, and
// "tools" whose entries name their tool.
std::optional<ProxyError> invalid_messages_request(const json& doc) {
  if (!doc.is_object()) return ProxyError::invalid_request("invalid request: the body must be a JSON object");
  const json* messages = find_member(doc, "messages");
  if (!messages) return ProxyError::invalid_param("messages", "messages: field required");
  if (!messages->is_array()) return ProxyError::invalid_param("messages", "messages: must be an array of messages");
  if (messages->empty()) return ProxyError::invalid_param("messages", "messages: must contain at least one message");
  for (std::size_t i = 0; i < messages->size(); ++i)
    if (auto bad = invalid_message((*messages)[i], i)) return bad;
  if (const json* system = find_member(doc, "system"); system && !system->is_null() && !system->is_string()) {
    if (!system->is_array()) return invalid_field("system", "must be a string or an array of text blocks");
    for (std::size_t k = 0; k < system->size(); ++k) {
      const json& block = (*system)[k];
      const std::string at = fmt::format("system.{}", k);
      if (!is_string_member(block, "type") || block["type"] != "text")
        return invalid_field(at + ".type", "must be \"text\"");
      if (!is_string_member(block, "text")) return invalid_field(at + ".text", "must be a string");
    }
  }
  if (const json* tools = find_member(doc, "tools"); tools && !tools->is_null()) {
    if (!tools->is_array()) return invalid_field("tools", "must be an array of tools");
    for (std::size_t k = 0; k < tools->size(); ++k)
      if (!is_string_member((*tools)[k], "name")) return invalid_field(fmt::format("tools.{}.name", k), "must be a string");
  }
  // The generation settings that go on to the backend keep their types.
  if (const json* stops = find_member(doc, "stop_sequences"); stops && !stops->is_null()) {
    const bool strings = stops->is_array() && std::all_of(stops->begin(), stops->end(), [](const json& s) {
                           return s.is_string();
                         });
    if (!strings) return ProxyError::invalid_param("stop_sequences", "stop_sequences: must be an array of strings");
  }
  if (const json* top_k = find_member(doc, "top_k"); top_k && !top_k->is_null() && !top_k->is_number_unsigned())
    return ProxyError::invalid_param("top_k", "top_k: must be a non-negative integer");
  if (const json* max_tokens = find_member(doc, "max_tokens");
      max_tokens && !max_tokens->is_null() && !(max_tokens->is_number_unsigned() && max_tokens->get<std::uint64_t>() > 0))
    return ProxyError::invalid_param("max_tokens", "max_tokens: must be a positive integer");
  for (const char* name : {"temperature", "top_p"})
    if (const json* v = find_member(doc, name); v && !v->is_null() && !v->is_number())
      return ProxyError::invalid_param(name, fmt::format("{}: must be a number", name));
  if (const json* stream = find_member(doc, "stream"); stream && !stream->is_null() && !stream->is_boolean())
    return ProxyError::invalid_param("stream", "stream: must be a boolean");
  if (const json* metadata = find_member(doc, "metadata"); metadata && !metadata->is_null() && !metadata->is_object())
    return ProxyError::invalid_param("metadata", "metadata: must be an object");
  if (const json* choice = find_member(doc, "tool_choice"); choice && !choice->is_null()) {
    // An object with its "type", or (as ever) that type alone.
    const json* type = choice->is_object() ? find_member(*choice, "type") : choice;
    if (!type || !type->is_string())
      return invalid_field("tool_choice.type", "field required (\"auto\", \"any\", \"tool\" or \"none\")");
    const auto& t = type->get_ref<const std::string&>();
    if (t != "auto" && t != "any" && t != "tool" && t != "none")
      return invalid_field("tool_choice.type", "must be \"auto\", \"any\", \"tool\" or \"none\"");
    if (t == "tool" && !is_string_member(*choice, "name")) return invalid_field("tool_choice.name", "must be a string");
  }
  return std::nullopt;
}

// The road through the chat-completions protocol: the local server, or a
// remote API that speaks chat completions (authenticated with its own
// provider's key, never the Anthropic one). `doc` is a valid request
// (`invalid_messages_request`).
rt::Task<void> forward_to_local(const AppState& state, const ProxyTarget& target, const std::string& rid,
                                const json& doc, bool stream, http::ResponseWriter& w) {
  const bool local = target.is_local();
  const ChatBackend& backend = local ? kLocalBackend : kRemoteChatBackend;
  http::Headers headers{{"content-type", "application/json"}};
  if (!local) {
    auto auth = provider::auth_headers(target.provider);
    if (!auth) {
      const auto failure = ProxyError::authentication(auth.error().message());
      co_await send_error(w, failure);
      co_return;
    }
    headers.emplace_back("x-request-id", rid);
    for (auto& h : *auth) headers.push_back(std::move(h));
  }
  // Of the chat-completions backends only llama-server takes top_k.
  json translated = anthropic_request_to_openai(doc, target.model, /*takes_top_k=*/local);
  // The local request streams exactly when the client asked for a stream.
  translated["stream"] = stream;
  if (!stream) translated.erase("stream_options");
  std::string request_body = json_text::dump(translated);
  // The whole body is copied into the line only when the line is written.
  if (plog::enabled(plog::Level::debug, kTarget))
    plog::debug(kTarget, fmt::format("translated request: {}", request_body), {{"request_id", rid}});

  http::Request req;
  req.method = "POST";
  req.url = http::join_url(target.url, "/v1/chat/completions");
  req.headers = std::move(headers);
  req.body = std::move(request_body);
  req.connect_timeout = state.config.connect_timeout;
  // A server that never answers, or stops in the middle, is bounded like a
  // stream that stops.
  req.idle_timeout = state.config.stream_idle_timeout;

  auto sending = send_upstream(std::move(req), rid, std::string(backend.reach_failed),
                               std::string(backend.reach_prefix), w);
  auto sent = co_await std::move(sending);
  if (!sent) co_return;
  const unsigned status = sent->status();
  plog::info(kTarget, backend.response, {{"request_id", rid}, {"upstream_status", std::to_string(status)}});
  if (!sent->success()) {
    auto reading = egress::read_error_body(*sent, std::nullopt);
    const std::string message = co_await std::move(reading);
    co_await send_json(w, status, messages_error_body(message));
    co_return;
  }
  if (stream) {
    auto translating =
        translate_stream(std::move(*sent), w, target.model, state.config.stream_idle_timeout, rid, backend);
    co_await std::move(translating);
    co_return;
  }
  auto reading = egress::read_while_client_waits(*sent, w);
  auto whole = co_await std::move(reading);
  if (!whole && w.client_gone()) co_return;
  if (!whole) {
    // An answer over its limit, or cut short: a connection error, in the
    // messages form (its fields those of the chat path's, as the 400s).
    const auto failure = ProxyError::connection(fmt::format("{}: {}", backend.read_prefix, whole.error().chain()));
    co_await send_json(w, failure.status, invalid_request_body(failure));
    co_return;
  }
  auto answer = translate_whole_answer(*whole, target.model);
  if (!answer) {
    const std::string message = unreadable(backend, answer.error().message());
    plog::warn(kTarget, "upstream answer refused", {{"request_id", rid}, {"error", message}});
    co_await send_json(w, 502, messages_error_body(message));
    co_return;
  }
  http::ResponseHead head(200, {{"content-type", "application/json"}, {"x-request-id", rid}});
  auto sending_answer = w.send(std::move(head), json_text::dump(*answer));
  (void)co_await std::move(sending_answer);
}

rt::Task<void> build_relay_response(const AppState& state, http::StreamingResponse upstream, const std::string& rid,
                                    bool stream, http::ResponseWriter& w) {
  if (!upstream.success()) {
    const unsigned status = upstream.status();
    auto reading = egress::read_error_body_text(upstream, http::find_header(upstream.headers(), "content-type"));
    egress::ErrorBodyText body = co_await std::move(reading);
    // A body cut at its limit is no longer what the remote sent (nor JSON):
    // its text goes out in the messages error form.
    std::string answer = body.truncated
                             ? messages_error_body(body.text + std::string(http::StreamingResponse::kTruncatedNote))
                             : std::move(body.text);
    co_await send_json(w, status, std::move(answer));
    co_return;
  }
  if (stream) {
    http::ResponseHead head(200, {{"content-type", std::string(kEventStream)},
                                  {"cache-control", "no-cache"},
                                  {"x-request-id", rid}});
    const Status started = co_await w.start(std::move(head));
    if (!started) co_return;
    auto relaying =
        egress::relay_stream(std::move(upstream), w, state.config.stream_idle_timeout, rid, egress::kAnthropicRelay);
    co_await std::move(relaying);
    co_return;
  }
  auto reading = egress::read_while_client_waits(upstream, w);
  auto whole = co_await std::move(reading);
  if (!whole && w.client_gone()) co_return;
  if (!whole) {
    const auto failure = ProxyError::connection(fmt::format("failed to read upstream response: {}", whole.error().chain()));
    co_await send_error(w, failure);
    co_return;
  }
  http::ResponseHead head(200, {{"content-type", "application/json"}, {"x-request-id", rid}});
  auto sending = w.send(std::move(head), std::move(*whole));
  (void)co_await std::move(sending);
}

rt::Task<void> forward_to_remote(const AppState& state, const ProxyTarget& target, const std::string& rid,
                                 const http::Headers& incoming, std::string body, bool stream,
                                 http::ResponseWriter& w) {
  // Only for an Anthropic remote: its own key goes with the body.
  auto auth = provider::auth_headers(provider::Provider::Anthropic);
  if (!auth) {
    const auto failure = ProxyError::authentication(auth.error().message());
    co_await send_error(w, failure);
    co_return;
  }
  http::Request req;
  req.method = "POST";
  req.url = http::join_url(target.url, "/v1/messages");
  req.headers = forward_headers(incoming);
  replace_header(req.headers, "x-request-id", rid);
  for (auto& [name, value] : *auth) replace_header(req.headers, name, value);
  // One content-type, whatever the client sent: the body is a messages
  // request and the remote API reads it only as JSON.
  replace_header(req.headers, "content-type", "application/json");
  req.body = std::move(body);
  req.connect_timeout = state.config.connect_timeout;
  req.idle_timeout = state.config.stream_idle_timeout;

  auto sending = send_upstream(std::move(req), rid, "anthropic remote connection failed",
                               "failed to reach upstream Anthropic API", w);
  auto sent = co_await std::move(sending);
  if (!sent) co_return;
  plog::info(kTarget, "anthropic remote response",
             {{"request_id", rid}, {"upstream_status", std::to_string(sent->status())}});
  auto relaying = build_relay_response(state, std::move(*sent), rid, stream, w);
  co_await std::move(relaying);
}

}  // namespace

PeekedFields peek_request_fields(std::string_view body) { return peek_fields(parse_or_null(body)); }

std::optional<std::string> extract_conversation_id(std::string_view body) {
  return conversation_id_of(parse_or_null(body));
}

std::optional<std::string> extract_routing(std::string_view body) { return routing_of(parse_or_null(body)); }

std::optional<std::string> extract_classification_text(std::string_view body) {
  return classification_text_of(parse_or_null(body));
}

rt::Task<void> event_logging_batch_handler(http::ServerRequest& req, http::ResponseWriter& w) {
  // The batch itself is of no use here: it is read only to be measured.
  auto body = co_await read_body_or_answer(req, w);
  if (!body) co_return;
  co_await send_json(w, 200, R"({"status":"ok"})");
}

rt::Task<void> messages_handler(std::shared_ptr<AppState> state, http::ServerRequest& req, http::ResponseWriter& w) {
  auto body = co_await read_body_or_answer(req, w);
  if (!body) co_return;
  const std::string rid = request_id(req.headers());
  // Parsed once for every reader (a conversation's body can be large). A
  // body nested too deeply is refused on every road; one that is not JSON
  // reads as null here.
  auto parsed = parse_json(*body);
  if (!parsed && json_reader::is_too_deep(parsed.error())) {
    const auto invalid = ProxyError::invalid_request(fmt::format("invalid JSON: {}", parsed.error().message()));
    co_await send_json(w, invalid.status, invalid_request_body(invalid));
    co_return;
  }
  const json doc = parsed ? std::move(*parsed) : json();
  const PeekedFields fields = peek_fields(doc);
  plog::info(kTarget, "anthropic /v1/messages",
             {{"request_id", rid},
              {"model", fields.model.value_or("unknown")},
              {"stream", fields.stream ? "true" : "false"}});

  const std::string text = classification_text_of(doc).value_or(std::string());
  const auto conversation = conversation_id_of(doc);
  if (conversation) {
    if (auto routing = routing_of(doc)) state->conversations->record(rid, *conversation, *routing);
  }
  const auto remembered = conversation ? state->conversations->lookup(*conversation) : std::nullopt;
  RoutingContext ctx = state->routing();
  std::function<std::string()> classification = [&text] { return text; };
  // Calls are made before their co_await: g++ 12 mishandles temporaries
  // inside a co_await expression.
  auto selecting = select_target(ctx, rid, fields.model, remembered, std::move(classification));
  auto routed = co_await std::move(selecting);
  if (!routed) {
    auto answering = send_error_for_path(w, std::string(req.path()), std::move(routed).error());
    co_await std::move(answering);
    co_return;
  }
  log_routing_decision(rid, routed->target, routed->reason);
  const ProxyTarget& target = routed->target;
  // Only an Anthropic remote speaks the messages protocol; the local server
  // and any other remote get the request translated.
  if (target.is_local() || target.provider != provider::Provider::Anthropic) {
    if (target.is_local()) {
      plog::info(kTarget, "classifier routed to local llama-server",
                 {{"request_id", rid}, {"target", "local"}, {"model", target.model}});
    } else {
      plog::info(kTarget, "classifier routed to remote chat-completions API",
                 {{"request_id", rid},
                  {"target", "remote"},
                  {"provider", std::string(provider::to_string(target.provider))},
                  {"model", target.model}});
    }
    std::optional<ProxyError> invalid;
    if (!parsed) {
      invalid = ProxyError::invalid_request(fmt::format("invalid JSON: {}", parsed.error().message()));
    } else {
      invalid = invalid_messages_request(doc);
    }
    if (invalid) {
      co_await send_json(w, invalid->status, invalid_request_body(*invalid));
      co_return;
    }
    auto forwarding = forward_to_local(*state, target, rid, doc, fields.stream, w);
    co_await std::move(forwarding);
  } else {
    plog::info(kTarget, "classifier routed to remote Anthropic API", {{"request_id", rid}, {"target", "remote"}});
    auto forwarding = forward_to_remote(*state, target, rid, req.headers(), std::move(*body), fields.stream, w);
    co_await std::move(forwarding);
  }
}

}  // namespace fennowl::proxy::ingress
