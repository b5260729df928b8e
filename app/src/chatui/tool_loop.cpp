#include "chatui/tool_loop.h"

#include <QLocale>

#include "chat/console.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_prompts.h"
#include "chatui/session_keeper.h"
#include "chatui/turn_host.h"
#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

namespace {

// What the turn's requests send of its chat.
std::vector<const ChatMessage*> sentMessages(const ChatTurn& t) {
  if (!t.session) return {};
  return ContextKeeper::sentMessages(t.session->conversation);
}

QString loopText(const std::string& s) { return QString::fromStdString(s); }

// A tool's run as the tool thread hands it over: the result, and what the
// window derives from a large output (its tool line, its length in UTF-16
// units for the console), worked out on that thread.
struct ToolRun {
  ToolResult result;
  QString line;
  qsizetype length = 0;
};

}  // namespace

ToolLoop::ToolLoop(Environment env, ToolLoopOwner& owner, TurnHost& host, ContextKeeper& context, QObject* parent)
    : QObject(parent), env_(std::move(env)), owner_(owner), host_(host), context_(context) {}

ToolLoop::~ToolLoop() { toolRuns_.end(); }

void ToolLoop::run(const TurnPtr& t, ChatCompletionClient* stream, std::optional<std::string> fallbackModelName) {
  if (t->stream && t->stream != stream) t->stream->deleteLater();
  t->stream = stream;
  t->fallbackModelName = std::move(fallbackModelName);
  t->requests = 0;
  t->rpliPlan = false;
  connectStream(t, stream);
  startRequest(t);
}

// The stream's events reach the turn only while it lives.
void ToolLoop::connectStream(const TurnPtr& t, ChatCompletionClient* stream) {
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

void ToolLoop::startRequest(const TurnPtr& t) {
  if (t->cancelled()) {
    leave(t, false);
    return;
  }
  t->requests += 1;
  // Each request has statistics of its own: its time to first token does
  // not count the tools that ran before it.
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->text.clear();
  t->reasoning.clear();
  t->contentSeen = false;
  t->calls.clear();
  t->progressAt = std::chrono::steady_clock::now();
  t->progressBytes = 0;
  t->phase = ChatTurn::Phase::streaming;
  t->stream->setEncodingCache(env_.encodingCache);
  ContextKeeper::Head head = prompts::requestHead(t->session);
  const auto ctx = t->localServer ? context_.ctxSize(t->localServer->model, t->localServer->port) : std::nullopt;
  if (!ctx) {
    t->stream->streamConversation(head.messages, sentMessages(*t), head.tools);
    return;
  }
  // A local model's request is made to fit its context first.
  std::weak_ptr<ChatTurn> weak = t;
  auto valid = [this, weak] {
    TurnPtr x = weak.lock();
    return owner_.isCurrent(x) && !x->cancelled();
  };
  context_.fit(*t->localServer, *ctx, head, sentMessages(*t), valid,
               [this, weak, head, ctx](ContextKeeper::Fit fit) {
                 TurnPtr x = weak.lock();
                 if (!owner_.isCurrent(x)) return;
                 if (x->cancelled()) return leave(x, false);
                 if (fit.tooLarge) {
                   // Nothing more to leave out: the newest message alone is
                   // too large. The user's is refused (and never sent); a
                   // tool's result ends the turn.
                   if (!fit.messages.empty() && fit.messages.back()->role == ChatMessage::Role::user)
                     return owner_.refuse(x, *fit.tooLarge, *ctx);
                   return owner_.failTurn(x, QStringLiteral("The conversation no longer fits the model's context: its newest "
                                                     "message alone takes %1 tokens of a context of %2. Send a new "
                                                     "message to go on; older messages are then summarised.")
                                          .arg(QLocale(QLocale::English).toString(*fit.tooLarge),
                                               QLocale(QLocale::English).toString(*ctx)));
                 }
                 x->stream->streamConversation(head.messages, fit.messages, head.tools);
               });
}

void ToolLoop::onStreamEvent(const TurnPtr& t, const ChatStreamEvent& e) {
  if (!owner_.isCurrent(t) || t->cancelled()) return;
  ChatBubbleView* bubble = t->bubble;
  if (auto* c = std::get_if<event::Content>(&e)) {
    t->stats->recordContentDelta(c->text);
    t->text += c->text;
    t->contentSeen = true;
    SessionKeeper::keepProgress(*t, env_.keepAnswerEvery);
    if (bubble) {
      bubble->enqueueBody(loopText(c->text));
      bubble->updateStats(t->stats->metrics());
    }
    host_.throttledScrollToBottom();
  } else if (auto* th = std::get_if<event::Thinking>(&e)) {
    t->stats->recordToken();
    if (!t->rpliPlan) t->reasoning += th->text;
    if (bubble) bubble->enqueueThinking(loopText(th->text));
    host_.throttledScrollToBottom();
  } else if (auto* u = std::get_if<event::Usage>(&e)) {
    t->stats->applyUsage(u->promptTokens, u->completionTokens);
    if (t->session == host_.activeSession()) context_.noteUsage(u->promptTokens, u->completionTokens);
    if (bubble) bubble->updateStats(t->stats->metrics());
  } else if (auto* calls = std::get_if<event::ToolCalls>(&e)) {
    if (t->rpliPlan) return;
    t->stats->recordToken();
    for (const auto& call : calls->calls)
      consoleLine(consoleFormat("[CV] tool_call name=%@ args=%@", {loopText(call.name), loopText(call.arguments)}));
    t->calls = calls->calls;
  }
}

void ToolLoop::onStreamEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  if (!owner_.isCurrent(t)) return;
  if (t->rpliPlan) {
    owner_.planEnded(t, cancelled || t->stopped, std::move(error));
    return;
  }
  ChatBubbleView* bubble = t->bubble;
  if (cancelled || t->stopped) {
    t->endReason = "aborted";
    t->stats->finish();
    if (bubble) {
      showFinalStats(t);
      bubble->markInterrupted(QStringLiteral("stopped"));
    }
    owner_.finishStream(t, t->text);
    return;
  }
  if (error) {
    t->stats->finish();
    t->endReason = "error";
    t->endError = error->toStdString();
    if (t->contentSeen) {
      if (bubble) {
        showFinalStats(t);
        bubble->markInterrupted(QStringLiteral("interrupted: ") + *error);
      }
      owner_.finishStream(t, t->text);
    } else {
      owner_.failTurn(t, *error);
    }
    return;
  }
  afterRequest(t);
}

