#include "chatui/context_keeper.h"

#include <QPointer>
#include <algorithm>

#include "chat/compaction.h"
#include "chat/console.h"
#include "chatui/session_keeper.h"
#include "core/model_selection.h"
#include "sessions/chat_session.h"

namespace fennowl::app::chatui {

ContextKeeper::ContextKeeper(Environment env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

ContextKeeper::~ContextKeeper() = default;

std::optional<std::uint32_t> ContextKeeper::ctxSize(const std::string& modelName, std::optional<std::uint16_t> port) {
  std::optional<std::uint32_t> size;
  if (auto m = env_.manifest ? env_.manifest() : std::nullopt) {
    for (const auto& def : m->models) {
      if (def.name == modelName) {
        size = def.resolved(env_.ramGB ? env_.ramGB() : machineRAMGB()).ctx_size;
        break;
      }
    }
  }
  if (!port) return size;
  if (serverContext_.port != *port || serverContext_.model != modelName) {
    // Another server or model: ask it (the answer serves the next sends).
    serverContext_ = ServerContext{*port, modelName, std::nullopt, false};
    contextProbe_ = std::make_unique<ChatCompletionClient>(*port, std::nullopt);
    QPointer<ContextKeeper> self = this;
    contextProbe_->fetchContextSize([self, p = *port, modelName](std::optional<std::uint32_t> n) {
      if (!self || self->serverContext_.port != p || self->serverContext_.model != modelName) return;
      self->serverContext_.size = n;
      self->serverContext_.answered = true;
      consoleLine((n ? QStringLiteral("[CV] server context n_ctx=%1 port=%2").arg(*n)
                     : QStringLiteral("[CV] server context unknown port=%1"))
                      .arg(p)
                      .toStdString());
    });
  }
  if (serverContext_.answered && serverContext_.size && serverContext_.size > 0)
    return size && *size > 0 ? std::min(*size, *serverContext_.size) : *serverContext_.size;
  return size;
}

bool ContextKeeper::shouldCompactBeforeSend(const std::string& modelName, std::uint16_t port) {
  const auto size = ctxSize(modelName, port);
  return size && ChatCompaction::shouldCompact(lastPromptTokens_, *size);
}

std::vector<const ChatMessage*> ContextKeeper::sentMessages(const std::vector<ChatMessage>& conversation) {
  std::size_t start = conversation.size();
  while (start > 0 && !SessionKeeper::isSummary(conversation[start - 1])) --start;
  if (start > 0) --start;  // the summary itself
  std::vector<const ChatMessage*> sent;
  sent.reserve(conversation.size() - start);
  for (std::size_t i = start; i < conversation.size(); ++i) {
    const ChatMessage& m = conversation[i];
    if (SessionKeeper::isEmptyAnswer(m)) continue;
    // A message refused for its size never goes out.
    if (m.role == ChatMessage::Role::user && i + 1 < conversation.size() && SessionKeeper::isRefusal(conversation[i + 1]))
      continue;
    sent.push_back(&m);
  }
  return sent;
}

bool ContextKeeper::hasEnoughToCompact(const std::vector<ChatMessage>& conversation) {
  return conversation.size() > ChatCompaction::tailWindowCount + 2;
}

QString ContextKeeper::nothingToCompactNotice(std::size_t messages) {
  return QStringLiteral("\u25D0 Nothing to compact yet: this chat has %1 messages, and compaction "
                        "keeps the last %2 of more than %3.")
      .arg(messages)
      .arg(ChatCompaction::tailWindowCount)
      .arg(ChatCompaction::tailWindowCount + 2);
}

std::unique_ptr<ChatCompletionClient> ContextKeeper::summarize(const std::vector<ChatMessage>& snapshot,
                                                               std::uint16_t port,
                                                               std::optional<std::string> modelName,
                                                               std::function<void(std::optional<std::string>)> done) {
  return ChatCompaction::summarize(snapshot, port, std::move(modelName), std::move(done));
}

void ContextKeeper::applySummary(ChatSession& session, const std::string& summary) {
  const std::vector<ChatMessage> snapshot = session.conversation;
  std::vector<ChatMessage> compacted =
      ChatCompaction::buildCompactedConversation(summary, snapshot, ChatCompaction::tailWindowCount);
  // The first kept message's own entry in the file.
  const std::size_t kept = compacted.empty() ? 0 : compacted.size() - 1;
  SessionKeeper::persistCompaction(session, summary, kept, lastPromptTokens_);
  session.conversation = std::move(compacted);
  lastPromptTokens_ = 0;
}

}  // namespace fennowl::app::chatui
