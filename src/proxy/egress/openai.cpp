#include "proxy/egress/openai.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8_text.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/url_text.h"
#include "provider.h"
#include "proxy/headers.h"
#include "proxy/log.h"
#include "proxy/mod.h"
#include "proxy/respond.h"
#include "proxy/router.h"
#include "proxy/translate.h"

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
  out += ']';
  // No tools is no "tools" member: an empty list is refused upstream.
  if (!request.tools.empty()) {
    out += R"(,"tools":[)";
    for (std::size_t k = 0; k < request.tools.size(); ++k) {
      if (k) out += ',';
      out += json_text::dump(request.tools[k]);
    }
    out += ']';
  }
  out += R"(,"stream":)";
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
  for (const auto& [key, value] : request.passed) {
    out += ',';
    json_text::append_string(out, key);
    out += ':';
    out += json_text::dump(value);
  }
  out += '}';
  return out;
}

std::string extract_upstream_error(std::string_view text) {
  auto parsed = parse_json(text);
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json();
  if (doc.is_object()) {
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

namespace {

namespace asio = boost::asio;

constexpr std::string_view kEgressTarget = "fennowl::proxy::egress::openai";

// The charset parameter of a content-type, lower-cased, without quotes.
std::optional<std::string> charset_of(const std::string& content_type) {
  const std::string lower = utf8_text::ascii_lower(content_type);
  std::size_t pos = 0;
  while ((pos = lower.find(';', pos)) != std::string::npos) {
    ++pos;
    std::string_view param = utf8_text::trim(std::string_view(lower).substr(pos));
    const auto end = param.find(';');
    param = param.substr(0, end);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || utf8_text::trim(param.substr(0, eq)) != "charset") continue;
    std::string_view value = utf8_text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// Windows-1252, which the labels latin1, iso-8859-1 and us-ascii name too.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      utf8_text::append(out, kHigh[b - 0x80]);
    } else {
      utf8_text::append(out, b);
    }
  }
  return out;
}

using http::replace_header;

}  // namespace

const RelayEvents kOpenAiRelay{kEgressTarget, "openai upstream stream completed", "openai upstream stream error",
                               "openai upstream stream idle timeout", RelayEvents::End::done_marker};
const RelayEvents kAnthropicRelay{"fennowl::proxy::ingress::anthropic", "anthropic upstream stream completed",
                                  "anthropic upstream stream error", "anthropic upstream stream idle timeout",
                                  RelayEvents::End::message_stop};

namespace {

bool is_windows_1252(const std::optional<std::string>& content_type) {
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  return charset && (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii" ||
                     *charset == "ascii" || *charset == "windows-1252" || *charset == "cp1252" || *charset == "l1");
}

Error client_left() { return Error(ErrorKind::closed, "the client went away"); }

}  // namespace

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  if (is_windows_1252(content_type)) return decode_windows_1252(bytes);
  return utf8_text::to_lossy(bytes);
}

rt::Task<ErrorBodyText> read_error_body_text(http::StreamingResponse& upstream,
                                             std::optional<std::string> content_type) {
  const auto raw = co_await upstream.read_prefix();
  ErrorBodyText out;
  out.truncated = raw.truncated;
  if (is_windows_1252(content_type)) {
    // One byte is one character: a cut never splits one.
    out.text = decode_windows_1252(raw.bytes);
    co_return out;
  }
  utf8_text::Utf8Decoder decoder;
  decoder.feed(raw.bytes, out.text);
  if (!raw.truncated) decoder.finish(out.text);  // a character cut at the limit is left out
  co_return out;
}

rt::Task<std::string> read_error_body(http::StreamingResponse& upstream, std::optional<std::string> content_type) {
  auto reading = read_error_body_text(upstream, std::move(content_type));
  ErrorBodyText body = co_await std::move(reading);
  if (body.truncated) body.text += http::StreamingResponse::kTruncatedNote;
  co_return std::move(body.text);
}

// The client going away cancels the upstream operation (see
// ResponseWriter::cancel_on_client_gone).
rt::Task<Result<http::StreamingResponse>> send_while_client_waits(http::Request req, http::ResponseWriter& w) {
  if (!w.client_gone()) {
    const auto watch = w.cancel_on_client_gone();
    auto sending = http::send(std::move(req));
    auto sent = co_await std::move(sending);
    if (sent || !w.client_gone()) co_return sent;
  }
  w.abort();
  co_return client_left();
}

rt::Task<Result<std::string>> read_while_client_waits(http::StreamingResponse& upstream, http::ResponseWriter& w) {
  if (!w.client_gone()) {
    const auto watch = w.cancel_on_client_gone();
    auto reading = upstream.read_to_end(kMaxWholeAnswerBytes);
    auto whole = co_await std::move(reading);
    if (whole || !w.client_gone()) co_return whole;
  }
  w.abort();
  co_return client_left();
}

