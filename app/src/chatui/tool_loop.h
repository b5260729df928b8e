// The tool loop of a chat turn: a request to the model, its answer streamed
// into the turn's bubble, the tool calls it asks for run one after another
// (each on a pool thread, its result recorded in the turn's own session),
// and the next request with their results, until an answer asks for no
// tool, the turn is stopped or the request cap is reached. Main thread only.
//
// The turn itself (how it starts and ends, the messages held while it runs)
// belongs to its TurnRunner, which the loop reaches through a
// ToolLoopOwner; what it shows goes through the window's TurnHost.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chatui/chat_turn.h"
#include "chatui/context_keeper.h"
#include "chatui/tool_runs.h"

namespace fennowl::app::chatui {

class ChatBubbleView;
class TurnHost;

// What the tool loop asks of the turns that run it.
class ToolLoopOwner {
 public:
  using TurnPtr = std::shared_ptr<ChatTurn>;
  virtual ~ToolLoopOwner() = default;
  // The turn is the one on screen and not abandoned.
  virtual bool isCurrent(const TurnPtr& t) const = 0;
  // Ends the turn: `text` recorded as its answer when not empty.
  virtual void finishStream(const TurnPtr& t, const std::optional<std::string>& text) = 0;
  // Ends the turn with an error for its answer.
  virtual void failTurn(const TurnPtr& t, const QString& reason) = 0;
  // Ends the turn refusing the user's message that cannot fit the context.
  virtual void refuse(const TurnPtr& t, long long tokens, std::uint32_t ctx) = 0;
  // The plan of a plan-then-implement turn has streamed to its end.
  virtual void planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) = 0;
  // Messages typed during the turn: whether any wait, and recording them
  // in the turn's chat (false: none waited).
  virtual bool holdsMessages() const = 0;
  virtual bool drainPendingSteers(const TurnPtr& t) = 0;
  virtual bool drainPendingQueue(const TurnPtr& t) = 0;
};

class ToolLoop : public QObject {
  Q_OBJECT
 public:
  using TurnPtr = std::shared_ptr<ChatTurn>;
  static constexpr int maxRequestsPerTurn = ChatTurn::maxRequests;

  struct Environment {
    // The encoded messages of the last requests, shared by the turns' streams.
    std::shared_ptr<MessageEncodingCache> encodingCache;
    // How often an answer that streams is kept beside its chat's file.
    std::chrono::milliseconds keepAnswerEvery{2000};
  };

  ToolLoop(Environment env, ToolLoopOwner& owner, TurnHost& host, ContextKeeper& context, QObject* parent = nullptr);
  ~ToolLoop() override;

  // Runs the turn's loop on `stream` (taken over; an earlier stream of the
  // turn goes), its answers recorded with `fallbackModelName`.
  void run(const TurnPtr& t, ChatCompletionClient* stream, std::optional<std::string> fallbackModelName);
  // The stream's events reach the turn only while it lives (a plan's
  // stream too).
  void connectStream(const TurnPtr& t, ChatCompletionClient* stream);
  // Stop: the running tool call ends now (its command killed with
  // everything it started, its wait ended); its result comes back soon
  // after and the loop runs nothing more.
  void stopTools() { toolRuns_.stop(); }
  // Ends the tool runs still going without waiting for them (the window
  // goes): each running call and the calls after it get a result saying so
  // in their turn's session, and the turn runs nothing more.
  void endToolRuns() { toolRuns_.end(); }
  // The turn was abandoned (the window closed, another chat was chosen):
  // its bubble, while it is still there, ends as a stopped one does, and
  // its chat keeps what it received with the same mark. A turn whose tools
  // run ends so once they have handed back their results.
  void endAbandoned(const TurnPtr& t);

 private:
  void startRequest(const TurnPtr& t);
  void onStreamEvent(const TurnPtr& t, const ChatStreamEvent& event);
  void onStreamEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error);
  // Runs the turn's tool call at `index` and those after it, one after
  // another: each one's line shows when it starts, its result when it ends.
  void runNextTool(const TurnPtr& t, std::size_t index);
  void afterRequest(const TurnPtr& t);
  // The loop's next step: the request cap, a stop, or the next request.
  void nextRequest(const TurnPtr& t);
  // Ends the turn between two requests: stopped, or at the request cap.
  void leave(const TurnPtr& t, bool limitReached);
  // The statistics line of the turn's request as it ended (when it has
  // something to show).
  void showFinalStats(const TurnPtr& t);
  // Finalises the bubble of an answer the turn continues after.
  void settleAnswerBubble(const TurnPtr& t);
  // A new assistant bubble for the turn's next answer.
  ChatBubbleView* freshAssistantBubble(const TurnPtr& t);

  Environment env_;
  ToolLoopOwner& owner_;
  TurnHost& host_;
  ContextKeeper& context_;
  ToolRuns toolRuns_;
};

}  // namespace fennowl::app::chatui
