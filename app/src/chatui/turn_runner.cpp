/*
 * Takes typed text through a chat turn: `submit` sends it or holds it, `send` records it and opens
 * the turn, `prepareContext` makes room in the local model's context, `routeTurn` picks where to
 * ask, and `loop_` streams the answer. `turn_` points at the current turn; asynchronous steps hold
 * it weakly and test `isCurrent` when they come back, so a turn that has ended or been abandoned
 * gets nothing more from them. Text typed meanwhile waits in `pendingSteers_` or `pendingQueue_`
 * and is merged into one message when it is taken out. A turn leaves through `finishStream`, the
 * abandoning half of `cancelActiveStream` or, for a compaction, `compactionEnded`, and these reset
 * `turn_`.
 */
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
  // A message without text (images alone) adds no separator: the texts "a", "" and "b" become "a",
  // a blank line, "b". If no message has text or images, the result is empty too, which the
  // queue's callers test for.
  std::string text;
  std::vector<ChatImage> images;
  for (const auto& m : held) {
    if (!m.text.empty()) {
      if (!text.empty()) text += "\n\n";
      text += m.text;
    }
    images.insert(images.end(), m.images.begin(), m.images.end());
  }
  // The count has to be read before the list is cleared.
  if (console) consoleLine(console + std::to_string(held.size()));
  held.clear();
  return ChatMessage::user(std::move(text), std::move(images));
}

}  // namespace

// ---------------------------------------------------------------------------
// State

TurnRunner::TurnRunner(Environment env, TurnHost& host, ContextKeeper& context, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      host_(host),
      context_(context),
      loop_({encodingCache_, env_.keepAnswerEvery}, *this, host, context) {
  // The loop received the same cache in the initialiser list. That list reads `encodingCache_` and
  // `env_` to build `loop_`, so both must be declared before `loop_` in the class.
  context_.setEncodingCache(encodingCache_);
}

// Done in the destructor's body, while the members are still alive: whatever the loop calls back
// while its runs end still finds them.
TurnRunner::~TurnRunner() { loop_.endToolRuns(); }

// For a bubble that is going away while its turn runs on. The steps of a turn test `bubble` for
// null before they use it, so the turn continues and is recorded without being shown.
void TurnRunner::forgetAnswerBubble() {
  if (turn_) turn_->bubble = nullptr;
}

// Two cases: a compaction asked for by itself, which is a turn of its own kind, and one that a
// chat turn needs before its message fits.
bool TurnRunner::isCompacting() const {
  return turn_ && (turn_->kind == ChatTurn::Kind::compaction || turn_->phase == ChatTurn::Phase::compacting);
}

std::uint64_t TurnRunner::turnGeneration() const { return turn_ ? turn_->generation : 0; }

RouterContext TurnRunner::routerContext() const {
  return env_.routerContext ? env_.routerContext() : RouterContext::defaults(env_.servers);
}

// The test callbacks make before they touch a turn. A null pointer fails it even when `turn_` is
// empty as well. `abandoned` counts because `cancelActiveStream` sets it while `turn_` still
// points at the turn, so anything called during that cleanup already sees the turn as over.
bool TurnRunner::isCurrent(const TurnPtr& t) const { return t && t == turn_ && !t->abandoned; }

// Overwrites `turn_` without ending a turn that is there. `submit` therefore steers while one
// runs, and `runCompaction` returns if one exists.
TurnRunner::TurnPtr TurnRunner::newTurn(ChatTurn::Kind kind) {
  auto t = std::make_shared<ChatTurn>();
  t->kind = kind;
  t->generation = nextGeneration_++;
  t->session = host_.activeSession();
  // Taken once for the whole turn; a turn without a session, or whose session names no folder,
  // gets the default one.
  t->workingDirectory = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  turn_ = t;
  return t;
}

// The pointers lead into the session's own conversation, so use them at once and don't keep them
// across a change to it.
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
    // The headline is put inside a sentence that brings its own full stop, so "Out of memory. " is
    // cut to "Out of memory". One made of dots and spaces alone ends up empty and gets the general
    // wording.
    std::string headline = state->headline();
    while (!headline.empty() && (headline.back() == '.' || headline.back() == ' ')) headline.pop_back();
    if (headline.empty()) headline = "it could not start";
    return "The local model failed: " + headline +
           ". Open \u201cSetup & Models\u201d (Ctrl+4) to start it again or choose another model, then send again.";
  }
  return ChatCompletionError::serverNotReady().description();
}

