/*
 * Turns a system and a user prompt into one chat-completions exchange and gives back the model's
 * text with its token counts, or an error. Control runs through McpLlmClient::complete: it
 * serialises the prompts with chat_request_body, awaits the response head and then the body, and
 * hands the bytes to parse_chat_response. A failed stage ends the call at once, so each later
 * stage works on a successful result. The two free functions do no I/O and touch no client state.
 */
#include "mcp/llm_client.h"

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8_text.h"
#include "mcp/protocol.h"
#include "net/http_client.h"
#include "net/url_text.h"

namespace fennowl::mcp {

std::string chat_request_body(std::string_view model, std::string_view system, std::string_view user,
                              std::uint32_t max_tokens) {
  // ordered_json writes members in insertion order, so the order of the assignments below is the
  // order on the wire.
  nlohmann::ordered_json body;
  body["model"] = utf8_text::to_lossy(model);
  body["messages"] = nlohmann::ordered_json::array({
      nlohmann::ordered_json{{"role", "system"}, {"content", utf8_text::to_lossy(system)}},
      nlohmann::ordered_json{{"role", "user"}, {"content", utf8_text::to_lossy(user)}},
  });
  body["temperature"] = 0.1;
  body["max_tokens"] = max_tokens;
  body["chat_template_kwargs"] = nlohmann::ordered_json{{"enable_thinking", false}};
  return json_text::dump(body);
}

// Checks the shape of every choice but takes text from the first alone, so a malformed later
// choice still fails the whole answer.
Result<Completion> parse_chat_response(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::invalid_input, e.what());
  }
  auto fail = [](std::string what) { return Error(ErrorKind::invalid_input, std::move(what)); };
  if (!doc.is_object()) return fail("invalid type: expected a response object");
  const auto choices = doc.find("choices");
  if (choices == doc.end()) return fail("missing field `choices`");
  if (!choices->is_array()) return fail("invalid type for `choices`, expected a sequence");
  Completion out;
  // Cleared after the first choice whatever it held: with contents null and then "b", the text
  // stays empty rather than becoming "b".
  bool first = true;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return fail("invalid type for a choice, expected an object");
    const auto message = choice.find("message");
    if (message == choice.end()) return fail("missing field `message`");
    if (!message->is_object()) return fail("invalid type for `message`, expected an object");
    const auto content = message->find("content");
    // A missing or null content passes here and leaves the text empty; complete() is what turns
    // that into an error.
    if (content != message->end() && !content->is_null() && !content->is_string()) {
      return fail("invalid type for `content`, expected a string");
    }
    if (first && content != message->end() && content->is_string()) out.text = content->get<std::string>();
    first = false;
  }
  if (const auto usage = doc.find("usage"); usage != doc.end() && !usage->is_null()) {
    if (!usage->is_object()) return fail("invalid type for `usage`, expected an object");
    Usage u;
    // Each pair carries a pointer into `u`, so writing through `target` fills the struct although
    // the pairs themselves are copies.
    for (auto [key, target] : {std::pair{"prompt_tokens", &u.prompt_tokens},
                               std::pair{"completion_tokens", &u.completion_tokens}}) {
      const auto v = usage->find(key);
      if (v == usage->end()) return fail(std::string("missing field `") + key + "`");
      // The parser stores non-negative integers as unsigned, so 12 passes while -1 and 12.0 are
      // refused.
      if (!v->is_number_unsigned()) return fail(std::string("invalid type for `") + key + "`, expected u64");
      *target = v->get<std::uint64_t>();
    }
    out.usage = u;
  }
  return out;
}

// The strings are taken by value and so live in the coroutine's frame; the client is reached
// through `this` and must outlive the task.
rt::Task<Result<Completion>> McpLlmClient::complete(std::string system, std::string user,
                                                     std::uint32_t max_tokens) const {
  http::Request req;
  req.method = "POST";
  req.url = http::join_url(base_url_, "/v1/chat/completions");
  req.headers = headers_;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = chat_request_body(model_, system, user, max_tokens);
  req.connect_timeout = timeouts_.connect;
  req.idle_timeout = timeouts_.idle;
  req.timeout = timeouts_.total;
  const auto started = std::chrono::steady_clock::now();
  // A time-out names the limit that passed: the whole answer's once that
  // much time has gone by, else the one of the step that waited.
  auto no_connection = [&](const Error& e, std::string_view step_limit) {
    std::string text = "Failed to connect to LLM API: " + e.chain();
    if (e.kind() == ErrorKind::timeout) {
      // With the default limits, a time-out after 10 s names the step's limit, and one at 600 s or
      // later reads "no whole answer within 600 s".
      if (std::chrono::steady_clock::now() - started >= timeouts_.total) {
        text += fmt::format(" (no whole answer within {})", describe_duration(timeouts_.total));
      } else {
        text += fmt::format(" ({})", step_limit);
      }
    }
    return Error(e.kind(), std::move(text));
  };
  auto sent = co_await http::send(std::move(req));
  if (!sent) {
    // Both limits are named because the error from send does not tell here which of the two waits
    // ran out.
    co_return no_connection(sent.error(), fmt::format("{} to connect, then {} without a byte of the answer",
                                                      describe_duration(timeouts_.connect),
                                                      describe_duration(timeouts_.idle)));
  }
  auto& response = *sent;
  if (!response.success()) {
    std::string text = co_await response.read_error_text();
    co_return Error(ErrorKind::upstream_status,
                    fmt::format("llama-server returned {} {}: {}", response.status(),
                                http::canonical_reason(response.status()), text));
  }
  auto body = co_await response.read_to_end(kMaxAnswerBytes);
  if (!body) {
    // A time-out while reading the body gets the same wording as one while sending; other failures
    // keep their kind under the parse prefix.
    if (body.error().kind() == ErrorKind::timeout) {
      co_return no_connection(body.error(),
                              fmt::format("no byte of the answer for {}", describe_duration(timeouts_.idle)));
    }
    co_return Error(body.error().kind(), "Failed to parse llama-server response: " + body.error().chain());
  }
  auto parsed = parse_chat_response(*body);
  // The parser's invalid_input becomes io here, so callers see a bad answer as a failed exchange,
  // not as bad input of their own.
  if (!parsed) co_return Error(ErrorKind::io, "Failed to parse llama-server response: " + parsed.error().message());
  if (parsed->text.empty()) {
    co_return Error(ErrorKind::io, "The model returned no text (no choice, or an empty or null content)");
  }
  co_return std::move(*parsed);
}

}  // namespace fennowl::mcp
