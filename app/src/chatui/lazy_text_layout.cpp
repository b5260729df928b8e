#include "chatui/lazy_text_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace fennowl::app::chatui {

namespace {

// Characters that take no room of their own (or a space's) and, in a font
// that has them, no height beyond the font's: the marks that guide the line
// breaking of code and very long words, and the no-break space.
bool isQuietMark(char16_t c) { return c == 0x00A0 || c == 0x2060 || c == 0x200B || c == 0xFEFF; }

constexpr qreal kHuge = 1e9;

}  // namespace

LazyTextLayout::LazyTextLayout(QTextDocument* document) : QAbstractTextDocumentLayout(document) {}

bool LazyTextLayout::suits(const QTextDocument* document) {
  return document->characterCount() >= lazyFromCharacters || document->blockCount() >= lazyFromBlocks;
}

bool LazyTextLayout::isLazy(const QTextDocument* document) {
  return qobject_cast<LazyTextLayout*>(document->documentLayout()) != nullptr;
}

bool LazyTextLayout::installIfSuited(QTextDocument* document) {
  if (document == nullptr || !suits(document) || isLazy(document)) return false;
  document->setDocumentLayout(new LazyTextLayout(document));
  return true;
}

qreal LazyTextLayout::width() const {
  const qreal w = document()->pageSize().width();
  return w > 0 ? w : kHuge;
}

// A font's line height comes from laying a line of it out, as the paragraphs
// are: a line ended by a line separator and the last line of a paragraph
// are measured both, and the marks of isQuietMark are checked for not
// raising a line (a font without them would take another font's height).
const LazyTextLayout::FontMetrics& LazyTextLayout::metricsOf(const QFont& font) const {
  for (const auto& m : fonts_) {
    if (m.font == font) return m;
  }
  auto lineHeights = [&font](const QString& text) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    std::vector<qreal> heights;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(kHuge);
      heights.push_back(line.height());
    }
    layout.endLayout();
    return heights;
  };
  FontMetrics m;
  m.font = font;
  const std::vector<qreal> plain = lineHeights(QStringLiteral("x") + QChar::LineSeparator + QStringLiteral("x"));
  m.lineHeight = plain.empty() ? QFontMetricsF(font).height() : plain.front();
  bool uniform = plain.size() == 2 && plain[0] == plain[1];
  for (const char16_t c : {u'\u00A0', u'\u2060', u'\u200B', u'\uFEFF'}) {
    const std::vector<qreal> marked = lineHeights(QStringLiteral("x") + QChar(c) + QStringLiteral("x"));
    if (marked.empty() || marked.front() != m.lineHeight) uniform = false;
  }
  const QFontMetricsF metrics(font);
  qreal widest = 0;
  for (char16_t c = 0x20; c < 0x7F; ++c) widest = std::max(widest, metrics.horizontalAdvance(QChar(c)));
  widest = std::max(widest, metrics.horizontalAdvance(QChar(QChar::Nbsp)));
  // A font whose lines differ in height by what ends them, or that a mark
  // raises, gives no exact heights (widest 0 says so).
  m.widest = uniform ? widest : 0;
  m.average = std::max<qreal>(1, metrics.averageCharWidth());
  fonts_.push_back(m);
  return fonts_.back();
}

