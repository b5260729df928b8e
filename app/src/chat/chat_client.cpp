#include "chat/chat_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <QTimer>

#include <fmt/format.h>
#include <memory>
#include <utility>

#include "chat/console.h"

namespace fennowl::app {

namespace {

using nlohmann::json;

constexpr const char* kTimedOut = "The request timed out.";

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// `base` with `path` appended as path components.
QUrl appendPath(const QUrl& base, const QString& path) {
  QUrl url = base;
  QString p = url.path();
  if (!p.endsWith('/')) p += '/';
  url.setPath(p + path);
  return url;
}

// The first model id of a /v1/models answer, if it has one.
std::optional<std::string> firstModelId(const QByteArray& body) {
  json obj = json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  auto data = obj.find("data");
  if (data == obj.end() || !data->is_array() || data->empty()) return std::nullopt;
  for (const auto& m : *data)
    if (!m.is_object()) return std::nullopt;
  auto id = data->front().find("id");
  if (id == data->front().end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

QByteArray bearer(const std::string& key) { return QByteArray("Bearer ") + QByteArray::fromStdString(key); }

int replyStatus(const QNetworkReply* reply) {
  return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

std::string transportMessage(const QNetworkReply* reply) {
  if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
    return kTimedOut;  // our own aborts never get here: their replies are disconnected first
  return reply->errorString().toStdString();
}

}  // namespace

std::string ChatCompletionError::description() const {
  switch (kind) {
    case Kind::badStatus: return fmt::format("The model server returned an error (HTTP {}).", status);
    case Kind::transport: return "The connection to the model server failed: " + message;
    case Kind::serverNotReady: return "The local model server is not ready yet. Start a model, then try again.";
  }
  return {};
}

ChatClientSession ChatClientSession::make(bool cloud) {
  ChatClientSession s;
  s.sessionIdle = cloud ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(30000);
  return s;
}

ChatCompletionClient::ChatCompletionClient(std::uint16_t port, std::optional<std::string> fallbackModelName,
                                           nlohmann::json extraBodyParams, ChatClientSession session, QObject* parent)
    : QObject(parent),
      baseURL_(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port))),
      fallbackModelName_(std::move(fallbackModelName)),
      extra_(std::move(extraBodyParams)),
      session_(session) {
  nam_ = session_.manager ? session_.manager : new QNetworkAccessManager(this);
  totalTimer_ = new QTimer(this);
  totalTimer_->setSingleShot(true);
  connect(totalTimer_, &QTimer::timeout, this, [this] { fail(ChatCompletionError::transport(kTimedOut)); });
}

ChatCompletionClient::ChatCompletionClient(const QUrl& cloudBaseURL, std::optional<std::string> apiKey,
                                           std::string model, nlohmann::json extraBodyParams, ChatClientSession session,
                                           QObject* parent)
    : ChatCompletionClient(0, model, std::move(extraBodyParams), session, parent) {
  baseURL_ = cloudBaseURL;
  apiKey_ = std::move(apiKey);
  explicitModel_ = std::move(model);
}

ChatCompletionClient::~ChatCompletionClient() {
  ++generation_;
  dropReply();
}

QUrl ChatCompletionClient::endpointURL() const { return appendPath(baseURL_, QStringLiteral("v1/chat/completions")); }
QUrl ChatCompletionClient::modelsURL() const { return appendPath(baseURL_, QStringLiteral("v1/models")); }

void ChatCompletionClient::resolveModelId(std::function<void(std::optional<std::string>)> done) {
  if (explicitModel_) {
    done(explicitModel_);
    return;
  }
  QNetworkRequest req(modelsURL());
  req.setTransferTimeout(static_cast<int>(session_.modelsIdle.count()));
  if (apiKey_ && !apiKey_->empty()) req.setRawHeader("Authorization", bearer(*apiKey_));
  QNetworkReply* reply = nam_->get(req);
  if (active_) modelsReply_ = reply;
  connect(reply, &QNetworkReply::finished, this, [this, reply, done = std::move(done)] {
    reply->deleteLater();
    std::optional<std::string> id;
    if (reply->error() == QNetworkReply::NoError && isSuccess(replyStatus(reply))) id = firstModelId(reply->readAll());
    done(id ? id : fallbackModelName_);
  });
}

void ChatCompletionClient::stream(const std::vector<ChatMessage>& messages,
                                  std::optional<std::vector<nlohmann::json>> tools) {
  streamConversation({}, messages, std::move(tools));
}

void ChatCompletionClient::streamConversation(const std::vector<ChatMessage>& head,
                                              const std::vector<ChatMessage>& conversation,
                                              std::optional<std::vector<nlohmann::json>> tools) {
  if (active_) cancel();
  active_ = true;
  const std::uint64_t gen = ++generation_;
  encoded_ = cache_->encode(head, conversation);
  tools_ = std::move(tools);
  decoder_ = std::make_unique<ChatStreamDecoder>();
  lines_.clear();
  errorBody_.clear();
  pending_.clear();
  totalTimer_->start(static_cast<int>(std::min<long long>(session_.total.count(), INT32_MAX)));
  if (explicitModel_) {
    QMetaObject::invokeMethod(
        this, [this, gen] {
          if (gen == generation_ && active_) startRequest(gen, explicitModel_);
        },
        Qt::QueuedConnection);
    return;
  }
  resolveModelId([this, gen](std::optional<std::string> model) {
    if (gen == generation_ && active_) startRequest(gen, std::move(model));
  });
}

void ChatCompletionClient::startRequest(std::uint64_t gen, std::optional<std::string> model) {
  modelsReply_ = nullptr;
  if (!encoded_) {
    failUnencodable();
    return;
  }
  // The body holds the whole conversation (megabytes after a few large tool
  // results): it is put together on a pool thread from the messages'
  // encodings, which are shared and never change, and sent from this
  // client's thread when it is ready, unless the stream ended or the client
  // went meanwhile. The answer goes through an object of this thread that
  // lives as long as the builder needs it (the client itself may go at any
  // time and is only looked at on its own thread).
  QPointer<ChatCompletionClient> self(this);
  std::shared_ptr<QObject> relay(new QObject, [](QObject* o) { o->deleteLater(); });
  QThreadPool::globalInstance()->start([self, gen, relay, pieces = std::move(*encoded_), model = std::move(model),
                                        tools = std::exchange(tools_, std::nullopt), extra = extra_]() mutable {
    std::optional<QByteArray> body;
    if (auto bytes = encodedRequestBody(pieces, model, tools, extra)) body = QByteArray::fromStdString(*bytes);
    pieces.clear();
    QObject* to = relay.get();
    QMetaObject::invokeMethod(
        to,
        [self, gen, relay = std::move(relay), body = std::move(body)]() mutable {
          if (!self || gen != self->generation_ || !self->active_) return;
          if (!body) {
            self->failUnencodable();
            return;
          }
          self->post(gen, *body);
        },
        Qt::QueuedConnection);
  });
  encoded_.reset();
}

void ChatCompletionClient::failUnencodable() {
  fail(ChatCompletionError::transport("The request could not be encoded: it holds text that is not valid UTF-8."));
}

void ChatCompletionClient::post(std::uint64_t gen, const QByteArray& body) {
  QNetworkRequest req(endpointURL());
  req.setTransferTimeout(static_cast<int>(session_.requestIdle.count()));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  req.setRawHeader("Accept", "text/event-stream");
  if (apiKey_ && !apiKey_->empty()) req.setRawHeader("Authorization", bearer(*apiKey_));
  QNetworkReply* reply = nam_->post(req, body);
  reply_ = reply;
  connect(reply, &QNetworkReply::readyRead, this, [this, gen] {
    if (gen == generation_) (void)onReadyRead();
  });
  connect(reply, &QNetworkReply::finished, this, [this, gen] {
    if (gen == generation_) onFinished();
  });
}

int ChatCompletionClient::httpStatus() const { return replyStatus(reply_); }

bool ChatCompletionClient::onReadyRead() {
  if (!reply_ || !active_) return false;
  if (!reply_->isOpen()) return true;
  const int status = httpStatus();
  if (status != 0 && !isSuccess(status)) {
    errorBody_ += reply_->readAll().toStdString();
    return true;
  }
  const QByteArray data = reply_->readAll();
  if (data.isEmpty()) return true;
  lines_.append(std::string_view(data.constData(), static_cast<std::size_t>(data.size())),
                [this](std::string_view line) { return decoder_->feedLine(line, pending_); });
  const bool complete = decoder_->complete();
  if (!deliver(pending_)) return false;
  if (complete) {
    end();
    return false;
  }
  return true;
}

void ChatCompletionClient::onFinished() {
  if (!reply_ || !active_) return;
  if (!onReadyRead()) return;
  const int status = httpStatus();
  if (status != 0 && !isSuccess(status)) {
    std::string detail = fmt::format("HTTP {}", status);
    json obj = json::parse(errorBody_, nullptr, false);
    if (obj.is_object()) {
      auto err = obj.find("error");
      if (err != obj.end() && err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && msg->is_string()) detail = msg->get<std::string>();
      }
    }
    consoleLine(fmt::format("[CV] server error {}: {}", status, detail));
    fail(ChatCompletionError::badStatus(status));
    return;
  }
  if (reply_->error() != QNetworkReply::NoError) {
    fail(ChatCompletionError::transport(transportMessage(reply_)));
    return;
  }
  std::string rest = lines_.takeRest();
  if (!rest.empty()) decoder_->feedLine(rest, pending_);
  decoder_->finish(pending_);
  if (deliver(pending_)) end();
}

bool ChatCompletionClient::deliver(std::vector<ChatStreamEvent>& events) {
  if (events.empty()) return true;
  std::vector<ChatStreamEvent> batch;
  batch.swap(events);
  const std::uint64_t gen = generation_;
  QPointer<ChatCompletionClient> self(this);
  for (auto& ev : batch) {
    Q_EMIT streamEvent(ev);
    if (!self || gen != generation_) return false;
  }
  return true;
}

void ChatCompletionClient::end() { stop(true); }

void ChatCompletionClient::stop(bool normal) {
  if (!active_) return;
  active_ = false;
  ++generation_;
  totalTimer_->stop();
  dropReply();
  if (normal)
    Q_EMIT finished();
  else
    Q_EMIT cancelled();
}

void ChatCompletionClient::fail(ChatCompletionError error) {
  if (!active_) return;
  active_ = false;
  ++generation_;
  totalTimer_->stop();
  dropReply();
  Q_EMIT failed(error);
}

void ChatCompletionClient::cancel() { stop(false); }

void ChatCompletionClient::dropReply() {
  for (QPointer<QNetworkReply>* slot : {&modelsReply_, &reply_}) {
    QNetworkReply* r = slot->data();
    *slot = nullptr;
    if (!r) continue;
    disconnect(r, nullptr, this, nullptr);
    if (r->isRunning()) r->abort();
    r->deleteLater();
  }
}

}  // namespace fennowl::app
