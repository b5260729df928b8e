#include "chatui/turn_runner.h"

#include <QLocale>
#include <QTimer>
#include <QUrl>

#include "chat/compaction.h"
#include "chat/console.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_prompts.h"
#include "chatui/context_keeper.h"
#include "chatui/session_keeper.h"
#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// The held messages as one user message (their texts joined by blank
// lines, their images in order); the list is emptied. `console`: the
// console line's text before the count, when one is written.
ChatMessage takeHeld(std::vector<ChatMessage>& held, const char* console = nullptr) {
  std::string text;
  std::vector<ChatImage> images;
  for (const auto& m : held) {
    if (!m.text.empty()) {
      if (!text.empty()) text += "\n\n";
      text += m.text;
    }
    images.insert(images.end(), m.images.begin(), m.images.end());
  }
  if (console) consoleLine(console + std::to_string(held.size()));
  held.clear();
  return ChatMessage::user(std::move(text), std::move(images));
}

std::string fmtConsole(const char* format, const QStringList& args) {
  QString s = QString::fromUtf8(format);
  for (const QString& a : args) {
    const qsizetype at = s.indexOf(QStringLiteral("%@"));
    if (at < 0) break;
    s.replace(at, 2, a);
  }
  return s.toStdString();
}

// A tool's run as the tool thread hands it over: the result, and what the
// window derives from a large output (its tool line, its length in UTF-16
// units for the console), worked out on that thread.
struct ToolRun {
  ToolResult result;
  QString line;
  qsizetype length = 0;
};

QString toolLine(const ToolCall& call, const ToolResult& r) {
  return ChatBubbleView::toolCallText({call}, std::vector<ToolResult>{SessionKeeper::shownResult(r)});
}

}  // namespace

// ---------------------------------------------------------------------------
// State

TurnRunner::TurnRunner(Environment env, TurnHost& host, ContextKeeper& context, QObject* parent)
    : QObject(parent), env_(std::move(env)), host_(host), context_(context) {
  context_.setEncodingCache(encodingCache_);
}

TurnRunner::~TurnRunner() { toolRuns_.end(); }

void TurnRunner::forgetAnswerBubble() { activeAssistantBubble_ = nullptr; }

bool TurnRunner::isCompacting() const {
  return turn_ && (turn_->kind == ChatTurn::Kind::compaction || turn_->phase == ChatTurn::Phase::compacting);
}

std::uint64_t TurnRunner::turnGeneration() const { return turn_ ? turn_->generation : 0; }

RouterContext TurnRunner::routerContext() const {
  return env_.routerContext ? env_.routerContext() : RouterContext::defaults(env_.servers);
}

bool TurnRunner::isCurrent(const TurnPtr& t) const { return t && t == turn_ && !t->abandoned; }

TurnRunner::TurnPtr TurnRunner::newTurn(ChatTurn::Kind kind) {
  auto t = std::make_shared<ChatTurn>();
  t->kind = kind;
  t->generation = nextGeneration_++;
  t->session = host_.activeSession();
  t->workingDirectory = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  turn_ = t;
  return t;
}

std::vector<const ChatMessage*> TurnRunner::sentMessages(const TurnPtr& t) const {
  if (!t->session) return {};
  return ContextKeeper::sentMessages(t->session->conversation);
}

bool TurnRunner::isServerHealthy() const {
  if (!env_.servers) return false;
  auto p = env_.servers->primaryInstance();
  return p && p->state.isRunning();
}

std::string TurnRunner::serverUnavailableReason() const {
  // A model that failed says so, and what to do; else it is not ready yet.
  const std::optional<LlamaServerState> state =
      env_.servers ? std::optional<LlamaServerState>(env_.servers->state()) : std::nullopt;
  if (state && state->isFailed()) {
    std::string headline = state->headline();
    while (!headline.empty() && (headline.back() == '.' || headline.back() == ' ')) headline.pop_back();
    if (headline.empty()) headline = "it could not start";
    return "The local model failed: " + headline +
           ". Open \u201cSetup & Models\u201d (Ctrl+4) to start it again or choose another model, then send again.";
  }
  return ChatCompletionError::serverNotReady().description();
}

bool TurnRunner::modelSupportsVision(const std::optional<std::string>& modelId) const {
  if (!modelId) return false;
  auto m = env_.manifest ? env_.manifest() : std::nullopt;
  if (!m) return false;
  const ModelDefinition* def = m->model(*modelId);
  return def && def->mmproj_filename && !def->mmproj_filename->empty();
}

// ---------------------------------------------------------------------------
// Sending

void TurnRunner::submit(const QString& text, std::vector<ChatImage> images) {
  // A running compaction is a turn too: what is sent meanwhile waits like a
  // steer and goes out when it ends.
  if (isStreaming_ || isCompacting()) {
    steer(text, std::move(images));
  } else {
    send(text, std::move(images), std::nullopt);
  }
}

void TurnRunner::steer(const QString& text, std::vector<ChatImage> images) {
  host_.showUserMessage(text, images);
  pendingSteers_.push_back(ChatMessage::user(text.toStdString(), std::move(images)));
  consoleLine(QStringLiteral("[CV] steer held pending=%1 len=%2")
                  .arg(pendingSteers_.size())
                  .arg(text.size())
                  .toStdString());
  host_.scrollToBottom();
}

