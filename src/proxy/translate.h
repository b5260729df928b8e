// Translation between the messages protocol the Anthropic-style clients
// speak and the chat-completions protocol of the local model server: the
// request on the way out, the answer (whole or streamed) on the way back.
// Pure functions over JSON values; nothing here fails or rejects input:
// what is not understood is left out or replaced by a default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fennowl::proxy {

// ---- reading JSON from clients and upstreams ----

// The deepest nesting of arrays and objects read from a client or an
// upstream. Deeper values are refused rather than walked: copying, writing
// and comparing JSON values recurse once per level.
inline constexpr int kMaxJsonDepth = 128;

// One JSON value, nested at most kMaxJsonDepth deep. The error describes
// the first fault with its place ("expected value at line 1 column 1",
// "recursion limit exceeded at line 1 column 129", told apart by
// `json_reader::is_too_deep`).
Result<nlohmann::json> parse_json(std::string_view text);

// The same for what an upstream answers: a number too large for a double
// reads as infinity instead of refusing the whole value, as the
// translation reads only some of the members (an answer's "created" of
// 1e999 does not spoil its text).
Result<nlohmann::json> parse_upstream_json(std::string_view text);

// ---- request: messages -> chat completions ----

// The chat-completions body for a messages request `body` (anything but an
// object reads as an empty object), with `model` as the model name. Objects
// hold their members sorted by name. The client's temperature, top_p and
// max_tokens go along, stop_sequences as stop, and top_k when the backend
// `takes_top_k` (llama-server; a chat-completions API refuses it); a tool
// choice that disables parallel tool use gives parallel_tool_calls false.
nlohmann::json anthropic_request_to_openai(const nlohmann::json& body, std::string_view model, bool takes_top_k = false);

// The messages of one user message carrying tool results: its texts and
// results in their order, consecutive texts joined into one user message.
// Empty when the role is not "user" or the content is not a list.
std::vector<nlohmann::json> expand_tool_results(const nlohmann::json& message);

// The "text" of every block of type "text" whose text is a string, in order.
std::vector<std::string> collect_text_blocks(const nlohmann::json& blocks);

// One entry of "tools" as a function tool; none without a string "name".
std::optional<nlohmann::json> tool_to_function(const nlohmann::json& tool);

// ---- answer: chat completions -> messages ----

// "stop" -> "end_turn", "length" -> "max_tokens", "tool_calls" ->
// "tool_use", every other text unchanged.
std::string map_finish_reason(std::string_view reason);

// The messages answer for a whole chat-completions answer (null when the
// answer was not JSON). Tool-call arguments that do not parse, or nest too
// deeply, give an empty input.
nlohmann::json openai_response_to_anthropic(const nlohmann::json& response, std::string_view model);

// The same for the answer's bytes as received. An answer that is not JSON,
// is no chat completion (an object with a "choices" list), or nests deeper
// than kMaxJsonDepth, itself or in a tool call's arguments, is refused
// with the reason ("not JSON: ...", "not a chat completion ...", "nested
// too deeply: ...").
Result<nlohmann::json> translate_whole_answer(std::string_view answer, std::string_view model);

// Whether a line of an event stream is the end marker "data: [DONE]"
// (blanks around the line and the payload aside).
bool is_end_marker(std::string_view line);

// "event: <name>\ndata: <compact JSON>\n\n".
std::string format_sse_event(std::string_view name, const nlohmann::json& data);

// The state of one streamed translation: chat-completions chunks in,
// messages events (as event-stream text) out.
class AnthropicStreamBuilder {
 public:
  explicit AnthropicStreamBuilder(std::string model) : model_(std::move(model)) {}

  // One line of the upstream event stream; only "data: " lines count.
  std::vector<std::string> process_line(std::string_view line);
  // The same for a line that is valid UTF-8, its events appended to `out`.
  void append_line(std::string_view line, std::string& out);
  // One parsed chunk. A chunk that is not an object with a "choices" list
  // refuses the answer (see `refused`).
  std::vector<std::string> process_chunk(const nlohmann::json& chunk);
  // The stop event of the open block, if any.
  std::vector<std::string> close_block_if_open();
  // The closing events (message_delta, message_stop), once.
  std::vector<std::string> finish();

  // The answer has ended: the end marker came (or finish() ran). Nothing
  // that follows is translated.
  bool finished() const { return finished_; }
  // A chunk nested deeper than kMaxJsonDepth, or one that is no chat
  // completion chunk, came: the answer is refused (`refusal` says why) and
  // nothing more is translated.
  bool refused() const { return refused_; }
  const std::string& refusal() const { return refusal_; }
  // A chunk was read: message_start has been made.
  bool started() const { return started_; }

 private:
  enum class Block { none, thinking, text, tool_use };
  void line_events(std::string_view line, std::string* text, std::vector<std::string>* events);
  void refuse(std::string reason);
  void close_into(std::vector<std::string>& out);
  void open_into(std::vector<std::string>& out, Block kind, nlohmann::json content_block);

  std::string model_;
  std::optional<std::string> stop_reason_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t output_tokens_ = 0;
  std::int32_t block_index_ = -1;
  bool started_ = false;
  bool block_open_ = false;
  bool finished_ = false;
  bool refused_ = false;
  std::string refusal_;
  Block open_block_ = Block::none;
};

// Splits the upstream bytes into lines for the builder. Bytes are decoded
// only as whole lines, so a character split across two pieces comes out
// whole; invalid bytes become U+FFFD.
class AnthropicStreamTranslator {
 public:
  explicit AnthropicStreamTranslator(std::string model) : builder_(std::move(model)) {}

  // The event text made by the complete lines of `piece` (maybe empty).
  std::string feed(std::string_view piece);
  // At the end of the upstream stream: the rest of the buffer as a last
  // line, then the closing events (none when the answer was refused).
  std::string end();

  // After the end marker: the translated answer is complete, whatever the
  // upstream sends next.
  bool finished() const { return builder_.finished(); }
  // The upstream sent a chunk nested too deeply or one that is no chat
  // completion chunk; the answer is cut off, for the reason `refusal` gives.
  bool refused() const { return builder_.refused(); }
  const std::string& refusal() const { return builder_.refusal(); }
  // A readable chunk came (the first event made is message_start).
  bool started() const { return builder_.started(); }

 private:
  AnthropicStreamBuilder builder_;
  std::string pending_;  // raw bytes after the last line feed
};

}  // namespace fennowl::proxy
