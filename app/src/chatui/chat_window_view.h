// The chat window's view tree: the session drawer (exactly 260 wide), a
// one-pixel separator and the right pane. The right pane reads, top to
// bottom: status banner, messages, folder label, folder-missing banner,
// image strip and the composer (input, routing dial, Send and Stop); the
// welcome view covers everything below the status banner except the folder
// label and the folder-missing banner. Built once; the window's behaviour
// shows, hides, fills and empties these views.
#pragma once

#include "chatui/engine_types.h"
#include "ui/style.h"

#include <QPushButton>
#include <functional>
#include <vector>

class QLabel;
class QHBoxLayout;
class QMimeData;
class QScrollArea;
class QVBoxLayout;

namespace fennowl::app::chatui {

class ChatBubbleView;
class ChatDrawerSource;
class ChatDrawerView;
class ChatInputTextView;
class ChatWelcomeView;
class ElidedLabel;
class RoutingDialView;

// The message area's document: holds the message list and takes dropped
// images (file URLs, TIFF, PNG).
class ChatConversationDropView : public QWidget {
  Q_OBJECT
 public:
  explicit ChatConversationDropView(QWidget* parent = nullptr);
  // Takes the drop's data; true when it took the drop.
  std::function<bool(const QMimeData*)> onDropImages;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The status banner's looks.
enum class StatusBannerLook {
  serverNotRunning,  // orange
  serverStarting,    // yellow
  serverFailed,      // red, with the failure's message
  notice,            // yellow, the message alone
  compacting,        // yellow
};

class ChatWindowView : public AppearanceAwareView {
  Q_OBJECT
 public:
  // The drawer reads its sessions from `sessions` (held, not owned).
  explicit ChatWindowView(ChatDrawerSource* sessions, QWidget* parent = nullptr);

  static QString statusBannerText(StatusBannerLook look, const QString& message = {});
  void showStatusBanner(StatusBannerLook look, const QString& message = {});
  void hideStatusBanner();

  // Appends a bubble as the last message; laid out at once when asked.
  void addBubble(ChatBubbleView* bubble, bool immediateLayout = true);
  // Makes one message's bubble when it is needed.
  using BubbleMaker = std::function<ChatBubbleView*()>;
  // Replaces the list's bubbles with the messages `makers` make, oldest
  // first. Only the newest are made at once (enough to fill the viewport
  // and a margin above it); older ones are made as the list is scrolled
  // towards its top.
  void setLazyBubbles(std::vector<BubbleMaker> makers);
  // How many older messages have not been made into bubbles yet.
  std::size_t pendingBubbleCount() const { return pendingMakers_.size(); }
  // Makes every message not made yet.
  void materializeAllBubbles();
  // Removes and deletes every bubble (and drops the messages not made yet).
  void removeAllBubbles();
  // Lays the list out and scrolls to its end.
  void scrollToBottom();
  // Scrolls at most once per event-loop turn.
  void throttledScrollToBottom();

  AppearanceAwareView* rightPane() const { return rightPane_; }
  QLabel* statusBanner() const { return statusBanner_; }
  QVBoxLayout* messagesStack() const { return messagesStack_; }
  QScrollArea* scrollView() const { return scrollView_; }
  ChatConversationDropView* dropView() const { return dropView_; }
  QWidget* imagePreviewStack() const { return imagePreviewStack_; }
  QHBoxLayout* imagePreviewRow() const { return imagePreviewRow_; }
  ChatWelcomeView* welcomeView() const { return welcomeView_; }
  ElidedLabel* folderLabel() const { return folderLabel_; }
  QLabel* folderMissingBanner() const { return folderMissingBanner_; }
  // Shown while the chat tools run commands without checks (the Cloud &
  // Routing setting).
  QLabel* toolChecksOffNotice() const { return toolChecksOffNotice_; }
  static QString toolChecksOffText();
  void setToolChecksOffNoticeShown(bool shown);
  ChatDrawerView* drawerView() const { return drawerView_; }
  QWidget* separator() const { return separator_; }
  ChatInputTextView* inputTextView() const { return inputTextView_; }
  QPushButton* sendButton() const { return sendButton_; }
  QPushButton* stopButton() const { return stopButton_; }
  RoutingDialView* routingDial() const { return routingDial_; }
  QWidget* inputRow() const { return inputRow_; }
  // The bubbles made so far, in list order (older messages not made yet are
  // not among them: see pendingBubbleCount).
  std::vector<ChatBubbleView*> bubbles() const;

 Q_SIGNALS:
  // A right click on the folder label, at a global position.
  void folderLabelRightClicked(const QPoint& globalPos);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildUI(ChatDrawerSource* sessions);
  QWidget* makeComposer();
  void fitInputHeight();
  void placeWelcomeView();
  void applyInputStyle();
  void beginBatch();
  void endBatch();
  // Makes up to `count` of the newest messages not made yet and puts them
  // above the list's bubbles. Returns how many it made.
  std::size_t materializeOlder(std::size_t count);
  // Makes older messages while the list is scrolled within a margin of its
  // top, keeping what is on screen in place.
  void fillAboveViewport();
  void scheduleFill();
  // Scrolls a list that has grown to its new end before its bubbles are
  // laid out again.
  void scrollAheadOfLayout();

  AppearanceAwareView* rightPane_ = nullptr;
  QWidget* lowerPane_ = nullptr;
  QLabel* statusBanner_ = nullptr;
  QVBoxLayout* messagesStack_ = nullptr;
  QScrollArea* scrollView_ = nullptr;
  ChatConversationDropView* dropView_ = nullptr;
  QWidget* imagePreviewStack_ = nullptr;
  QHBoxLayout* imagePreviewRow_ = nullptr;
  ChatWelcomeView* welcomeView_ = nullptr;
  ElidedLabel* folderLabel_ = nullptr;
  QLabel* folderMissingBanner_ = nullptr;
  QLabel* toolChecksOffNotice_ = nullptr;
  ChatDrawerView* drawerView_ = nullptr;
  QWidget* separator_ = nullptr;
  ChatInputTextView* inputTextView_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QPushButton* stopButton_ = nullptr;
  RoutingDialView* routingDial_ = nullptr;
  QWidget* inputRow_ = nullptr;
  std::vector<BubbleMaker> pendingMakers_;  // oldest first
  bool filling_ = false;
  bool fillScheduled_ = false;
  bool scrollScheduled_ = false;
  bool batchOpen_ = false;
  bool batchWasVisible_ = false;
};

}  // namespace fennowl::app::chatui
