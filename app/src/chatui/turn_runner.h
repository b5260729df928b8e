// The chat window's turns: a send starts one (routing, the model stream,
// the tool loop, plan-then-implement), a compaction is one of its own, and
// messages typed during a turn and follow-ups queued behind it wait here
// until the turn takes them. Main thread only.
//
// Every send makes one ChatTurn with a new generation number; every
// continuation (routing result, stream event, tool result, summary) first
// checks that its turn is still the current one. Stop, a session switch and
// closing the window cancel the turn: the classifier is killed and the stream
// aborted, the answer received so far kept. Stop ends a running tool call at
// once (its command killed with everything it started, its wait ended);
// after a switch a running tool finishes and its result goes only to the
// turn's own session.
//
// What a turn shows goes through a TurnHost: the window's bubbles, banner
// and labels. The requests to the model and the tool calls they ask for
// run in the turn's ToolLoop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/router.h"
#include "chatui/chat_turn.h"
#include "chatui/context_keeper.h"
#include "chatui/tool_loop.h"
#include "chatui/turn_host.h"
#include "core/manifest.h"
#include "core/services.h"
#include "sessions/chat_session.h"
#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

class ChatBubbleView;

class TurnRunner : public QObject, private ToolLoopOwner {
  Q_OBJECT
 public:
  static constexpr int maxRequestsPerTurn = ToolLoop::maxRequestsPerTurn;

  struct Environment {
    // The model-server supervisor (held, not owned; may be none).
    ModelServerSupervisor* servers = nullptr;
    std::function<RouterContext()> routerContext;
    std::function<std::optional<ModelManifest>()> manifest;
    // How often an answer that streams is kept beside its chat's file.
    std::chrono::milliseconds keepAnswerEvery{2000};
  };

  TurnRunner(Environment env, TurnHost& host, ContextKeeper& context, QObject* parent = nullptr);
  ~TurnRunner() override;

  bool isStreaming() const { return isStreaming_; }
  bool isCompacting() const;
  // The current turn's generation (0 when idle).
  std::uint64_t turnGeneration() const;
  const std::vector<ChatMessage>& pendingSteers() const { return pendingSteers_; }
  const std::vector<ChatMessage>& pendingQueue() const { return pendingQueue_; }

  // A message to send now, or, while a turn or a compaction runs, to hold
  // until it takes it (a steer).
  void submit(const QString& text, std::vector<ChatImage> images);
  // Starts a turn: the message is recorded, the chat compacted first when
  // what the model would be sent does not fit its context (a message that
  // cannot fit at all is refused), then routed. `bubbleShown`: the
  // message's bubble is on screen already (it waited as a steer).
  void send(const QString& text, std::vector<ChatImage> images, std::optional<QString> followUp,
            bool bubbleShown = false);
  // /compact: compacts the chat on screen, or says why there is nothing to.
  void compactNow(std::uint16_t port, std::optional<std::string> modelName);
  bool modelSupportsVision(const std::optional<std::string>& modelId) const;
  // Stop: the turn ends at its next step, keeping what it received.
  void stop();
  void cancelActiveStream(bool stopped = false);
  // The answer bubble the turn writes to is gone with the list.
  void forgetAnswerBubble();
  // Ends the tool runs still going without waiting for them (the window
  // goes): each running call and the calls after it get a result saying so
  // in their turn's session, and the turn runs nothing more.
  void endToolRuns() { loop_.endToolRuns(); }
  // Where a send may go and what it reads: the window's, or the defaults.
  RouterContext routerContext() const;

 private:
  using TurnPtr = std::shared_ptr<ChatTurn>;

  // Sending.
  void steer(const QString& text, std::vector<ChatImage> images);
  void routeTurn(const TurnPtr& t, const std::string& prompt, bool hasImages);
  void onRoutingDecision(const TurnPtr& t, const RoutingDecision& decision, bool hasImages);
  void beginStream(const TurnPtr& t, std::uint16_t port, const std::string& modelName, bool disableThinking);
  void beginCloudStream(const TurnPtr& t, const RoutingDecision& decision);
  bool isServerHealthy() const;
  // Why a local turn cannot start now, in words with what to do.
  std::string serverUnavailableReason() const;
  // What the turn's requests send of its chat.
  std::vector<const ChatMessage*> sentMessages(const TurnPtr& t) const;
  TurnPtr newTurn(ChatTurn::Kind kind);

  // ToolLoopOwner
  bool isCurrent(const TurnPtr& t) const override;
  void finishStream(const TurnPtr& t, const std::optional<std::string>& text) override;
  // Ends the turn with an error for its answer: shown in the bubble and
  // kept in the turn's chat with its reason.
  void failTurn(const TurnPtr& t, const QString& reason) override;
  void refuse(const TurnPtr& t, long long tokens, std::uint32_t ctx) override;
  void planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) override;
  bool holdsMessages() const override { return !pendingSteers_.empty() || !pendingQueue_.empty(); }
  bool drainPendingSteers(const TurnPtr& t) override;
  bool drainPendingQueue(const TurnPtr& t) override;

  // The routing line on the turn's bubble, kept with its answers.
  void showRouting(const TurnPtr& t, const RoutingDecision& decision);
  // Records the held steers and queued follow-ups in the turn's chat as not
  // sent: the messages, then an answer that says so with `reason` (in a
  // bubble too when `shown` and the chat is on screen).
  void recordUnsent(const TurnPtr& t, bool shown, const QString& reason);

  // Plan-then-implement.
  void runRPLITurn(const TurnPtr& t, const std::string& prompt);
  void onPlanDecision(const TurnPtr& t, const RoutingDecision& decision);

  // The context: the primary server when it runs, the check before a turn
  // routes.
  std::optional<ContextKeeper::Server> primaryServer() const;
  void prepareContext(const TurnPtr& t, std::function<void()> then);
  void compactInTurn(const TurnPtr& t, const ContextKeeper::Server& server, std::optional<std::uint32_t> ctx,
                     std::size_t end, std::function<void()> then);
  void applyCompaction(const TurnPtr& t, const ContextKeeper::CompactionResult& r);
  void dropCompaction(const TurnPtr& t);

  // /compact.
  void runCompaction(std::uint16_t port, std::optional<std::string> modelName);
  void compactionEnded(const TurnPtr& t, ContextKeeper::CompactionResult r);

  Environment env_;
  TurnHost& host_;
  ContextKeeper& context_;

  TurnPtr turn_;
  // The encoded messages of the last requests, shared by the turns' streams.
  std::shared_ptr<MessageEncodingCache> encodingCache_ = std::make_shared<MessageEncodingCache>();
  std::uint64_t nextGeneration_ = 1;
  bool isStreaming_ = false;
  std::vector<ChatMessage> pendingSteers_;
  std::vector<ChatMessage> pendingQueue_;
  ToolLoop loop_;
};

}  // namespace fennowl::app::chatui