namespace {

// Finds where a relayed event stream ends (see RelayEvents::End) in its
// bytes, across pieces, without holding more than a short line of them.
class EndMarkerScan {
 public:
  explicit EndMarkerScan(RelayEvents::End end) : end_(end) {}

  // How much of `piece` goes out: up to the end of the stream's last line;
  // nothing when that has not come.
  // A line longer than kMaxUpstreamLineBytes makes `overlong` true instead.
  std::optional<std::size_t> find(std::string_view piece) {
    std::size_t start = 0;
    for (std::size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n', start)) {
      const std::string_view rest = piece.substr(start, nl - start);
      if (line_length_ + rest.size() > kMaxUpstreamLineBytes) {
        overlong_ = true;
        return std::nullopt;
      }
      line_length_ = 0;
      if (end_ == RelayEvents::End::upstream_body) {
        start = nl + 1;
        continue;
      }
      // The whole line when it is short enough to be one we look for.
      std::optional<std::string_view> line;
      if (!too_long_ && line_.size() + rest.size() <= kMaxMarkerLine) {
        if (line_.empty()) {
          line = rest;
        } else {
          line_.append(rest);
          line = line_;
        }
      }
      const bool blank = line && utf8_text::is_blank(*line);
      bool ends = false;
      if (end_ == RelayEvents::End::done_marker) {
        ends = line && is_end_marker(*line);
      } else if (stop_event_) {
        ends = blank;  // the end of the message_stop event
      } else if (line) {
        stop_event_ = is_message_stop_event(*line);
      }
      line_.clear();
      too_long_ = false;
      start = nl + 1;
      if (ends) {
        if (end_ == RelayEvents::End::message_stop) return start;
        const std::string_view after = piece.substr(start);
        if (after.starts_with('\n')) return start + 1;
        if (after.starts_with("\r\n")) return start + 2;
        return start;
      }
    }
    const std::string_view rest = piece.substr(start);
    line_length_ += rest.size();
    if (line_length_ > kMaxUpstreamLineBytes) {
      overlong_ = true;
      return std::nullopt;
    }
    if (end_ == RelayEvents::End::upstream_body) return std::nullopt;
    if (too_long_ || line_.size() + rest.size() > kMaxMarkerLine) {
      too_long_ = true;
      line_.clear();
    } else {
      line_.append(rest);
    }
    return std::nullopt;
  }

  // A line of the stream went past kMaxUpstreamLineBytes: the stream is no
  // answer, and nothing more of it is relayed.
  bool overlong() const { return overlong_; }

 private:
  // A longer line is no line we look for, whatever blanks pad it.
  static constexpr std::size_t kMaxMarkerLine = 256;

  // "event: message_stop" (the blank after the colon is optional).
  static bool is_message_stop_event(std::string_view line) {
    line = utf8_text::trim(line);
    constexpr std::string_view kEvent = "event:";
    return line.starts_with(kEvent) && utf8_text::trim(line.substr(kEvent.size())) == "message_stop";
  }

  RelayEvents::End end_;
  std::string line_;  // the start of the current line
  bool too_long_ = false;
  bool stop_event_ = false;  // message_stop's event line has come
  std::size_t line_length_ = 0;  // bytes of the current line so far
  bool overlong_ = false;
};

// Copies the upstream's pieces to the client until the stream ends, fails or
// the client goes away during a write.
rt::Task<void> copy_pieces(http::StreamingResponse& upstream, http::ResponseWriter& w, const std::string& request_id,
                           const RelayEvents& events) {
  EndMarkerScan marker(events.end);
  for (;;) {
    auto next = upstream.next_piece();
    auto piece = co_await std::move(next);
    if (!piece) {
      if (piece.error().is(ErrorKind::timeout)) {
        plog::warn(events.target, events.idle_timeout, {{"request_id", request_id}});
      } else if (w.client_gone()) {
        plog::debug(events.target, "client went away; upstream request ended", {{"request_id", request_id}});
        w.abort();
        co_return;
      } else {
        plog::warn(events.target, events.error, {{"request_id", request_id}, {"error", piece.error().chain()}});
      }
      w.abort();
      co_return;
    }
    if (!*piece) {
      plog::info(events.target, events.completed, {{"request_id", request_id}});
      (void)co_await w.finish();
      co_return;
    }
    std::string_view bytes = **piece;
    const auto end = marker.find(bytes);
    if (marker.overlong()) {
      plog::warn(events.target, events.error,
                 {{"request_id", request_id},
                  {"error", fmt::format("an event-stream line longer than {} bytes", kMaxUpstreamLineBytes)}});
      w.abort();
      co_return;
    }
    if (end) {
      // Whatever the upstream sends after the marker is not read: its
      // connection goes with the unfinished answer. The last bytes and the
      // end of the body go out together (the event is logged before the
      // client has the whole answer).
      plog::info(events.target, events.completed, {{"request_id", request_id}});
      auto finishing = w.finish(bytes.substr(0, *end));
      (void)co_await std::move(finishing);
      co_return;
    }
    auto writing = w.write(bytes);
    const Status written = co_await std::move(writing);
    if (!written) {
      plog::debug(events.target, "client went away; upstream request ended", {{"request_id", request_id}});
      co_return;
    }
  }
}

}  // namespace