void ToolLoop::showFinalStats(const TurnPtr& t) {
  if (!t->bubble || !t->stats) return;
  // A request that received nothing leaves the line as the one before it
  // left it, as the chat read back shows it.
  if (const auto shown = SessionKeeper::shownMetrics(t->stats->settledMetrics())) t->bubble->updateStats(*shown);
}

void ToolLoop::settleAnswerBubble(const TurnPtr& t) {
  if (!t->bubble) return;
  t->bubble->finalizeThinking();
  t->bubble->finalizeBody();
  // The turn goes on in another bubble: this answer's statistics are final.
  showFinalStats(t);
}

ChatBubbleView* ToolLoop::freshAssistantBubble(const TurnPtr& t) {
  ChatBubbleView* bubble = host_.newAnswerBubble();
  t->bubble = bubble;
  // The same model answers on: its answer says where it went like any other.
  if (t->decision) bubble->showRouting(*t->decision);
  host_.scrollToBottom();
  return bubble;
}

void ToolLoop::afterRequest(const TurnPtr& t) {
  if (t->calls.empty()) {
    if (owner_.holdsMessages()) {
      // The answer ends here; the turn asks again with what was held.
      if (!t->text.empty())
        SessionKeeper::recordAnswer(
            t->session,
            SessionKeeper::answerMessage(*t, t->text, SessionKeeper::stopReasonOf(t->stream->finishReason())));
      SessionKeeper::dropProgress(*t);
      if (owner_.drainPendingSteers(t)) {
        settleAnswerBubble(t);
      } else {
        settleAnswerBubble(t);
        // The follow-up's bubble goes below the answer, the next answer below it.
        owner_.drainPendingQueue(t);
      }
      freshAssistantBubble(t);
    } else {
      t->stats->finish();
      t->endReason = SessionKeeper::stopReasonOf(t->stream->finishReason());
      if (t->bubble) {
        showFinalStats(t);
        // An answer the server cut off says so (one of reasoning only too).
        if (t->endReason == "length") {
          // Told apart by the counts: a local server runs until its context
          // is full (the chat asks for no cap of its own).
          const auto ctx = t->localServer ? context_.ctxSize(t->localServer->model, t->localServer->port)
                                          : std::nullopt;
          const ChatStreamMetrics m = t->stats->metrics();
          t->bubble->markInterrupted(SessionKeeper::lengthNote(m.promptTokens, t->stats->effectiveCompletionTokens(),
                                                               ctx, m.completionIsEstimate));
        } else if (!t->contentSeen) {
          t->bubble->markEmptyResponse();
        }
      }
      owner_.finishStream(t, t->text);
      return;
    }
  } else {
    // The answer asks for tools: it is recorded with its route and
    // statistics (the bubble shows them final while the tools run).
    ChatMessage asked = SessionKeeper::answerMessage(*t, t->text, "toolUse");
    asked.toolCalls = t->calls;
    if (!t->reasoning.empty()) asked.reasoning = t->reasoning;
    SessionKeeper::recordAnswer(t->session, std::move(asked));
    SessionKeeper::dropProgress(*t);
    showFinalStats(t);
    t->phase = ChatTurn::Phase::tools;
    runNextTool(t, 0);
    return;
  }
  nextRequest(t);
}