// An unknown model, a missing manifest and an empty projector name all count as no vision, and
// `routeTurn` then fails the message instead of sending its images.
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

// Shows the message now but leaves it out of the conversation until the held ones are taken. That
// is why a later `send` of steers passes `bubbleShown` as true and `drainPendingSteers` shows
// nothing.
void TurnRunner::steer(const QString& text, std::vector<ChatImage> images) {
  host_.showUserMessage(text, images);
  pendingSteers_.push_back(ChatMessage::user(text.toStdString(), std::move(images)));
  consoleLine(QStringLiteral("[CV] steer held pending=%1 len=%2")
                  .arg(pendingSteers_.size())
                  .arg(text.size())
                  .toStdString());
  host_.scrollToBottom();
}

// `bubbleShown` is true for text whose bubble is on screen already, such as a held steer: it is
// recorded and sent without a second bubble. `followUp` is not part of this request; it waits in
// `pendingQueue_`.
void TurnRunner::send(const QString& text, std::vector<ChatImage> images, std::optional<QString> followUp,
                      bool bubbleShown) {
  const bool hasImages = !images.empty();
  ChatMessage userMessage = ChatMessage::user(text.toStdString(), images);
  auto session = host_.activeSession();

  // Every mode but `allAPI` needs the local server running, so the failure is reported here,
  // before a turn exists. Question and error are both recorded when there is a session, and since
  // neither `turn_` nor `isStreaming_` was set, there is nothing to finish.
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
    // Has to come before the context check: `prepareContext` takes the last message of the
    // conversation to be the one being sent.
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
  // Set already while the context is checked and the route chosen, not just when text arrives: a
  // second `submit` in that time must become a steer, and `stop` does nothing while this is false.
  isStreaming_ = true;
  host_.turnStateChanged();
  host_.scrollToBottom();

  // The context is checked and routing runs on a later turn of the event
  // loop.
  std::weak_ptr<ChatTurn> weak = t;
  const std::string prompt = text.toStdString();
  // With `this` as the context object, Qt drops the queued call if the runner is destroyed first.
  // The weak pointer covers the other case, a turn stopped or replaced before the call runs.
  QMetaObject::invokeMethod(
      this,
      [this, weak, prompt, hasImages] {
        TurnPtr turn = weak.lock();
        if (!isCurrent(turn) || turn->cancelled()) return;
        prepareContext(turn, [this, weak, prompt, hasImages] {
          // Tested anew, because this may run much later, after token counts and a whole
          // compaction.
          TurnPtr t2 = weak.lock();
          if (isCurrent(t2) && !t2->cancelled()) routeTurn(t2, prompt, hasImages);
        });
      },
      Qt::QueuedConnection);
}

// The order of the tests matters: plan-then-implement is taken first, whether or not there are
// images. In the other modes a message with images goes to the primary local model or fails,
// without the router being asked; the rest is left to `ChatRouter`.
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
  // The turn keeps the pending decision in `route`, so that `cancelActiveStream` can cancel it and
  // can tell that the turn is still being routed. The callback holds the turn weakly, so that the
  // two do not keep each other alive.
  turn->route = ChatRouter::route(prompt, mode, routerContext(), this, [this, w2](RoutingDecision d) {
    if (TurnPtr t2 = w2.lock()) onRoutingDecision(t2, d, false);
  });
}

// ---------------------------------------------------------------------------
// The context before a turn