// The height of a paragraph not laid out: its lines' count times the
// tallest of its fonts' line heights. Exact when it has one font and every
// line (the text between line separators) is plain ASCII that fits the
// width even in the font's widest character; otherwise a guess from the
// average character width.
void LazyTextLayout::estimate(const QTextBlock& block, Entry& entry) const {
  const QTextBlockFormat format = block.blockFormat();
  entry.topMargin = format.topMargin();
  entry.bottomMargin = format.bottomMargin();
  entry.laidOut = false;
  const QFont base = document()->defaultFont();
  qreal lineHeight = 0, widest = 0, average = 0;
  int fonts = 0;
  auto addFont = [&](const QTextCharFormat& f) {
    const FontMetrics& m = metricsOf(f.font().resolve(base));
    // Lines of several fonts of different heights fit in none of them.
    if (fonts > 0 && m.lineHeight != lineHeight) widest = -1;
    lineHeight = std::max(lineHeight, m.lineHeight);
    if (widest >= 0) widest = m.widest <= 0 ? -1 : std::max(widest, m.widest);
    average = std::max(average, m.average);
    ++fonts;
  };
  // A paragraph of many pieces has few formats: each is looked at once.
  int seen[16];
  int seenCount = 0;
  for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
    const int index = it.fragment().charFormatIndex();
    if (std::find(seen, seen + seenCount, index) != seen + seenCount) continue;
    if (seenCount == 16) {
      widest = -1;  // too many to tell: a guess
      break;
    }
    seen[seenCount++] = index;
    addFont(it.fragment().charFormat());
  }
  if (fonts == 0) addFont(block.charFormat());
  const qreal lineDistance =
      format.lineHeightType() == QTextBlockFormat::LineDistanceHeight ? format.lineHeight() : 0;
  const qreal room = std::max<qreal>(1, width() - format.leftMargin() - format.rightMargin());
  const qreal firstRoom = std::max<qreal>(1, room - format.textIndent());
  const QString text = block.text();
  const qsizetype size = text.size();
  long lines = 0;
  qsizetype start = 0;
  while (start <= size) {
    qsizetype end = start;
    bool plain = true;
    qsizetype counted = 0;
    for (; end < size && text[end] != QChar::LineSeparator; ++end) {
      const char16_t c = text[end].unicode();
      if (isQuietMark(c)) {
        if (c == 0x00A0) ++counted;
        continue;
      }
      if (c < 0x20 || c > 0x7E) plain = false;
      ++counted;
    }
    // A paragraph shows no empty line after a separator at its end.
    if (start == size && start > 0) break;
    const qreal lineRoom = lines == 0 ? firstRoom : room;
    if (counted == 0 && end > start) {
      ++lines;
    } else if (counted == 0) {
      // An empty line takes the height of whatever font shows the
      // separator: a guess.
      ++lines;
    } else if (plain && widest > 0 && static_cast<qreal>(counted) * widest <= lineRoom) {
      ++lines;
    } else {
      lines += std::max<long>(1, static_cast<long>(std::ceil(static_cast<qreal>(counted) * average / room)));
    }
    start = end + 1;
  }
  entry.height = static_cast<qreal>(lines) * (lineHeight + lineDistance);
}

bool LazyTextLayout::layOut(const QTextBlock& block, Entry& entry) const {
  QTextLayout* layout = block.layout();
  const QTextBlockFormat format = block.blockFormat();
  QTextOption option = document()->defaultTextOption();
  if (document()->pageSize().width() <= 0 || format.nonBreakableLines()) option.setWrapMode(QTextOption::ManualWrap);
  layout->setTextOption(option);
  const qreal lineDistance =
      format.lineHeightType() == QTextBlockFormat::LineDistanceHeight ? format.lineHeight() : 0;
  const qreal w = width();
  qreal y = 0;
  bool first = true;
  layout->beginLayout();
  for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
    const qreal x = format.leftMargin() + (first ? format.textIndent() : 0);
    line.setLineWidth(std::max<qreal>(1, w - x - format.rightMargin()));
    line.setPosition(QPointF(x, y));
    y += line.height() + lineDistance;
    first = false;
  }
  layout->endLayout();
  const bool changed = y != entry.height;
  entry.height = y;
  entry.laidOut = true;
  return changed;
}

void LazyTextLayout::updateTops() const {
  const std::size_t n = entries_.size();
  if (tops_.size() != n) tops_.resize(n);
  if (topsValid_ >= n) return;
  std::size_t i = topsValid_;
  qreal y = 0;
  if (i > 0) y = tops_[i - 1] + entries_[i - 1].height;
  for (; i < n; ++i) {
    // Margins between paragraphs collapse; the document has none at its
    // top or bottom (as the toolkit's layout does it).
    if (i > 0) y += std::max(entries_[i - 1].bottomMargin, entries_[i].topMargin);
    tops_[i] = y;
    y += entries_[i].height;
  }
  topsValid_ = n;
}

