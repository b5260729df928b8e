#include "chat/chat_client.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <memory>
#include <utility>

#include "base/json_reader.h"
#include "base/utf8_text.h"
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
    case Kind::badStatus:
      if (message.empty()) return fmt::format("The model server returned an error (HTTP {}).", status);
      return fmt::format("The model server returned an error (HTTP {}).\n{}", status, message);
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

namespace {

constexpr std::size_t kProbeBodyLimit = 1024 * 1024;

// A positive whole "n_ctx" of `obj`.
std::optional<std::uint32_t> nCtxOf(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find("n_ctx");
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  const auto n = it->get<long long>();
  if (n <= 0 || n > static_cast<long long>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The body as JSON, nesting bounded; a discarded value when it is none.
json readProbe(const std::string& body) {
  auto r = json_reader::parse(body, [](json_reader::Reader& reader) { return reader.value(); });
  return r ? std::move(*r) : json(json::value_t::discarded);
}

}  // namespace

void ChatCompletionClient::boundedGet(const QString& path, std::function<void(std::optional<std::string>)> done) {
  boundedRequest(path, std::nullopt, kProbeBodyLimit, session_.modelsIdle, std::move(done));
}

void ChatCompletionClient::boundedRequest(const QString& path, std::optional<QByteArray> payload, std::size_t limit,
                                          std::chrono::milliseconds within,
                                          std::function<void(std::optional<std::string>)> done) {
  QNetworkRequest req(appendPath(baseURL_, path));
  req.setTransferTimeout(static_cast<int>(within.count()));
  if (payload) req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  if (apiKey_ && !apiKey_->empty()) req.setRawHeader("Authorization", bearer(*apiKey_));
  struct Probe {
    std::string body;
    bool ended = false;
    std::shared_ptr<RemoteRequest> remote;
    std::function<void(std::optional<std::string>)> done;
  };
  auto probe = std::make_shared<Probe>();
  probe->done = std::move(done);
  auto finish = [probe](std::optional<std::string> body) {
    if (probe->ended) return;
    probe->ended = true;
    dropRemote(std::exchange(probe->remote, nullptr));
    if (auto d = std::move(probe->done)) d(std::move(body));
  };
  auto take = [probe, finish, limit](const QByteArray& data) {
    if (probe->ended) return false;
    if (probe->body.size() + static_cast<std::size_t>(data.size()) > limit) {
      finish(std::nullopt);
      return false;
    }
    probe->body.append(data.constData(), static_cast<std::size_t>(data.size()));
    return true;
  };
  probe->remote = startRemote(
      this, std::move(req), std::move(payload),
      [take](ChatCompletionClient&, int, const QByteArray& data) { take(data); },
      [probe, take, finish](ChatCompletionClient&, int status, const QByteArray& data,
                            const std::optional<std::string>& error) {
        if (!take(data)) return;
        if (error || !isSuccess(status)) return finish(std::nullopt);
        finish(std::move(probe->body));
      });
  // The idle limit alone would let a server that trickles bytes hold on.
  QTimer::singleShot(within, this, [finish] { finish(std::nullopt); });
}

void ChatCompletionClient::fetchContextSize(std::function<void(std::optional<std::uint32_t>)> done) {
  QPointer<ChatCompletionClient> self(this);
  boundedGet(QStringLiteral("props"), [self, done = std::move(done)](std::optional<std::string> body) mutable {
    if (body) {
      const json props = readProbe(*body);
      if (props.is_object()) {
        if (const auto it = props.find("default_generation_settings"); it != props.end()) {
          if (auto n = nCtxOf(*it)) return done(n);
        }
      }
    }
    if (!self) return;
    self->boundedGet(QStringLiteral("slots"), [done = std::move(done)](std::optional<std::string> slotsBody) {
      std::optional<std::uint32_t> n;
      if (slotsBody) {
        const json slots = readProbe(*slotsBody);
        if (slots.is_array() && !slots.empty()) n = nCtxOf(slots.front());
      }
      done(n);
    });
  });
}

void ChatCompletionClient::countPromptTokens(const std::vector<ChatMessage>& head,
                                             const std::vector<const ChatMessage*>& messages,
                                             const std::optional<std::vector<nlohmann::json>>& tools,
                                             std::function<void(std::optional<long long>)> done) {
  auto pieces = cache_->encode(head, messages);
  std::optional<std::string> body;
  if (pieces) body = encodedRequestBody(*pieces, std::nullopt, tools, json::object());
  if (!body) {
    QMetaObject::invokeMethod(this, [done = std::move(done)] { done(std::nullopt); }, Qt::QueuedConnection);
    return;
  }
  // The prompt is about as long as the request; its tokens, a few bytes of
  // answer each, are no more than its bytes.
  const std::size_t promptLimit = body->size() * 2 + 64 * 1024;
  QPointer<ChatCompletionClient> self(this);
  boundedRequest(
      QStringLiteral("apply-template"), QByteArray::fromStdString(*body), promptLimit, kCountTime,
      [self, done = std::move(done)](std::optional<std::string> answer) mutable {
        std::optional<std::string> prompt;
        if (answer) {
          const json j = readProbe(*answer);
          if (j.is_object())
            if (const auto it = j.find("prompt"); it != j.end() && it->is_string()) prompt = it->get<std::string>();
        }
        if (!prompt || !self) return done(std::nullopt);
        const auto request =
            compactJson(json{{"content", *prompt}, {"add_special", true}, {"parse_special", true}});
        if (!request) return done(std::nullopt);
        const std::size_t tokensLimit = prompt->size() * 12 + 64 * 1024;
        self->boundedRequest(QStringLiteral("tokenize"), QByteArray::fromStdString(*request), tokensLimit, kCountTime,
                             [done = std::move(done)](std::optional<std::string> tokens) {
                               std::optional<long long> n;
                               if (tokens) {
                                 const json j = readProbe(*tokens);
                                 if (j.is_object())
                                   if (const auto it = j.find("tokens"); it != j.end() && it->is_array())
                                     n = static_cast<long long>(it->size());
                               }
                               done(n);
                             });
      });
}

void ChatCompletionClient::stream(const std::vector<ChatMessage>& messages,
                                  std::optional<std::vector<nlohmann::json>> tools) {
  streamConversation({}, messages, std::move(tools));
}

void ChatCompletionClient::streamConversation(const std::vector<ChatMessage>& head,
                                              const std::vector<ChatMessage>& conversation,
                                              std::optional<std::vector<nlohmann::json>> tools) {
  std::vector<const ChatMessage*> refs;
  refs.reserve(conversation.size());
  for (const auto& m : conversation) refs.push_back(&m);
  streamConversation(head, refs, std::move(tools));
}

void ChatCompletionClient::streamConversation(const std::vector<ChatMessage>& head,
                                              const std::vector<const ChatMessage*>& conversation,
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
    // An error body is read up to a bound; a longer one ends the request
    // with what has come.
    const auto room = kErrorBodyLimit - std::min(errorBody_.size(), kErrorBodyLimit);
    errorBody_.append(data.constData(), std::min(room, static_cast<std::size_t>(data.size())));
    if (static_cast<std::size_t>(data.size()) > room) {
      failWithStatus(status);
      return false;
    }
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
    failWithStatus(status);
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

void ChatCompletionClient::failWithStatus(int status) {
  std::optional<std::string> reason;
  json obj = json::parse(errorBody_, nullptr, false);
  if (obj.is_object()) {
    auto err = obj.find("error");
    if (err != obj.end() && err->is_object()) {
      auto msg = err->find("message");
      if (msg != err->end() && msg->is_string()) reason = msg->get<std::string>();
    }
  }
  consoleLine(fmt::format("[CV] server error {}: {}", status, reason.value_or(fmt::format("HTTP {}", status))));
  std::string shown;
  if (reason) {
    // One line of printable text, cut at a length a bubble can show.
    for (const char c : utf8_text::to_lossy(*reason)) shown += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    const std::string_view trimmed = utf8_text::trim(shown);
    const std::string_view cut = utf8_text::prefix_chars(trimmed, kErrorReasonChars);
    shown = std::string(cut) + (cut.size() < trimmed.size() ? "\xE2\x80\xA6" : "");
  }
  fail(ChatCompletionError::badStatus(status, std::move(shown)));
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