void TurnRunner::send(const QString& text, std::vector<ChatImage> images, std::optional<QString> followUp,
                      bool bubbleShown) {
  const bool hasImages = !images.empty();
  ChatMessage userMessage = ChatMessage::user(text.toStdString(), images);
  auto session = host_.activeSession();

  if (host_.routingMode() != RoutingMode::allAPI && !isServerHealthy()) {
    if (!bubbleShown) host_.showUserMessage(text, images);
    if (session) {
      session->conversation.push_back(userMessage);
      session->persistMessageLater(userMessage);
    }
    ChatBubbleView* bubble = host_.newAnswerBubble();
    const std::string reason = serverUnavailableReason();
    bubble->showError(QString::fromStdString(reason));
    bubble->finalizeBody();
    SessionKeeper::recordAnswer(session, SessionKeeper::errorAnswer(reason));
    host_.refreshServerStatusBanner();
    // The chat has a message now: its folder is fixed (the label says so).
    host_.updateFolderLabel();
    host_.scrollToBottom();
    return;
  }

  if (!bubbleShown) host_.showUserMessage(text, images);
  if (session) {
    session->conversation.push_back(userMessage);
    session->persistMessageLater(userMessage);
    session->autoNameFromFirstMessage();
    session->lastActiveAt = std::chrono::system_clock::now();
  }
  host_.userMessageRecorded(session);

  if (followUp) {
    pendingQueue_.push_back(ChatMessage::user(followUp->toStdString()));
    consoleLine(QStringLiteral("[CV] queued follow-up pending=%1").arg(pendingQueue_.size()).toStdString());
  }

  TurnPtr t = newTurn(ChatTurn::Kind::chat);
  ChatBubbleView* bubble = host_.newAnswerBubble();
  t->bubble = bubble;
  activeAssistantBubble_ = bubble;
  isStreaming_ = true;
  host_.turnStateChanged();
  host_.scrollToBottom();

  // The context is checked and routing runs on a later turn of the event
  // loop.
  std::weak_ptr<ChatTurn> weak = t;
  const std::string prompt = text.toStdString();
  QMetaObject::invokeMethod(
      this,
      [this, weak, prompt, hasImages] {
        TurnPtr turn = weak.lock();
        if (!isCurrent(turn) || turn->cancelled()) return;
        prepareContext(turn, [this, weak, prompt, hasImages] {
          TurnPtr t2 = weak.lock();
          if (isCurrent(t2) && !t2->cancelled()) routeTurn(t2, prompt, hasImages);
        });
      },
      Qt::QueuedConnection);
}

void TurnRunner::routeTurn(const TurnPtr& turn, const std::string& prompt, bool hasImages) {
  const RoutingMode mode = host_.routingMode();
  if (mode == RoutingMode::rpli) {
    runRPLITurn(turn, prompt);
    return;
  }
  if (hasImages) {
    auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
    const std::string name = primary ? primary->modelName : std::string();
    if (modelSupportsVision(primary ? std::optional<std::string>(primary->modelId) : std::nullopt)) {
      onRoutingDecision(turn,
                        RoutingDecision::local(RouteTarget::large, "vision", 1.0,
                                               primary ? primary->port : ModelServerSupervisor::basePort, name,
                                               std::nullopt, false),
                        true);
    } else {
      failTurn(turn, QStringLiteral("This model can't see images. %1 has no vision projector "
                                    "(mmproj), so the image was not sent. Vision requires the 35B "
                                    "model, which needs more RAM.")
                         .arg(name.empty() ? QStringLiteral("The active model") : qtext(name)));
    }
    return;
  }
  std::weak_ptr<ChatTurn> w2 = turn;
  turn->route = ChatRouter::route(prompt, mode, routerContext(), this, [this, w2](RoutingDecision d) {
    if (TurnPtr t2 = w2.lock()) onRoutingDecision(t2, d, false);
  });
}

// ---------------------------------------------------------------------------
// The context before a turn

std::optional<ContextKeeper::Server> TurnRunner::primaryServer() const {
  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  if (!primary || !primary->state.isRunning()) return std::nullopt;
  return ContextKeeper::Server{primary->port, primary->modelName};
}

void TurnRunner::prepareContext(const TurnPtr& t, std::function<void()> then) {
  const RoutingMode mode = host_.routingMode();
  const auto server = primaryServer();
  // Only the local model's context is counted: a cloud turn has room.
  if (!server || mode == RoutingMode::allAPI || !t->session || t->session->conversation.empty()) return then();
  std::weak_ptr<ChatTurn> weak = t;
  auto live = [this, weak]() -> TurnPtr {
    TurnPtr x = weak.lock();
    return isCurrent(x) && !x->cancelled() ? x : nullptr;
  };
  context_.whenContextKnown(*server, [this, live, server = *server, mode,
                                      then = std::move(then)](std::optional<std::uint32_t> ctx) mutable {
    TurnPtr now = live();
    if (!now) return;
    if (!ctx) return then();
    const ContextKeeper::Head head = prompts::requestHead(now->session);
    // The message being sent is the last one.
    const std::size_t end = now->session->conversation.size() - 1;
    const auto sent = ContextKeeper::sentMessages(now->session->conversation);
    const bool filled = context_.lastRequestFilledContext(server);
    if (!filled && ContextKeeper::certainlyFits(head, sent, *ctx)) return then();
    context_.count(server, head, sent,
                   [this, live, server, mode, ctx, head, end, filled, then = std::move(then)](
                       std::optional<long long> total) mutable {
                     TurnPtr counted = live();
                     if (!counted) return;
                     const long long budget = ContextKeeper::promptBudget(*ctx);
                     if (!total) {
                       // The server cannot count: the last request's size tells.
                       if (filled) return compactInTurn(counted, server, ctx, end, std::move(then));
                       return then();
                     }
                     if (*total <= budget) return then();
                     const std::vector<const ChatMessage*> alone{&counted->session->conversation.back()};
                     context_.count(server, head, alone,
                                    [this, live, server, mode, ctx, end, budget, then = std::move(then)](
                                        std::optional<long long> single) mutable {
                                      TurnPtr last = live();
                                      if (!last) return;
                                      if (single && *single > budget && mode == RoutingMode::allLocal)
                                        return refuse(last, *single, *ctx);
                                      compactInTurn(last, server, ctx, end, std::move(then));
                                    });
                   });
  });
}