void ToolLoop::nextRequest(const TurnPtr& t) {
  if (t->requests >= maxRequestsPerTurn) {
    leave(t, true);
  } else if (t->cancelled()) {
    leave(t, false);
  } else {
    startRequest(t);
  }
}

void ToolLoop::runNextTool(const TurnPtr& t, std::size_t index) {
  if (index < t->calls.size() && t->cancelled()) {
    // Stopped or abandoned: the remaining calls are not run, but each still
    // gets its result so that the conversation stays well formed.
    for (std::size_t i = index; i < t->calls.size(); ++i) {
      ToolResult r{"Error: not run: the turn was stopped", false};
      SessionKeeper::record(t->session, ChatMessage::tool(r.output, t->calls[i].id, true));
      if (t->bubble) t->bubble->showToolText(ChatBubbleView::toolCallText({t->calls[i]}, std::vector<ToolResult>{r}));
    }
    index = t->calls.size();
  }
  if (index >= t->calls.size()) {
    if (t->abandoned) {
      endAbandoned(t);
      return;
    }
    // Messages typed while the tools ran go to the model with their
    // results; its answer to them goes below them.
    if (!t->cancelled() && owner_.drainPendingSteers(t)) {
      settleAnswerBubble(t);
      freshAssistantBubble(t);
    }
    host_.throttledScrollToBottom();
    nextRequest(t);
    return;
  }
  const ToolCall call = t->calls[index];
  // What runs shows at once; its result follows when it is there.
  if (t->bubble) t->bubble->showToolText(ChatBubbleView::toolCallLine(call));
  host_.throttledScrollToBottom();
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
        run.line = ChatBubbleView::toolResultLine(SessionKeeper::shownResult(run.result));
        run.length = loopText(run.result.output).size();
      },
      [this, t, index, call, slot](bool finished) {
        if (!finished) {
          // The window goes: this call and those after it get a result
          // now, so that the chat stays well formed; nothing runs on.
          t->abandoned = true;
          const ToolResult r{"Error: the chat window closed while this tool ran; its result was not kept", false};
          SessionKeeper::record(t->session, ChatMessage::tool(r.output, call.id, true));
          if (t->bubble) t->bubble->showToolText(ChatBubbleView::toolResultLine(r));
          runNextTool(t, index + 1);
          return;
        }
        ToolRun run = std::move(*slot);
        // The result belongs to the turn's own session, whatever is on screen.
        SessionKeeper::record(t->session,
                              ChatMessage::tool(std::move(run.result.output), call.id, !run.result.success));
        consoleLine(QStringLiteral("[CV] tool_result name=%1 success=%2 len=%3")
                        .arg(loopText(call.name))
                        .arg(run.result.success ? 1 : 0)
                        .arg(run.length)
                        .toStdString());
        if (t->bubble) t->bubble->showToolText(run.line);
        // After a switch the turn is over: its later calls are not run.
        if (!t->abandoned && !owner_.isCurrent(t)) return;
        runNextTool(t, index + 1);
      });
}

void ToolLoop::endAbandoned(const TurnPtr& t) {
  if (t->phase == ChatTurn::Phase::ended) return;
  if (t->phase == ChatTurn::Phase::tools) {
    // The last answer was recorded with its tool calls and statistics.
    t->text.clear();
    t->stats.reset();
  }
  t->phase = ChatTurn::Phase::ended;
  if (t->stats) t->stats->finish();
  if (t->bubble) {
    showFinalStats(t);
    t->bubble->markInterrupted(QStringLiteral("stopped"));
    t->bubble->finalizeThinking();
    t->bubble->finalizeBody();
  }
  // What it had received, and the mark that it was stopped: as it showed.
  SessionKeeper::recordAnswer(t->session, SessionKeeper::answerMessage(*t, t->text, "aborted"));
  SessionKeeper::dropProgress(*t);
}

void ToolLoop::leave(const TurnPtr& t, bool limitReached) {
  // Stopped between two requests, or at the cap: what the last request
  // received was recorded with its tool calls; the turn's end is recorded
  // as it shows.
  t->endReason = limitReached ? SessionKeeper::kToolLimitReason : "aborted";
  if (t->stats) t->stats->finish();
  if (t->bubble) {
    showFinalStats(t);
    t->bubble->markInterrupted(limitReached ? SessionKeeper::toolLimitNote() : QStringLiteral("stopped"));
  }
  // The last answer was recorded with its tool calls and statistics.
  t->text.clear();
  t->stats.reset();
  owner_.finishStream(t, std::string());
}

}  // namespace fennowl::app::chatui
