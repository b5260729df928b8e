#include "chatui/streaming_text_view.h"

#include "chatui/chat_theme.h"
#include "chatui/lazy_text_layout.h"
#include "chatui/markdown_document.h"
#include "ui/style.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QLayout>
#include <QMimeData>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QPointer>
#include <cmath>

namespace fennowl::app::chatui {

StreamingTextView::StreamingTextView(QWidget* parent) : QTextBrowser(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The wrap width is set here, once per width (the text view's own
  // handling would lay the text out again on every resize).
  setLineWrapMode(QTextEdit::FixedPixelWidth);
  setLineWrapColumnOrWidth(600);
  // At words, and anywhere in a word longer than a line (a code block's
  // lines are such words: they break by characters).
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setUndoRedoEnabled(false);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  // Growing (streamed text) paints only the new part: the text already shown
  // stays where it is, and every change of the text updates its own area.
  setAttribute(Qt::WA_StaticContents);
  viewport()->setAttribute(Qt::WA_StaticContents);
  // No background of its own. A style sheet would also blank the palette's
  // window colour, which tells light from dark.
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  setPalette(pal);
  fillWithParentBackground();
  document()->setDocumentMargin(0);
  document()->setUndoRedoEnabled(false);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Clicking a link opens it in the platform's browser.
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https") ||
        url.scheme() == QLatin1String("mailto") || url.scheme() == QLatin1String("file")) {
      QDesktopServices::openUrl(url);
    }
  });
}

QTextDocument* StreamingTextView::textDocument() {
  if (hasWidth_) return document();
  if (pending_ == nullptr) {
    pending_ = new QTextDocument(this);
    pending_->setDocumentMargin(0);
    pending_->setDefaultFont(font());
    pending_->setUndoRedoEnabled(false);
    // No page yet: nothing lays it out before it is installed, not even
    // the layout that installing it makes (the view then sets its width and
    // lays it out once).
    pending_->setPageSize(QSizeF(0, 0));
    QTextOption option = pending_->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    pending_->setDefaultTextOption(option);
  }
  return pending_;
}

void StreamingTextView::replaceDocument(QTextDocument* document, const QPalette& madeFor) {
  document->setParent(this);
  const QPalette pal = parentWidget() != nullptr ? parentWidget()->palette() : palette();
  if (!(pal == madeFor)) recolor(document, pal);
  if (pending_ != nullptr) {
    delete pending_;
    pending_ = document;
    document->setPageSize(QSizeF(0, 0));
  } else {
    QPointer<QTextDocument> old = this->document();
    install(document);
    if (old != nullptr && old != document) delete old;
  }
  notifiedHeight_ = -1;
  notifyHeightChanged();
}

void StreamingTextView::install(QTextDocument* document) {
  LazyTextLayout::installIfSuited(document);
  setDocument(document);
  watchLayout();
}

void StreamingTextView::prepareFor(qsizetype characters, qsizetype lines) {
  QTextDocument* doc = pending_ != nullptr ? pending_ : (hasWidth_ ? document() : nullptr);
  if (doc == nullptr) doc = textDocument();
  if (LazyTextLayout::isLazy(doc)) return;
  if (doc->characterCount() + characters < LazyTextLayout::lazyFromCharacters &&
      doc->blockCount() + lines < LazyTextLayout::lazyFromBlocks) {
    return;
  }
  doc->setDocumentLayout(new LazyTextLayout(doc));
  if (doc == pending_) return;
  // The view follows its document's layout from when it is given the
  // document: it is given it again.
  QTextDocument stand;
  setDocument(&stand);
  setDocument(doc);
  watchLayout();
}

