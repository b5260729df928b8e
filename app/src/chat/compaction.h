// Compaction of a conversation near the local model's context limit: when
// to compact, the summary request, and the compacted conversation (a
// summary message followed by the most recent messages).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_client.h"
#include "chat/messages.h"

class QObject;

namespace fennowl::app {

class ChatCompaction {
 public:
  static constexpr double autoCompactFraction = 0.9;
  static constexpr std::size_t tailWindowCount = 8;
  static const std::string& summarySystemPrompt();
  static constexpr std::string_view summaryRequest = "Please provide the conversation summary now.";
  static constexpr std::string_view summaryHeader = "[Conversation summary \u2014 earlier context was compacted]\n\n";

  // Whether the previous request used more than 90 % of the context.
  static bool shouldCompact(long long lastPromptTokens, std::uint32_t ctxSize);

  // The messages of the summary request.
  static std::vector<ChatMessage> summaryMessages(const std::vector<ChatMessage>& conversation);
  // The summary from the collected answer text: trimmed, none when empty.
  static std::optional<std::string> summaryFromAnswer(std::string_view text);

  // Asks the local server for a summary of `conversation`; `done` runs on
  // this thread with the summary, or none when the stream failed or gave
  // no text. The returned client runs the request: dropping or cancelling
  // it abandons the summary and `done` is not called.
  static std::unique_ptr<ChatCompletionClient> summarize(const std::vector<ChatMessage>& conversation,
                                                         std::uint16_t port,
                                                         std::optional<std::string> modelName,
                                                         std::function<void(std::optional<std::string>)> done,
                                                         ChatClientSession session = ChatClientSession::make(false));
  // The same for the whole request's messages (`summaryMessages` or
  // `pieceMessages`), with `extra` in the body ("max_tokens", say).
  static std::unique_ptr<ChatCompletionClient> summarizeMessages(
      const std::vector<ChatMessage>& messages, std::uint16_t port, std::optional<std::string> modelName,
      std::function<void(std::optional<std::string>)> done, nlohmann::json extra = nlohmann::json::object());

  // A summary in pieces, for a conversation too long for one request: the
  // conversation as plain text, cut into pieces that each go out with the
  // summary of the pieces before them.
  //
  // The messages as text: each one's paragraphs after "User:",
  // "Assistant:", "Tool result:" or "Earlier summary:", a tool call as
  // "[called NAME ARGUMENTS]", messages apart by a blank line.
  static std::string transcriptOf(const std::vector<const ChatMessage*>& messages);
  // `text` in pieces of at most `pieceBytes` bytes, cut after a line where
  // one ends in the piece's second half, never inside a character. A text
  // that would take more than `maxPieces` pieces loses its middle: a line
  // in its place says how many bytes were left out.
  static std::vector<std::string> pieces(std::string_view text, std::size_t pieceBytes, std::size_t maxPieces);
  // The summary request for the piece `index` (from 0) of `count`: the
  // summary system prompt, then one user message with the summary so far
  // (when there is one), the piece and the request for the summary.
  static std::vector<ChatMessage> pieceMessages(const std::optional<std::string>& summarySoFar, std::string_view piece,
                                                std::size_t index, std::size_t count);

  // A system message with the summary, then the last `tailCount` messages.
  // The kept part never begins with a tool result: when the cut falls
  // after the assistant message that requested it, the cut moves back to
  // that message.
  static std::vector<ChatMessage> buildCompactedConversation(const std::string& summary,
                                                             const std::vector<ChatMessage>& originalConversation,
                                                             std::size_t tailCount);

 private:
  static std::unique_ptr<ChatCompletionClient> stream(const std::vector<ChatMessage>& messages, std::uint16_t port,
                                                      std::optional<std::string> modelName,
                                                      std::function<void(std::optional<std::string>)> done,
                                                      nlohmann::json extra, ChatClientSession session);
};

}  // namespace fennowl::app