rt::Task<void> relay_stream(http::StreamingResponse upstream, http::ResponseWriter& w,
                            std::chrono::milliseconds idle, std::string request_id, const RelayEvents& events) {
  upstream.set_idle_timeout(idle);
  // One watch for the whole stream (not one per piece): a client that goes
  // away while the upstream is silent ends the relay, and the upstream
  // request with it.
  const auto watch = w.cancel_on_client_gone();
  auto copying = copy_pieces(upstream, w, request_id, events);
  co_await std::move(copying);
  // An upstream response still open goes with its connection.
}

rt::Task<void> forward_chat_completion(const AppState& state, const ProxyTarget& target,
                                       CanonicalChatRequest request, http::Headers incoming,
                                       http::ResponseWriter& w) {
  const std::string url = http::join_url(target.url, "/v1/chat/completions");
  http::Headers auth;
  if (!target.is_local()) {
    auto headers = provider::auth_headers(target.provider);
    if (!headers) {
      const auto error = ProxyError::authentication(headers.error().message());
      co_await send_error(w, error);
      co_return;
    }
    auth = std::move(*headers);
  }
  plog::info(kEgressTarget, "openai egress routing",
             {{"upstream_url", url}, {"upstream_model", target.model}, {"target", std::string(to_string(target.kind))}});

  const std::string rid = request.request_id;
  if (target.provider == provider::Provider::Anthropic) {
    std::erase_if(request.passed, [](const auto& field) {
      return std::find(std::begin(kChatFieldsWithoutAnthropicEquivalent),
                       std::end(kChatFieldsWithoutAnthropicEquivalent),
                       field.first) != std::end(kChatFieldsWithoutAnthropicEquivalent);
    });
  }
  const auto upstream_request = UpstreamChatRequest::from_canonical(std::move(request), target.model);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = forward_headers(incoming);
  replace_header(req.headers, "x-request-id", rid);
  for (auto& [name, value] : auth) replace_header(req.headers, name, value);
  // The body is the proxy's own JSON, whatever the client's was labelled.
  replace_header(req.headers, "content-type", "application/json");
  req.body = upstream_request.body();
  req.connect_timeout = state.config.connect_timeout;
  // An upstream that never answers is bounded like one that stops sending.
  req.idle_timeout = state.config.stream_idle_timeout;

  auto sending = send_while_client_waits(std::move(req), w);
  auto sent = co_await std::move(sending);
  if (!sent && w.client_gone()) {
    plog::debug(kEgressTarget, "client went away; upstream request ended", {{"request_id", rid}});
    co_return;
  }
  if (!sent) {
    auto refusing = refuse_when_out_of_descriptors(sent.error(), w, "/v1/chat/completions", rid);
    if (co_await std::move(refusing)) co_return;
    plog::warn(kEgressTarget, "openai upstream connection failed", {{"request_id", rid}, {"error", sent.error().chain()}});
    const auto error =
        ProxyError::connection(fmt::format("failed to reach upstream backend: {}", sent.error().chain()));
    co_await send_error(w, error);
    co_return;
  }
  const unsigned status = sent->status();
  plog::info(kEgressTarget, "openai upstream response", {{"request_id", rid}, {"upstream_status", std::to_string(status)}});
  if (sent->success()) {
    http::ResponseHead head(200, {{"content-type", "text/event-stream; charset=utf-8"},
                                  {"cache-control", "no-cache"},
                                  {"x-request-id", rid}});
    // When the first piece came with the upstream's head, the answer's head
    // goes out with it.
    if (sent->piece_ready()) {
      if (!w.start_held(std::move(head))) co_return;
    } else {
      const Status started = co_await w.start(std::move(head));
      if (!started) co_return;
    }
    auto relaying = relay_stream(std::move(*sent), w, state.config.stream_idle_timeout, rid, kOpenAiRelay);
    co_await std::move(relaying);
    co_return;
  }
  auto reading = read_error_body(*sent, http::find_header(sent->headers(), "content-type"));
  const std::string message = extract_upstream_error(co_await std::move(reading));
  const auto error = ProxyError::upstream(status, message);
  co_await send_error(w, error);
}

}  // namespace fennowl::proxy::egress
