// A document layout for very long texts in the chat bubbles: a paragraph is
// laid out (its lines shaped) only when it is painted, hit, or asked for its
// rectangle; the others have a height worked out from their characters and
// fonts. That height is exact where it is cheap to know (every line of the
// paragraph fits the width even in the font's widest glyphs, in one font)
// and corrected when the paragraph is laid out.
//
// It handles what the bubbles' documents hold: paragraphs in the root frame
// with margins, indents, line distances and backgrounds, and character
// formats of any kind. Tables, lists, images and inner frames are laid out
// as plain paragraphs.
#pragma once

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QTextBlock>
#include <vector>

namespace fennowl::app::chatui {

class LazyTextLayout : public QAbstractTextDocumentLayout {
  Q_OBJECT
 public:
  explicit LazyTextLayout(QTextDocument* document);

  // Documents this long (characters) or of this many paragraphs are worth
  // it; shorter ones keep the toolkit's own layout.
  static constexpr int lazyFromCharacters = 128 * 1024;
  static constexpr int lazyFromBlocks = 8000;
  static bool suits(const QTextDocument* document);
  // Gives `document` this layout when it suits it and has another; returns
  // whether the layout was installed now.
  static bool installIfSuited(QTextDocument* document);
  static bool isLazy(const QTextDocument* document);

  void draw(QPainter* painter, const PaintContext& context) override;
  int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
  int pageCount() const override { return 1; }
  QSizeF documentSize() const override;
  QRectF frameBoundingRect(QTextFrame* frame) const override;
  QRectF blockBoundingRect(const QTextBlock& block) const override;

  // Lays out the paragraphs that meet [top, bottom) (document coordinates).
  // Returns the change of height of the paragraphs above `anchor` (those
  // that end at or above it): what a view showing `anchor` must scroll by to
  // keep showing the same text there.
  qreal layoutRange(qreal top, qreal bottom, qreal anchor);
  // How many paragraphs are laid out (for tests and benchmarks).
  int laidOutBlocks() const;

 protected:
  void documentChanged(int from, int charsRemoved, int charsAdded) override;

 private:
  struct Entry {
    qreal height = 0;         // the lines' height
    qreal topMargin = 0;      // after the previous paragraph's bottom margin (collapsed)
    qreal bottomMargin = 0;
    bool laidOut = false;
  };
  struct FontMetrics {
    QFont font;
    qreal lineHeight = 0;  // a line of it, ended by a line separator or not
    qreal widest = 0;
    qreal average = 0;
  };

  qreal width() const;
  const FontMetrics& metricsOf(const QFont& font) const;
  void estimate(const QTextBlock& block, Entry& entry) const;
  // Lays the paragraph out; returns whether its height changed.
  bool layOut(const QTextBlock& block, Entry& entry) const;
  void updateTops() const;
  // The paragraph at `y` (the last one for a y past the end).
  int blockIndexAt(qreal y) const;
  qreal blockTop(int index) const;
  void announceSize() const;

  mutable std::vector<Entry> entries_;
  // The top of each paragraph's lines; valid up to topsValid_.
  mutable std::vector<qreal> tops_;
  mutable std::size_t topsValid_ = 0;
  mutable std::vector<FontMetrics> fonts_;
  mutable qreal lastWidth_ = -1;
  mutable bool sizeAnnounceQueued_ = false;
  mutable QSizeF announcedSize_;
};

}  // namespace fennowl::app::chatui