std::optional<ContextKeeper::Server> TurnRunner::primaryServer() const {
  // An instance that exists but is not running gives no server here, and `prepareContext` then
  // skips the count.
  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  if (!primary || !primary->state.isRunning()) return std::nullopt;
  return ContextKeeper::Server{primary->port, primary->modelName};
}

// Calls `then` once the message may go out, either directly or after the server has answered. It
// is not called if the turn ends meanwhile or the message is refused. The checks go from cheap to
// dear: an estimate, a count of the whole request, a count of the last message alone, then a
// compaction.
void TurnRunner::prepareContext(const TurnPtr& t, std::function<void()> then) {
  const RoutingMode mode = host_.routingMode();
  const auto server = primaryServer();
  // Only the local model's context is counted: a cloud turn has room.
  if (!server || mode == RoutingMode::allAPI || !t->session || t->session->conversation.empty()) return then();
  std::weak_ptr<ChatTurn> weak = t;
  // The steps below are answered later, so they take the turn through this and give up if it comes
  // back null.
  auto live = [this, weak]() -> TurnPtr {
    TurnPtr x = weak.lock();
    return isCurrent(x) && !x->cancelled() ? x : nullptr;
  };
  context_.whenContextKnown(*server, [this, live, server = *server, mode,
                                      then = std::move(then)](std::optional<std::uint32_t> ctx) mutable {
    TurnPtr now = live();
    if (!now) return;
    // Without a known context size there is nothing to compare with, so the message is sent
    // unchecked.
    if (!ctx) return then();
    // `end` below is the index of the message being sent: with 9 messages it is 8, and that is
    // what a compaction gets as its end. The subtraction relies on the conversation not being
    // empty, which was tested above.
    const ContextKeeper::Head head = prompts::requestHead(now->session);
    // The message being sent is the last one.
    const std::size_t end = now->session->conversation.size() - 1;
    const auto sent = ContextKeeper::sentMessages(now->session->conversation);
    const bool filled = context_.lastRequestFilledContext(server);
    // The estimate saves asking the server for a count, but it is not relied on when the last
    // request to this server filled the context.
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
                     // Over budget: the newest message is counted without the older ones, since
                     // compacting those cannot shrink it. With a budget of 6000, a total of 9000
                     // and 1500 for the last message leads to a compaction; with 7000 for the last
                     // message alone, no summary could make it fit.
                     const std::vector<const ChatMessage*> alone{&counted->session->conversation.back()};
                     context_.count(server, head, alone,
                                    [this, live, server, mode, ctx, end, budget, then = std::move(then)](
                                        std::optional<long long> single) mutable {
                                      TurnPtr last = live();
                                      if (!last) return;
                                      // Refused in `allLocal` alone: in the other modes the route
                                      // is still to be chosen and may lead to a cloud model with
                                      // more room. When this count fails, the compaction is tried
                                      // anyway.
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
  // No text is passed because the answer was recorded just above; with a text, `finishStream`
  // would record a second one.
  finishStream(t, std::nullopt);
}

void TurnRunner::compactInTurn(const TurnPtr& t, const ContextKeeper::Server& server, std::optional<std::uint32_t> ctx,
                               std::size_t end, std::function<void()> then) {
  // Set before the compaction starts: `isCompacting` and `cancelActiveStream` go by this phase,
  // and the end callback ignores a result that finds the turn in another one.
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
        // The turn has still not been routed, so it goes back to the phase in which Stop ends it
        // directly, with no stream to cancel.
        x->phase = ChatTurn::Phase::routing;
        host_.hideStatusBanner();
        if (r.kind == ContextKeeper::CompactionResult::Kind::done) {
          applyCompaction(x, r);
          // The list is made again: the answer goes in a new bubble below it.
          ChatBubbleView* bubble = host_.newAnswerBubble();
          x->bubble = bubble;
          host_.scrollToBottom();
        } else {
          host_.refreshServerStatusBanner();
        }
        // Reached whatever the compaction's result was: if it failed or found nothing to do, the
        // message is sent with the conversation as it is.
        then();
      });
}

void TurnRunner::dropCompaction(const TurnPtr& t) {
  if (!t->compaction) return;
  // Dropped after it has delivered its end.
  std::shared_ptr<ContextKeeper::Compaction> keep = std::move(t->compaction);
  // Often called from the compaction's own callback, and freeing the object there would destroy
  // the function that is running. The timer's lambda keeps it until the event loop comes round,
  // while `t->compaction` is cleared at once.
  QTimer::singleShot(0, this, [keep] {});
}

void TurnRunner::applyCompaction(const TurnPtr& t, const ContextKeeper::CompactionResult& r) {
  auto session = t->session;
  // The conversation changes first, as the list is then made again from it. Queued follow-ups get
  // no bubble here, unlike the steers: theirs is made when the queue is taken out.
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
  // Cleared before anything starts: `cancelActiveStream` takes a set `route` to mean that the
  // decision is still pending, and would cancel that instead of the stream.
  t->route.reset();
  if (decision.isCloud() && (!decision.cloudAPIKey || decision.cloudAPIKey->empty())) {
    failTurn(t, decision.fallbackReason
                    ? qtext(*decision.fallbackReason)
                    : QStringLiteral("No cloud API key configured. Open Cloud & Routing settings to add one."));
    return;
  }
  consoleLine(consoleFormat("[CV] route mode=%@ target=%@ model=%@ label=%@ port=%@ cloud=%@ images=%@",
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
  // Recorded on the local paths, here and in `planEnded`; a cloud stream sets none.
  t->localServer = ContextKeeper::Server{port, modelName};
  loop_.run(t, new ChatCompletionClient(port, modelName, std::move(extra)), modelName);
}

void TurnRunner::beginCloudStream(const TurnPtr& t, const RoutingDecision& decision) {
  // `onRoutingDecision` has already turned away a missing or empty key, so what this mainly
  // catches is a missing base URL, before both are dereferenced below.
  if (!decision.cloudBaseURL || !decision.cloudAPIKey) {
    failTurn(t, QStringLiteral("Cloud routing failed: missing endpoint or API key."));
    return;
  }
  isStreaming_ = true;
  host_.turnStateChanged();
  nlohmann::json extra = nlohmann::json::object();
  // The local server is told the same thing through another field, see `beginStream`.
  if (decision.disableThinking) extra["enable_thinking"] = false;
  loop_.run(t,
              new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                       decision.modelName, std::move(extra)),
              decision.modelName);
}

// True tells the caller that the conversation has a new user message to answer. The merged steers
// go to the turn's own session, whichever chat is on screen.
bool TurnRunner::drainPendingSteers(const TurnPtr& t) {
  if (pendingSteers_.empty()) return false;
  SessionKeeper::record(t->session, takeHeld(pendingSteers_, "[CV] steer drained merged="));
  return true;
}

bool TurnRunner::drainPendingQueue(const TurnPtr& t) {
  if (pendingQueue_.empty()) return false;
  ChatMessage merged = takeHeld(pendingQueue_, "[CV] queue drained count=");
  if (!merged.text.empty() || !merged.images.empty()) {
    // Queued messages were not shown when they were typed, so their one merged bubble appears now,
    // and only if the turn's chat is still on screen. The recording does not depend on that.
    if (t->session == host_.activeSession()) host_.showUserMessage(qtext(merged.text), merged.images);
    SessionKeeper::record(t->session, std::move(merged));
    host_.scrollToBottom();
  }
  return true;
}

// A compaction started by `compactNow` does not set `isStreaming_`, so this leaves it running.
void TurnRunner::stop() {
  if (!isStreaming_) return;
  cancelActiveStream(true);
}

// Two ways to end. With `stopped`, a chat turn ends through `finishStream`, either here or when
// its stream or tool call hands back its end, so `turn_` may still be set on return. Otherwise,
// and for a compaction turn in both cases, the turn is abandoned and `turn_` is empty on return.
void TurnRunner::cancelActiveStream(bool stopped) {
  TurnPtr t = turn_;
  if (!t) return;
  if (stopped && t->kind == ChatTurn::Kind::chat) {
    // A second Stop while the first is still taking effect does nothing.
    if (t->stopped) return;
    t->stopped = true;
    // Tested before the phases because this is also how Stop reaches a turn that is choosing its
    // planning model: that phase is `planning`, which no branch below looks for.
    if (t->route) {
      // Deciding where to go: the classifier is killed and no stream starts.
      t->route->cancel();
      t->route.reset();
      if (t->bubble) t->bubble->markInterrupted(QStringLiteral("stopped"));
      t->endReason = "aborted";
      // An empty text, not a missing one: the stopped answer is still recorded, with the end
      // reason set on the line before, which must therefore come first.
      finishStream(t, std::string());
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
      t->endReason = "aborted";
      finishStream(t, std::string());
    } else if (t->phase == ChatTurn::Phase::tools) {
      // The running call ends now (its command killed, its wait ended); its
      // result comes back soon after, and the loop runs nothing more.
      loop_.stopTools();
    }
    return;
  }

  // Abandon: the turn is over now; what it still receives is dropped or kept
  // only in its own session.
  t->abandoned = true;
  if (t->route) t->route->cancel();
  t->route.reset();
  if (t->stream) {
    // Disconnected before it is cancelled, so that the end the cancel may signal does not reach
    // the loop and finish a turn that is being abandoned.
    t->stream->disconnect(&loop_);
    t->stream->cancel();
  }
  const bool compacting = t->kind == ChatTurn::Kind::compaction || t->phase == ChatTurn::Phase::compacting;
  dropCompaction(t);
  if (compacting) host_.hideStatusBanner();
  if (t->kind == ChatTurn::Kind::chat) {
    // The answer received so far stays in the turn's chat, as Stop keeps
    // it, and its bubble ends as a stopped one. A turn whose tools run
    // ends so when they hand back their results (the window's close ends
    // them at once).
    if (t->phase != ChatTurn::Phase::tools) loop_.endAbandoned(t);
    // Messages typed during the turn belong to its chat, kept there as not
    // sent.
    pendingQueue_.clear();
    // The queue was emptied just above, so this records the steers alone. With `shown` false the
    // session gets them and their mark, but no bubbles are made.
    recordUnsent(t, false,
                 QStringLiteral("Not sent: the chat was closed or left while the answer before it was still being "
                                "written, so this never reached the model."));
  }
  pendingSteers_.clear();
  turn_.reset();
  isStreaming_ = false;
  host_.turnStateChanged();
  if (compacting) host_.refreshServerStatusBanner();
}

void TurnRunner::showRouting(const TurnPtr& t, const RoutingDecision& decision) {
  QString line = ChatBubbleView::routingLine(decision);
  // The stored line goes without the arrow: "→ Local" is kept as "Local". Arrow and space are one
  // UTF-16 unit each, hence the 2.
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
  // As in `refuse`, the error has been recorded, so no text is passed. Whatever the turn still
  // held is then recorded as not sent.
  finishStream(t, std::nullopt);
}

// `text` is the answer still to be recorded; none means that the caller has recorded one. A turn
// that is no longer current is left alone, so a late second end changes nothing.
void TurnRunner::finishStream(const TurnPtr& t, const std::optional<std::string>& text) {
  if (!isCurrent(t)) return;
  // An answer with no text is kept too: its end (stopped, the cap) and its
  // statistics show again when the chat is read back.
  if (text) SessionKeeper::recordAnswer(t->session, SessionKeeper::answerMessage(*t, *text, t->endReason, t->endError));
  SessionKeeper::dropProgress(*t);
  if (t->bubble) {
    t->bubble->finalizeThinking();
    t->bubble->finalizeBody();
  }
  // Stop drops the queued follow-ups, and does so before `recordUnsent`, which would otherwise
  // keep them in the chat as not sent.
  if (t->stopped) pendingQueue_.clear();
  // Stop ends the answer, not what was typed meanwhile: that goes to the
  // model next, as a steer is meant to. A turn that failed (or reached its
  // limit) leaves what it still held recorded as not sent.
  std::optional<ChatMessage> steered;
  // Taken out before `recordUnsent`, so that they are not marked as not sent. This needs the
  // turn's chat on screen because `send` writes to the active session; for another chat they stay
  // held and are recorded there as not sent.
  if (t->stopped && !pendingSteers_.empty() && t->session == host_.activeSession())
    steered = takeHeld(pendingSteers_, "[CV] steer sent after stop merged=");
  recordUnsent(t, true,
               QStringLiteral("Not sent: the answer before it did not finish, so this never reached the model."));
  t->phase = ChatTurn::Phase::ended;
  // The old turn has to be cleared before the steers are sent. `send` sets `turn_` and
  // `isStreaming_` for the new turn, so it comes last: a reset after it would wipe that turn.
  turn_.reset();
  isStreaming_ = false;
  host_.turnStateChanged();
  host_.focusInput();
  host_.scrollToBottom();
  // Its bubble is on screen already.
  if (steered) send(qtext(steered->text), std::move(steered->images), std::nullopt, true);
}

// Records the steers first, then the queue, and closes them with one mark for both. `shown`
// decides about bubbles alone, and the steers get none here because theirs were made when they
// were typed.
void TurnRunner::recordUnsent(const TurnPtr& t, bool shown, const QString& reason) {
  const bool steers = !pendingSteers_.empty();
  if (!steers && pendingQueue_.empty()) return;
  if (steers) SessionKeeper::record(t->session, takeHeld(pendingSteers_, "[CV] steer not sent merged="));
  if (!pendingQueue_.empty()) {
    ChatMessage merged = takeHeld(pendingQueue_, "[CV] queue not sent count=");
    if (merged.text.empty() && merged.images.empty()) {
      // With no steers and an empty queued message, nothing was recorded, so there is nothing to
      // mark.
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
  // The plan is routed as `allAPI` whatever the window's mode is, since this phase needs a cloud
  // model; `onPlanDecision` rejects any other decision.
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
  consoleLine(consoleFormat("[CV] rpli plan-phase model=%@ baseURL=%@", {qtext(decision.modelName), qtext(*decision.cloudBaseURL)}));
  showRouting(t, decision);

  const std::string wd = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  // The planner gets its own system message in place of the usual head and, further down, an empty
  // list of tools: it can write a plan but not act on it.
  const std::vector<ChatMessage> head{
      ChatMessage::system("Working directory for implementation: " + wd + "\n\n" + prompts::planningPrompt())};
  nlohmann::json extra = nlohmann::json::object();
  if (decision.disableThinking) extra["enable_thinking"] = false;
  auto* stream = new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                         decision.modelName, std::move(extra));
  t->stream = stream;
  t->rpliPlan = true;
  t->rpliPlanModel = decision.modelName;
  // This stream is started here and not through `loop_.run`, so the turn's statistics, text and
  // phase are set by hand.
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->text.clear();
  t->contentSeen = false;
  t->phase = ChatTurn::Phase::streaming;
  // Connected before the request is made, so that no signal of the stream is missed.
  loop_.connectStream(t, stream);
  stream->setEncodingCache(encodingCache_);
  stream->streamConversation(head, sentMessages(t), std::vector<nlohmann::json>{});
}

// Ends the first half of the turn. A stopped or failed plan finishes the turn; otherwise the same
// turn goes on with the local model, so `turn_` stays as it is and Stop works on both halves.
void TurnRunner::planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  ChatBubbleView* bubble = t->bubble;
  t->stats->finish();
  if (bubble) bubble->updateStats(t->stats->metrics());
  if (cancelled) {
    if (bubble) bubble->markInterrupted(QStringLiteral("stopped"));
    t->endReason = "aborted";
    finishStream(t, t->text);
    return;
  }
  if (error) {
    // Set before `failTurn`, which records this name with the error: the model that failed is the
    // planner.
    t->fallbackModelName = t->rpliPlanModel;
    failTurn(t, QStringLiteral("Planning failed: ") + *error);
    return;
  }
  if (bubble) {
    bubble->finalizeThinking();
    bubble->finalizeBody();
  }
  // An empty plan is not recorded, but the implementation still starts.
  if (!t->text.empty()) {
    ChatMessage plan = ChatMessage::assistant(t->text);
    AnswerInfo a;
    a.model = t->rpliPlanModel;
    a.stopReason = "rpli-plan";
    a.route = t->routeLine;
    plan.answer = std::move(a);
    SessionKeeper::recordAnswer(t->session, std::move(plan));
  }
  SessionKeeper::dropProgress(*t);
  // Recorded after the plan, so that the local model reads the plan as an earlier answer and this
  // instruction as the message to act on.
  SessionKeeper::record(t->session, ChatMessage::user(prompts::implementMessage()));
  host_.showUserMessage(qtext(prompts::implementMessage()), {});
  host_.scrollToBottom();
  ChatBubbleView* impl = host_.newAnswerBubble();
  t->bubble = impl;

  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  const std::uint16_t port = primary ? primary->port : ModelServerSupervisor::basePort;
  const std::string model = primary ? primary->modelName : std::string();
  showRouting(t, RoutingDecision::local(RouteTarget::large, "rpli-impl", 1.0, port, model, std::nullopt, false));
  consoleLine(QStringLiteral("[CV] rpli impl-phase port=%1 model=%2").arg(port).arg(qtext(model)).toStdString());
  ChatCompletionClient* old = t->stream;
  if (old) {
    // Disconnected so that nothing late from the planner reaches the loop, which is about to serve
    // another stream. `deleteLater` waits for the event loop because this may be running inside
    // one of the old client's own signals.
    old->disconnect(&loop_);
    old->deleteLater();
  }
  t->stream = nullptr;
  t->localServer = ContextKeeper::Server{port, model};
  loop_.run(t, new ChatCompletionClient(port, model), model);
}

// ---------------------------------------------------------------------------
// Compaction

void TurnRunner::compactNow(std::uint16_t port, std::optional<std::string> modelName) {
  if (isStreaming_ || isCompacting()) return;
  QPointer<TurnRunner> self = this;
  QMetaObject::invokeMethod(
      this,
      [self, port, modelName] {
        // The same test as above, made again: a turn may have started between the request and this
        // queued call.
        if (self && !self->isStreaming_ && !self->isCompacting()) self->runCompaction(port, modelName);
      },
      Qt::QueuedConnection);
}

void TurnRunner::runCompaction(std::uint16_t port, std::optional<std::string> modelName) {
  auto session = host_.activeSession();
  if (!session || turn_) return;
  // From here on `isCompacting` is true, so `submit` holds new text as steers, which
  // `compactionEnded` sends.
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
    // No message is waiting to be sent, so the end is the whole conversation: with 9 messages it
    // is 9, where `compactInTurn` would pass 8.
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
    // This also puts the bubbles of the held steers back, which the `send` at the end relies on
    // when it says they are shown.
    applyCompaction(t, r);
    // The summary goes where the compacted part ends, mostly out of view:
    // what happened is said where the command was typed.
    host_.showNotice(ContextKeeper::compactedNotice(r.sentBefore, r.sentAfter));
  } else {
    host_.hideStatusBanner();
    host_.showNotice(QStringLiteral("\u25D0 Compaction failed: the model gave no summary. The chat is as it was."));
  }
  // Cleared before the steers are sent, because `send` puts its new turn in `turn_`.
  turn_.reset();
  host_.refreshServerStatusBanner();
  if (!pendingSteers_.empty()) {
    // Sent while the compaction ran: their bubbles are on screen already.
    ChatMessage merged = takeHeld(pendingSteers_);
    // However many were typed, they become one message and one turn: "a" and "b" are sent as "a",
    // a blank line, "b".
    send(qtext(merged.text), std::move(merged.images), std::nullopt, true);
  }
}

}  // namespace fennowl::app::chatui
