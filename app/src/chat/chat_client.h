// The streaming chat-completions client: sends one conversation to a local
// model server (127.0.0.1, no key, model name asked of the server) or to the
// cloud endpoint (bearer key, fixed model id) and delivers the streamed
// answer as signals on the thread it lives on (the main thread).
//
// A stream ends exactly once: with `finished` after a `Done` event, with
// `failed`, or, when cancel() stops it, with `cancelled` (no `Done`, no
// error). Nothing is delivered for a stream after it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "chat/messages.h"
#include "chat/stream_decoder.h"

class QTimer;

namespace fennowl::app {

struct ChatCompletionError {
  enum class Kind { badStatus, transport, serverNotReady };
  Kind kind = Kind::transport;
  int status = 0;       // badStatus
  // transport: the failure; badStatus: the server's own reason (its JSON
  // error's "message", made printable and cut short), when it gave one.
  std::string message;

  static ChatCompletionError badStatus(int status, std::string reason = {}) {
    return {Kind::badStatus, status, std::move(reason)};
  }
  static ChatCompletionError transport(std::string message) { return {Kind::transport, 0, std::move(message)}; }
  static ChatCompletionError serverNotReady() { return {Kind::serverNotReady, 0, {}}; }

  // The text shown to the user; a bad status with the server's reason on a
  // second line.
  std::string description() const;
  bool operator==(const ChatCompletionError&) const = default;
};

// The limits of a client's requests: idle limits (no byte for that long
// ends the request), except `total`, which bounds a whole stream. The
// requests of every client run on one network thread of their own.
struct ChatClientSession {
  std::chrono::milliseconds modelsIdle{5000};
  std::chrono::milliseconds requestIdle{60000};
  // For a request that sets no limit of its own (none of this client's).
  std::chrono::milliseconds sessionIdle{30000};
  std::chrono::milliseconds total{3600 * 1000};

  // 30 s session idle limit for the local server, 60 s for the cloud.
  static ChatClientSession make(bool cloud);
};

class ChatCompletionClient : public QObject {
  Q_OBJECT

 public:
  // A client of the local model server on 127.0.0.1:port.
  ChatCompletionClient(std::uint16_t port, std::optional<std::string> fallbackModelName,
                       nlohmann::json extraBodyParams = nlohmann::json::object(),
                       ChatClientSession session = ChatClientSession::make(false), QObject* parent = nullptr);
  // A client of a cloud endpoint with a bearer key and a fixed model id.
  ChatCompletionClient(const QUrl& cloudBaseURL, std::optional<std::string> apiKey, std::string model,
                       nlohmann::json extraBodyParams = nlohmann::json::object(),
                       ChatClientSession session = ChatClientSession::make(true), QObject* parent = nullptr);
  ~ChatCompletionClient() override;

  const QUrl& baseURL() const { return baseURL_; }
  QUrl endpointURL() const;
  QUrl modelsURL() const;
  const std::optional<std::string>& apiKey() const { return apiKey_; }
  const nlohmann::json& extraBodyParams() const { return extra_; }

  // The model name the next request sends: the explicit model, else the
  // first id of GET /v1/models, else the fallback name. Calls back on this
  // object's thread (at once when nothing needs asking). Dropped when the
  // client goes away.
  void resolveModelId(std::function<void(std::optional<std::string>)> done);

  // The context size the server runs with: "n_ctx" of the
  // "default_generation_settings" of GET /props, else of the first slot of
  // GET /slots; none when neither tells it. Each answer is read up to 1 MiB
  // and within the models time-out, or given up. Calls back on this object's
  // thread; dropped when the client goes away.
  void fetchContextSize(std::function<void(std::optional<std::uint32_t>)> done);

  // The number of tokens the server's prompt for `head` followed by
  // `messages` (and `tools`) takes: the server's chat template applied
  // (POST /apply-template), then its tokenizer (POST /tokenize). None when
  // the server cannot tell (it has neither, or answers otherwise). Each
  // answer is read up to a bound set by the request's size and within 30 s.
  // Calls back on this object's thread; dropped when the client goes away.
  void countPromptTokens(const std::vector<ChatMessage>& head, const std::vector<const ChatMessage*>& messages,
                         const std::optional<std::vector<nlohmann::json>>& tools,
                         std::function<void(std::optional<long long>)> done);

