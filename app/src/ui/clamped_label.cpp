#include "ui/clamped_label.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>

namespace fennowl::app {

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(std::max(1, maxLines)) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int ClampedLabel::contentWidth(int width) const {
  const QMargins m = contentsMargins();
  const int w = width > 0 ? width : this->width();
  return std::max(1, w - m.left() - m.right() - 2 * margin());
}

ClampedLabel::Lines ClampedLabel::layOut(int width) const {
  Lines out;
  QString content = text();
  if (content.isEmpty()) return out;
  content.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(content, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::vector<std::pair<int, int>> spans;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    spans.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  const auto lineText = [&](int start, int length) {
    QString piece = content.mid(start, length);
    while (!piece.isEmpty() && (piece.back().isSpace() || piece.back() == QChar::LineSeparator)) piece.chop(1);
    return piece;
  };
  const std::size_t shown = std::min<std::size_t>(spans.size(), static_cast<std::size_t>(maxLines_));
  for (std::size_t i = 0; i + 1 < shown; ++i) out.lines << lineText(spans[i].first, spans[i].second);
  if (shown == 0) return out;
  if (spans.size() <= shown) {
    out.lines << lineText(spans[shown - 1].first, spans[shown - 1].second);
    return out;
  }
  // The last line shown holds the rest of the text (its line breaks as
  // spaces), cut with "…" where it does not fit.
  QString rest = content.mid(spans[shown - 1].first);
  rest.replace(QChar::LineSeparator, QLatin1Char(' '));
  rest = rest.simplified();
  out.lines << fontMetrics().elidedText(rest, Qt::ElideRight, width);
  out.cut = out.lines.back() != rest;
  return out;
}

QStringList ClampedLabel::displayedLines(int width) const { return layOut(contentWidth(width)).lines; }

bool ClampedLabel::isCut(int width) const { return layOut(contentWidth(width)).cut; }

QString ClampedLabel::toolTipText() const {
  if (!toolTip().isEmpty()) return toolTip();
  return isCut() || maxLines_ >= kAllLines ? text() : QString();
}

int ClampedLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  const int lines = std::max<qsizetype>(1, layOut(contentWidth(width)).lines.size());
  return lines * fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin();
}

QSize ClampedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const QFontMetrics fm = fontMetrics();
  int natural = 0;
  for (const QString& line : text().split(QLatin1Char('\n'))) natural = std::max(natural, fm.horizontalAdvance(line));
  const int width = natural + 1 + m.left() + m.right() + 2 * margin();
  return {width, heightForWidth(width)};
}

QSize ClampedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  return {fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right() + 2 * margin(),
          fontMetrics().lineSpacing() + m.top() + m.bottom() + 2 * margin()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const int lineHeight = fontMetrics().lineSpacing();
  const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
  int y = area.top();
  for (const QString& line : layOut(area.width()).lines) {
    p.drawText(QRect(area.left(), y, area.width(), lineHeight), static_cast<int>(horizontal | Qt::AlignVCenter),
               line);
    y += lineHeight;
  }
}

void answerToolTip(QWidget* widget, QEvent* event, const QString& tip) {
  if (tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
  } else {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, widget);
  }
}

bool ClampedLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    answerToolTip(this, event, toolTipText());
    return true;
  }
  return QLabel::event(event);
}

}  // namespace fennowl::app