void TurnRunner::refuse(const TurnPtr& t, long long tokens, std::uint32_t ctx) {
  const QString text = ContextKeeper::tooLargeText(tokens, ctx);
  consoleLine("[CV] message refused: " + std::to_string(tokens) + " tokens, context " + std::to_string(ctx));
  if (t->bubble) t->bubble->showError(text);
  SessionKeeper::recordAnswer(t->session, SessionKeeper::errorAnswer(text.toStdString(), std::nullopt, std::nullopt,
                                                                     "refused"));
  finishStream(t, std::nullopt);
}

void TurnRunner::compactInTurn(const TurnPtr& t, const ContextKeeper::Server& server, std::optional<std::uint32_t> ctx,
                               std::size_t end, std::function<void()> then) {
  t->phase = ChatTurn::Phase::compacting;
  std::weak_ptr<ChatTurn> weak = t;
  ContextKeeper::CompactionRequest request{server, ctx, prompts::requestHead(t->session), end, false, true};
  t->compaction = context_.compact(
      t->session->conversation, std::move(request),
      [this, weak] {
        if (TurnPtr x = weak.lock(); isCurrent(x)) host_.showCompactingBanner();
      },
      [this, weak, then = std::move(then)](ContextKeeper::CompactionResult r) {
        TurnPtr x = weak.lock();
        if (!isCurrent(x) || x->phase != ChatTurn::Phase::compacting) return;
        dropCompaction(x);
        x->phase = ChatTurn::Phase::routing;
        host_.hideStatusBanner();
        if (r.kind == ContextKeeper::CompactionResult::Kind::done) {
          applyCompaction(x, r);
          // The list is made again: the answer goes in a new bubble below it.
          ChatBubbleView* bubble = host_.newAnswerBubble();
          x->bubble = bubble;
          activeAssistantBubble_ = bubble;
          host_.scrollToBottom();
        } else {
          host_.refreshServerStatusBanner();
        }
        then();
      });
}

void TurnRunner::dropCompaction(const TurnPtr& t) {
  if (!t->compaction) return;
  // Dropped after it has delivered its end.
  std::shared_ptr<ContextKeeper::Compaction> keep = std::move(t->compaction);
  QTimer::singleShot(0, this, [keep] {});
}

void TurnRunner::applyCompaction(const TurnPtr& t, const ContextKeeper::CompactionResult& r) {
  auto session = t->session;
  context_.applySummary(*session, r.summary, r.position);
  host_.rebuildMessageList();
  // Messages sent meanwhile are not in the conversation yet: their bubbles
  // go back below it.
  for (const auto& held : pendingSteers_) host_.showUserMessage(qtext(held.text), held.images);
  host_.scrollToBottom();
  consoleLine(QStringLiteral("[CV] compaction done: %1 msgs -> %2 msgs, summary %3 chars")
                  .arg(r.sentBefore)
                  .arg(r.sentAfter)
                  .arg(qtext(r.summary).size())
                  .toStdString());
}

void TurnRunner::onRoutingDecision(const TurnPtr& t, const RoutingDecision& decision, bool hasImages) {
  if (!isCurrent(t) || t->cancelled()) return;
  t->route.reset();
  if (decision.isCloud() && (!decision.cloudAPIKey || decision.cloudAPIKey->empty())) {
    failTurn(t, decision.fallbackReason
                    ? qtext(*decision.fallbackReason)
                    : QStringLiteral("No cloud API key configured. Open Cloud & Routing settings to add one."));
    return;
  }
  consoleLine(fmtConsole("[CV] route mode=%@ target=%@ model=%@ label=%@ port=%@ cloud=%@ images=%@",
                         {qtext(std::string(routingModeLabel(host_.routingMode()))), qtext(std::string(decision.targetName())),
                          qtext(decision.modelName), qtext(decision.label), QString::number(decision.port),
                          decision.isCloud() ? QStringLiteral("1") : QStringLiteral("0"),
                          hasImages ? QStringLiteral("1") : QStringLiteral("0")}));
  showRouting(t, decision);
  if (decision.isCloud()) {
    beginCloudStream(t, decision);
  } else {
    beginStream(t, decision.port, decision.modelName, decision.disableThinking);
  }
}

void TurnRunner::beginStream(const TurnPtr& t, std::uint16_t port, const std::string& modelName,
                             bool disableThinking) {
  isStreaming_ = true;
  host_.turnStateChanged();
  nlohmann::json extra = nlohmann::json::object();
  if (disableThinking) extra["reasoning_format"] = "none";
  t->localServer = ContextKeeper::Server{port, modelName};
  runToolLoop(t, new ChatCompletionClient(port, modelName, std::move(extra)), modelName);
}

void TurnRunner::beginCloudStream(const TurnPtr& t, const RoutingDecision& decision) {
  if (!decision.cloudBaseURL || !decision.cloudAPIKey) {
    failTurn(t, QStringLiteral("Cloud routing failed: missing endpoint or API key."));
    return;
  }
  isStreaming_ = true;
  host_.turnStateChanged();
  nlohmann::json extra = nlohmann::json::object();
  if (decision.disableThinking) extra["enable_thinking"] = false;
  runToolLoop(t,
              new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                       decision.modelName, std::move(extra)),
              decision.modelName);
}

