#include "chatui/lazy_text_layout.h"
#include "chatui/markdown_document.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <gtest/gtest.h>
#include <memory>

using namespace fennowl::app::chatui;

namespace {

QString repeated(const QString& piece, qsizetype size) {
  QString out;
  while (out.size() < size) out += piece;
  return out;
}

// A document as the bubbles hold a long plain text.
std::unique_ptr<QTextDocument> plainDocument(const QString& text, qreal width) {
  auto doc = std::make_unique<QTextDocument>();
  doc->setDocumentMargin(0);
  doc->setUndoRedoEnabled(false);
  QTextOption option = doc->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  doc->setDefaultTextOption(option);
  doc->setDocumentLayout(new LazyTextLayout(doc.get()));
  QTextCursor(doc.get()).insertText(withSharedParagraphs(text));
  doc->setTextWidth(width);
  return doc;
}

LazyTextLayout* lazyOf(QTextDocument& doc) { return qobject_cast<LazyTextLayout*>(doc.documentLayout()); }

// Texts of short lines (plain, list items, a code block's) are measured
// exactly without shaping a line: laying every paragraph out later changes
// no height. The Markdown documents get the layout only past the size that
// makes it worth it.
TEST(LazyTextLayout, ShortLinesAreMeasuredExactlyWithoutLayingOut) {
  const qsizetype size = 300 * 1024;
  struct Case {
    const char* name;
    std::unique_ptr<QTextDocument> doc;
  };
  std::vector<Case> cases;
  cases.push_back({"plain lines", plainDocument(repeated(QStringLiteral("a\n"), size), 760)});
  cases.push_back({"plain words", plainDocument(repeated(QStringLiteral("some words, here\n"), size), 760)});
  for (const auto& [name, source] :
       {std::pair{"list items", repeated(QStringLiteral("- item\n"), size)},
        std::pair{"code block", QStringLiteral("```\n") + repeated(QStringLiteral("int x = 1;\n"), size) +
                                    QStringLiteral("```\n")},
        std::pair{"lines", repeated(QStringLiteral("a\n"), size)}}) {
    auto doc = markdownDocument(source, QApplication::palette(), QApplication::font());
    EXPECT_TRUE(LazyTextLayout::installIfSuited(doc.get())) << name;
    doc->setTextWidth(760);
    cases.push_back({name, std::move(doc)});
  }
  for (auto& c : cases) {
    LazyTextLayout* lazy = lazyOf(*c.doc);
    ASSERT_NE(lazy, nullptr) << c.name;
    const qreal measured = c.doc->size().height();
    EXPECT_EQ(lazy->laidOutBlocks(), 0) << c.name;
    EXPECT_GT(measured, 1000) << c.name;
    EXPECT_EQ(lazy->layoutRange(0, measured + 1, 0), 0) << c.name;
    EXPECT_EQ(lazy->laidOutBlocks(), c.doc->blockCount()) << c.name;
    EXPECT_EQ(c.doc->size().height(), measured) << c.name;
  }
  // A short answer keeps the toolkit's layout.
  auto small = markdownDocument(QStringLiteral("- item\n"), QApplication::palette(), QApplication::font());
  EXPECT_FALSE(LazyTextLayout::installIfSuited(small.get()));
  EXPECT_FALSE(LazyTextLayout::isLazy(small.get()));
}

// Lines that wrap are guessed and corrected when laid out; the correction
// of what lies above a point is reported, so that a view can keep that
// point's text where it was.
TEST(LazyTextLayout, WrappedLinesAreCorrectedAndTheShiftAboveAPointReported) {
  QString text;
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    text += i % 5 == 0 ? QStringLiteral("word ").repeated(20 + i % 37) + QLatin1Char('\n') : QStringLiteral("x\n");
  }
  auto doc = plainDocument(text, 300);
  LazyTextLayout* lazy = lazyOf(*doc);
  const qreal before = doc->size().height();
  // Lay out the first part; the point is below it.
  const qreal point = before / 2;
  const QTextBlock atPoint = doc->findBlock(doc->documentLayout()->hitTest(QPointF(1, point), Qt::FuzzyHit));
  const qreal blockTopBefore = lazy->blockBoundingRect(atPoint).top();
  const qreal shift = lazy->layoutRange(0, before / 4, point);
  EXPECT_NE(shift, 0);  // the guesses were not all exact
  EXPECT_DOUBLE_EQ(lazy->blockBoundingRect(atPoint).top() - blockTopBefore, shift);
  // Laying out the rest makes the height the full layout's.
  lazy->layoutRange(0, 1e9, 0);
  auto reference = plainDocument(text, 300);
  lazyOf(*reference)->layoutRange(0, 1e9, 0);
  EXPECT_EQ(doc->size(), reference->size());
  // Every line of it lies in its paragraph's rectangle, one below the other.
  qreal y = 0;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
    const QRectF r = lazy->blockBoundingRect(b);
    ASSERT_DOUBLE_EQ(r.top(), y) << b.blockNumber();
    const QTextLine last = b.layout()->lineAt(b.layout()->lineCount() - 1);
    ASSERT_LE(last.y() + last.height(), r.height() + 0.01) << b.blockNumber();
    y = r.bottom();
  }
  EXPECT_DOUBLE_EQ(y, doc->size().height());
}

