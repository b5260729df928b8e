// One message of the chat transcript: a rounded panel with a role label
// and a body. An assistant bubble is fed while its answer streams
// (reasoning into a collapsible thinking section, answer text and tool
// lines into the body) and shows a routing line, a statistics line and a
// Copy button; when the answer is complete its body becomes the Markdown
// rendering of the answer, unless tool calls, a note or an error were
// shown. Streamed pieces are written in one batch per event-loop turn.
#pragma once

#include "chatui/engine_types.h"
#include "ui/style.h"

#include <QString>
#include <QTextCharFormat>
#include <QStringList>
#include <optional>
#include <string_view>
#include <vector>

class QLabel;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;
class QWidget;

namespace fennowl::app {
class ClampedLabel;
}

namespace fennowl::app::chatui {

class StreamingTextView;
class ElidedLabel;
class TypingIndicatorView;

class ChatBubbleView : public AppearanceAwareView {
  Q_OBJECT
 public:
  enum class Role { user, assistant };

  explicit ChatBubbleView(Role role, QWidget* parent = nullptr);

  Role role() const { return role_; }

  // Queue a piece of answer (or user) text; empty pieces are ignored.
  void enqueueBody(const QString& text);
  // Queue a piece of reasoning; ignored when empty or while the route has
  // switched thinking off.
  void enqueueThinking(const QString& text);
  void finalizeThinking();
  void finalizeBody();
  void addImage(const ChatImage& image);
  void showToolCalls(const std::vector<ToolCall>& calls, const std::optional<std::vector<ToolResult>>& results);
  // The same with the text toolCallText makes for them, made beforehand.
  void showToolText(const QString& text);
  void showRouting(const RoutingDecision& decision);
  // The model line of a reloaded answer: "→ " and the model's name.
  void showModelLine(const QString& model);
  void updateStats(const ChatStreamMetrics& metrics);
  void showError(const QString& message);
  void markInterrupted(const QString& note);
  void markEmptyResponse();
  void toggleThinking();
  void copyBody();

  static QString formatStats(const ChatStreamMetrics& metrics);
  static QString routingLine(const RoutingDecision& decision);
  // The text that showToolCalls writes into the body. The lines of several
  // calls are the lines of each call (with its result) one after the other:
  // its call line, then its result line.
  static QString toolCallText(const std::vector<ToolCall>& calls, const std::optional<std::vector<ToolResult>>& results);
  // What a call runs: its name and its arguments as a person reads them.
  static QString toolCallLine(const ToolCall& call);
  // The mark and the output (the first 497 characters and "..." of a
  // longer one).
  static QString toolResultLine(const ToolResult& result);
  // A call's arguments as a person reads them: an object's members as
  // "key: value" in the order of their keys, a string value's text itself (its line breaks as line
  // breaks, nothing escaped), other values as the model wrote them;
  // arguments that are no well-formed object as they came. Linear in the
  // text, whatever its nesting.
  static QString readableArguments(std::string_view arguments);

  // Writes the pending pieces now (normally done on the next event-loop
  // turn).
  void flushPending();

  // Parts, for the window and for tests.
  QLabel* roleLabel() const { return roleLabel_; }
  // Parts that most bubbles never show are built on first use (here too).
  ClampedLabel* routingLabel();
  QToolButton* thinkingToggle();
  StreamingTextView* thinkingTextView();
  StreamingTextView* bodyTextView() const { return bodyTextView_; }
  TypingIndicatorView* typingIndicator() const { return typingIndicator_; }
  QWidget* imageStackView();
  QLabel* statsLabel();
  QToolButton* copyButton();
  const QString& rawBodySource() const { return rawBodySource_; }
  bool markdownEnabled() const { return markdownEnabled_; }
  bool thinkingCollapsed() const { return thinkingCollapsed_; }
  long long thinkingCharCount() const { return thinkingCharCount_; }
  bool suppressThinking() const { return suppressThinking_; }
  // How many flushes wrote text (for tests and benchmarks).
  int flushCount() const { return flushCount_; }
  int imageCount() const;
  // Whether the Markdown rendering of a long answer is still being made
  // (off the main thread); the streamed text shows meanwhile.
  bool markdownPending() const { return markdownPending_; }
  // Answers at least this long (UTF-16 units) are rendered off the main
  // thread when their bubble is already on screen.
  static constexpr qsizetype offThreadMarkdownLength = 16 * 1024;

 Q_SIGNALS:
  // The body was replaced by its Markdown rendering made off the main
  // thread: its height has changed.
  void bodyReplaced();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The stack's parts in order; each is placed by its rank.
  enum Part { rolePart, routingPart, togglePart, thinkingPart, typingPart, bodyPart, statsPart, copyPart, imagePart };
  void place(QWidget* part, Part rank, Qt::Alignment alignment = {});
  void buildUI();
  void scheduleFlush();
  void hideTypingIndicator();
  void showTypingIndicator();
  void appendBody(const QString& text, const QTextCharFormat& format);
  void replaceBody(const QString& text, const QTextCharFormat& format);
  void relayout(StreamingTextView* view);
  void renderMarkdownOffThread(const QString& source);
  QString collapsedTitle() const;

  Role role_;
  QLabel* roleLabel_ = nullptr;
  ClampedLabel* routingLabel_ = nullptr;
  QToolButton* thinkingToggle_ = nullptr;
  StreamingTextView* thinkingTextView_ = nullptr;
  StreamingTextView* bodyTextView_ = nullptr;
  TypingIndicatorView* typingIndicator_ = nullptr;
  QString rawBodySource_;
  bool markdownEnabled_ = true;
  QWidget* imageStackView_ = nullptr;
  QHBoxLayout* imageRow_ = nullptr;
  QLabel* statsLabel_ = nullptr;
  QToolButton* copyButton_ = nullptr;
  QVBoxLayout* stack_ = nullptr;
  QStringList pendingBodyFragments_;
  QStringList pendingThinkingFragments_;
  bool flushScheduled_ = false;
  long long thinkingCharCount_ = 0;
  bool thinkingCollapsed_ = false;
  bool suppressThinking_ = false;
  int flushCount_ = 0;
  // Counts the changes of the body: a rendering made off the main thread is
  // shown only if the body has not changed since it was asked for.
  quint64 bodyGeneration_ = 0;
  bool markdownPending_ = false;
  std::optional<QTextCharFormat> bodyFormat_;
  std::optional<QTextCharFormat> thinkingFormat_;
};

// User-perceived characters (grapheme clusters) of a text.
long long graphemeCount(const QString& text);

}  // namespace fennowl::app::chatui