void TurnRunner::keepProgress(const TurnPtr& t) {
  // As soon as the answer has text, then every few seconds, or sooner when
  // much has arrived since.
  constexpr std::size_t kEveryBytes = 64 * 1024;
  if (!t->session || t->text.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (t->progressKept && now - t->progressAt < env_.keepAnswerEvery && t->text.size() < t->progressBytes + kEveryBytes)
    return;
  t->progressAt = now;
  t->progressBytes = t->text.size();
  t->progressKept = true;
  SessionKeeper::saveProgress(*t->session, SessionKeeper::answerMessage(*t, t->text, "error"));
}

void TurnRunner::dropProgress(const TurnPtr& t) {
  if (!t->progressKept || !t->session) return;
  t->progressKept = false;
  SessionKeeper::dropProgress(*t->session);
}

bool TurnRunner::drainPendingSteers(const TurnPtr& t) {
  if (pendingSteers_.empty()) return false;
  SessionKeeper::record(t->session, takeHeld(pendingSteers_, "[CV] steer drained merged="));
  return true;
}

bool TurnRunner::drainPendingQueue(const TurnPtr& t) {
  if (pendingQueue_.empty()) return false;
  ChatMessage merged = takeHeld(pendingQueue_, "[CV] queue drained count=");
  if (!merged.text.empty() || !merged.images.empty()) {
    if (t->session == host_.activeSession()) host_.showUserMessage(qtext(merged.text), merged.images);
    SessionKeeper::record(t->session, std::move(merged));
    host_.scrollToBottom();
  }
  return true;
}

void TurnRunner::stop() {
  if (!isStreaming_) return;
  cancelActiveStream(true);
}

void TurnRunner::cancelActiveStream(bool stopped) {
  TurnPtr t = turn_;
  if (!t) return;
  if (stopped && t->kind == ChatTurn::Kind::chat) {
    if (t->stopped) return;
    t->stopped = true;
    if (t->route) {
      // Deciding where to go: the classifier is killed and no stream starts.
      t->route->cancel();
      t->route.reset();
      if (t->bubble) t->bubble->markInterrupted(QStringLiteral("stopped"));
      finishStream(t, std::nullopt);
    } else if (t->stream && t->stream->isStreaming()) {
      t->stream->cancel();  // the stream's end finishes the turn
    } else if (t->phase == ChatTurn::Phase::routing || t->phase == ChatTurn::Phase::compacting) {
      // Not yet asked (the context is checked or the chat compacted, or the
      // routing task has not run).
      if (t->phase == ChatTurn::Phase::compacting) {
        dropCompaction(t);
        host_.hideStatusBanner();
        host_.refreshServerStatusBanner();
      }
      if (t->bubble) t->bubble->markInterrupted(QStringLiteral("stopped"));
      finishStream(t, std::nullopt);
    } else if (t->phase == ChatTurn::Phase::tools) {
      // The running call ends now (its command killed, its wait ended); its
      // result comes back soon after, and the loop runs nothing more.
      toolRuns_.stop();
    }
    return;
  }

  // Abandon: the turn is over now; what it still receives is dropped or kept
  // only in its own session.
  t->abandoned = true;
  if (t->route) t->route->cancel();
  t->route.reset();
  if (t->stream) {
    t->stream->disconnect(this);
    t->stream->cancel();
  }
  const bool compacting = t->kind == ChatTurn::Kind::compaction || t->phase == ChatTurn::Phase::compacting;
  dropCompaction(t);
  if (compacting) host_.hideStatusBanner();
  if (t->kind == ChatTurn::Kind::chat) {
    // The answer received so far stays in the turn's chat, as Stop keeps
    // it (an answer that ended in tool calls is recorded already).
    if (t->phase == ChatTurn::Phase::streaming) {
      if (t->stats) t->stats->finish();
      if (t->bubble) {
        if (t->stats && t->contentSeen) t->bubble->updateStats(t->stats->metrics());
        t->bubble->markInterrupted(QStringLiteral("stopped"));
        t->bubble->finalizeThinking();
        t->bubble->finalizeBody();
      }
      if (!t->text.empty())
        SessionKeeper::recordAnswer(t->session, SessionKeeper::answerMessage(*t, t->text, "aborted"));
    }
    dropProgress(t);
    // Messages typed during the turn belong to its chat, kept there as not
    // sent.
    pendingQueue_.clear();
    recordUnsent(t, false, QStringLiteral("Not sent: the chat was left before the answer before it finished."));
  }
  pendingSteers_.clear();
  turn_.reset();
  isStreaming_ = false;
  activeAssistantBubble_ = nullptr;
  host_.turnStateChanged();
  if (compacting) host_.refreshServerStatusBanner();
}

// ---------------------------------------------------------------------------
// The tool loop

void TurnRunner::runToolLoop(const TurnPtr& t, ChatCompletionClient* stream,
                             std::optional<std::string> fallbackModelName) {
  if (t->stream && t->stream != stream) t->stream->deleteLater();
  t->stream = stream;
  t->fallbackModelName = std::move(fallbackModelName);
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->requests = 0;
  t->rpliPlan = false;
  connectStream(t, stream);
  startRequest(t);
}

// The stream's events reach the turn only while it lives.
void TurnRunner::connectStream(const TurnPtr& t, ChatCompletionClient* stream) {
  std::weak_ptr<ChatTurn> w = t;
  connect(stream, &ChatCompletionClient::streamEvent, this, [this, w](const ChatStreamEvent& e) {
    if (TurnPtr x = w.lock()) onStreamEvent(x, e);
  });
  connect(stream, &ChatCompletionClient::finished, this, [this, w] {
    if (TurnPtr x = w.lock()) onStreamEnded(x, false, std::nullopt);
  });
  connect(stream, &ChatCompletionClient::cancelled, this, [this, w] {
    if (TurnPtr x = w.lock()) onStreamEnded(x, true, std::nullopt);
  });
  connect(stream, &ChatCompletionClient::failed, this, [this, w](const ChatCompletionError& e) {
    if (TurnPtr x = w.lock()) onStreamEnded(x, false, QString::fromStdString(e.description()));
  });
}

void TurnRunner::startRequest(const TurnPtr& t) {
  if (t->cancelled()) {
    leaveLoop(t, false);
    return;
  }
  t->requests += 1;
  t->text.clear();
  t->reasoning.clear();
  t->contentSeen = false;
  t->calls.clear();
  t->progressAt = std::chrono::steady_clock::now();
  t->progressBytes = 0;
  t->phase = ChatTurn::Phase::streaming;
  t->stream->setEncodingCache(encodingCache_);
  ContextKeeper::Head head = prompts::requestHead(t->session);
  const auto ctx = t->localServer ? context_.ctxSize(t->localServer->model, t->localServer->port) : std::nullopt;
  if (!ctx) {
    t->stream->streamConversation(head.messages, sentMessages(t), head.tools);
    return;
  }
  // A local model's request is made to fit its context first.
  std::weak_ptr<ChatTurn> weak = t;
  auto valid = [this, weak] {
    TurnPtr x = weak.lock();
    return isCurrent(x) && !x->cancelled();
  };
  context_.fit(*t->localServer, *ctx, head, sentMessages(t), valid,
               [this, weak, head, ctx](ContextKeeper::Fit fit) {
                 TurnPtr x = weak.lock();
                 if (!isCurrent(x)) return;
                 if (x->cancelled()) return leaveLoop(x, false);
                 if (fit.tooLarge) {
                   // Nothing more to leave out: the newest message alone is
                   // too large. The user's is refused (and never sent); a
                   // tool's result ends the turn.
                   if (!fit.messages.empty() && fit.messages.back()->role == ChatMessage::Role::user)
                     return refuse(x, *fit.tooLarge, *ctx);
                   return failTurn(x, QStringLiteral("The conversation no longer fits the model's context: its newest "
                                                     "message alone takes %1 tokens of a context of %2. Send a new "
                                                     "message to go on; older messages are then summarised.")
                                          .arg(QLocale(QLocale::English).toString(*fit.tooLarge),
                                               QLocale(QLocale::English).toString(*ctx)));
                 }
                 x->stream->streamConversation(head.messages, fit.messages, head.tools);
               });
}

void TurnRunner::onStreamEvent(const TurnPtr& t, const ChatStreamEvent& e) {
  if (!isCurrent(t) || t->cancelled()) return;
  ChatBubbleView* bubble = t->bubble;
  if (auto* c = std::get_if<event::Content>(&e)) {
    t->stats->recordContentDelta(c->text);
    t->text += c->text;
    t->contentSeen = true;
    keepProgress(t);
    if (bubble) {
      bubble->enqueueBody(qtext(c->text));
      bubble->updateStats(t->stats->metrics());
    }
    host_.throttledScrollToBottom();
  } else if (auto* th = std::get_if<event::Thinking>(&e)) {
    if (!t->rpliPlan) t->reasoning += th->text;
    if (bubble) bubble->enqueueThinking(qtext(th->text));
    host_.throttledScrollToBottom();
  } else if (auto* u = std::get_if<event::Usage>(&e)) {
    t->stats->applyUsage(u->promptTokens, u->completionTokens);
    if (t->session == host_.activeSession()) context_.noteUsage(u->promptTokens, u->completionTokens);
    if (bubble) bubble->updateStats(t->stats->metrics());
  } else if (auto* calls = std::get_if<event::ToolCalls>(&e)) {
    if (t->rpliPlan) return;
    for (const auto& call : calls->calls)
      consoleLine(fmtConsole("[CV] tool_call name=%@ args=%@", {qtext(call.name), qtext(call.arguments)}));
    t->calls = calls->calls;
  }
}

void TurnRunner::onStreamEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  if (!isCurrent(t)) return;
  if (t->rpliPlan) {
    planEnded(t, cancelled || t->stopped, std::move(error));
    return;
  }
  ChatBubbleView* bubble = t->bubble;
  if (cancelled || t->stopped) {
    t->endReason = "aborted";
    t->stats->finish();
    if (bubble) {
      bubble->updateStats(t->stats->metrics());
      bubble->markInterrupted(QStringLiteral("stopped"));
    }
    finishStream(t, t->text);
    return;
  }
  if (error) {
    t->stats->finish();
    t->endReason = "error";
    t->endError = error->toStdString();
    if (t->contentSeen) {
      if (bubble) {
        bubble->updateStats(t->stats->metrics());
        bubble->markInterrupted(QStringLiteral("interrupted: ") + *error);
      }
      finishStream(t, t->text);
    } else {
      failTurn(t, *error);
    }
    return;
  }
  afterRequest(t);
}

