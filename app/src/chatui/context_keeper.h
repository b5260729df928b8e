// What the chat window's model is sent and how much of its context that
// takes: the context size of the model (its manifest's, or the smaller one
// the server reports it runs with), the prompt size of the last request,
// when a chat is to be compacted, the summary request and the compacted
// chat. Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_client.h"
#include "chat/messages.h"
#include "core/manifest.h"

namespace fennowl::app {
class ChatSession;
}

namespace fennowl::app::chatui {

class ContextKeeper : public QObject {
  Q_OBJECT
 public:
  struct Environment {
    // The model manifest (none: no sizes from it).
    std::function<std::optional<ModelManifest>()> manifest;
    // The machine's memory the manifest's entries are resolved for; none:
    // this machine's.
    std::function<std::int64_t()> ramGB;
  };

  explicit ContextKeeper(Environment env, QObject* parent = nullptr);
  ~ContextKeeper() override;

  // The context the compaction goes by: the manifest's size for the model,
  // or the size the server at `port` reported when that is smaller (the
  // server may run with less). Asks the server once per port and model;
  // until it has answered, the manifest's size alone.
  std::optional<std::uint32_t> ctxSize(const std::string& modelName, std::optional<std::uint16_t> port = std::nullopt);

  // The prompt size of the last request of the chat on screen (its usage
  // report); 0 after a switch or a compaction.
  long long lastPromptTokens() const { return lastPromptTokens_; }
  void notePromptTokens(long long tokens) { lastPromptTokens_ = tokens; }
  void resetPromptTokens() { lastPromptTokens_ = 0; }

  // Whether a send to the model `modelName` at `port` compacts the chat
  // first: its last prompt took more than 90 % of the context.
  bool shouldCompactBeforeSend(const std::string& modelName, std::uint16_t port);

  // The messages of a conversation its model is sent: from the summary that
  // starts the model's context (the last compaction's) on, without answers
  // that have nothing to send (an error) and without a message that was
  // refused for its size.
  static std::vector<const ChatMessage*> sentMessages(const std::vector<ChatMessage>& conversation);

  // Whether a conversation is long enough to compact: it has more than the
  // messages a compaction keeps and two.
  static bool hasEnoughToCompact(const std::vector<ChatMessage>& conversation);
  // What /compact says when there is nothing to compact.
  static QString nothingToCompactNotice(std::size_t messages);

  // Asks the server at `port` for a summary of `snapshot`; see
  // ChatCompaction::summarize.
  std::unique_ptr<ChatCompletionClient> summarize(const std::vector<ChatMessage>& snapshot, std::uint16_t port,
                                                  std::optional<std::string> modelName,
                                                  std::function<void(std::optional<std::string>)> done);
  // Replaces the session's conversation by the summary and its last
  // messages, records the compaction in its file and starts the prompt
  // count afresh.
  void applySummary(ChatSession& session, const std::string& summary);

 private:
  Environment env_;
  long long lastPromptTokens_ = 0;
  // The context size a server reported, by the port and model it was asked
  // for (none: it did not tell), and the request under way.
  struct ServerContext {
    std::uint16_t port = 0;
    std::string model;
    std::optional<std::uint32_t> size;
    bool answered = false;
  };
  ServerContext serverContext_;
  std::unique_ptr<ChatCompletionClient> contextProbe_;
};

}  // namespace fennowl::app::chatui
