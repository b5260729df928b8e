#include "chatui/chat_theme.h"
#include "chatui/markdown_document.h"
#include "chatui/markdown_runs.h"
#include "ui/style.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace fennowl::app::chatui;
namespace md = fennowl::app::markdown;

namespace {

md::StyledText renderOf(const QString& source) {
  return md::render(std::u16string_view(reinterpret_cast<const char16_t*>(source.utf16()), source.size()));
}

// Every block of the document carries the paragraph style of the run its
// line starts with; a line that starts inside a run (opened by a line feed
// within it, as a code block's lines or the blank line after a header) keeps
// the style of the line before. Every character carries the colour role and
// font of its run.
// A code block's lines also hold invisible word joiners (so that they break
// by characters): positions in the document are mapped past them.
void expectDocumentFollowsRuns(QTextDocument& doc, int offset, const md::StyledText& st, const QString& source) {
  SCOPED_TRACE(source.toStdString());
  const QString text = QString::fromStdU16String(st.text());
  const QString docText = doc.toPlainText().mid(offset);
  ASSERT_EQ(withoutBreakGuards(docText), text);
  std::vector<int> docAt;                  // run text index -> document index (from offset)
  std::vector<std::size_t> textAt(docText.size() + 1, 0);  // document index -> run text index
  for (qsizetype i = 0; i < docText.size(); ++i) {
    textAt[static_cast<std::size_t>(i)] = docAt.size();
    if (docText[i] != QChar(0x2060)) docAt.push_back(static_cast<int>(i));
  }
  textAt[static_cast<std::size_t>(docText.size())] = docAt.size();
  std::vector<std::size_t> runStarts;
  std::size_t at = 0;
  for (const md::Run& run : st.runs()) {
    runStarts.push_back(at);
    at += run.length;
  }
  md::Paragraph p;
  for (QTextBlock b = doc.findBlock(offset); b.isValid(); b = b.next()) {
    // A block that was there before keeps its own style.
    const int start = static_cast<int>(textAt[static_cast<std::size_t>(std::max(0, b.position() - offset))]);
    if (static_cast<std::size_t>(start) >= st.size()) break;
    if (b.position() >= offset && std::find(runStarts.begin(), runStarts.end(), static_cast<std::size_t>(start)) != runStarts.end()) {
      const md::Attributes* a = st.attributesAt(static_cast<std::size_t>(start));
      ASSERT_NE(a, nullptr);
      p = a->paragraph.value_or(md::Paragraph{});
    }
    const QTextBlockFormat f = b.blockFormat();
    EXPECT_EQ(f.leftMargin(), p.headIndent) << "block at " << start;
    EXPECT_EQ(f.textIndent(), p.firstLineHeadIndent - p.headIndent) << "block at " << start;
    EXPECT_EQ(f.topMargin(), p.spacingBefore) << "block at " << start;
    EXPECT_EQ(f.bottomMargin(), p.spacingAfter) << "block at " << start;
  }
  QTextCursor c(&doc);
  for (std::size_t i = 0; i < st.size(); ++i) {
    if (st.text()[i] == u'\n') continue;
    c.setPosition(offset + docAt[i] + 1);
    const QTextCharFormat f = c.charFormat();
    const md::Attributes* a = st.attributesAt(i);
    ASSERT_NE(a, nullptr);
    if (a->color) {
      EXPECT_EQ(f.intProperty(foregroundRoleProperty), static_cast<int>(roleOf(*a->color))) << "at " << i;
    }
    if (a->font) {
      EXPECT_EQ(f.fontItalic(), a->font->italic) << "at " << i;
      EXPECT_EQ(f.font().families() == monoFont(12).families(), a->font->monospaced) << "at " << i;
    }
    EXPECT_EQ(f.fontStrikeOut(), a->strikethrough) << "at " << i;
  }
}

TEST(MarkdownDocument, BlocksAndCharactersFollowTheRuns) {
  const QStringList sources = {
      QStringLiteral("## Step\n\nThis has **bold**, *italic*, `code` and a [link](https://example.com/x).\n"
                     "- first point with snake_case_name\n- second ~~old~~ new\n  1) nested\n\n"
                     "```cpp\nint main() {\n  return 0;\n}\n```\n> quoted line\n\n---\n"),
      QStringLiteral("para\n\n## H"),
      QStringLiteral("```\nunclosed\n\nstill code"),
      QStringLiteral("- a\n    - b\n1. one\n> q1\n> q2\n# h1\nplain\nlines"),
      QStringLiteral("```\n\n\n```\ntext after code"),
      QStringLiteral("```sh\nls -la | grep foo-bar && echo done/ok\n  x\n```\nafter"),
  };
  for (const QString& source : sources) {
    const md::StyledText st = renderOf(source);
    // Into an empty document, and after text already in a block.
    for (const bool after : {false, true}) {
      QTextDocument doc;
      QTextCursor cursor(&doc);
      int offset = 0;
      if (after) {
        cursor.insertText(QStringLiteral("before "));
        offset = cursor.position();
      }
      insertStyledText(cursor, st, QApplication::palette());
      expectDocumentFollowsRuns(doc, offset, st, source);
    }
  }
}

}  // namespace