void TurnRunner::settleAnswerBubble(const TurnPtr& t) {
  if (!t->bubble) return;
  t->bubble->finalizeThinking();
  t->bubble->finalizeBody();
  // The turn goes on in another bubble: this answer's statistics are final.
  if (t->stats) t->bubble->updateStats(t->stats->settledMetrics());
}

ChatBubbleView* TurnRunner::freshAssistantBubble(const TurnPtr& t) {
  ChatBubbleView* bubble = host_.newAnswerBubble();
  t->bubble = bubble;
  // The same model answers on: its answer says where it went like any other.
  if (t->decision) bubble->showRouting(*t->decision);
  activeAssistantBubble_ = bubble;
  host_.scrollToBottom();
  return bubble;
}

void TurnRunner::afterRequest(const TurnPtr& t) {
  if (t->calls.empty()) {
    if (!pendingSteers_.empty() || !pendingQueue_.empty()) {
      // The answer ends here; the turn asks again with what was held.
      if (!t->text.empty())
        SessionKeeper::recordAnswer(
            t->session,
            SessionKeeper::answerMessage(*t, t->text, SessionKeeper::stopReasonOf(t->stream->finishReason())));
      dropProgress(t);
      if (!pendingSteers_.empty()) {
        drainPendingSteers(t);
        settleAnswerBubble(t);
      } else {
        settleAnswerBubble(t);
        // The follow-up's bubble goes below the answer, the next answer below it.
        drainPendingQueue(t);
      }
      freshAssistantBubble(t);
    } else {
      t->stats->finish();
      t->endReason = SessionKeeper::stopReasonOf(t->stream->finishReason());
      if (t->bubble) {
        t->bubble->updateStats(t->stats->metrics());
        if (!t->contentSeen) t->bubble->markEmptyResponse();
        // An answer the server cut off says so.
        if (t->contentSeen && t->endReason == "length") {
          // Told apart by the counts: a local server runs until its context
          // is full (the chat asks for no cap of its own).
          const auto ctx = t->localServer ? context_.ctxSize(t->localServer->model, t->localServer->port)
                                          : std::nullopt;
          const ChatStreamMetrics m = t->stats->metrics();
          t->bubble->markInterrupted(SessionKeeper::lengthNote(m.promptTokens, t->stats->effectiveCompletionTokens(),
                                                               ctx, m.completionIsEstimate));
        }
      }
      finishStream(t, t->text);
      return;
    }
  } else {
    const ChatStreamMetrics m = t->stats->metrics();
    SessionKeeper::record(t->session,
                          ChatMessage::assistant(t->text, t->calls,
                                                 t->reasoning.empty() ? std::nullopt
                                                                      : std::optional<std::string>(t->reasoning)),
                          t->fallbackModelName, "toolUse", m.promptTokens.value_or(0),
                          t->stats->effectiveCompletionTokens());
    dropProgress(t);
    t->phase = ChatTurn::Phase::tools;
    runNextTool(t, 0, std::make_shared<std::vector<QString>>());
    return;
  }
  nextRequest(t);
}