qreal LazyTextLayout::blockTop(int index) const {
  updateTops();
  return tops_[static_cast<std::size_t>(index)];
}

int LazyTextLayout::blockIndexAt(qreal y) const {
  updateTops();
  if (tops_.empty()) return -1;
  // The last paragraph whose top is at or above y.
  auto it = std::upper_bound(tops_.begin(), tops_.end(), y);
  if (it == tops_.begin()) return 0;
  return static_cast<int>(it - tops_.begin()) - 1;
}

QSizeF LazyTextLayout::documentSize() const {
  updateTops();
  if (entries_.empty()) return QSizeF(0, 0);
  // (The last paragraph's bottom margin is not part of it.)
  const qreal height = tops_.back() + entries_.back().height;
  const qreal w = document()->pageSize().width();
  return QSizeF(w > 0 ? w : 0, height);
}

QRectF LazyTextLayout::frameBoundingRect(QTextFrame*) const {
  const QSizeF size = documentSize();
  return QRectF(QPointF(0, 0), size);
}

QRectF LazyTextLayout::blockBoundingRect(const QTextBlock& block) const {
  const int index = block.blockNumber();
  if (!block.isValid() || index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return QRectF();
  Entry& entry = entries_[static_cast<std::size_t>(index)];
  if (!entry.laidOut && layOut(block, entry)) {
    topsValid_ = std::min(topsValid_, static_cast<std::size_t>(index) + 1);
    announceSize();
  }
  const qreal w = document()->pageSize().width();
  return QRectF(0, blockTop(index), w > 0 ? w : 0, entry.height);
}

int LazyTextLayout::laidOutBlocks() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.laidOut; }));
}

qreal LazyTextLayout::layoutRange(qreal top, qreal bottom, qreal anchor) {
  if (entries_.empty()) return 0;
  int index = blockIndexAt(top);
  QTextBlock block = document()->findBlockByNumber(index);
  qreal above = 0;
  bool changed = false;
  for (; block.isValid() && static_cast<std::size_t>(index) < entries_.size(); block = block.next(), ++index) {
    const qreal blockTopNow = blockTop(index);
    if (blockTopNow >= bottom && index > 0) break;
    Entry& entry = entries_[static_cast<std::size_t>(index)];
    if (entry.laidOut) continue;
    const qreal before = entry.height;
    if (!layOut(block, entry)) continue;
    changed = true;
    topsValid_ = std::min(topsValid_, static_cast<std::size_t>(index) + 1);
    if (blockTopNow + before <= anchor) above += entry.height - before;
    // What follows has moved: it is painted again.
    Q_EMIT update(QRectF(0, blockTopNow, kHuge, kHuge));
  }
  if (changed) announceSize();
  return above;
}

void LazyTextLayout::announceSize() const {
  // Told once the current paint, hit test or layout is over: the view
  // answers with a change of its height.
  if (sizeAnnounceQueued_) return;
  sizeAnnounceQueued_ = true;
  auto* self = const_cast<LazyTextLayout*>(this);
  QTimer::singleShot(0, self, [self] {
    self->sizeAnnounceQueued_ = false;
    const QSizeF size = self->documentSize();
    if (size == self->announcedSize_) return;
    self->announcedSize_ = size;
    Q_EMIT self->documentSizeChanged(size);
  });
}

