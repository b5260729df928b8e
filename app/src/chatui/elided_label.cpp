#include "chatui/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

#include "ui/clamped_label.h"

namespace fennowl::app::chatui {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setWordWrap(false);
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, fontMetrics().height()); }

QString ElidedLabel::displayedText() const { return fontMetrics().elidedText(text(), mode_, contentsRect().width()); }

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