void TurnRunner::nextRequest(const TurnPtr& t) {
  if (t->requests >= maxRequestsPerTurn) {
    leaveLoop(t, true);
  } else if (t->cancelled()) {
    leaveLoop(t, false);
  } else {
    startRequest(t);
  }
}

void TurnRunner::runNextTool(const TurnPtr& t, std::size_t index, std::shared_ptr<std::vector<QString>> lines) {
  if (index < t->calls.size() && t->cancelled()) {
    // Stopped or abandoned: the remaining calls are not run, but each still
    // gets its result so that the conversation stays well formed.
    for (std::size_t i = index; i < t->calls.size(); ++i) {
      ToolResult r{"Error: not run: the turn was stopped", false};
      SessionKeeper::record(t->session, ChatMessage::tool(r.output, t->calls[i].id, true));
      lines->push_back(toolLine(t->calls[i], r));
    }
    index = t->calls.size();
  }
  if (index >= t->calls.size()) {
    if (t->abandoned) return;
    if (t->bubble) {
      // The lines of the calls in order: what showToolCalls writes for all
      // the calls and their results.
      QString text;
      for (const QString& line : *lines) text += line;
      t->bubble->showToolText(text);
    }
    // A stopped turn leaves its steers to its end, which sends them.
    if (!t->cancelled()) drainPendingSteers(t);
    host_.throttledScrollToBottom();
    nextRequest(t);
    return;
  }
  const ToolCall call = t->calls[index];
  // The run is handed over in a slot of its own rather than as the
  // future's result, which the continuation would get as a copy.
  auto slot = std::make_shared<ToolRun>();
  const CommandChecks checks = host_.commandChecks();
  // A new chat's folder is made when a command is to run in it (the file
  // tools make the folders of what they write themselves).
  if (t->session && t->session->workingDirectory == t->workingDirectory && (call.name == "bash" || call.name == "grep"))
    t->session->ensureWorkingDirectory();
  toolRuns_.start(
      [slot, call, wd = t->workingDirectory, checks](const ToolCallStop& stop) {
        ToolRun& run = *slot;
        run.result = ChatToolExecutor::execute(call.name, call.arguments, wd, checks, &stop);
        run.line = toolLine(call, run.result);
        run.length = qtext(run.result.output).size();
      },
      [this, t, index, lines, call, slot](bool finished) {
        if (!finished) {
          // The window goes: this call and those after it get a result
          // now, so that the chat stays well formed; nothing runs on.
          t->abandoned = true;
          SessionKeeper::record(
              t->session,
              ChatMessage::tool("Error: the chat window closed while this tool ran; its result was not kept", call.id,
                                true));
          runNextTool(t, index + 1, lines);
          return;
        }
        ToolRun run = std::move(*slot);
        // The result belongs to the turn's own session, whatever is on screen.
        SessionKeeper::record(t->session,
                              ChatMessage::tool(std::move(run.result.output), call.id, !run.result.success));
        consoleLine(QStringLiteral("[CV] tool_result name=%1 success=%2 len=%3")
                        .arg(qtext(call.name))
                        .arg(run.result.success ? 1 : 0)
                        .arg(run.length)
                        .toStdString());
        lines->push_back(std::move(run.line));
        if (t->abandoned || t != turn_) {
          if (t->abandoned) runNextTool(t, index + 1, lines);
          return;
        }
        runNextTool(t, index + 1, lines);
      });
}