void LazyTextLayout::documentChanged(int from, int charsRemoved, int charsAdded) {
  (void)charsRemoved;
  const QTextDocument* doc = document();
  const int count = doc->blockCount();
  const qreal w = width();
  int first = 0, last = count - 1;
  const int oldCount = static_cast<int>(entries_.size());
  const int grown = count - oldCount;
  if (w == lastWidth_ && oldCount > 0) {
    const QTextBlock firstBlock = doc->findBlock(from);
    QTextBlock lastBlock = doc->findBlock(from + charsAdded);
    if (!lastBlock.isValid()) lastBlock = doc->lastBlock();
    first = firstBlock.isValid() ? firstBlock.blockNumber() : 0;
    last = std::max(first, lastBlock.blockNumber());
    // The old paragraphs [first, last - grown] became [first, last].
    if (last - grown < first - 1 || last - grown >= oldCount) {
      first = 0;
      last = count - 1;
    }
  }
  if (first == 0 && last == count - 1) {
    entries_.assign(static_cast<std::size_t>(count), Entry{});
  } else {
    entries_.erase(entries_.begin() + first, entries_.begin() + (last - grown) + 1);
    entries_.insert(entries_.begin() + first, static_cast<std::size_t>(last - first + 1), Entry{});
  }
  lastWidth_ = w;
  QTextBlock block = doc->findBlockByNumber(first);
  for (int i = first; i <= last && block.isValid(); ++i, block = block.next()) {
    estimate(block, entries_[static_cast<std::size_t>(i)]);
  }
  topsValid_ = std::min(topsValid_, static_cast<std::size_t>(first));
  const QSizeF size = documentSize();
  Q_EMIT update(QRectF(0, 0, kHuge, kHuge));
  if (size != announcedSize_) {
    announcedSize_ = size;
    Q_EMIT documentSizeChanged(size);
  }
}

int LazyTextLayout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const {
  const int index = blockIndexAt(point.y());
  if (index < 0) return accuracy == Qt::ExactHit ? -1 : 0;
  const QTextBlock block = document()->findBlockByNumber(index);
  const QRectF rect = blockBoundingRect(block);  // lays it out
  const QTextLayout* layout = block.layout();
  const QPointF local = point - rect.topLeft();
  const int lines = layout->lineCount();
  if (lines == 0) return accuracy == Qt::ExactHit ? -1 : block.position();
  if (accuracy == Qt::ExactHit && (local.y() < 0 || local.y() >= rect.height())) return -1;
  QTextLine line = layout->lineAt(lines - 1);
  for (int i = 0; i < lines; ++i) {
    const QTextLine l = layout->lineAt(i);
    if (local.y() < l.y() + l.height()) {
      line = l;
      break;
    }
  }
  if (accuracy == Qt::ExactHit && (local.x() < line.x() || local.x() > line.x() + line.naturalTextWidth())) return -1;
  return block.position() + line.xToCursor(local.x());
}

void LazyTextLayout::draw(QPainter* painter, const PaintContext& context) {
  if (entries_.empty()) return;
  const QRectF clip = context.clip.isValid() ? context.clip : QRectF(0, 0, kHuge, kHuge);
  const qreal w = document()->pageSize().width() > 0 ? document()->pageSize().width() : kHuge;
  int index = blockIndexAt(clip.top());
  bool changed = false;
  painter->save();
  painter->setPen(context.palette.color(QPalette::Text));
  for (QTextBlock block = document()->findBlockByNumber(index);
       block.isValid() && static_cast<std::size_t>(index) < entries_.size(); block = block.next(), ++index) {
    const qreal top = blockTop(index);
    if (top > clip.bottom()) break;
    Entry& entry = entries_[static_cast<std::size_t>(index)];
    if (!entry.laidOut && layOut(block, entry)) {
      changed = true;
      topsValid_ = std::min(topsValid_, static_cast<std::size_t>(index) + 1);
    }
    if (top + entry.height < clip.top()) continue;
    const QTextBlockFormat format = block.blockFormat();
    const QBrush background = format.background();
    if (background.style() != Qt::NoBrush) {
      const QRectF lines = block.layout()->boundingRect();
      painter->fillRect(QRectF(lines.left(), top, std::min(lines.width(), w - lines.left()), entry.height), background);
    }
    QList<QTextLayout::FormatRange> selections;
    const int position = block.position();
    const int length = block.length();
    for (const Selection& s : context.selections) {
      const int start = s.cursor.selectionStart() - position;
      const int end = s.cursor.selectionEnd() - position;
      if (end <= 0 || start >= length || start == end) continue;
      QTextLayout::FormatRange range;
      range.start = std::max(0, start);
      range.length = std::min(end, length) - range.start;
      range.format = s.format;
      selections.append(range);
    }
    block.layout()->draw(painter, QPointF(0, top), selections, clip);
  }
  painter->restore();
  if (changed) announceSize();
}

}  // namespace fennowl::app::chatui