// A lazy layout's height changes as it lays paragraphs out: the view takes
// it. The view lays out what comes into sight when the list it is in
// scrolls, before that is painted.
void StreamingTextView::watchLayout() {
  auto* lazy = qobject_cast<LazyTextLayout*>(document()->documentLayout());
  if (lazy == nullptr) return;
  connect(lazy, &QAbstractTextDocumentLayout::documentSizeChanged, this, &StreamingTextView::notifyHeightChanged,
          Qt::UniqueConnection);
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
      connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &StreamingTextView::layOutVisible,
              Qt::UniqueConnection);
      break;
    }
  }
}

void StreamingTextView::layOutVisible() {
  if (pending_ != nullptr || layingOutVisible_ || !isVisible()) return;
  auto* lazy = qobject_cast<LazyTextLayout*>(document()->documentLayout());
  if (lazy == nullptr) return;
  QAbstractScrollArea* area = nullptr;
  for (QWidget* w = parentWidget(); w != nullptr && area == nullptr; w = w->parentWidget()) {
    area = qobject_cast<QAbstractScrollArea*>(w);
  }
  QScrollBar* bar = area != nullptr ? area->verticalScrollBar() : nullptr;
  layingOutVisible_ = true;
  // What comes into sight by keeping the text in place is laid out too: a
  // few rounds at most (each lays out a screen and more).
  for (int round = 0; round < 4; ++round) {
    const QRect visible = viewport()->visibleRegion().boundingRect();
    if (visible.isEmpty()) break;
    const int margin = std::max(visible.height(), 200);
    const qreal shift = lazy->layoutRange(visible.top() - margin, visible.bottom() + margin, visible.top());
    const int height = static_cast<int>(std::ceil(document()->size().height()));
    const bool resized = height != notifiedHeight_;
    if (!resized && shift == 0) break;
    const bool atEnd = bar != nullptr && bar->value() >= bar->maximum();
    if (resized) notifyHeightChanged();
    if (bar == nullptr) break;
    // The list takes the new height now; what was on screen stays there (a
    // list showing its end keeps showing it).
    if (resized) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (atEnd) {
      bar->setValue(bar->maximum());
    } else if (shift != 0) {
      bar->setValue(bar->value() + static_cast<int>(std::lround(shift)));
    }
  }
  layingOutVisible_ = false;
}

QString StreamingTextView::plainText() const {
  return withoutBreakGuards(pending_ != nullptr ? pending_->toPlainText() : toPlainText());
}

QMimeData* StreamingTextView::createMimeDataFromSelection() const {
  QMimeData* data = QTextBrowser::createMimeDataFromSelection();
  if (data == nullptr) return data;
  const QString html = data->hasHtml() ? withoutBreakGuards(data->html()) : QString();
  if (data->hasText()) data->setText(withoutBreakGuards(data->text()));
  if (!html.isEmpty()) data->setHtml(html);
  return data;
}

void StreamingTextView::applyWidth(int width) {
  if (width <= 0) return;
  hasWidth_ = true;
  if (pending_ != nullptr) {
    // Install the text written so far: laid out once, at this width.
    QTextDocument* doc = pending_;
    pending_ = nullptr;
    if (lineWrapColumnOrWidth() != width) setLineWrapColumnOrWidth(width);
    if (doc->isEmpty()) {
      delete doc;
      return;
    }
    // The written document becomes the view's own (it is this view's
    // child): its text is laid out where it is, not copied first.
    QPointer<QTextDocument> unused = document();
    install(doc);
    if (unused != nullptr && unused != doc) delete unused;
    return;
  }
  if (lineWrapColumnOrWidth() != width) setLineWrapColumnOrWidth(width);
}

int StreamingTextView::heightForWidth(int width) const {
  // A width of nothing yet: the height as laid out now.
  if (width <= 0) {
    if (pending_ != nullptr) return 1;
    return std::max(1, static_cast<int>(std::ceil(document()->size().height())));
  }
  const_cast<StreamingTextView*>(this)->applyWidth(width);
  return std::max(1, static_cast<int>(std::ceil(document()->size().height())));
}

