#include "chatui/chat_window_view.h"

#include "chatui/banded_paint.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_theme.h"
#include "chatui/chat_welcome_view.h"
#include "chatui/elided_label.h"
#include "chatui/mime_images.h"
#include "chatui/routing_dial_view.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace fennowl::app::chatui {

namespace C = style::Colors;
using style::Spacing;

namespace {

// The one-pixel vertical line between the drawer and the right pane.
class VerticalSeparator : public QWidget {
 public:
  explicit VerticalSeparator(QWidget* parent) : QWidget(parent) {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), C::separatorHairline.resolve(this));
  }
};

void setTextColor(QLabel* label, TextRole role) {
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, resolve(role, label->parentWidget() ? label->parentWidget()->palette()
                                                                         : label->palette()));
  label->setPalette(pal);
  label->setProperty("fennowlTextRole", static_cast<int>(role));
}

// The message list's layout: a vertical box whose items sit one below the
// other at their height for the list's width, the stretch at the end taking
// what is left. When every message already sits where the box would put it
// (the list has grown below its last message, which was given its new height
// already), the box is not laid out again: laying it out would only set
// every message's unchanged geometry once more.
class MessageStackLayout : public QVBoxLayout {
 public:
  explicit MessageStackLayout(QWidget* parent) : QVBoxLayout(parent) {}

  void setGeometry(const QRect& rect) override {
    if (isInPlace(rect)) {
      QLayout::setGeometry(rect);
      return;
    }
    QVBoxLayout::setGeometry(rect);
  }

