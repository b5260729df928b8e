// Decoding of a chat-completions event stream, without any I/O: the body
// is cut into lines, each data line into chunks (text, reasoning, usage,
// tool-call pieces, finish reasons, the end marker), and the chunks into the
// events the chat window sees. Reasoning that a model writes inline between
// "<think>" and "</think>" is told apart from the answer here too.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat/messages.h"

namespace fennowl::app {

namespace sse_chunk {
// Text, thinking, usage and the end arrive as the events they become.
using Content = event::Content;
using Thinking = event::Thinking;
using Usage = event::Usage;
struct ToolCallDelta {
  long long index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;
  bool operator==(const ToolCallDelta&) const = default;
};
struct Finish {
  std::optional<std::string> reason;
  bool operator==(const Finish&) const = default;
};
using Done = event::Done;
}  // namespace sse_chunk

using SSEChunk = std::variant<sse_chunk::Content, sse_chunk::Thinking, sse_chunk::Usage, sse_chunk::ToolCallDelta,
                              sse_chunk::Finish, sse_chunk::Done>;

// The chunks of one line of the body: usage first, then the first choice's
// delta, then its finish reason. Lines other than "data:" lines, empty
// payloads and payloads that are not JSON objects yield nothing.
std::vector<SSEChunk> parseSSELine(std::string_view line);

// Cuts a byte stream into lines at "\n" (a "\r" before it is dropped).
class SseLineBuffer {
 public:
  // Appends bytes; complete lines are handed to `onLine` in order.
  template <class F>
  void append(std::string_view bytes, F&& onLine) {
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buffer_.find('\n', start);
      if (nl == std::string::npos) break;
      std::size_t end = nl;
      if (end > start && buffer_[end - 1] == '\r') --end;
      if (!onLine(std::string_view(buffer_).substr(start, end - start))) {
        buffer_.clear();
        return;
      }
      start = nl + 1;
    }
    buffer_.erase(0, start);
  }
  // What is left after the last line feed (a last line without one).
  std::string takeRest() { return std::exchange(buffer_, {}); }
  void clear() { buffer_.clear(); }

 private:
  std::string buffer_;
};

// Splits content pieces at "<think>" / "</think>" tags, also when a tag is
// cut across pieces. A possible partial tag at the end of a piece is held
// back until the next piece.
class InlineThinkSplitter {
 public:
  struct Segment {
    bool isThinking = false;
    std::string text;
    bool operator==(const Segment&) const = default;
  };

  std::vector<Segment> split(std::string_view text);
  // The held partial tag as a segment of the current state, if any; then
  // the state starts afresh (outside a think block, nothing held).
  std::optional<Segment> finish();
  bool thinkingActive() const { return active_; }
  const std::string& held() const { return held_; }

  // The length of the longest proper prefix of `tag` that ends `text`.
  static std::size_t longestPartialTagSuffix(std::string_view text, std::string_view tag);

 private:
  bool active_ = false;
  std::string held_;
};

// The events of one streamed answer, line by line. After the end marker (or
// finish() at the end of the body) the stream is complete: tool calls not
// yet sent and `done` have been produced, and later lines are ignored.
class ChatStreamDecoder {
 public:
  // Handles one line; the events it yields are appended to `out`. Returns
  // false once the stream is complete.
  bool feedLine(std::string_view line, std::vector<ChatStreamEvent>& out);
  // The body ended: completes the stream if no end marker came.
  void finish(std::vector<ChatStreamEvent>& out);
  bool complete() const { return complete_; }
  // The last finish reason the stream gave ("stop", "length",
  // "tool_calls", ...), if any.
  const std::optional<std::string>& finishReason() const { return finishReason_; }

 private:
  struct Pending {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string args;
  };
  void handle(SSEChunk& chunk, std::vector<ChatStreamEvent>& out);
  void sendToolCalls(std::vector<ChatStreamEvent>& out);
  void complete(std::vector<ChatStreamEvent>& out);

  InlineThinkSplitter splitter_;
  std::map<long long, Pending> pending_;
  bool toolCallsSent_ = false;
  bool complete_ = false;
  std::optional<std::string> finishReason_;
};

}  // namespace fennowl::app
