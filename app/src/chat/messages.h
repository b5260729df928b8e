// The chat engine's conversation values: messages with their images and
// tool calls, the events of a streamed answer, and the encoders that turn a
// conversation into an OpenAI-style chat-completions request body.
// No Qt here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennowl::app {

// One image attachment: the file's bytes in standard Base64 without line
// breaks, and its MIME type.
struct ChatImage {
  std::string base64Data;
  std::string mimeType;

  // Lower-case extension -> MIME type: png, jpg, jpeg, webp.
  static const std::vector<std::pair<std::string, std::string>>& supportedExtensions();
  // The MIME type of a lower-cased extension (without the dot), if listed.
  static std::optional<std::string> mimeTypeForExtension(std::string_view ext);
  // Whether the path's lower-cased extension is listed.
  static bool isImageFile(const std::filesystem::path& path);
  // The whole file encoded, or none when the extension is not listed, the
  // file cannot be read, is over kMaxImageFileBytes or fails the rule of
  // every file put into a request (file_rule::read, judged on the file
  // opened: a secret by its name or where a link leads, another name of a
  // closed file, anything but a regular file).
  static std::optional<ChatImage> fromFile(const std::filesystem::path& path);
  static constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{64} << 20;

  bool operator==(const ChatImage&) const = default;
};

// One tool call of an assistant message; `arguments` is JSON text, passed
// through unparsed.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCall&) const = default;
};

// How an answer ended and what its statistics line showed: kept with the
// answer in the session file and shown again when the chat is loaded. Not
// part of a request.
struct AnswerInfo {
  std::optional<std::string> model;
  // "stop", "length", "toolUse", "aborted" (stopped by the user), "error"
  // (the request failed: with some text, or none and only the reason), ...
  std::optional<std::string> stopReason;
  std::optional<std::string> errorMessage;
  std::optional<long long> promptTokens;
  long long completionTokens = 0;
  bool completionIsEstimate = false;
  std::optional<double> tokensPerSecond;
  std::optional<double> ttftSeconds;
  // The routing line the answer's bubble showed, after its arrow (the
  // model and where the request went: "Qwen  ·  local-conv (0.95)  ·  :8787").
  std::optional<std::string> route;
  bool operator==(const AnswerInfo&) const = default;
};

struct ChatMessage {
  enum class Role { user, assistant, system, tool };

  Role role = Role::user;
  std::string text;
  std::vector<ChatImage> images;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCall>> toolCalls;
  std::optional<std::string> toolCallId;
  // An assistant message's ending and statistics, when known.
  std::optional<AnswerInfo> answer;
  // A tool result that is an error (the tool failed or refused, or the call
  // was not run): the window marks it so, live and read back. Not part of a
  // request: the model reads the result's text.
  bool isError = false;

  static ChatMessage user(std::string text, std::vector<ChatImage> images = {}) {
    return {Role::user, std::move(text), std::move(images), {}, {}, {}, {}, false};
  }
  static ChatMessage assistant(std::string text, std::optional<std::vector<ToolCall>> calls = std::nullopt,
                               std::optional<std::string> reasoning = std::nullopt) {
    return {Role::assistant, std::move(text), {}, std::move(reasoning), std::move(calls), {}, {}, false};
  }
  static ChatMessage system(std::string text) { return {Role::system, std::move(text), {}, {}, {}, {}, {}, false}; }
  static ChatMessage tool(std::string text, std::optional<std::string> callId, bool isError = false) {
    return {Role::tool, std::move(text), {}, {}, {}, std::move(callId), {}, isError};
  }

  // The message in chat-completions form.
  nlohmann::json requestDict() const;

  bool operator==(const ChatMessage&) const = default;
};

// "user", "assistant", "system", "tool"; roleFromString refuses anything
// else.
std::string_view roleName(ChatMessage::Role role);
std::optional<ChatMessage::Role> roleFromString(std::string_view name);

// One event of a streamed answer.
namespace event {
struct Content {
  std::string text;
  bool operator==(const Content&) const = default;
};
struct Thinking {
  std::string text;
  bool operator==(const Thinking&) const = default;
};
// At least one of the counts is present.
struct Usage {
  std::optional<long long> promptTokens;
  std::optional<long long> completionTokens;
  bool operator==(const Usage&) const = default;
};
// The assembled tool calls of the answer, sent once.
struct ToolCalls {
  std::vector<ToolCall> calls;
  bool operator==(const ToolCalls&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
}  // namespace event

using ChatStreamEvent = std::variant<event::Content, event::Thinking, event::Usage, event::ToolCalls, event::Done>;

// The whole chat-completions body: messages, "stream": true,
// "stream_options": {"include_usage": true}, "model" and "tools" only when
// given and not empty.
nlohmann::json requestBody(const std::vector<ChatMessage>& messages, const std::optional<std::string>& model,
                           const std::optional<std::vector<nlohmann::json>>& tools);

// `value` as compact JSON text, the way the client sends a body; none when
// a string in it is not valid UTF-8. Much faster than dump() on long texts.
std::optional<std::string> compactJson(const nlohmann::json& value);

// The request form of each message of a conversation, encoded once and
// kept between requests: the conversation grows by a few messages per
// request while its older messages stay as they were, so a request mostly
// joins encodings it already has. An entry is reused only while the message
// at its position is equal to the one it was made from (a compacted or
// switched conversation is encoded again where it differs).
class MessageEncodingCache {
 public:
  using Piece = std::shared_ptr<const std::string>;

  // compactJson(m.requestDict()) of each message of `head` followed by
  // `tail`; none when a message holds text that is not valid UTF-8.
  std::optional<std::vector<Piece>> encode(const std::vector<ChatMessage>& head,
                                           const std::vector<ChatMessage>& tail);
  // The same for messages held elsewhere (some of a conversation, say).
  std::optional<std::vector<Piece>> encode(const std::vector<ChatMessage>& head,
                                           const std::vector<const ChatMessage*>& tail);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    ChatMessage message;
    Piece encoded;
  };
  std::vector<Entry> entries_;
};

// The same bytes as compactJson() of requestBody(messages, model, tools)
// with each member of `extra` (an object, or anything else for none) set on
// it, built from the messages' encodings.
std::optional<std::string> encodedRequestBody(const std::vector<MessageEncodingCache::Piece>& messages,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::vector<nlohmann::json>>& tools,
                                              const nlohmann::json& extra);

// Standard Base64 without line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace fennowl::app
