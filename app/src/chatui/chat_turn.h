// One chat turn of the chat window: everything a send starts and every
// continuation needs to check that it still belongs to the turn on screen.
// A compaction asked for by /compact is a turn too (its own kind), so
// nothing else changes the conversation while it waits for its summary; a
// send compacts within its own turn before it routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>

#include "chat/router.h"
#include "chat/stats.h"
#include "chat/chat_client.h"
#include "chatui/context_keeper.h"
#include "sessions/chat_session.h"

namespace fennowl::app::chatui {

class ChatBubbleView;

struct ChatTurn {
  enum class Kind { chat, compaction };
  // compacting: the chat is compacted before the turn routes.
  enum class Phase { routing, compacting, planning, streaming, tools, ended };

  // The most requests to the model one turn's tool loop makes.
  static constexpr int maxRequests = 200;

  Kind kind = Kind::chat;
  std::uint64_t generation = 0;
  // The session the turn started in: everything it records goes there.
  std::shared_ptr<ChatSession> session;
  // The tools' working folder, fixed when the turn starts.
  std::string workingDirectory;
  Phase phase = Phase::routing;

  // Stop was pressed (or the routing mode changed): the turn ends at its
  // next step through finishStream.
  bool stopped = false;
  // Cancelled without Stop (a switch, a close): the turn has already been
  // ended; whatever still arrives touches neither the window nor another
  // session.
  bool abandoned = false;

  std::shared_ptr<RouteCall> route;
  QPointer<ChatCompletionClient> stream;
  std::shared_ptr<ContextKeeper::Compaction> compaction;
  // The local server the turn's stream goes to (none: the cloud): its
  // requests are made to fit its context.
  std::optional<ContextKeeper::Server> localServer;
  QPointer<ChatBubbleView> bubble;
  std::unique_ptr<ChatStreamStats> stats;
  std::optional<std::string> fallbackModelName;
  // The routing line the turn's bubble shows, after its arrow, and the
  // decision it tells: an answer continued in a new bubble (a queued
  // follow-up's, a steer's) is labelled with it too.
  std::optional<std::string> routeLine;
  std::optional<RoutingDecision> decision;
  bool rpliPlan = false;        // the stream is the plan of a plan-then-implement turn
  std::string rpliPlanModel;    // the planning decision's model

  // The tool loop.
  int requests = 0;
  std::string text;
  std::string reasoning;
  bool contentSeen = false;
  std::vector<ToolCall> calls;
  // How the turn's last answer ended, for its record: "stop", "length",
  // "aborted" (stopped), "error" (the stream failed after some text).
  std::string endReason = "stop";
  // The answer kept beside the chat's file while it streams: when it was
  // last kept, its length then, and whether there is one to remove.
  std::chrono::steady_clock::time_point progressAt;
  std::size_t progressBytes = 0;
  bool progressKept = false;
  std::optional<std::string> endError;

  ~ChatTurn() {
    if (stream) stream->deleteLater();
  }

  bool cancelled() const { return stopped || abandoned; }
};

}  // namespace fennowl::app::chatui