namespace {

// The text of each line of a laid-out block, as shown.
QStringList shownLines(const QTextBlock& block) {
  QStringList out;
  const QString text = block.text();
  const QTextLayout* layout = block.layout();
  for (int i = 0; i < layout->lineCount(); ++i) {
    const QTextLine line = layout->lineAt(i);
    out << withoutBreakGuards(text.mid(line.textStart(), line.textLength())).replace(QChar::Nbsp, QLatin1Char(' '));
  }
  return out;
}

// A code line wider than the view breaks where the room runs out, inside a
// word and not at its spaces or hyphens; a paragraph at the same width
// still breaks at words. The marks that make it so are not in the text a
// copy takes.
TEST(MarkdownDocument, CodeBlocksBreakByCharactersParagraphsAtWords) {
  const QString code = QStringLiteral("alpha beta-gamma(delta) epsilon zeta");
  auto doc = markdownDocument(QStringLiteral("```\n") + code + QStringLiteral("\n```\nalpha beta gamma delta epsilon zeta"),
                              QApplication::palette(), systemFont(14));
  const QFontMetricsF mono(monoFont(12.5));
  const int columns = 12;
  // The code block's indent (10) and a little less than one more character.
  doc->setTextWidth(10 + mono.horizontalAdvance(QLatin1Char('x')) * (columns + 0.5));
  doc->size();  // laid out

  const QTextBlock codeBlock = doc->begin();
  const QStringList lines = shownLines(codeBlock);
  ASSERT_GE(lines.size(), 3) << lines.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(lines[0], code.left(columns)) << lines.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(lines[1], code.mid(columns, columns)) << lines.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(lines.join(QString()).trimmed(), code);

  QTextBlock paragraph = codeBlock;
  while (paragraph.isValid() && !paragraph.text().startsWith(QLatin1String("alpha beta gamma"))) paragraph = paragraph.next();
  ASSERT_TRUE(paragraph.isValid());
  for (const QString& line : shownLines(paragraph)) {
    // Every line of the paragraph ends at a word's end.
    const QString word = line.trimmed().section(QLatin1Char(' '), -1);
    EXPECT_TRUE(QStringList({"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}).contains(word)) << line.toStdString();
  }

  const QString plain = withoutBreakGuards(doc->toPlainText());
  EXPECT_TRUE(plain.startsWith(code + QLatin1Char('\n'))) << "not padded";
  // The block's background is its paragraphs' own, as wide as the view.
  EXPECT_EQ(codeBlock.blockFormat().background().color(), resolve(TextRole::codeBlockBg, QApplication::palette()));
  EXPECT_EQ(codeBlock.blockFormat().intProperty(backgroundRoleProperty), static_cast<int>(TextRole::codeBlockBg));
  EXPECT_FALSE(paragraph.blockFormat().hasProperty(backgroundRoleProperty));
  EXPECT_FALSE(plain.contains(QChar::Nbsp));
}

}  // namespace

namespace {

// A word of tens of thousands of characters (in a paragraph and in a code
// block) is laid out across lines that fill to the edge, but for one short
// line at each break hint (one every thousand characters), and a copy holds
// it as written.
TEST(MarkdownDocument, AVeryLongWordFillsItsLinesAndCopiesWhole) {
  const QString word(20000, QLatin1Char('x'));
  for (const QString& source : {word, QStringLiteral("```\n") + word + QStringLiteral("\n```")}) {
    auto doc = markdownDocument(source, QApplication::palette(), systemFont(14));
    EXPECT_EQ(withoutBreakGuards(doc->toPlainText()), word);
    doc->setTextWidth(400);
    doc->size();
    const QTextBlock block = doc->begin();
    const QTextLayout* layout = block.layout();
    ASSERT_GT(layout->lineCount(), 100);
    auto charsOf = [&](int i) {
      const QTextLine line = layout->lineAt(i);
      return withoutBreakGuards(block.text().mid(line.textStart(), line.textLength())).size();
    };
    const qsizetype full = charsOf(0);
    int shortLines = 0;
    qsizetype shown = 0;
    for (int i = 0; i < layout->lineCount(); ++i) {
      if (i + 1 < layout->lineCount() && charsOf(i) + 1 < full) ++shortLines;
      shown += charsOf(i);
    }
    EXPECT_EQ(shown, word.size());
    EXPECT_LE(shortLines, word.size() / 1024 + 1);
  }
}

}  // namespace

namespace {

// The baseline of every code line of a laid-out document (a block's first
// line, and each line after a line separator), in document coordinates.
std::vector<qreal> codeLineBaselines(QTextDocument& doc) {
  std::vector<qreal> tops;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    if (!b.blockFormat().hasProperty(backgroundRoleProperty)) continue;
    const QTextLayout* layout = b.layout();
    const QString text = b.text();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      if (i == 0 || text[line.textStart() - 1] == QChar::LineSeparator) {
        tops.push_back(layout->position().y() + line.y() + line.ascent());
      }
    }
  }
  return tops;
}

// A code block of thousands of lines is held in fewer paragraphs than
// lines, yet its lines sit as far apart as in a block of one paragraph per
// line (one of a thousand lines, say), and so does what follows; a copy of
// it (or of a selection across where one paragraph ends and the next
// begins) holds the lines as written, and every line keeps its colours.
TEST(MarkdownDocument, AVeryLongCodeBlockLooksAndCopiesAsItsLines) {
  QStringList lines;
  for (int i = 0; i < 3001; ++i) {
    lines << (i % 7 == 3   ? QString()
              : i % 7 == 5 ? QStringLiteral("int x%1 = f(a, b) - 1;").arg(i)
                           : QStringLiteral("l%1_x").arg(i, 4, 10, QLatin1Char('0')));
  }
  const QString code = lines.join(QLatin1Char('\n'));
  auto document = [](const QString& codeText) {
    auto doc = markdownDocument(QStringLiteral("Before\n```\n") + codeText + QStringLiteral("\n```\n## after"),
                                QApplication::palette(), systemFont(14));
    doc->setTextWidth(500);
    doc->size();
    return doc;
  };
  auto doc = document(code);
  const QStringList head = lines.mid(0, 999);
  auto headDoc = document(head.join(QLatin1Char('\n')));
  EXPECT_LT(doc->blockCount(), 3001 / 8);

  const std::vector<qreal> headLines = codeLineBaselines(*headDoc);
  const std::vector<qreal> baselines = codeLineBaselines(*doc);
  // (The empty line that sets the header apart shows as the code's.)
  ASSERT_EQ(headLines.size(), 999u + 1);
  ASSERT_EQ(baselines.size(), 3001u + 1);
  EXPECT_NEAR(baselines[0], headLines[0], 0.1);
  for (std::size_t i = 1; i < 3001; ++i) {
    // The same pair of lines in the shorter block (the lines repeat every
    // seven). An empty line of a paragraph of lines may come out a pixel
    // taller (it takes the height of a fallback font); other lines sit
    // exactly as far apart (within a tenth of a pixel: a document places
    // lines at fractions of one).
    const std::size_t j = 7 + i % 7;
    const qreal expected = headLines[j] - headLines[j - 1];
    const qreal gap = baselines[i] - baselines[i - 1];
    if (lines[static_cast<qsizetype>(i)].isEmpty() || lines[static_cast<qsizetype>(i - 1)].isEmpty()) {
      ASSERT_GE(gap, expected - 0.1) << "line " << i;
      ASSERT_LE(gap, expected + 1.1) << "line " << i;
    } else {
      ASSERT_NEAR(gap, expected, 0.1) << "line " << i;
    }
  }
  // What follows the block sits as far below its last line as below the
  // shorter block's (the last baselines are those of the empty line after).
  EXPECT_NEAR(doc->lastBlock().layout()->position().y() - baselines.back(),
              headDoc->lastBlock().layout()->position().y() - headLines.back(), 0.1);

  EXPECT_EQ(withoutBreakGuards(doc->toPlainText()), QStringLiteral("Before\n\n") + code + QStringLiteral("\n\nafter"));
  QTextBlock first = doc->begin();
  while (first.isValid() && !first.blockFormat().hasProperty(backgroundRoleProperty)) first = first.next();
  // A selection from inside one paragraph of lines into the next.
  QTextCursor selection(doc.get());
  selection.setPosition(first.position() + first.length() - 4);
  selection.setPosition(first.next().position() + 3, QTextCursor::KeepAnchor);
  const QString copied = withoutBreakGuards(QTextDocumentFragment(selection).toPlainText());
  const qsizetype at = code.indexOf(copied.left(3));
  ASSERT_GE(at, 0) << copied.toStdString();
  EXPECT_EQ(copied, code.mid(at, copied.size()));
  EXPECT_TRUE(copied.contains(QLatin1Char('\n')));

  // Colours by role, in every paragraph of the block, in either appearance.
  const QTextBlock separator = doc->lastBlock().previous();
  for (QTextBlock b = first; b.isValid() && b != separator; b = b.next()) {
    ASSERT_EQ(b.blockFormat().intProperty(backgroundRoleProperty), static_cast<int>(TextRole::codeBlockBg));
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter);
    ASSERT_EQ(c.charFormat().intProperty(foregroundRoleProperty), static_cast<int>(TextRole::textPrimary));
  }
  recolor(doc.get(), fennowl::app::style::darkPalette());
  EXPECT_EQ(separator.previous().blockFormat().background().color(),
            resolve(TextRole::codeBlockBg, fennowl::app::style::darkPalette()));
}

}  // namespace