// Layouts ask the height through heightForWidth at the width they give;
// the size hint reports the text as it is laid out now, so that asking it
// never lays the document out at another width.
QSize StreamingTextView::sizeHint() const {
  // Not laid out yet: the width it will most likely get, the width inside
  // the bubble, so that the bubble's size hint (which asks the height at the
  // hinted width) does not lay the text out at a passing width first.
  if (pending_ != nullptr) {
    int width = 100;
    if (const QWidget* parent = parentWidget(); parent != nullptr && parent->layout() != nullptr) {
      const QMargins m = parent->layout()->contentsMargins();
      const int inner = parent->width() - m.left() - m.right();
      if (inner > 0) width = inner;
    }
    return QSize(width, 1);
  }
  QTextDocument* doc = document();
  int w = doc->textWidth() > 0 ? static_cast<int>(doc->textWidth()) : 100;
  return QSize(w, std::max(1, static_cast<int>(std::ceil(doc->size().height()))));
}

QSize StreamingTextView::minimumSizeHint() const { return QSize(0, 1); }

void StreamingTextView::notifyHeightChanged() {
  // Only a change of height moves anything: most streamed pieces only
  // lengthen the last line, and the list is then not laid out again.
  if (pending_ == nullptr && hasWidth_) {
    const int height = static_cast<int>(std::ceil(document()->size().height()));
    if (height == notifiedHeight_) return;
    notifiedHeight_ = height;
  } else {
    notifiedHeight_ = -1;
  }
  updateGeometry();
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->updateGeometry();
  }
}

void StreamingTextView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  applyWidth(viewport()->width());
  if (event->size().width() != lastWidth_) {
    lastWidth_ = event->size().width();
    notifiedHeight_ = -1;
    notifyHeightChanged();
  }
  if (LazyTextLayout::isLazy(document())) {
    // Once the list has placed the view: what it shows is laid out.
    QMetaObject::invokeMethod(this, &StreamingTextView::layOutVisible, Qt::QueuedConnection);
  }
}

// Inside a bubble, while its text is being written, the text area is filled
// with the bubble's own colour (solid, and the text sits well inside its
// rounded corners): the text is then opaque, and a piece written repaints the
// text alone, not the window, the pane and the bubble beneath it first. A
// finished text leaves its background to the bubble: a list of many bubbles
// would otherwise count every one of their text areas whenever it works out
// what it must paint.
void StreamingTextView::fillWithParentBackground() {
  const auto* owner = qobject_cast<const AppearanceAwareView*>(parentWidget());
  std::optional<QColor> bg = owner != nullptr ? owner->currentBackground() : std::nullopt;
  QWidget* area = viewport();
  if (!live_ || !bg || bg->alpha() != 255) {
    if (area->autoFillBackground()) area->setAutoFillBackground(false);
    return;
  }
  if (!area->autoFillBackground() || area->palette().color(QPalette::Base) != *bg) {
    QPalette pal = area->palette();
    pal.setColor(QPalette::Base, *bg);
    area->setPalette(pal);
    area->setAutoFillBackground(true);
  }
}

void StreamingTextView::setLive(bool live) {
  if (live == live_) return;
  live_ = live;
  fillWithParentBackground();
}

void StreamingTextView::showEvent(QShowEvent* event) {
  QTextBrowser::showEvent(event);
  // In the list now (or again): it follows the list's scrolling.
  watchLayout();
}

void StreamingTextView::changeEvent(QEvent* event) {
  QTextBrowser::changeEvent(event);
  if (event->type() == QEvent::ParentChange) fillWithParentBackground();
  if (event->type() == QEvent::PaletteChange) {
    fillWithParentBackground();
    const QPalette pal = parentWidget() != nullptr ? parentWidget()->palette() : palette();
    recolor(document(), pal);
    if (pending_ != nullptr) recolor(pending_, pal);
  }
}

}  // namespace fennowl::app::chatui
