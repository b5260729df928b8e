#include "chatui/chat_bubble_view.h"

#include "chatui/chat_theme.h"
#include "chatui/elided_label.h"
#include "ui/clamped_label.h"
#include "chatui/markdown_document.h"
#include "chatui/streaming_text_view.h"
#include "chatui/typing_indicator_view.h"

#include <QApplication>
#include <QByteArray>
#include <QClipboard>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace fennowl::app::chatui {

namespace C = style::Colors;
using style::Spacing;

long long graphemeCount(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  long long count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

namespace {

// Lines the routing line may take before it is cut.
constexpr int kRouteLines = 3;

// A text of more than `limit` user-perceived characters cut to its first
// `keep` and "..."; a shorter one unchanged. Reads no further than it must.
QString cutGraphemes(const QString& text, long long limit, long long keep) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype keepEnd = 0;
  for (long long i = 1; i <= limit + 1; ++i) {
    const qsizetype next = finder.toNextBoundary();
    if (next == -1) return text;
    if (i == keep) keepEnd = next;
  }
  return text.left(keepEnd) + QStringLiteral("...");
}

// A tool's output as its line shows it: cutGraphemes(output, 500, 497).
// Outputs run to tens of kilobytes and the line shows a few hundred
// characters, so a head of the output is read first: one that ends after an
// ASCII byte decodes to the same characters as the start of the whole
// output, and a boundary that lies inside it is one of the whole output's
// (whether a boundary falls before a character depends only on that
// character and those before it). When the 500th boundary lies inside the
// head, the output has more than 500 characters and is cut where the whole
// of it would be; otherwise the whole output is read.
QString shownToolOutput(const std::string& output) {
  constexpr std::size_t kHeadBytes = 8192;
  constexpr long long kLimit = 500;
  constexpr long long kKeep = 497;
  std::size_t head = output.size() > kHeadBytes ? kHeadBytes : 0;
  while (head > 0 && static_cast<unsigned char>(output[head - 1]) >= 0x80) --head;
  if (head > 0) {
    const QString text = QString::fromUtf8(output.data(), static_cast<qsizetype>(head));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype keepEnd = 0;
    long long found = 0;
    while (found < kLimit) {
      const qsizetype next = finder.toNextBoundary();
      if (next == -1 || next >= text.size()) break;
      if (++found == kKeep) keepEnd = next;
    }
    if (found == kLimit) return text.left(keepEnd) + QStringLiteral("...");
  }
  return cutGraphemes(QString::fromStdString(output), kLimit, kKeep);
}

// An image thumbnail: scaled down (never up) to at most 200 × 200, corners
// rounded 6, a one-point border in the separator colour.
class Thumbnail : public QWidget {
 public:
  Thumbnail(const QImage& image, QWidget* parent) : QWidget(parent) {
    QSize size = image.size();
    if (size.width() > 200 || size.height() > 200) size.scale(200, 200, Qt::KeepAspectRatio);
    pixmap_ = QPixmap::fromImage(image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    setFixedSize(size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.setClipPath(path);
    p.drawPixmap(rect(), pixmap_);
    p.setClipping(false);
    p.setPen(QPen(C::separatorHairline.resolve(this), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }

 private:
  QPixmap pixmap_;
};

QToolButton* inlineButton(const QString& title, const QFont& font, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(title);
  b->setFont(font);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolButtonStyle(Qt::ToolButtonTextOnly);
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  style::bindColor(b, QPalette::ButtonText, C::textQuiet);
  return b;
}

}  // namespace

namespace {
constexpr qreal kCornerRadius = 12;
// A text appended at once keeps the shaped glyphs of at most so many of
// its paragraphs, the last ones (the ones a growing message shows).
constexpr int kCachedBlocks = 64;
}  // namespace

ChatBubbleView::ChatBubbleView(Role role, QWidget* parent) : AppearanceAwareView(parent), role_(role) {
  // A bubble that grows (streamed text) paints only what changed: the new
  // part and its rounded bottom (see resizeEvent), not all of it again.
  setAttribute(Qt::WA_StaticContents);
  buildUI();
}

void ChatBubbleView::buildUI() {
  const bool assistant = role_ == Role::assistant;
  setObjectName(assistant ? QStringLiteral("chat-bubble-assistant") : QStringLiteral("chat-bubble-user"));
  setDynamicBackground(assistant ? C::chatBubbleAssistant : C::chatBubbleUser);

  stack_ = new QVBoxLayout(this);
  stack_->setSpacing(static_cast<int>(Spacing::sm));
  stack_->setContentsMargins(static_cast<int>(Spacing::xl), static_cast<int>(Spacing::lg),
                             static_cast<int>(Spacing::xl), static_cast<int>(Spacing::lg));

  roleLabel_ = new QLabel(assistant ? QStringLiteral("Assistant") : QStringLiteral("You"), this);
  roleLabel_->setFont(systemFont(12, QFont::DemiBold));
  style::bindColor(roleLabel_, QPalette::WindowText, assistant ? C::accentProgress : C::textSecondary);
  place(roleLabel_, rolePart);

  bodyTextView_ = new StreamingTextView(this);
  bodyTextView_->setObjectName(QStringLiteral("chat-bubble-body"));
  bodyTextView_->setFont(systemFont(14));
  place(bodyTextView_, bodyPart);

  if (assistant) {
    typingIndicator_ = new TypingIndicatorView(this);
    place(typingIndicator_, typingPart);
    // Visible (and empty) statistics line and the Copy button.
    statsLabel();
    copyButton();
    typingIndicator_->show();
    typingIndicator_->startAnimating();
  }
}

void ChatBubbleView::place(QWidget* part, Part rank, Qt::Alignment alignment) {
  part->setProperty("bubblePart", static_cast<int>(rank));
  int index = 0;
  while (index < stack_->count()) {
    QWidget* w = stack_->itemAt(index)->widget();
    if (w != nullptr && w->property("bubblePart").toInt() > static_cast<int>(rank)) break;
    ++index;
  }
  stack_->insertWidget(index, part, 0, alignment);
}

ClampedLabel* ChatBubbleView::routingLabel() {
  if (routingLabel_ == nullptr) {
    // Wraps rather than cutting the model or the reason of a fallback off;
    // a line longer still ends in "…" with the whole text as its tool tip.
    routingLabel_ = new ClampedLabel(kRouteLines, this);
    routingLabel_->setFont(monoFont(11));
    routingLabel_->setObjectName(QStringLiteral("chat-bubble-routing"));
    style::bindColor(routingLabel_, QPalette::WindowText, C::textQuiet);
    routingLabel_->hide();
    place(routingLabel_, routingPart);
  }
  return routingLabel_;
}

QToolButton* ChatBubbleView::thinkingToggle() {
  if (thinkingToggle_ == nullptr) {
    thinkingToggle_ = inlineButton(QStringLiteral("\u25B6 Thinking"), monoFont(11, QFont::Medium), this);
    thinkingToggle_->setObjectName(QStringLiteral("chat-bubble-thinking-toggle"));
    connect(thinkingToggle_, &QToolButton::clicked, this, &ChatBubbleView::toggleThinking);
    thinkingToggle_->hide();
    place(thinkingToggle_, togglePart, Qt::AlignLeft);
  }
  return thinkingToggle_;
}

StreamingTextView* ChatBubbleView::thinkingTextView() {
  if (thinkingTextView_ == nullptr) {
    thinkingTextView_ = new StreamingTextView(this);
    thinkingTextView_->setObjectName(QStringLiteral("chat-bubble-thinking"));
    thinkingTextView_->setFont(monoFont(12));
    thinkingTextView_->hide();
    place(thinkingTextView_, thinkingPart);
  }
  return thinkingTextView_;
}

QLabel* ChatBubbleView::statsLabel() {
  if (statsLabel_ == nullptr) {
    statsLabel_ = new QLabel(this);
    statsLabel_->setFont(monoFont(11));
    statsLabel_->setWordWrap(true);
    statsLabel_->setObjectName(QStringLiteral("chat-bubble-stats"));
    style::bindColor(statsLabel_, QPalette::WindowText, C::textQuiet);
    // Visible in an assistant bubble, hidden in a user bubble.
    statsLabel_->setVisible(role_ == Role::assistant);
    place(statsLabel_, statsPart);
  }
  return statsLabel_;
}

QToolButton* ChatBubbleView::copyButton() {
  if (copyButton_ == nullptr) {
    copyButton_ = inlineButton(QStringLiteral("Copy"), systemFont(11), this);
    copyButton_->setObjectName(QStringLiteral("chat-copy-response"));
    connect(copyButton_, &QToolButton::clicked, this, &ChatBubbleView::copyBody);
    copyButton_->setVisible(role_ == Role::assistant);
    place(copyButton_, copyPart, Qt::AlignLeft);
  }
  return copyButton_;
}

QWidget* ChatBubbleView::imageStackView() {
  // The image row belongs to user bubbles only.
  if (imageStackView_ == nullptr && role_ == Role::user) {
    imageStackView_ = new QWidget(this);
    imageRow_ = new QHBoxLayout(imageStackView_);
    imageRow_->setContentsMargins(0, 0, 0, 0);
    imageRow_->setSpacing(static_cast<int>(Spacing::sm));
    imageRow_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    imageStackView_->hide();
    place(imageStackView_, imagePart);
  }
  return imageStackView_;
}

void ChatBubbleView::paintEvent(QPaintEvent*) {
  auto bg = currentBackground();
  if (!bg) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(*bg);
  p.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

// With static contents only the newly uncovered area is painted on its own:
// the rounded corners that were at the old bottom are painted again too, and
// the whole bubble when its width changes.
void ChatBubbleView::resizeEvent(QResizeEvent* event) {
  AppearanceAwareView::resizeEvent(event);
  const QSize old = event->oldSize();
  const QSize now = event->size();
  if (!old.isValid() || old.width() != now.width()) {
    update();
    return;
  }
  const int corner = static_cast<int>(std::ceil(kCornerRadius)) + 1;
  const int top = std::min(old.height(), now.height()) - corner;
  update(QRect(0, top, now.width(), std::abs(now.height() - old.height()) + corner));
}

int ChatBubbleView::imageCount() const { return imageRow_ != nullptr ? imageRow_->count() : 0; }

// ---------------------------------------------------------------------------
// Streaming buffer

void ChatBubbleView::enqueueBody(const QString& text) {
  if (text.isEmpty()) return;
  pendingBodyFragments_.append(text);
  scheduleFlush();
}

void ChatBubbleView::enqueueThinking(const QString& text) {
  if (text.isEmpty() || suppressThinking_) return;
  pendingThinkingFragments_.append(text);
  scheduleFlush();
}

void ChatBubbleView::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  // Queued on this object: it runs on the event loop's next turn, and not
  // at all once the bubble is gone.
  QMetaObject::invokeMethod(this, &ChatBubbleView::flushPending, Qt::QueuedConnection);
}

void ChatBubbleView::relayout(StreamingTextView* view) { view->notifyHeightChanged(); }

void ChatBubbleView::flushPending() {
  flushScheduled_ = false;
  bool wrote = false;
  if (!pendingThinkingFragments_.isEmpty()) {
    QString joined = pendingThinkingFragments_.join(QString());
    pendingThinkingFragments_.clear();
    thinkingCharCount_ += graphemeCount(joined);
    thinkingToggle()->show();
    if (!thinkingCollapsed_) {
      thinkingToggle_->setText(QStringLiteral("\u25BC Thinking"));
      thinkingTextView()->show();
      thinkingTextView_->setLive(true);
      QTextCursor cursor(thinkingTextView_->textDocument());
      cursor.movePosition(QTextCursor::End);
      if (!thinkingFormat_) thinkingFormat_ = charFormat(monoFont(12), TextRole::textQuiet, palette());
      thinkingTextView_->prepareFor(joined.size(), joined.count(QLatin1Char('\n')));
      cursor.insertText(joined, *thinkingFormat_);
      relayout(thinkingTextView_);
    }
    wrote = true;
  }
  if (!pendingBodyFragments_.isEmpty()) {
    QString joined = pendingBodyFragments_.join(QString());
    pendingBodyFragments_.clear();
    rawBodySource_ += joined;
    hideTypingIndicator();
    // Made once: a font for every streamed piece would cost more than the
    // piece. The colour follows the appearance through its role.
    if (!bodyFormat_) bodyFormat_ = charFormat(systemFont(14), TextRole::textPrimary, palette());
    appendBody(joined, *bodyFormat_);
    wrote = true;
  }
  if (wrote) ++flushCount_;
}

void ChatBubbleView::appendBody(const QString& text, const QTextCharFormat& format) {
  ++bodyGeneration_;
  markdownPending_ = false;
  bodyTextView_->setLive(true);
  QTextDocument* doc = bodyTextView_->textDocument();
  // The block that grows keeps its shaped glyphs: it is laid out, measured
  // and painted again on every piece, and would otherwise be shaped anew
  // each time.
  if (QTextLayout* growing = doc->lastBlock().layout()) growing->setCacheEnabled(true);
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  const QTextBlock last = cursor.block();
  // So do the blocks the text adds (tool lines, lines of the answer): every
  // change of the list repaints the lines on screen, and a line shaped anew
  // for each paint costs more than the paint (a line with an emoji loads the
  // emoji's bitmap each time it is shaped). Marked before the edit ends, so
  // that the layout the edit makes is the one kept.
  // A text of many lines goes in with its lines sharing paragraphs, and only
  // its last paragraphs (the ones on screen) keep their glyphs.
  bodyTextView_->prepareFor(text.size(), text.count(QLatin1Char('\n')));
  cursor.beginEditBlock();
  cursor.insertText(withSharedParagraphs(text), format);
  int marked = 0;
  for (QTextBlock b = doc->lastBlock(); b.isValid() && b != last && marked < kCachedBlocks; b = b.previous(), ++marked) {
    if (QTextLayout* added = b.layout()) added->setCacheEnabled(true);
  }
  cursor.endEditBlock();
  relayout(bodyTextView_);
}

void ChatBubbleView::replaceBody(const QString& text, const QTextCharFormat& format) {
  ++bodyGeneration_;
  markdownPending_ = false;
  QTextDocument* doc = bodyTextView_->textDocument();
  doc->clear();
  QTextCursor cursor(doc);
  cursor.insertText(text, format);
  relayout(bodyTextView_);
}

void ChatBubbleView::hideTypingIndicator() {
  if (typingIndicator_ == nullptr) return;
  if (!typingIndicator_->isHidden()) typingIndicator_->stopAnimating();
  typingIndicator_->hide();
}

void ChatBubbleView::showTypingIndicator() {
  if (typingIndicator_ == nullptr) return;
  typingIndicator_->show();
  typingIndicator_->startAnimating();
}

// ---------------------------------------------------------------------------
// Thinking section

QString ChatBubbleView::collapsedTitle() const {
  return QStringLiteral("\u25B6 Thinking (%1 chars)").arg(thinkingCharCount_);
}

void ChatBubbleView::toggleThinking() {
  thinkingCollapsed_ = !thinkingCollapsed_;
  thinkingTextView()->setVisible(!thinkingCollapsed_);
  thinkingToggle()->setText(thinkingCollapsed_ ? collapsedTitle() : QStringLiteral("\u25BC Thinking"));
  relayout(thinkingTextView_);
}

void ChatBubbleView::finalizeThinking() {
  flushPending();
  if (thinkingTextView_ != nullptr) thinkingTextView_->setLive(false);
  if (thinkingCharCount_ < 1) return;
  thinkingCollapsed_ = true;
  thinkingTextView()->hide();
  thinkingToggle()->show();
  thinkingToggle_->setText(collapsedTitle());
  relayout(thinkingTextView_);
}

// ---------------------------------------------------------------------------
// Final body

void ChatBubbleView::finalizeBody() {
  flushPending();
  hideTypingIndicator();
  bodyTextView_->setLive(false);
  if (role_ != Role::assistant || !markdownEnabled_) return;
  QString source = rawBodySource_.isEmpty() ? bodyTextView_->plainText() : rawBodySource_;
  if (source.isEmpty()) return;
  rawBodySource_ = source;
  ++bodyGeneration_;
  // A long answer on screen is rendered on a worker thread: building its
  // document is a good part of the work, and the window stays responsive
  // meanwhile (the streamed text stays until the rendering replaces it).
  // Messages filled before they are shown are rendered here at once.
  if (source.size() >= offThreadMarkdownLength && bodyTextView_->hasWidth()) {
    renderMarkdownOffThread(source);
    return;
  }
  markdownPending_ = false;
  bodyTextView_->prepareFor(source.size(), source.count(QLatin1Char('\n')));
  setMarkdown(bodyTextView_->textDocument(), source, palette());
  relayout(bodyTextView_);
}

void ChatBubbleView::renderMarkdownOffThread(const QString& source) {
  markdownPending_ = true;
  const quint64 generation = bodyGeneration_;
  const QPalette colors = palette();
  const QFont font = bodyTextView_->font();
  QPointer<ChatBubbleView> self(this);
  QThreadPool::globalInstance()->start([source, colors, font, generation, self] {
    std::unique_ptr<QTextDocument> document = markdownDocument(source, colors, font);
    QCoreApplication* app = QCoreApplication::instance();
    document->moveToThread(app->thread());
    // Back on the main thread: shown if the bubble still exists and its body
    // has not changed since; otherwise dropped.
    QMetaObject::invokeMethod(
        app,
        [doc = document.release(), colors, generation, self] {
          std::unique_ptr<QTextDocument> owned(doc);
          if (self == nullptr || self->bodyGeneration_ != generation || !self->markdownPending_) return;
          self->markdownPending_ = false;
          self->bodyTextView_->replaceDocument(owned.release(), colors);
          self->relayout(self->bodyTextView_);
          Q_EMIT self->bodyReplaced();
        },
        Qt::QueuedConnection);
  });
}

// ---------------------------------------------------------------------------
// Tool calls, routing, statistics

namespace {

// Appends the UTF-8 form of `cp` (a lone surrogate as U+FFFD).
void appendUtf8(std::string& out, unsigned cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads the JSON string that starts at `at` (its opening quote) into
// `out`, escapes decoded; `at` ends past its closing quote. False when it
// is not a well-formed string.
bool readString(std::string_view s, std::size_t& at, std::string& out) {
  auto hex4 = [&](std::size_t from, unsigned& v) {
    if (from + 4 > s.size()) return false;
    v = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  };
  if (at >= s.size() || s[at] != '"') return false;
  for (++at; at < s.size();) {
    const char c = s[at++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= s.size()) return false;
    const char e = s[at++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(at, cp)) return false;
        at += 4;
        unsigned low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && at + 6 <= s.size() && s[at] == '\\' && s[at + 1] == 'u' &&
            hex4(at + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          at += 6;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

void skipSpace(std::string_view s, std::size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
}

// Moves `at` past the JSON value that starts there (any nesting, counted
// rather than recursed into). False when it does not end well.
bool skipValue(std::string_view s, std::size_t& at) {
  std::size_t depth = 0;
  std::string ignored;
  while (at < s.size()) {
    const char c = s[at];
    if (c == '"') {
      ignored.clear();
      if (!readString(s, at, ignored)) return false;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++at;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return true;  // the end of the object the value is in
      --depth;
      ++at;
    } else if (c == ',' && depth == 0) {
      return true;
    } else {
      ++at;
    }
    if (depth == 0 && (c == '"' || c == '}' || c == ']')) {
      // A whole string or container at the top: the value ends here.
      skipSpace(s, at);
      return true;
    }
  }
  return depth == 0;
}

}  // namespace

QString ChatBubbleView::readableArguments(std::string_view arguments) {
  // An object's members as "key: value", in the order of their keys (the
  // order the chat's file keeps them in), a string's text as it is (its
  // line breaks and quotes shown, not escaped), other values as written.
  // Anything else is shown as it came.
  const QString raw = QString::fromUtf8(arguments.data(), static_cast<qsizetype>(arguments.size()));
  std::size_t at = 0;
  skipSpace(arguments, at);
  if (at >= arguments.size() || arguments[at] != '{') return raw;
  ++at;
  std::vector<std::pair<std::string, std::string>> members;
  for (;;) {
    skipSpace(arguments, at);
    if (at < arguments.size() && arguments[at] == '}' && members.empty()) {
      ++at;
      break;
    }
    std::string key;
    if (!readString(arguments, at, key)) return raw;
    skipSpace(arguments, at);
    if (at >= arguments.size() || arguments[at] != ':') return raw;
    ++at;
    skipSpace(arguments, at);
    std::string value;
    if (at < arguments.size() && arguments[at] == '"') {
      if (!readString(arguments, at, value)) return raw;
    } else {
      const std::size_t start = at;
      if (!skipValue(arguments, at)) return raw;
      std::size_t end = at;
      while (end > start && (arguments[end - 1] == ' ' || arguments[end - 1] == '\n' || arguments[end - 1] == '\t' ||
                             arguments[end - 1] == '\r'))
        --end;
      if (end == start) return raw;
      value.assign(arguments.substr(start, end - start));
    }
    members.emplace_back(std::move(key), std::move(value));
    skipSpace(arguments, at);
    if (at < arguments.size() && arguments[at] == ',') {
      ++at;
      continue;
    }
    if (at < arguments.size() && arguments[at] == '}') {
      ++at;
      break;
    }
    return raw;
  }
  skipSpace(arguments, at);
  if (at != arguments.size()) return raw;
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : members) {
    if (!out.empty()) out += ", ";
    out += key + ": " + value;
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

QString ChatBubbleView::toolCallLine(const ToolCall& call) {
  return QStringLiteral("\n\U0001F527 ") + QString::fromStdString(call.name) + QLatin1Char('(') +
         readableArguments(call.arguments) + QStringLiteral(")\n");
}

QString ChatBubbleView::toolResultLine(const ToolResult& r) {
  return QStringLiteral("  ") + (r.success ? QStringLiteral("\u2705") : QStringLiteral("\u274C")) + QLatin1Char(' ') +
         shownToolOutput(r.output) + QLatin1Char('\n');
}

QString ChatBubbleView::toolCallText(const std::vector<ToolCall>& calls,
                                     const std::optional<std::vector<ToolResult>>& results) {
  QString text;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    text += toolCallLine(calls[i]);
    if (results && i < results->size()) text += toolResultLine((*results)[i]);
  }
  return text;
}

void ChatBubbleView::showToolCalls(const std::vector<ToolCall>& calls,
                                   const std::optional<std::vector<ToolResult>>& results) {
  showToolText(toolCallText(calls, results));
}

void ChatBubbleView::showToolText(const QString& text) {
  flushPending();
  markdownEnabled_ = false;
  appendBody(text, charFormat(monoFont(12), TextRole::textSecondary, palette()));
  showTypingIndicator();
}

QString ChatBubbleView::routingLine(const RoutingDecision& d) {
  const QString sep = QStringLiteral("  \u00B7  ");
  QString line = QStringLiteral("\u2192 ");
  if (d.isCloud()) {
    line += (d.target == RouteTarget::cloudFlash ? QStringLiteral("\u26A1") : QStringLiteral("\U0001F680")) +
            QLatin1Char(' ') + QString::fromStdString(d.modelName) + sep + QString::fromStdString(d.label);
  } else {
    // The model that answers first. A fallback's label is no verdict of the
    // classifier (or one that could not be followed): its reason says why
    // the local model answers.
    line += QString::fromStdString(d.modelName.empty() ? std::string("local model") : d.modelName);
    if (!d.fallbackReason)
      line += sep + QString::fromStdString(d.label) + QStringLiteral(" (") + QString::asprintf("%.2f", d.confidence) +
              QStringLiteral(")");
    line += sep + QLatin1Char(':') + QString::number(d.port);
  }
  if (d.disableThinking) line += sep + QStringLiteral("no-think");
  if (d.fallbackReason) line += sep + QStringLiteral("fallback: ") + QString::fromStdString(*d.fallbackReason);
  return line;
}

void ChatBubbleView::showRouting(const RoutingDecision& decision) {
  if (role_ != Role::assistant) return;
  routingLabel()->show();
  // One line, cut at the tail; a cut line shows its whole text as a tool tip.
  routingLabel_->setText(routingLine(decision));
  suppressThinking_ = decision.disableThinking;
}

void ChatBubbleView::showModelLine(const QString& model) {
  if (role_ != Role::assistant) return;
  routingLabel()->show();
  routingLabel_->setText(QStringLiteral("\u2192 ") + model);
}

QString ChatBubbleView::formatStats(const ChatStreamMetrics& m) {
  QString rate = m.tokensPerSecond && *m.tokensPerSecond > 0 && std::isfinite(*m.tokensPerSecond)
                     ? QString::asprintf("%.1f tok/s", *m.tokensPerSecond)
                     : QStringLiteral("n/a tok/s");
  // An answer that ended before the server counted its prompt (stopped,
  // cut off) says nothing of it.
  QString prompt = m.promptTokens ? QStringLiteral("prompt %1").arg(*m.promptTokens)
                   : m.isFinal    ? QString()
                                  : QStringLiteral("prompt n/a");
  QString completion = QStringLiteral("completion ") + (m.completionIsEstimate ? QStringLiteral("~") : QString()) +
                       QString::number(m.completionTokens);
  QString ttft;
  if (!m.ttftSeconds) {
    ttft = QStringLiteral("TTFT n/a");
  } else if (*m.ttftSeconds < 1) {
    ttft = QString::asprintf("TTFT %.0f ms", *m.ttftSeconds * 1000);
  } else {
    ttft = QString::asprintf("TTFT %.2f s", *m.ttftSeconds);
  }
  QString line = rate + QStringLiteral("   ") + (prompt.isEmpty() ? QString() : prompt + QStringLiteral("   ")) +
                 completion + QStringLiteral("   ") + ttft;
  if (!m.isFinal) line += QStringLiteral("  (streaming)");
  return line;
}

void ChatBubbleView::updateStats(const ChatStreamMetrics& metrics) {
  statsLabel()->show();
  statsLabel_->setText(formatStats(metrics));
}

// ---------------------------------------------------------------------------
// Notes and errors

// The three end states flush first: a piece queued in the same turn would
// otherwise land after the note or error, or an answer still in the queue
// would be taken for an empty one.
void ChatBubbleView::showError(const QString& message) {
  flushPending();
  hideTypingIndicator();
  replaceBody(message, charFormat(systemFont(14), TextRole::diagFail, palette()));
  if (statsLabel_ != nullptr) statsLabel_->hide();
  markdownEnabled_ = false;
}

void ChatBubbleView::markInterrupted(const QString& note) {
  flushPending();
  hideTypingIndicator();
  const QString bracketed = QLatin1Char('[') + note + QLatin1Char(']');
  if (!bodyTextView_->textDocument()->isEmpty()) {
    appendBody(QStringLiteral("\n\n") + bracketed, charFormat(systemFont(14), TextRole::textPrimary, palette()));
  } else {
    replaceBody(bracketed, charFormat(systemFont(14), TextRole::textQuiet, palette()));
  }
  markdownEnabled_ = false;
}

void ChatBubbleView::markEmptyResponse() {
  flushPending();
  hideTypingIndicator();
  if (!bodyTextView_->textDocument()->isEmpty()) return;
  replaceBody(QStringLiteral("(no response)"), charFormat(systemFont(14), TextRole::textQuiet, palette()));
  markdownEnabled_ = false;
}

// ---------------------------------------------------------------------------
// Copy and images

void ChatBubbleView::copyBody() {
  QString text = rawBodySource_.isEmpty() ? bodyTextView_->plainText() : rawBodySource_;
  if (text.isEmpty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
  copyButton()->setText(QStringLiteral("Copied!"));
  // The timer belongs to the bubble: it does nothing once the bubble is gone.
  QTimer::singleShot(1500, this, [this] { copyButton_->setText(QStringLiteral("Copy")); });
}

void ChatBubbleView::addImage(const ChatImage& image) {
  if (role_ != Role::user) return;  // assistant bubbles have no image row
  auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(image.base64Data),
                                                QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return;
  QImage picture = QImage::fromData(*decoded);
  if (picture.isNull()) return;
  QWidget* row = imageStackView();
  imageRow_->addWidget(new Thumbnail(picture, row));
  row->show();
}

}  // namespace fennowl::app::chatui
