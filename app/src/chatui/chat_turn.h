// One chat turn of the chat window: everything a send starts and every
// continuation needs to check that it still belongs to the turn on screen.
// A compaction is a turn too (its own kind), so nothing else changes the
// conversation while it waits for its summary.
#pragma once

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
#include "sessions/chat_session.h"

namespace fennowl::app::chatui {

class ChatBubbleView;

struct ChatTurn {
  enum class Kind { chat, compaction };
  enum class Phase { routing, planning, streaming, tools, ended };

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
  std::unique_ptr<ChatCompletionClient> summary;
  QPointer<ChatBubbleView> bubble;
  std::unique_ptr<ChatStreamStats> stats;
  std::optional<std::string> fallbackModelName;
  // The routing line the turn's bubble shows, after its arrow.
  std::optional<std::string> routeLine;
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
  std::optional<std::string> endError;

  // A compaction started by a send: the send goes on when it ends; the
  // message it would record, kept in the session when the compaction is
  // abandoned.
  std::function<void()> then;
  std::optional<ChatMessage> heldSend;

  ~ChatTurn() {
    if (stream) stream->deleteLater();
  }

  bool cancelled() const { return stopped || abandoned; }
};

}  // namespace fennowl::app::chatui
