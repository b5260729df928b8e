/*
 * Turns a label's full text into one line that fits its width. Painting, isElided() and the tool
 * tip all go through displayedText(), which works the cut out anew from the current text, font and
 * width, so no stored cut can go stale.
 */
#include "chatui/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "ui/clamped_label.h"

namespace fennowl::app::chatui {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
  // Ignored lets a layout set the width without regard to the text's length.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

void ElidedLabel::setElideMode(Qt::TextElideMode mode, bool atWords) {
  if (mode == mode_ && atWords == atWords_) return;
  mode_ = mode;
  atWords_ = atWords;
  update();
}

QString ElidedLabel::displayedText() const {
  const QString whole = text();
  const QString cut = fontMetrics().elidedText(whole, mode_, contentsRect().width());
  if (!atWords_ || mode_ != Qt::ElideRight || cut == whole || !cut.endsWith(QChar(0x2026))) return cut;
  // The part kept ends inside a word: it ends at the last whole word.
  const qsizetype kept = cut.size() - 1;
  if (kept < whole.size() && !whole.at(kept).isSpace()) {
    // For "hello world" cut to "hello wo…", kept is 8; end steps back to 6, then over the space to
    // 5, giving "hello…".
    qsizetype end = kept;
    while (end > 0 && !whole.at(end - 1).isSpace()) --end;
    while (end > 0 && whole.at(end - 1).isSpace()) --end;
    // When the first word itself is cut, end reaches 0 and the cut inside it stays.
    if (end > 0) return whole.left(end) + QChar(0x2026);
  }
  return cut;
}

QString ElidedLabel::toolTipText() const {
  if (!toolTip().isEmpty()) return toolTip();
  return isElided() ? text() : QString();
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  p.setFont(font());
  p.drawText(contentsRect(), static_cast<int>(alignment() | Qt::AlignVCenter), displayedText());
}

bool ElidedLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    answerToolTip(this, event, toolTipText());
    return true;
  }
  return QLabel::event(event);
}

}  // namespace fennowl::app::chatui