 private:
  bool isInPlace(const QRect& rect) const {
    const int gap = spacing();
    const int n = count();
    if (gap < 0 || n < 2 || alignment() != Qt::Alignment()) return false;
    const QRect inner = rect.marginsRemoved(contentsMargins());
    if (!inner.isValid()) return false;
    // The stretch ends the list; everything before it is a message.
    if (itemAt(n - 1)->spacerItem() == nullptr || stretch(n - 1) != 1) return false;
    int y = inner.top();
    bool first = true;
    for (int i = 0; i < n - 1; ++i) {
      QLayoutItem* item = itemAt(i);
      QWidget* w = item->widget();
      if (w == nullptr) return false;
      if (item->isEmpty()) continue;
      if (item->alignment() != Qt::Alignment() || !item->hasHeightForWidth() || stretch(i) != 0) return false;
      const QSize min = item->minimumSize();
      const QSize max = item->maximumSize();
      if (min.width() > inner.width() || max.width() < inner.width()) return false;
      const int height = item->heightForWidth(inner.width());
      if (height < min.height() || height > max.height()) return false;
      if (!first) y += gap;
      first = false;
      if (w->geometry() != QRect(inner.left(), y, inner.width(), height)) return false;
      y += height;
    }
    // The messages fit: the stretch takes the rest, nothing is squeezed.
    return y <= inner.bottom() + 1;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// ChatConversationDropView

ChatConversationDropView::ChatConversationDropView(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  // Opaque, and what it shows stays where it is when it grows: scrolling the
  // list moves the pixels on screen and paints only what comes into view.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_StaticContents);
}

// The window's content background, as the pane beneath would paint it.
void ChatConversationDropView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.fillRect(event->rect(), C::chatContentBg.resolve(palette()));
}

void ChatConversationDropView::dragEnterEvent(QDragEnterEvent* event) {
  if (hasImageContent(event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void ChatConversationDropView::dragMoveEvent(QDragMoveEvent* event) {
  if (hasImageContent(event->mimeData())) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void ChatConversationDropView::dropEvent(QDropEvent* event) {
  bool taken = onDropImages ? onDropImages(event->mimeData()) : false;
  if (taken) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------------------
// ChatWindowView

ChatWindowView::ChatWindowView(ChatDrawerSource* sessions, QWidget* parent) : AppearanceAwareView(parent) {
  setWindowTitle(QStringLiteral("Fennowl Chat"));
  resize(960, 640);
  buildUI(sessions);
  // 700 × 400 at least, and wide enough for the welcome view's two card
  // columns beside the drawer (the welcome view scrolls when it is lower
  // than its cards).
  setMinimumSize(std::max(700, drawerView_->width() + separator_->width() + welcomeView_->widthToFit()), 400);
}

void ChatWindowView::buildUI(ChatDrawerSource* sessions) {
  setDynamicBackground(C::chatContentBg);

  // Right pane.
  rightPane_ = new AppearanceAwareView(this);
  rightPane_->setObjectName(QStringLiteral("chat-right-pane"));
  rightPane_->setDynamicBackground(C::chatContentBg);

  statusBanner_ = new QLabel(rightPane_);
  statusBanner_->setObjectName(QStringLiteral("chat-status-banner"));
  statusBanner_->setFont(monoFont(12));
  statusBanner_->setWordWrap(true);
  setTextColor(statusBanner_, TextRole::systemOrange);
  statusBanner_->hide();

  // Everything below the banner lives in the lower pane, which the welcome
  // view covers.
  lowerPane_ = new QWidget(rightPane_);
  lowerPane_->installEventFilter(this);

  dropView_ = new ChatConversationDropView();
  messagesStack_ = new MessageStackLayout(dropView_);
  messagesStack_->setSpacing(px(Spacing::lg));
  messagesStack_->setContentsMargins(px(Spacing::xxl), px(Spacing::xxl), px(Spacing::xxl), px(Spacing::xxl));
  messagesStack_->addStretch(1);
  scrollView_ = new QScrollArea(lowerPane_);
  scrollView_->setObjectName(QStringLiteral("chat-messages"));
  scrollView_->setFrameShape(QFrame::NoFrame);
  scrollView_->setWidgetResizable(true);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Always shown: a scroll bar that comes and goes changes the list's width
  // and every bubble's text would be laid out again.
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scrollView_->setWidget(dropView_);
  // As tall as the list: painted in bands (see BandedPaintFilter).
  BandedPaintFilter::install(scrollView_->verticalScrollBar());
  // Older messages are made as the list nears its top (scrolled there, or a
  // taller window).
  connect(scrollView_->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatWindowView::scheduleFill);
  connect(scrollView_->verticalScrollBar(), &QScrollBar::rangeChanged, this, &ChatWindowView::scheduleFill);
  scrollView_->viewport()->setAutoFillBackground(false);
  dropView_->setAutoFillBackground(false);

  folderLabel_ = new ElidedLabel(Qt::ElideMiddle, lowerPane_);
  folderLabel_->setObjectName(QStringLiteral("chat-folder-label"));
  folderLabel_->setFont(monoFont(11));
  style::bindColor(folderLabel_, QPalette::WindowText, C::textQuiet);
  folderLabel_->installEventFilter(this);

  folderMissingBanner_ = new QLabel(lowerPane_);
  folderMissingBanner_->setObjectName(QStringLiteral("chat-folder-missing-banner"));
  folderMissingBanner_->setFont(systemFont(12, QFont::Medium));
  folderMissingBanner_->setAlignment(Qt::AlignCenter);
  folderMissingBanner_->setWordWrap(true);
  setTextColor(folderMissingBanner_, TextRole::systemOrange);
  folderMissingBanner_->hide();

  toolChecksOffNotice_ = new QLabel(toolChecksOffText(), lowerPane_);
  toolChecksOffNotice_->setObjectName(QStringLiteral("chat-tool-checks-off-notice"));
  toolChecksOffNotice_->setFont(systemFont(11, QFont::Medium));
  toolChecksOffNotice_->setWordWrap(true);
  setTextColor(toolChecksOffNotice_, TextRole::systemOrange);
  toolChecksOffNotice_->hide();

  imagePreviewStack_ = new QWidget(lowerPane_);
  imagePreviewStack_->setObjectName(QStringLiteral("chat-image-strip"));
  imagePreviewStack_->setMaximumHeight(80);
  imagePreviewRow_ = new QHBoxLayout(imagePreviewStack_);
  imagePreviewRow_->setContentsMargins(0, 0, 0, 0);
  imagePreviewRow_->setSpacing(px(Spacing::sm));
  imagePreviewRow_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  imagePreviewStack_->hide();

  QWidget* composer = makeComposer();
  composer->setParent(lowerPane_);

  welcomeView_ = new ChatWelcomeView(lowerPane_);

  auto* lower = new QVBoxLayout(lowerPane_);
  lower->setContentsMargins(0, px(Spacing::sm), 0, px(Spacing::xl));
  lower->setSpacing(0);
  lower->addWidget(scrollView_, 1);
  lower->addSpacing(px(Spacing::xs));
  auto inset = [&](QWidget* w, int after) {
    auto* box = new QHBoxLayout();
    box->setContentsMargins(px(Spacing::xl), 0, px(Spacing::xl), 0);
    box->addWidget(w);
    lower->addLayout(box);
    if (after > 0) lower->addSpacing(after);
  };
  inset(folderLabel_, px(Spacing::xs));
  inset(folderMissingBanner_, px(Spacing::xs));
  inset(toolChecksOffNotice_, px(Spacing::xs));
  inset(imagePreviewStack_, px(Spacing::xs));
  inset(composer, 0);
  // Stacking: the welcome view above the messages and the composer, the
  // folder label and its banner above the welcome view.
  welcomeView_->raise();
  folderLabel_->raise();
  folderMissingBanner_->raise();
  toolChecksOffNotice_->raise();

  auto* pane = new QVBoxLayout(rightPane_);
  pane->setContentsMargins(0, px(Spacing::md), 0, 0);
  pane->setSpacing(0);
  auto* bannerBox = new QHBoxLayout();
  bannerBox->setContentsMargins(px(Spacing::xl), 0, px(Spacing::xl), 0);
  bannerBox->addWidget(statusBanner_);
  pane->addLayout(bannerBox);
  pane->addWidget(lowerPane_, 1);

  // Window: drawer | separator | right pane.
  drawerView_ = new ChatDrawerView(sessions, this);
  drawerView_->setFixedWidth(260);
  separator_ = new VerticalSeparator(this);
  auto* window = new QHBoxLayout(this);
  window->setContentsMargins(0, 0, 0, 0);
  window->setSpacing(0);
  window->addWidget(drawerView_);
  window->addWidget(separator_);
  window->addWidget(rightPane_, 1);

  // First state: laid out at once, nothing focused.
  layout()->activate();
  placeWelcomeView();
}

QWidget* ChatWindowView::makeComposer() {
  inputTextView_ = new ChatInputTextView();
  inputTextView_->setObjectName(QStringLiteral("chat-input"));
  inputTextView_->setFont(monoFont(13));
  inputTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  inputTextView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  inputTextView_->document()->setDocumentMargin(6);
  inputTextView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  inputTextView_->canSubmit = [] { return true; };
  applyInputStyle();
  connect(inputTextView_->document(), &QTextDocument::contentsChanged, this, &ChatWindowView::fitInputHeight);
  connect(inputTextView_, &ChatInputTextView::resized, this, &ChatWindowView::fitInputHeight);

  sendButton_ = new QPushButton(QStringLiteral("Send"));
  sendButton_->setObjectName(QStringLiteral("chat-send"));
  sendButton_->setMinimumWidth(72);
  stopButton_ = new QPushButton(QStringLiteral("Stop"));
  stopButton_->setObjectName(QStringLiteral("chat-stop"));
  stopButton_->setMinimumWidth(72);
  stopButton_->hide();

  auto* buttons = new QVBoxLayout();
  buttons->setSpacing(px(Spacing::sm));
  buttons->addWidget(sendButton_, 0, Qt::AlignRight);
  buttons->addWidget(stopButton_, 0, Qt::AlignRight);

  routingDial_ = new RoutingDialView(RoutingMode::allLocal);
  auto* column = new QVBoxLayout();
  column->setSpacing(px(Spacing::xs));
  column->setAlignment(Qt::AlignTop);
  column->addWidget(routingDial_, 0, Qt::AlignHCenter);
  column->addLayout(buttons);
  column->addStretch(1);

  inputRow_ = new QWidget();
  inputRow_->setObjectName(QStringLiteral("chat-input-row"));
  auto* row = new QHBoxLayout(inputRow_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(px(Spacing::md));
  row->setAlignment(Qt::AlignTop);
  row->addWidget(inputTextView_, 1, Qt::AlignTop);
  row->addLayout(column);
  fitInputHeight();
  return inputRow_;
}

void ChatWindowView::applyInputStyle() {
  const QPalette pal = palette();
  QColor fg = C::textPrimary.resolve(pal);
  QColor bg = C::chatInputBg.resolve(pal);
  QColor border = C::chatInputBorder.resolve(pal);
  inputTextView_->setStyleSheet(
      QStringLiteral("QPlainTextEdit#chat-input { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; "
                     "padding: 0 0; }")
          .arg(fg.name(QColor::HexArgb), bg.name(QColor::HexArgb), border.name(QColor::HexArgb)));
}

// The composer grows with its text between 64 and 200 pixels.
void ChatWindowView::fitInputHeight() {
  constexpr int least = 64;
  constexpr int most = 200;
  const int frame = 2 * inputTextView_->frameWidth();
  // Every paragraph is a line at least: a text of many is as tall as the
  // composer gets without laying it out here.
  const QTextDocument* doc = inputTextView_->document();
  if (doc->blockCount() * QFontMetrics(inputTextView_->font()).lineSpacing() + frame >= most) {
    inputTextView_->setFixedHeight(most);
    return;
  }
  const int wanted = inputTextView_->contentHeight(most - frame) + frame;
  inputTextView_->setFixedHeight(std::clamp(wanted, least, most));
}

void ChatWindowView::placeWelcomeView() { welcomeView_->setGeometry(lowerPane_->rect()); }

bool ChatWindowView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lowerPane_ && event->type() == QEvent::Resize) {
    placeWelcomeView();
  } else if (watched == folderLabel_ && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton) {
      Q_EMIT folderLabelRightClicked(mouse->globalPosition().toPoint());
      return true;
    }
  }
  return AppearanceAwareView::eventFilter(watched, event);
}

void ChatWindowView::changeEvent(QEvent* event) {
  AppearanceAwareView::changeEvent(event);
  if (event->type() != QEvent::PaletteChange || inputTextView_ == nullptr) return;
  applyInputStyle();
  for (QLabel* label : {statusBanner_, folderMissingBanner_, toolChecksOffNotice_}) {
    bool ok = false;
    int role = label->property("fennowlTextRole").toInt(&ok);
    if (ok) setTextColor(label, static_cast<TextRole>(role));
  }
}

QString ChatWindowView::statusBannerText(StatusBannerLook look, const QString& message) {
  switch (look) {
    case StatusBannerLook::serverNotRunning:
      return QStringLiteral(
          "\u25CF Local model is not running. Open \u201CSetup & Models\u201D (Ctrl+4) to choose and start a model.");
    case StatusBannerLook::serverStarting:
      // A restart says so, and why.
      if (!message.isEmpty()) return QStringLiteral("\u25D0 Local model: ") + message + QStringLiteral("\u2026");
      return QStringLiteral("\u25D0 Local model is starting up\u2026");
    case StatusBannerLook::serverFailed: {
      // The failure's first line says what happened in words; the server's
      // own lines after it are the banner's tool tip.
      QString headline = message.section(u'\n', 0, 0).trimmed();
      if (headline.endsWith(u'.')) headline.chop(1);
      return QStringLiteral("\u25CF Local model failed: ") + headline +
             QStringLiteral(". Open \u201CSetup & Models\u201D (Ctrl+4) to try again.");
    }
    case StatusBannerLook::compacting: return QStringLiteral("\u25D0 Compacting context\u2026");
    case StatusBannerLook::notice: return message;
  }
  return {};
}

void ChatWindowView::showStatusBanner(StatusBannerLook look, const QString& message) {
  TextRole role = look == StatusBannerLook::serverNotRunning ? TextRole::systemOrange
                  : look == StatusBannerLook::serverFailed   ? TextRole::systemRed
                                                             : TextRole::systemYellow;
  setTextColor(statusBanner_, role);
  statusBanner_->setText(statusBannerText(look, message));
  statusBanner_->setToolTip(message.contains(u'\n') ? message : QString());
  statusBanner_->show();
}

QString ChatWindowView::toolChecksOffText() {
  return QStringLiteral(
      "\u26A0 Chat tools run commands without checks: no command check, no sandbox, the app\u2019s whole "
      "environment, secrets open to the file tools and the browser (Cloud & Routing, Ctrl+,).");
}

void ChatWindowView::setToolChecksOffNoticeShown(bool shown) { toolChecksOffNotice_->setVisible(shown); }

void ChatWindowView::hideStatusBanner() {
  statusBanner_->hide();
  statusBanner_->clear();
}

std::vector<ChatBubbleView*> ChatWindowView::bubbles() const {
  std::vector<ChatBubbleView*> out;
  for (int i = 0; i < messagesStack_->count(); ++i) {
    if (auto* b = qobject_cast<ChatBubbleView*>(messagesStack_->itemAt(i)->widget())) out.push_back(b);
  }
  return out;
}

void ChatWindowView::addBubble(ChatBubbleView* bubble, bool immediateLayout) {
  // The bubble starts at the list's width, so that its text is not laid out
  // at a passing width first; the layout shows it with the list.
  const QMargins m = messagesStack_->contentsMargins();
  const int width = dropView_->width() - m.left() - m.right();
  if (width > 0) bubble->resize(width, bubble->height());
  // A long answer's Markdown arrives a moment after the answer ended: a
  // list that showed its end keeps showing it.
  connect(bubble, &ChatBubbleView::bodyReplaced, this, [this] {
    const QScrollBar* bar = scrollView_->verticalScrollBar();
    if (bar->value() >= bar->maximum()) throttledScrollToBottom();
  });
  if (!immediateLayout) beginBatch();
  messagesStack_->insertWidget(messagesStack_->count() - 1, bubble);
  if (immediateLayout) {
    endBatch();
    bubble->show();
    layout()->activate();
  }
}

// Bubbles added without immediate layout in one event-loop turn join the
// list together: the list is hidden meanwhile, so it is shown and laid out
// once instead of once per bubble.
void ChatWindowView::beginBatch() {
  if (batchOpen_) return;
  batchOpen_ = true;
  batchWasVisible_ = !dropView_->isHidden();
  dropView_->hide();
  QMetaObject::invokeMethod(this, &ChatWindowView::endBatch, Qt::QueuedConnection);
}

void ChatWindowView::endBatch() {
  if (!batchOpen_) return;
  batchOpen_ = false;
  if (batchWasVisible_) dropView_->show();
  scheduleFill();
}

namespace {
// The newest messages made at once: more than a tall window shows.
constexpr std::size_t kFirstBubbles = 24;
// Older messages made at a time as the list nears its top.
constexpr std::size_t kOlderBubbles = 16;
}  // namespace

void ChatWindowView::setLazyBubbles(std::vector<BubbleMaker> makers) {
  removeAllBubbles();
  const std::size_t first = std::min(makers.size(), kFirstBubbles);
  const std::size_t split = makers.size() - first;
  for (std::size_t i = split; i < makers.size(); ++i) {
    if (ChatBubbleView* b = makers[i]()) addBubble(b, false);
  }
  makers.resize(split);
  pendingMakers_ = std::move(makers);
}

std::size_t ChatWindowView::materializeOlder(std::size_t count) {
  count = std::min(count, pendingMakers_.size());
  if (count == 0) return 0;
  // Above the first bubble (below a notice that heads the list).
  int at = messagesStack_->count() - 1;
  for (int i = 0; i < messagesStack_->count(); ++i) {
    if (qobject_cast<ChatBubbleView*>(messagesStack_->itemAt(i)->widget())) {
      at = i;
      break;
    }
  }
  const QMargins m = messagesStack_->contentsMargins();
  const int width = dropView_->width() - m.left() - m.right();
  // Joined while the list is hidden: shown and laid out once, not once per
  // bubble (unless that would take the focus from a bubble's text).
  const bool shown = !dropView_->isHidden();
  const bool hideList = shown && !dropView_->isAncestorOf(QApplication::focusWidget());
  if (hideList) dropView_->hide();
  const std::size_t from = pendingMakers_.size() - count;
  for (std::size_t i = from; i < pendingMakers_.size(); ++i) {
    ChatBubbleView* b = pendingMakers_[i]();
    if (!b) continue;
    if (width > 0) b->resize(width, b->height());
    messagesStack_->insertWidget(at++, b);
    if (shown && !hideList) b->show();
  }
  pendingMakers_.resize(from);
  if (hideList) dropView_->show();
  return count;
}

void ChatWindowView::materializeAllBubbles() {
  if (pendingMakers_.empty()) return;
  QScrollBar* bar = scrollView_->verticalScrollBar();
  const int fromBottom = bar->maximum() - bar->value();
  materializeOlder(pendingMakers_.size());
  messagesStack_->activate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  messagesStack_->activate();
  bar->setValue(bar->maximum() - fromBottom);
}

void ChatWindowView::scheduleFill() {
  // Once per event-loop turn, after whatever moved the list has finished.
  if (pendingMakers_.empty() || fillScheduled_) return;
  fillScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        fillScheduled_ = false;
        fillAboveViewport();
      },
      Qt::QueuedConnection);
}

void ChatWindowView::fillAboveViewport() {
  if (filling_ || batchOpen_ || pendingMakers_.empty() || !scrollView_->isVisible()) return;
  filling_ = true;
  QScrollBar* bar = scrollView_->verticalScrollBar();
  // A viewport's height of messages above what is on screen.
  const int margin = std::max(scrollView_->viewport()->height(), 200);
  while (!pendingMakers_.empty() && bar->value() < margin) {
    // What is on screen stays where it is: the list grows above it.
    const int fromBottom = bar->maximum() - bar->value();
    materializeOlder(kOlderBubbles);
    messagesStack_->activate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    messagesStack_->activate();
    bar->setValue(bar->maximum() - fromBottom);
  }
  filling_ = false;
}

void ChatWindowView::removeAllBubbles() {
  pendingMakers_.clear();
  for (ChatBubbleView* b : bubbles()) {
    messagesStack_->removeWidget(b);
    b->hide();
    b->setParent(nullptr);
    b->deleteLater();
  }
}

// The list's last bubble has grown (streamed text): the list is scrolled to
// its new end before anything moves, so that the pixels on screen are moved
// up and only what changed or came into view is painted (laid out first, the
// growth would be painted where it is, then everything again after the
// scroll). The bubble then takes its new height and the list its new size,
// in that order: the list is laid out once, at its final size, instead of
// squeezing every bubble into the old height first. Whatever else changed is
// settled by the layout that follows.
void ChatWindowView::scrollAheadOfLayout() {
  if (batchOpen_ || dropView_->isHidden() || !scrollView_->isVisible()) return;
  const int count = messagesStack_->count();
  if (count < 2) return;
  auto* last = qobject_cast<ChatBubbleView*>(messagesStack_->itemAt(count - 2)->widget());
  if (last == nullptr || last->isHidden()) return;
  const QWidget* area = scrollView_->viewport();
  const int width = dropView_->width();
  const int oldHeight = dropView_->height();
  if (width != area->width() || oldHeight < area->height()) return;
  // The bubble must end the list: no room left below it that the growth
  // would fill first.
  if (last->geometry().bottom() + 1 + messagesStack_->contentsMargins().bottom() < oldHeight) return;
  const int grown = last->heightForWidth(last->width()) - last->height();
  if (grown <= 0) return;
  const int height = oldHeight + grown;
  QScrollBar* bar = scrollView_->verticalScrollBar();
  const int maximum = height - area->height();
  bar->setRange(0, maximum);
  bar->setValue(maximum);
  last->resize(last->width(), last->height() + grown);
  dropView_->resize(width, height);
}

void ChatWindowView::scrollToBottom() {
  // Layout first (the list's size comes from its bubbles' text), then
  // scroll.
  endBatch();
  scrollAheadOfLayout();
  messagesStack_->activate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  messagesStack_->activate();
  QScrollBar* bar = scrollView_->verticalScrollBar();
  bar->setValue(bar->maximum());
  fillAboveViewport();
}

void ChatWindowView::throttledScrollToBottom() {
  if (scrollScheduled_) return;
  scrollScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        scrollScheduled_ = false;
        scrollToBottom();
      },
      Qt::QueuedConnection);
}

}  // namespace fennowl::app::chatui
