#include "chatui/streaming_text_view.h"

#include "chatui/chat_theme.h"

#include <QDesktopServices>
#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextDocument>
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
  setLineWrapMode(QTextEdit::WidgetWidth);
  setUndoRedoEnabled(false);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  // No background of its own. A style sheet would also blank the palette's
  // window colour, which tells light from dark.
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  setPalette(pal);
  document()->setDocumentMargin(0);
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

int StreamingTextView::heightForWidth(int width) const {
  QTextDocument* doc = document();
  if (width <= 0) width = 600;
  if (!qFuzzyCompare(doc->textWidth(), static_cast<qreal>(width))) doc->setTextWidth(width);
  return std::max(1, static_cast<int>(std::ceil(doc->size().height())));
}

QSize StreamingTextView::sizeHint() const {
  int w = width() > 0 ? width() : 600;
  return QSize(w, heightForWidth(w));
}

QSize StreamingTextView::minimumSizeHint() const { return QSize(0, 1); }

void StreamingTextView::notifyHeightChanged() {
  updateGeometry();
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->updateGeometry();
  }
}

void StreamingTextView::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  if (event->size().width() != lastWidth_) {
    lastWidth_ = event->size().width();
    notifyHeightChanged();
  }
}

void StreamingTextView::changeEvent(QEvent* event) {
  QTextBrowser::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    recolor(document(), parentWidget() != nullptr ? parentWidget()->palette() : palette());
  }
}

}  // namespace fennowl::app::chatui
