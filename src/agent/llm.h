// Chat messages and the streaming chat-completions client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/runtime.h"
#include "base/utf8_text.h"
#include "net/headers.h"
#include "net/sse.h"

namespace fennowl::llm {

// HTTP headers sent with every request (name, value), in order.
using HeaderMap = http::Headers;

// The generation cap of every request (its "max_tokens").
inline constexpr std::uint32_t kMaxTokens = 16384;

struct FunctionCall {
  std::string name;
  std::string arguments;  // JSON text, not a parsed object
  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static Message system(std::string text) { return {"system", std::move(text), {}, {}, {}}; }
  static Message user(std::string text) { return {"user", std::move(text), {}, {}, {}}; }
  static Message assistant(std::string text) { return {"assistant", std::move(text), {}, {}, {}}; }
  static Message tool(std::string call_id, std::string text) {
    return {"tool", std::move(text), {}, {}, std::move(call_id)};
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// JSON forms. `ordered_json` keeps the field order (conversation dump);
// `json` sorts keys by byte order (request bodies on the wire). Absent
// optional fields are left out, never written as null.
nlohmann::ordered_json to_ordered_json(const FunctionCall& f);
nlohmann::ordered_json to_ordered_json(const ToolCall& t);
nlohmann::ordered_json to_ordered_json(const Message& m);
nlohmann::json to_json(const Message& m);

// ---------------------------------------------------------------------------
// Stream events: what an exchange reports while the answer arrives.

struct Content {  // one piece of answer text
  std::string text;
  friend bool operator==(const Content&, const Content&) = default;
};
struct Reasoning {  // one piece of reasoning text
  std::string text;
  friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct ToolCallReady {  // a finished tool call
  ToolCall call;
  friend bool operator==(const ToolCallReady&, const ToolCallReady&) = default;
};
struct ToolProgress {  // argument bytes received so far in this exchange
  std::optional<std::string> name;  // of the last tool call in the list, once known
  std::uint64_t bytes = 0;
  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};
struct Done {  // the stream's end line was read
  friend bool operator==(const Done&, const Done&) = default;
};
struct TokenRate {  // pieces so far and milliseconds since the stream started (never 0)
  std::uint64_t tokens = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const TokenRate&, const TokenRate&) = default;
};

struct StreamWarning {  // something of the answer could not be used (an unreadable chunk, a dropped call)
  std::string message;
  friend bool operator==(const StreamWarning&, const StreamWarning&) = default;
};

using StreamEvent = std::variant<Content, Reasoning, ToolCallReady, ToolProgress, Done, TokenRate, StreamWarning>;
using EventCallback = std::function<void(StreamEvent)>;

// ---------------------------------------------------------------------------
// Stream records read from each data line.

struct SseFunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct SseToolCallDelta {
  std::optional<std::uint64_t> index;  // absent means 0
  std::optional<std::string> id;
  std::optional<SseFunctionDelta> function;
};
struct SseDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::vector<SseToolCallDelta>> tool_calls;
};
struct SseChoice {
  SseDelta delta;
  std::optional<std::string> finish_reason;
};
// Token counts of one exchange as the server reported them.
struct TokenUsage {
  std::uint64_t prompt = 0;      // tokens of the request (cached ones included)
  std::uint64_t completion = 0;  // tokens generated
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};
struct SseChunk {
  std::vector<SseChoice> choices;
  // From a "usage" record ("prompt_tokens", "completion_tokens") or, without
  // one, llama-server's "timings" ("cache_n" + "prompt_n", "predicted_n").
  // A record of another shape is left out and does not spoil the chunk.
  std::optional<TokenUsage> usage;
};

// Reads one data-line payload; nothing when it is not JSON of the chunk shape
// (missing "choices" or "delta", a field of the wrong type).
std::optional<SseChunk> parse_sse_chunk(std::string_view payload);

// Highest tool-call index accepted from a stream; a larger one would make
// the builder list grow without bound. Deltas beyond it are dropped with a
// warning.
inline constexpr std::uint64_t kMaxToolCallIndex = 1023;

// Unreadable chunks reported one by one in an exchange; the rest are
// counted and reported together at its end.
inline constexpr std::uint64_t kMaxChunkWarnings = 3;

// Accumulates one streamed tool call.
struct ToolCallBuilder {
  std::string arguments;
  std::optional<std::string> id;
  std::optional<std::string> name;

