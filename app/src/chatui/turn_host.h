// The chat window as a turn sees it: its bubbles, banner and labels, the
// session on screen and the settings a turn reads. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "chat/messages.h"
#include "chat/router.h"
#include "sessions/chat_session.h"
#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

class ChatBubbleView;

// The window as a turn sees it.
class TurnHost {
 public:
  virtual ~TurnHost() = default;
  // The session on screen (none: no store).
  virtual std::shared_ptr<ChatSession> activeSession() const = 0;
  virtual RoutingMode routingMode() const = 0;
  // A user bubble with the text and images, at the end of the list.
  virtual void showUserMessage(const QString& text, const std::vector<ChatImage>& images) = 0;
  // A new, empty assistant bubble at the end of the list.
  virtual ChatBubbleView* newAnswerBubble() = 0;
  virtual void scrollToBottom() = 0;
  virtual void throttledScrollToBottom() = 0;
  // The turn started or ended: Send and Stop follow.
  virtual void turnStateChanged() = 0;
  virtual void focusInput() = 0;
  // The session's user message was recorded and goes to the model: its
  // folder is used, the labels, the welcome view and the drawer follow.
  virtual void userMessageRecorded(const std::shared_ptr<ChatSession>& session) = 0;
  virtual void updateFolderLabel() = 0;
  virtual void refreshServerStatusBanner() = 0;
  // Whether the tools' commands run with the checks, read when a tool
  // call starts (the setting may change between calls).
  virtual CommandChecks commandChecks() = 0;
  // The banner while a compaction runs; hidden when it ends.
  virtual void showCompactingBanner() = 0;
  virtual void hideStatusBanner() = 0;
  // A notice where the user types, until their next action.
  virtual void showNotice(const QString& text) = 0;
  // The conversation on screen was replaced: its bubbles are made again.
  virtual void rebuildMessageList() = 0;
};

}  // namespace fennowl::app::chatui
