#include "chat/chat_client.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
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

// The thread the chat requests run on: an event loop of its own with a
// network manager of its own. A request body runs to megabytes once a
// conversation holds large tool results, and a manager hands a body to its
// connection thread a piece at a time through the event loop of the thread
// it lives on: here that is not the window's. Started on first use, stopped
// with the application.
class NetworkThread {
 public:
  // On the main thread.
  static NetworkThread& instance() {
    if (running_ == nullptr) {
      running_ = new NetworkThread;
      qAddPostRoutine([] {
        delete running_;
        running_ = nullptr;
      });
    }
    return *running_;
  }
  // The running thread; none before the first request or once the
  // application has ended.
  static NetworkThread* ifRunning() { return running_; }
  // An object of the thread, to run work there.
  QObject* context() const { return context_; }
  // On the thread only.
  QNetworkAccessManager* manager() {
    if (manager_ == nullptr) manager_ = new QNetworkAccessManager;
    return manager_;
  }

 private:
  NetworkThread() {
    thread_.setObjectName(QStringLiteral("chat-network"));
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start();
  }
  ~NetworkThread() {
    // The manager and its replies end on their own thread, then the thread.
    QMetaObject::invokeMethod(
        context_,
        [this] {
          delete manager_;
          manager_ = nullptr;
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete context_;
  }

  static inline NetworkThread* running_ = nullptr;
  QThread thread_;
  QObject* context_ = nullptr;
  QNetworkAccessManager* manager_ = nullptr;
};

}  // namespace

// A request running on the network thread. `reply` and the connections are
// touched there only; `dropped` (set on the main thread) means the client no
// longer wants anything of it.
struct RemoteRequest {
  std::atomic<bool> dropped{false};
  QPointer<QNetworkReply> reply;
  QMetaObject::Connection data, done;
};

namespace {

using DataFn = std::function<void(ChatCompletionClient&, int status, const QByteArray& data)>;
using DoneFn =
    std::function<void(ChatCompletionClient&, int status, const QByteArray& data, const std::optional<std::string>& error)>;

// Sends `req` on the network thread (a POST of `body`, else a GET). What it
// receives comes back to `client` on the main thread, in order: `onData`
// with each piece (when given), then `onDone` with the rest and the end;
// nothing once the request was dropped or the client is gone.
std::shared_ptr<RemoteRequest> startRemote(ChatCompletionClient* client, QNetworkRequest req,
                                           std::optional<QByteArray> body, DataFn onData, DoneFn onDone) {
  auto remote = std::make_shared<RemoteRequest>();
  QPointer<ChatCompletionClient> self(client);
  NetworkThread& net = NetworkThread::instance();
  QMetaObject::invokeMethod(net.context(), [&net, req = std::move(req), body = std::move(body), remote, self,
                                            onData = std::move(onData), onDone = std::move(onDone)] {
    if (remote->dropped) return;
    QNetworkReply* reply = body ? net.manager()->post(req, *body) : net.manager()->get(req);
    remote->reply = reply;
    auto back = [remote, self](auto work) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [remote, self, work = std::move(work)] {
            if (self && !remote->dropped) work(*self);
          },
          Qt::QueuedConnection);
    };
    if (onData) {
      remote->data = QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, back, onData] {
        back([onData, status = replyStatus(reply), data = reply->readAll()](ChatCompletionClient& c) {
          onData(c, status, data);
        });
      });
    }
    remote->done = QObject::connect(reply, &QNetworkReply::finished, reply, [reply, back, onDone] {
      std::optional<std::string> error;
      if (reply->error() != QNetworkReply::NoError) error = transportMessage(reply);
      back([onDone, status = replyStatus(reply), data = reply->readAll(), error](ChatCompletionClient& c) {
        onDone(c, status, data, error);
      });
      reply->deleteLater();
    });
  });
  return remote;
}

// Ends a request on the network thread; nothing it still sends back is read.
void dropRemote(std::shared_ptr<RemoteRequest> remote) {
  if (!remote) return;
  remote->dropped = true;
  // With the thread gone, so are its requests.
  NetworkThread* net = NetworkThread::ifRunning();
  if (net == nullptr) return;
  QMetaObject::invokeMethod(net->context(), [remote] {
    QNetworkReply* r = remote->reply.data();
    if (r == nullptr) return;
    QObject::disconnect(remote->data);
    QObject::disconnect(remote->done);
    if (r->isRunning()) r->abort();
    r->deleteLater();
  });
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
  auto remote = startRemote(this, std::move(req), std::nullopt, nullptr,
                            [done = std::move(done)](ChatCompletionClient& c, int status, const QByteArray& data,
                                                     const std::optional<std::string>& error) {
                              std::optional<std::string> id;
                              if (!error && isSuccess(status)) id = firstModelId(data);
                              done(id ? id : c.fallbackModelName_);
                            });
  if (active_) modelsRequest_ = std::move(remote);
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
  modelsRequest_.reset();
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
          self->post(*body);
        },
        Qt::QueuedConnection);
  });
  encoded_.reset();
}

void ChatCompletionClient::failUnencodable() {
  fail(ChatCompletionError::transport("The request could not be encoded: it holds text that is not valid UTF-8."));
}

void ChatCompletionClient::post(const QByteArray& body) {
  QNetworkRequest req(endpointURL());
  req.setTransferTimeout(static_cast<int>(session_.requestIdle.count()));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  req.setRawHeader("Accept", "text/event-stream");
  if (apiKey_ && !apiKey_->empty()) req.setRawHeader("Authorization", bearer(*apiKey_));
  // The request runs on the network thread; what it receives comes back
  // here in order, for this stream only.
  post_ = startRemote(
      this, std::move(req), body,
      [](ChatCompletionClient& c, int status, const QByteArray& data) { (void)c.onData(status, data); },
      [](ChatCompletionClient& c, int status, const QByteArray& data, const std::optional<std::string>& error) {
        c.onDone(status, data, error);
      });
}

bool ChatCompletionClient::onData(int status, const QByteArray& data) {
  if (!active_) return false;
  if (status != 0 && !isSuccess(status)) {
    errorBody_ += data.toStdString();
    return true;
  }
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

void ChatCompletionClient::onDone(int status, const QByteArray& data, const std::optional<std::string>& error) {
  if (!active_) return;
  if (!onData(status, data)) return;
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
  if (error) {
    fail(ChatCompletionError::transport(*error));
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
  dropRemote(std::exchange(modelsRequest_, nullptr));
  dropRemote(std::exchange(post_, nullptr));
}

}  // namespace fennowl::app