// A document of many paragraphs holds them in shared paragraphs; what it
// reads back and what a selection copies are exactly the text, empty lines
// (inside, in a row, at the end) included, with no invisible marks and no
// carriage returns.
TEST(MarkdownDocument, SharedParagraphsReadBackAndCopyExactly) {
  auto expectExact = [](QTextDocument& doc, const QString& text, int maxBlocks) {
    EXPECT_LT(doc.blockCount(), maxBlocks);
    const QString plain = doc.toPlainText();
    EXPECT_EQ(plain.toStdString(), text.toStdString());
    EXPECT_FALSE(plain.contains(QChar(0xFEFF)));
    EXPECT_FALSE(plain.contains(QLatin1Char('\r')));
    // Selections from inside one shared paragraph into later ones, and of
    // the whole document.
    for (const int from : {3, 500, static_cast<int>(text.size()) / 2}) {
      QTextCursor selection(&doc);
      selection.setPosition(from);
      selection.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      const QString copied = QTextDocumentFragment(selection).toPlainText();
      EXPECT_EQ(copied.toStdString(), text.mid(from).toStdString()) << from;
    }
    doc.setTextWidth(400);
    EXPECT_GT(doc.size().height(), 0);
  };

  // Plain text as a bubble or the composer takes it in.
  QString plain;
  for (int i = 0; i < 3000; ++i) {
    plain += i % 9 == 4 ? QString() : QStringLiteral("line %1 of text").arg(i);
    plain += i % 500 == 7 ? QStringLiteral("\n\n\n") : QStringLiteral("\n");
  }
  plain += QLatin1Char('\n');  // ends with an empty line
  for (const QString& text : {plain, plain.chopped(2) + QStringLiteral("x"), QStringLiteral("\n") + plain}) {
    QTextDocument doc;
    QTextCursor(&doc).insertText(withSharedParagraphs(text));
    SCOPED_TRACE(text.right(20).toStdString());
    expectExact(doc, text, 3000 / 4);
  }

  // Markdown: paragraphs, list items and quotes of several lines.
  QString source;
  for (int i = 0; i < 1500; ++i) {
    const int kind = i / 50 % 3;
    source += kind == 0   ? QStringLiteral("- item %1\n").arg(i)
              : kind == 1 ? QStringLiteral("> quoted %1\n").arg(i)
                          : QStringLiteral("para %1\n\n").arg(i);
  }
  const md::StyledText st = renderOf(source);
  const QString text = QString::fromStdU16String(st.text());
  ASSERT_GE(text.count(QLatin1Char('\n')), 1000);
  auto doc = markdownDocument(source, QApplication::palette(), systemFont(14));
  expectExact(*doc, text, 1500 / 2);
  // Appended after text already there, ending with empty lines.
  QTextDocument appended;
  QTextCursor cursor(&appended);
  cursor.insertText(QStringLiteral("before"));
  insertStyledText(cursor, renderOf(source + QStringLiteral("\n\nlast\n")), QApplication::palette());
  const QString appendedText = appended.toPlainText();
  EXPECT_FALSE(appendedText.contains(QChar(0xFEFF)));
  EXPECT_EQ(appendedText, QStringLiteral("before") + QString::fromStdU16String(renderOf(source + QStringLiteral("\n\nlast\n")).text()));
}