void TurnRunner::showRouting(const TurnPtr& t, const RoutingDecision& decision) {
  QString line = ChatBubbleView::routingLine(decision);
  if (line.startsWith(QStringLiteral("\u2192 "))) line.remove(0, 2);
  t->routeLine = line.toStdString();
  t->decision = decision;
  if (t->bubble) t->bubble->showRouting(decision);
}

void TurnRunner::failTurn(const TurnPtr& t, const QString& reason) {
  if (!isCurrent(t)) return;
  if (t->bubble) t->bubble->showError(reason);
  SessionKeeper::recordAnswer(t->session,
                              SessionKeeper::errorAnswer(reason.toStdString(), t->fallbackModelName, t->routeLine));
  finishStream(t, std::nullopt);
}

void TurnRunner::leaveLoop(const TurnPtr& t, bool limitReached) {
  if (t->stats) t->stats->finish();
  if (t->bubble) {
    if (t->stats) t->bubble->updateStats(t->stats->metrics());
    t->bubble->markInterrupted(limitReached
                                   ? QStringLiteral("max tool iterations (%1) reached").arg(maxRequestsPerTurn)
                                   : QStringLiteral("stopped"));
  }
  finishStream(t, std::nullopt);
}

void TurnRunner::finishStream(const TurnPtr& t, const std::optional<std::string>& text) {
  if (!isCurrent(t)) return;
  if (text && !text->empty())
    SessionKeeper::recordAnswer(t->session, SessionKeeper::answerMessage(*t, *text, t->endReason, t->endError));
  dropProgress(t);
  if (activeAssistantBubble_) {
    activeAssistantBubble_->finalizeThinking();
    activeAssistantBubble_->finalizeBody();
  }
  if (t->stopped) pendingQueue_.clear();
  // Stop ends the answer, not what was typed meanwhile: that goes to the
  // model next, as a steer is meant to. A turn that failed (or reached its
  // limit) leaves what it still held recorded as not sent.
  std::optional<ChatMessage> steered;
  if (t->stopped && !pendingSteers_.empty() && t->session == host_.activeSession())
    steered = takeHeld(pendingSteers_, "[CV] steer sent after stop merged=");
  recordUnsent(t, true,
               QStringLiteral("Not sent: the answer before it did not finish, so this never reached the model."));
  t->phase = ChatTurn::Phase::ended;
  turn_.reset();
  isStreaming_ = false;
  activeAssistantBubble_ = nullptr;
  host_.turnStateChanged();
  host_.focusInput();
  host_.scrollToBottom();
  // Its bubble is on screen already.
  if (steered) send(qtext(steered->text), std::move(steered->images), std::nullopt, true);
}

void TurnRunner::recordUnsent(const TurnPtr& t, bool shown, const QString& reason) {
  const bool steers = !pendingSteers_.empty();
  if (!steers && pendingQueue_.empty()) return;
  if (steers) SessionKeeper::record(t->session, takeHeld(pendingSteers_, "[CV] steer not sent merged="));
  if (!pendingQueue_.empty()) {
    ChatMessage merged = takeHeld(pendingQueue_, "[CV] queue not sent count=");
    if (merged.text.empty() && merged.images.empty()) {
      if (!steers) return;
    } else {
      if (shown && t->session == host_.activeSession()) host_.showUserMessage(qtext(merged.text), merged.images);
      SessionKeeper::record(t->session, std::move(merged));
    }
  }
  // The mark that they were not sent: shown under them, kept in the chat's
  // file, and what leaves them out of later requests.
  if (shown && t->session == host_.activeSession()) {
    ChatBubbleView* bubble = host_.newAnswerBubble();
    bubble->showError(reason);
    bubble->finalizeBody();
  }
  SessionKeeper::recordAnswer(t->session, SessionKeeper::notSentAnswer(reason.toStdString()));
}

// ---------------------------------------------------------------------------
// Plan-then-implement

void TurnRunner::runRPLITurn(const TurnPtr& t, const std::string& prompt) {
  t->phase = ChatTurn::Phase::planning;
  std::weak_ptr<ChatTurn> w = t;
  t->route = ChatRouter::route(prompt, RoutingMode::allAPI, routerContext(), this, [this, w](RoutingDecision d) {
    if (TurnPtr x = w.lock()) onPlanDecision(x, d);
  });
}

void TurnRunner::onPlanDecision(const TurnPtr& t, const RoutingDecision& decision) {
  if (!isCurrent(t) || t->cancelled()) return;
  t->route.reset();
  if (decision.isCloud() && (!decision.cloudAPIKey || decision.cloudAPIKey->empty())) {
    failTurn(t, decision.fallbackReason ? qtext(*decision.fallbackReason)
                                        : QStringLiteral("RPLI needs a cloud API key for the planning "
                                                         "phase. Open Cloud & Routing settings to add one."));
    return;
  }
  if (!decision.isCloud() || !decision.cloudBaseURL || !decision.cloudAPIKey) {
    failTurn(t, QStringLiteral("RPLI: cloud routing failed for planning phase."));
    return;
  }
  consoleLine(fmtConsole("[CV] rpli plan-phase model=%@ baseURL=%@", {qtext(decision.modelName), qtext(*decision.cloudBaseURL)}));
  showRouting(t, decision);

  const std::string wd = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  const std::vector<ChatMessage> head{
      ChatMessage::system("Working directory for implementation: " + wd + "\n\n" + prompts::planningPrompt())};
  nlohmann::json extra = nlohmann::json::object();
  if (decision.disableThinking) extra["enable_thinking"] = false;
  auto* stream = new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                         decision.modelName, std::move(extra));
  t->stream = stream;
  t->rpliPlan = true;
  t->rpliPlanModel = decision.modelName;
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->text.clear();
  t->contentSeen = false;
  t->phase = ChatTurn::Phase::streaming;
  connectStream(t, stream);
  stream->setEncodingCache(encodingCache_);
  stream->streamConversation(head, sentMessages(t), std::vector<nlohmann::json>{});
}