  // The finished call, `index` being the builder's position in the list;
  // nothing when no name arrived.
  std::optional<ToolCall> build(std::size_t index) const;
};

// Merges one delta into the builder list (indexed by the delta's index).
void accumulate_tool_call_delta(std::vector<ToolCallBuilder>& builders, const SseToolCallDelta& delta);

// One warning text for each builder that received something (an id or
// arguments) but no name: such a call cannot be run and is left out of the
// message.
std::vector<std::string> nameless_tool_call_warnings(const std::vector<ToolCallBuilder>& builders);

// The exchange's assistant message: tool calls when any were built (then
// without content), else the answer text.
Message build_response_message(const std::string& content, const std::string& reasoning,
                               const std::vector<ToolCallBuilder>& builders);

// The clock an exchange measures its TokenRate with.
using StreamClock = std::function<std::chrono::steady_clock::time_point()>;

// Most bytes of one answer (answer text, reasoning and tool-call arguments
// together); an exchange whose answer grows beyond it fails.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{64} * 1024 * 1024;

// Most bytes of an error answer's body read and quoted in the error.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// State of one streaming exchange.
struct StreamState {
  http::sse::Decoder lines;    // received text not yet consumed (lines not yet taken, an incomplete line)
  std::string content;    // answer text so far
  std::string reasoning;  // reasoning text so far
  std::vector<ToolCallBuilder> tool_calls;
  std::uint64_t token_count = 0;          // non-empty content and reasoning pieces
  std::uint64_t last_progress_bytes = 0;  // argument total last reported by ToolProgress
  StreamClock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point start = now();
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;  // the latest counts a chunk carried
  bool done = false;  // the end line was seen
  std::uint64_t answer_bytes = 0;  // answer text, reasoning and tool arguments so far
  std::uint64_t max_answer_bytes = kMaxAnswerBytes;
  bool too_large = false;  // a piece would have taken the answer beyond max_answer_bytes
  std::uint64_t unreadable_chunks = 0;  // data lines that were not chunks
  bool index_cap_warned = false;        // a delta beyond kMaxToolCallIndex was reported
};

// Consumes every complete line held by `state.lines`, updating the state and
// reporting events. Returns true as soon as the end line "data: [DONE]" is
// read (the lines after it are left in the decoder), false when no complete
// line is left, or at once when the answer grew too large (`too_large` is
// then set and the piece that would have crossed the limit is not taken).
bool process_sse_buffer(StreamState& state, const EventCallback& on_event);

// Repairs common faults of model-written JSON arguments: trailing commas
// (outside string literals), raw line feeds inside strings, missing outer
// braces. Never fails; the result may still be invalid.
std::string repair_json(std::string_view text);

// Removes every comma outside string literals that stands, after optional
// white space, directly before `closing` ('}' or ']'); the white space stays.
std::string regex_lite_trailing_comma(std::string_view text, char closing);

// repair_json, then parse. Error: "Failed to parse tool call arguments after
// repair", the parser's message as its cause.
Result<nlohmann::json> parse_tool_args(std::string_view text);

// Decodes the response body, which arrives in pieces.
using Utf8Decoder = utf8_text::Utf8Decoder;

// Writes `content` to `path` readable by the owner only (0600): a fresh file
// is written beside it and renamed into place, so a symbolic link or another
// user's file at `path` is replaced, never written through. Error when it
// could not be done (the temporary file is then removed).
Status replace_file_privately(const std::filesystem::path& path, std::string_view content);

// ---------------------------------------------------------------------------
// The chat-completions client.

struct ChatResult {
  Message message;
  std::optional<std::string> finish_reason;
  std::optional<TokenUsage> usage;  // when the server reported its counts
};

// The sentence told for an error answer of the model server: its status,
// the server's own message (the "message" of an error object, or the body's
// text when it is not such JSON; never the JSON itself), and what to do.
std::string describe_error_answer(unsigned status, std::string_view reason, std::string_view body);

// Whether an error of `LlmClient::chat_completion` is the model server's
// refusal of a request larger than its context (an error answer whose type
// or message names the context size).
bool exceeds_context(const Error& error);

class LlmClient {
 public:
  // Where the copy of each request body goes unless set otherwise:
  // ~/.fennowl/agent/sessions/debug-request.json, beside the session
  // traces, in a folder no command of any session can read (the kernel's
  // boundary and the command check close it; a copy in /tmp was readable
  // to every session's commands). Nothing without a home folder.
  static std::optional<std::filesystem::path> default_debug_request_path();

  LlmClient(std::string base_url, std::string model, HeaderMap headers);

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const HeaderMap& headers() const { return headers_; }

  // Where the pretty-printed copy of each request body goes; nothing: no
  // copy. Its folder is created (0700) when missing.
  void set_debug_request_path(std::optional<std::filesystem::path> path) { debug_path_ = std::move(path); }

  // The JSON request body for `messages` and `tools`.
  nlohmann::json request_body(const std::vector<Message>& messages, const nlohmann::json& tools) const;

  // The same body serialised straight into `out` (cleared first, its
  // capacity kept): the bytes of `json_text::dump(request_body(...))`,
  // without building the JSON value.
  void write_request_body(std::string& out, const std::vector<Message>& messages,
                          const nlohmann::json& tools) const;

  // One streaming exchange. Events reach `on_event` in stream order, on the
  // calling coroutine's executor. The arguments must outlive the call.
  rt::Task<Result<ChatResult>> chat_completion(const std::vector<Message>& messages, const nlohmann::json& tools,
                                               const EventCallback& on_event) const;

 private:
  std::string base_url_;
  std::string model_;
  HeaderMap headers_;
  std::optional<std::filesystem::path> debug_path_ = default_debug_request_path();
  // Size of the last request body: the next one is serialised into a buffer
  // of that capacity from the start (the body itself moves into the request).
  mutable std::size_t last_body_size_ = 0;
  // The body handed to the debug-copy writer; its buffer comes back from the
  // writer, so its capacity is kept.
  mutable std::string debug_copy_;
};

// Blocks until every debug copy of a request body handed to the writer has
// been written or skipped. The copies are written on the blocking pool after
// the request went out; when they pile up only the newest one is written.
void wait_for_debug_request_copies();

}  // namespace fennowl::llm