// Hit testing lays out the paragraph it lands in and finds the character
// there; paragraphs far from it stay unshaped. A change of the text
// measures only what changed.
TEST(LazyTextLayout, HitTestsAndEditsTouchOnlyTheirParagraphs) {
  QString text;
  for (int i = 0; i < 20000; ++i) text += QStringLiteral("line %1\n").arg(i);
  auto doc = plainDocument(text, 600);
  LazyTextLayout* lazy = lazyOf(*doc);
  const qreal height = doc->size().height();
  const qreal lineHeight = height / 20001;  // and an empty last line
  const int at = lazy->hitTest(QPointF(0.5, lineHeight * 12345.5), Qt::FuzzyHit);
  QTextCursor c(doc.get());
  c.setPosition(at);
  c.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
  EXPECT_EQ(c.selectedText(), QStringLiteral("line 12345"));
  EXPECT_EQ(lazy->laidOutBlocks(), 1);
  EXPECT_EQ(lazy->hitTest(QPointF(590, lineHeight * 5.5), Qt::ExactHit), -1);  // right of the text
  EXPECT_EQ(lazy->hitTest(QPointF(1, height + 50), Qt::FuzzyHit), doc->characterCount() - 1);
  // An added line: one more line's height, nothing laid out for it.
  QTextCursor end(doc.get());
  end.movePosition(QTextCursor::End);
  end.insertText(QStringLiteral("one more\n"));
  EXPECT_LE(lazy->laidOutBlocks(), 3);  // the cursor's paragraphs
  EXPECT_NEAR(doc->size().height(), height + lineHeight, 0.01);
  // A new width measures everything again.
  doc->setTextWidth(400);
  EXPECT_EQ(lazy->laidOutBlocks(), 0);
  EXPECT_NEAR(doc->size().height(), height + lineHeight, 0.01);
}

// What is painted looks as the toolkit's own layout paints it: the same
// pixels, for every kind of paragraph Markdown makes.
TEST(LazyTextLayout, PaintsWhatTheToolkitLayoutPaints) {
  const QString source =
      repeated(QStringLiteral("## Step\n\nSome **bold**, `code` and a [link](https://example.com) in a line long "
                              "enough to wrap at this width, twice or more, if the layout works.\n- a point\n"
                              "  1) nested\n> quoted\n\n---\n"),
               4 * 1024) +
      QStringLiteral("```\n") + repeated(QStringLiteral("int x = 1;\n"), 4 * 1024) + QStringLiteral("```\n");
  auto lazy = markdownDocument(source, QApplication::palette(), QApplication::font());
  auto plain = markdownDocument(source, QApplication::palette(), QApplication::font());
  lazy->setDocumentLayout(new LazyTextLayout(lazy.get()));
  lazy->setTextWidth(500);
  plain->setTextWidth(500);
  // With a selection from the second paragraph into the fourth one.
  auto paint = [](QTextDocument& doc, qreal top) {
    QImage image(500, 300, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.translate(0, -top);
    QAbstractTextDocumentLayout::PaintContext context;
    context.clip = QRectF(0, top, 500, 300);
    context.palette = QApplication::palette();
    QAbstractTextDocumentLayout::Selection selection;
    selection.cursor = QTextCursor(&doc);
    selection.cursor.setPosition(doc.findBlockByNumber(1).position() + 3);
    selection.cursor.setPosition(doc.findBlockByNumber(3).position() + 4, QTextCursor::KeepAnchor);
    selection.format.setBackground(Qt::darkBlue);
    selection.format.setForeground(Qt::white);
    context.selections.append(selection);
    doc.documentLayout()->draw(&p, context);
    return image;
  };
  // (The wrapped lines are measured once laid out.)
  qobject_cast<LazyTextLayout*>(lazy->documentLayout())->layoutRange(0, 1e9, 0);
  EXPECT_EQ(lazy->size().height(), plain->size().height());
  for (const qreal top : {0.0, 777.0, lazy->size().height() - 300}) {
    EXPECT_EQ(paint(*lazy, top), paint(*plain, top)) << top;
  }
}

}  // namespace