void TurnRunner::planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  ChatBubbleView* bubble = t->bubble;
  t->stats->finish();
  if (bubble) bubble->updateStats(t->stats->metrics());
  if (cancelled) {
    if (bubble) bubble->markInterrupted(QStringLiteral("stopped"));
    finishStream(t, t->text);
    return;
  }
  if (error) {
    t->fallbackModelName = t->rpliPlanModel;
    failTurn(t, QStringLiteral("Planning failed: ") + *error);
    return;
  }
  if (bubble) {
    bubble->finalizeThinking();
    bubble->finalizeBody();
  }
  if (!t->text.empty()) {
    ChatMessage plan = ChatMessage::assistant(t->text);
    AnswerInfo a;
    a.model = t->rpliPlanModel;
    a.stopReason = "rpli-plan";
    a.route = t->routeLine;
    plan.answer = std::move(a);
    SessionKeeper::recordAnswer(t->session, std::move(plan));
  }
  dropProgress(t);
  SessionKeeper::record(t->session, ChatMessage::user(prompts::implementMessage()));
  host_.showUserMessage(qtext(prompts::implementMessage()), {});
  host_.scrollToBottom();
  ChatBubbleView* impl = host_.newAnswerBubble();
  t->bubble = impl;
  activeAssistantBubble_ = impl;

  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  const std::uint16_t port = primary ? primary->port : ModelServerSupervisor::basePort;
  const std::string model = primary ? primary->modelName : std::string();
  showRouting(t, RoutingDecision::local(RouteTarget::large, "rpli-impl", 1.0, port, model, std::nullopt, false));
  consoleLine(QStringLiteral("[CV] rpli impl-phase port=%1 model=%2").arg(port).arg(qtext(model)).toStdString());
  ChatCompletionClient* old = t->stream;
  if (old) {
    old->disconnect(this);
    old->deleteLater();
  }
  t->stream = nullptr;
  t->localServer = ContextKeeper::Server{port, model};
  runToolLoop(t, new ChatCompletionClient(port, model), model);
}

// ---------------------------------------------------------------------------
// Compaction

void TurnRunner::compactNow(std::uint16_t port, std::optional<std::string> modelName) {
  if (isStreaming_ || isCompacting()) return;
  QPointer<TurnRunner> self = this;
  QMetaObject::invokeMethod(
      this,
      [self, port, modelName] {
        if (self && !self->isStreaming_ && !self->isCompacting()) self->runCompaction(port, modelName);
      },
      Qt::QueuedConnection);
}

void TurnRunner::runCompaction(std::uint16_t port, std::optional<std::string> modelName) {
  auto session = host_.activeSession();
  if (!session || turn_) return;
  TurnPtr t = newTurn(ChatTurn::Kind::compaction);
  // More than a compaction keeps: there is something to summarise, whatever
  // the context (else it shows once a summary is asked for).
  if (ContextKeeper::sentMessages(session->conversation).size() > ChatCompaction::tailWindowCount + 2)
    host_.showCompactingBanner();
  const ContextKeeper::Server server{port, modelName.value_or(std::string())};
  std::weak_ptr<ChatTurn> weak = t;
  auto begin = [this, weak, server](std::optional<std::uint32_t> ctx) {
    TurnPtr x = weak.lock();
    if (!isCurrent(x)) return;
    ContextKeeper::CompactionRequest request{server,
                                             ctx,
                                             prompts::requestHead(x->session),
                                             x->session->conversation.size(),
                                             true,
                                             context_.lastRequestFilledContext(server)};
    x->compaction = context_.compact(
        x->session->conversation, std::move(request),
        [this, weak] {
          if (TurnPtr y = weak.lock(); isCurrent(y)) host_.showCompactingBanner();
        },
        [this, weak](ContextKeeper::CompactionResult r) {
          if (TurnPtr y = weak.lock()) compactionEnded(y, std::move(r));
        });
  };
  // A server that is not running has no context to ask.
  if (primaryServer()) {
    context_.whenContextKnown(server, begin);
  } else {
    begin(context_.ctxSize(server.model));
  }
}

void TurnRunner::compactionEnded(const TurnPtr& t, ContextKeeper::CompactionResult r) {
  if (!isCurrent(t)) return;
  dropCompaction(t);
  using Kind = ContextKeeper::CompactionResult::Kind;
  if (r.kind == Kind::nothing) {
    // Asked for by /compact: say why nothing happens.
    host_.hideStatusBanner();
    host_.showNotice(ContextKeeper::nothingToCompactNotice(r.sentBefore, r.afterSummary));
  } else if (r.kind == Kind::done && t->session) {
    host_.hideStatusBanner();
    applyCompaction(t, r);
    // The summary goes where the compacted part ends, mostly out of view:
    // what happened is said where the command was typed.
    host_.showNotice(ContextKeeper::compactedNotice(r.sentBefore, r.sentAfter));
  } else {
    host_.hideStatusBanner();
    host_.showNotice(QStringLiteral("\u25D0 Compaction failed: the model gave no summary. The chat is as it was."));
  }
  turn_.reset();
  host_.refreshServerStatusBanner();
  if (!pendingSteers_.empty()) {
    // Sent while the compaction ran: their bubbles are on screen already.
    ChatMessage merged = takeHeld(pendingSteers_);
    send(qtext(merged.text), std::move(merged.images), std::nullopt, true);
  }
}

}  // namespace fennowl::app::chatui
