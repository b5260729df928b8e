// The chat window's handle on one streamed model request and on one
// summary request. The chat engine's client lives behind it, so the window's
// own sources need not include the client's header next to the session
// store's (both declare a `ChatSession`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

#include "chat/messages.h"

namespace fennowl::app::chatui {

// One model stream. Ends exactly once: finished, failed (with the text shown
// to the user) or cancelled.
class ModelStream : public QObject {
  Q_OBJECT
 public:
  // The local model server on 127.0.0.1:port.
  static ModelStream* local(std::uint16_t port, std::optional<std::string> fallbackModelName, nlohmann::json extra,
                            QObject* parent);
  // A cloud endpoint with its key and model id.
  static ModelStream* cloud(const std::string& baseURL, std::optional<std::string> apiKey, std::string model,
                            nlohmann::json extra, QObject* parent);
  ~ModelStream() override;

  // Streams the answer to the messages of `head` followed by those of
  // `conversation`; the conversation is read before this returns, not kept.
  void start(const std::vector<ChatMessage>& head, const std::vector<ChatMessage>& conversation,
             std::optional<std::vector<nlohmann::json>> tools);
  // Shares the encodings of messages between the requests of several
  // streams.
  void setEncodingCache(std::shared_ptr<MessageEncodingCache> cache);
  // Closes the connection; `cancelled` is emitted before this returns when a
  // stream ran.
  void cancel();
  bool isStreaming() const;
  // The base URL of the endpoint and the extra body parameters (for tests).
  QString baseURL() const;
  nlohmann::json extraBodyParams() const;

  // The texts of the client's errors that the window shows itself.
  static QString serverNotReadyText();

 Q_SIGNALS:
  void event(const fennowl::app::ChatStreamEvent& event);
  void finished();
  void failed(const QString& description);
  void cancelled();

 private:
  struct Impl;
  explicit ModelStream(QObject* parent);
  std::unique_ptr<Impl> impl_;
};

// A running summary request; dropping it abandons the summary.
class SummaryRequest {
 public:
  virtual ~SummaryRequest() = default;
};

std::unique_ptr<SummaryRequest> summarizeConversation(const std::vector<ChatMessage>& conversation,
                                                      std::uint16_t port, std::optional<std::string> modelName,
                                                      std::function<void(std::optional<std::string>)> done);

// The compaction rules of the chat engine.
bool shouldCompactNow(long long lastPromptTokens, std::uint32_t ctxSize);
std::size_t compactionTailCount();
std::vector<ChatMessage> compactedConversation(const std::string& summary, const std::vector<ChatMessage>& snapshot);

}  // namespace fennowl::app::chatui