  // Starts streaming the answer to `messages`; returns at once. A stream
  // still running is cancelled first.
  void stream(const std::vector<ChatMessage>& messages,
              std::optional<std::vector<nlohmann::json>> tools = std::nullopt);
  // The same for the messages of `head` followed by those of `conversation`,
  // without copying the conversation: its messages are encoded (or their
  // encodings of an earlier request taken from the cache) before this
  // returns.
  void streamConversation(const std::vector<ChatMessage>& head, const std::vector<ChatMessage>& conversation,
                          std::optional<std::vector<nlohmann::json>> tools = std::nullopt);
  // The same for messages held elsewhere (those of a conversation that are
  // sent, say), in this order.
  void streamConversation(const std::vector<ChatMessage>& head, const std::vector<const ChatMessage*>& conversation,
                          std::optional<std::vector<nlohmann::json>> tools = std::nullopt);
  // Shares the encodings of messages with other clients (e.g. the next
  // turn's); each client has one of its own until then. Not null.
  void setEncodingCache(std::shared_ptr<MessageEncodingCache> cache) { cache_ = std::move(cache); }
  // Stops the running stream: `cancelled` is emitted before this returns,
  // and its connection is closed on the network thread right after. Nothing
  // when no stream runs.
  void cancel();
  bool isStreaming() const { return active_; }
  // The finish reason the last stream's answer gave, if any.
  std::optional<std::string> finishReason() const {
    return decoder_ ? decoder_->finishReason() : std::optional<std::string>();
  }

 Q_SIGNALS:
  void streamEvent(const fennowl::app::ChatStreamEvent& event);
  void finished();
  void failed(const fennowl::app::ChatCompletionError& error);
  void cancelled();

 private:
  void startRequest(std::uint64_t gen, std::optional<std::string> model);
  void post(const QByteArray& body);
  void failUnencodable();
  // Bytes of the answer, with the status of its head. False when the stream
  // ended or the client is gone.
  bool onData(int status, const QByteArray& data);
  // The answer's last bytes and its end (`error`: the transport's failure).
  void onDone(int status, const QByteArray& data, const std::optional<std::string>& error);
  // Emits the events; false when a receiver ended the stream or destroyed
  // the client meanwhile (then nothing of this object may be touched).
  bool deliver(std::vector<ChatStreamEvent>& events);
  void fail(ChatCompletionError error);
  // Ends the request with a bad status and the reason of its error body.
  void failWithStatus(int status);
  static constexpr std::size_t kErrorBodyLimit = 64 * 1024;
  static constexpr std::size_t kErrorReasonChars = 300;
  void end();
  void stop(bool normal);
  void dropReply();
  // GET of `path` under the base URL: its body when it answered 2xx within
  // the limits.
  void boundedGet(const QString& path, std::function<void(std::optional<std::string>)> done);
  // A request of `path` (a POST of `payload`, else a GET): its body when it
  // answered 2xx with no more than `limit` bytes within `within`.
  void boundedRequest(const QString& path, std::optional<QByteArray> payload, std::size_t limit,
                      std::chrono::milliseconds within, std::function<void(std::optional<std::string>)> done);
  static constexpr std::chrono::milliseconds kCountTime{30000};

  QUrl baseURL_;
  std::optional<std::string> apiKey_;
  std::optional<std::string> explicitModel_;
  std::optional<std::string> fallbackModelName_;
  nlohmann::json extra_;
  ChatClientSession session_;

  // The running stream.
  bool active_ = false;
  std::uint64_t generation_ = 0;
  std::shared_ptr<MessageEncodingCache> cache_ = std::make_shared<MessageEncodingCache>();
  // The encoded messages of the running stream; none when one could not be
  // encoded.
  std::optional<std::vector<MessageEncodingCache::Piece>> encoded_;
  std::optional<std::vector<nlohmann::json>> tools_;
  // The running stream's requests, on the network thread.
  std::shared_ptr<struct RemoteRequest> modelsRequest_;
  std::shared_ptr<struct RemoteRequest> post_;
  QTimer* totalTimer_ = nullptr;
  SseLineBuffer lines_;
  std::unique_ptr<ChatStreamDecoder> decoder_;
  std::string errorBody_;
  std::vector<ChatStreamEvent> pending_;
};

}  // namespace fennowl::app

Q_DECLARE_METATYPE(fennowl::app::ChatStreamEvent)
Q_DECLARE_METATYPE(fennowl::app::ChatCompletionError)
