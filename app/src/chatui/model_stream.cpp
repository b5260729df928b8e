/*
 * Wraps one chat completion client per stream and passes its signals on as the stream's own, with
 * errors turned into text. The two factories create the client and connect it before they return,
 * so no signal of a later start() is missed. The remaining functions hand summaries and compaction
 * rules through to the chat engine.
 */
#include "chatui/model_stream.h"

#include <QUrl>

#include "chat/chat_client.h"
#include "chat/compaction.h"

namespace fennowl::app::chatui {

struct ModelStream::Impl {
  std::unique_ptr<ChatCompletionClient> client;
};

// Leaves the client null. The forwarding methods below use it without a check, so a stream has to
// come from local() or cloud(), which fill it in.
ModelStream::ModelStream(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {}

ModelStream::~ModelStream() {
  if (impl_->client) {
    // Disconnecting comes first because cancelling a running stream emits `cancelled` at once;
    // while connected, that would be passed on from an object already being destroyed.
    impl_->client->disconnect(this);
    impl_->client->cancel();
  }
}

namespace {
// `self` is also the context object of the lambda, so that connection ends with the stream. Only
// failures need a lambda: the client reports an error object, the stream a QString.
void wire(ModelStream* self, ChatCompletionClient* client) {
  QObject::connect(client, &ChatCompletionClient::streamEvent, self, &ModelStream::event);
  QObject::connect(client, &ChatCompletionClient::finished, self, &ModelStream::finished);
  QObject::connect(client, &ChatCompletionClient::cancelled, self, &ModelStream::cancelled);
  QObject::connect(client, &ChatCompletionClient::failed, self, [self](const ChatCompletionError& e) {
    Q_EMIT self->failed(QString::fromStdString(e.description()));
  });
}
}  // namespace

// The result belongs to `parent`; with a null parent the caller has to delete it.
ModelStream* ModelStream::local(std::uint16_t port, std::optional<std::string> fallbackModelName,
                                nlohmann::json extra, QObject* parent) {
  auto* s = new ModelStream(parent);
  s->impl_->client = std::make_unique<ChatCompletionClient>(port, std::move(fallbackModelName), std::move(extra));
  wire(s, s->impl_->client.get());
  return s;
}

ModelStream* ModelStream::cloud(const std::string& baseURL, std::optional<std::string> apiKey, std::string model,
                                nlohmann::json extra, QObject* parent) {
  auto* s = new ModelStream(parent);
  s->impl_->client = std::make_unique<ChatCompletionClient>(QUrl(QString::fromStdString(baseURL)), std::move(apiKey),
                                                            std::move(model), std::move(extra));
  wire(s, s->impl_->client.get());
  return s;
}

void ModelStream::start(const std::vector<ChatMessage>& head, const std::vector<ChatMessage>& conversation,
                        std::optional<std::vector<nlohmann::json>> tools) {
  impl_->client->streamConversation(head, conversation, std::move(tools));
}

void ModelStream::setEncodingCache(std::shared_ptr<MessageEncodingCache> cache) {
  impl_->client->setEncodingCache(std::move(cache));
}

void ModelStream::cancel() { impl_->client->cancel(); }
bool ModelStream::isStreaming() const { return impl_->client->isStreaming(); }
QString ModelStream::baseURL() const { return impl_->client->baseURL().toString(); }
nlohmann::json ModelStream::extraBodyParams() const { return impl_->client->extraBodyParams(); }

// Built from the client's own error, so the window shows the same words as when that error arrives
// through failed().
QString ModelStream::serverNotReadyText() {
  return QString::fromStdString(ChatCompletionError::serverNotReady().description());
}

namespace {
// Owns the client, so dropping the handle destroys the client with it. The caller holds only a
// SummaryRequest, whose virtual destructor makes this work without knowing the client's type.
class ClientSummary final : public SummaryRequest {
 public:
  std::unique_ptr<ChatCompletionClient> client;
};
}  // namespace

std::unique_ptr<SummaryRequest> summarizeConversation(const std::vector<ChatMessage>& conversation,
                                                      std::uint16_t port, std::optional<std::string> modelName,
                                                      std::function<void(std::optional<std::string>)> done) {
  auto out = std::make_unique<ClientSummary>();
  out->client = ChatCompaction::summarize(conversation, port, std::move(modelName), std::move(done));
  return out;
}

bool shouldCompactNow(long long lastPromptTokens, std::uint32_t ctxSize) {
  return ChatCompaction::shouldCompact(lastPromptTokens, ctxSize);
}

std::size_t compactionTailCount() { return ChatCompaction::tailWindowCount; }

// The tail length is the same constant that compactionTailCount() returns; keep the two together,
// or callers would count a different tail from the one kept.
std::vector<ChatMessage> compactedConversation(const std::string& summary, const std::vector<ChatMessage>& snapshot) {
  return ChatCompaction::buildCompactedConversation(summary, snapshot, ChatCompaction::tailWindowCount);
}

}  // namespace fennowl::app::chatui
