#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "test_support.h"
#include "ui/terminal_scrollback.h"
#include "ui/terminal_view.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

using testing::waitUntil;

QByteArray numberedLines(int from, int to) {
  QByteArray out;
  for (int i = from; i <= to; ++i) out += "line " + QByteArray::number(i) + "\r\n";
  return out;
}

TEST(TerminalScrollbackView, LinesThatLeaveTheTopCanBeScrolledBackAndReturn) {
  TerminalView view;
  view.resize(view.cellSize().width() * 40, view.cellSize().height() * 10);
  view.show();
  ASSERT_EQ(view.rows(), 10);
  view.feed(numberedLines(1, 100));
  // 100 lines and the empty line the cursor sits on: 91 went up.
  EXPECT_EQ(view.scrollbackLines(), 91);
  EXPECT_EQ(view.visibleRowText(0), "line 92");

  view.scrollLines(1000);  // clamped to the oldest line
  EXPECT_EQ(view.scrollOffset(), 91);
  EXPECT_EQ(view.visibleRowText(0), "line 1");
  EXPECT_EQ(view.visibleRowText(9), "line 10");

  // The wheel: a notch up shows three older lines, down three newer.
  view.scrollToBottom();
  QWheelEvent up(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(&view, &up);
  EXPECT_EQ(view.scrollOffset(), 3);
  EXPECT_EQ(view.visibleRowText(0), "line 89");

  // Shift+PgUp pages up by a screen less one line; Shift+PgDn back.
  QTest::keyClick(&view, Qt::Key_PageUp, Qt::ShiftModifier);
  EXPECT_EQ(view.scrollOffset(), 12);
  QTest::keyClick(&view, Qt::Key_PageDown, Qt::ShiftModifier);
  EXPECT_EQ(view.scrollOffset(), 3);

  // New output returns to the bottom.
  view.feed("more\r\n");
  EXPECT_EQ(view.scrollOffset(), 0);
  EXPECT_EQ(view.visibleText(), view.screenText());

  // A typed key does too (no child: nothing is sent anywhere).
  view.scrollLines(5);
  QTest::keyClick(&view, Qt::Key_A);
  EXPECT_EQ(view.scrollOffset(), 0);
}

TEST(TerminalScrollbackView, EnlargingTheWindowBringsScrolledOffLinesBack) {
  TerminalView view;
  view.resize(view.cellSize().width() * 40, view.cellSize().height() * 10);
  view.show();
  ASSERT_EQ(view.rows(), 10);
  view.feed("\033[1;31mbanner\033[0m\r\n" + numberedLines(1, 30));
  ASSERT_FALSE(view.screenText().contains("banner"));
  view.resize(view.cellSize().width() * 40, view.cellSize().height() * 40);
  ASSERT_EQ(view.rows(), 40);
  EXPECT_EQ(view.rowText(0), "banner");
  EXPECT_EQ(view.scrollbackLines(), 0);
  // The colour came back with the text: the glyph is painted red.
  const QImage img = view.grab().toImage();
  bool red = false;
  for (int y = 0; y < view.cellSize().height(); ++y)
    for (int x = 0; x < view.cellSize().width() * 6; ++x) red = red || img.pixelColor(x, y).red() > img.pixelColor(x, y).green() + 60;
  EXPECT_TRUE(red);
}

TEST(TerminalScrollbackView, ScrolledBackRowsArePainted) {
  TerminalView view;
  view.resize(view.cellSize().width() * 20, view.cellSize().height() * 4);
  view.show();
  ASSERT_EQ(view.rows(), 4);
  view.feed("\033[7mXXXX\033[0m\r\n" + numberedLines(1, 10));
  view.scrollLines(view.scrollbackLines());
  ASSERT_EQ(view.visibleRowText(0), "XXXX");
  // The reversed cells of the oldest line fill with the foreground.
  const QImage img = view.grab().toImage();
  EXPECT_EQ(img.pixelColor(1, 1).rgb(), view.defaultForeground().rgb());
}

// A selection names cells: output written over them, or lines that move
// the screen up under them, end it; output elsewhere leaves it.
TEST(TerminalScrollbackView, OutputOverTheSelectionEndsIt) {
  TerminalView view;
  view.resize(view.cellSize().width() * 20, view.cellSize().height() * 4);
  view.show();
  ASSERT_EQ(view.rows(), 4);
  view.feed("first\r\nsecond\r\n");
  view.select({0, 0}, {0, 5});
  ASSERT_EQ(view.selectedText(), "first");
  view.feed("third");  // row 2
  EXPECT_EQ(view.selectedText(), "first") << "output on another row";
  view.feed("\033[1;1Hfixed");  // over the selected row
  EXPECT_FALSE(view.hasSelection());

  view.select({1, 0}, {1, 6});
  ASSERT_EQ(view.selectedText(), "second");
  view.feed("\r\n\r\n\r\n\r\n");  // the screen moves up
  EXPECT_FALSE(view.hasSelection());
}

TEST(TerminalScrollbackStore, BoundedInLinesAndCellsOldestFirst) {
  auto lineOf = [](std::uint32_t ch, int cols) {
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols));
    for (auto& c : cells) {
      std::memset(&c, 0, sizeof c);
      c.chars[0] = ch;
      c.width = 1;
      c.bg.type = VTERM_COLOR_DEFAULT_BG;
    }
    return cells;
  };
  TerminalScrollback lines(3, 1000);
  for (std::uint32_t ch = 'a'; ch <= 'e'; ++ch) lines.push(4, lineOf(ch, 4).data());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.cell(0, 0).chars[0], U'c');
  EXPECT_EQ(lines.cell(2, 3).chars[0], U'e');
  EXPECT_EQ(lines.cell(2, 4).chars[0], 0u);  // past the end: blank
  EXPECT_EQ(lines.cell(7, 0).chars[0], 0u);  // no such line: blank

  // The cell budget drops old lines too, and one hostile line longer than
  // the whole budget keeps only what fits.
  TerminalScrollback cells(100, 10);
  cells.push(4, lineOf('a', 4).data());
  cells.push(4, lineOf('b', 4).data());
  cells.push(4, lineOf('c', 4).data());
  EXPECT_EQ(cells.size(), 2u);
  EXPECT_LE(cells.storedCells(), 10u);
  cells.push(100000, lineOf('z', 100000).data());
  EXPECT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells.storedCells(), 10u);

  // Trailing blanks are not stored; popping gives the line back padded.
  TerminalScrollback trim;
  auto padded = lineOf('x', 2);
  auto blanks = lineOf(0, 6);
  padded.insert(padded.end(), blanks.begin(), blanks.end());
  trim.push(8, padded.data());
  EXPECT_EQ(trim.storedCells(), 2u);
  std::vector<VTermScreenCell> back(8);
  ASSERT_TRUE(trim.pop(8, back.data()));
  EXPECT_EQ(back[1].chars[0], U'x');
  EXPECT_EQ(back[7].chars[0], 0u);
  EXPECT_FALSE(trim.pop(8, back.data()));
}

// Lines laid out again for another width: what the terminal wrapped is
// joined and split anew, what it did not stays apart, a wide character is
// not cut, and places move with their text.
TEST(TerminalScrollbackStore, ReflowJoinsWrappedLinesAndSplitsThemAnew) {
  auto rowOf = [](std::u32string_view text, int cols) {
    std::vector<VTermScreenCell> cells(static_cast<std::size_t>(cols));
    int col = 0;
    for (auto& c : cells) {
      std::memset(&c, 0, sizeof c);
      c.width = 1;
      c.bg.type = VTERM_COLOR_DEFAULT_BG;
    }
    for (const char32_t ch : text) {
      cells[static_cast<std::size_t>(col)].chars[0] = ch;
      if (ch == U'\u65e5') {  // wide: two cells
        cells[static_cast<std::size_t>(col)].width = 2;
        cells[static_cast<std::size_t>(col + 1)].chars[0] = 0xFFFFFFFFu;
        ++col;
      }
      ++col;
    }
    return cells;
  };
  auto lineText = [](const TerminalScrollback& s, std::size_t i) {
    std::u32string out;
    for (int c = 0; c < 64; ++c) {
      const auto ch = s.cell(i, c).chars[0];
      if (ch != 0 && ch != 0xFFFFFFFFu) out += static_cast<char32_t>(ch);
    }
    return out;
  };
  auto texts = [&](const TerminalScrollback& s) {
    std::vector<std::u32string> out;
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(lineText(s, i));
    return out;
  };

  TerminalScrollback s;
  s.push(6, rowOf(U"abcdef", 6).data());  // full: wrapped on
  s.push(6, rowOf(U"gh", 6).data());
  s.push(6, rowOf(U"ij", 6).data());  // a line of its own
  s.push(6, rowOf(U"", 6).data());    // an empty line stays
  s.push(6, rowOf(U"kl", 6).data());
  EXPECT_TRUE(s.wrapped(0));
  EXPECT_FALSE(s.wrapped(1));
  TerminalScrollback::Place g{1, 0};      // on "g"
  TerminalScrollback::Place past{4, 3};   // a column past "kl"
  s.reflow(4, {&g, &past});
  EXPECT_EQ(texts(s), (std::vector<std::u32string>{U"abcd", U"efgh", U"ij", U"", U"kl"}));
  EXPECT_EQ(g.line, 1u);
  EXPECT_EQ(g.col, 2);
  EXPECT_EQ(past.line, 4u);
  EXPECT_EQ(past.col, 3);
  s.reflow(3, {&g});
  EXPECT_EQ(texts(s), (std::vector<std::u32string>{U"abc", U"def", U"gh", U"ij", U"", U"kl"}));
  EXPECT_EQ(g.line, 2u);
  EXPECT_EQ(g.col, 0);
  // Widened again: the line as written, once.
  s.reflow(20, {&g});
  EXPECT_EQ(texts(s), (std::vector<std::u32string>{U"abcdefgh", U"ij", U"", U"kl"}));
  EXPECT_EQ(g.line, 0u);
  EXPECT_EQ(g.col, 6);

  // A place past the new width lands on a line of its own below.
  TerminalScrollback cursor;
  cursor.push(6, rowOf(U"kl", 6).data());
  TerminalScrollback::Place after{0, 5};
  cursor.reflow(4, {&after});
  EXPECT_EQ(texts(cursor), (std::vector<std::u32string>{U"kl", U""}));
  EXPECT_TRUE(cursor.wrapped(0));
  EXPECT_EQ(after.line, 1u);
  EXPECT_EQ(after.col, 1);

  // A wide character that would straddle the edge goes to the next line.
  TerminalScrollback wide;
  wide.push(5, rowOf(U"ab\u65e5c", 5).data());
  wide.reflow(3);
  EXPECT_EQ(texts(wide), (std::vector<std::u32string>{U"ab", U"\u65e5c"}));
  EXPECT_EQ(wide.cell(1, 0).width, 2);
  EXPECT_EQ(wide.cell(1, 1).chars[0], 0xFFFFFFFFu);

  // Narrowing multiplies the lines: the bound in lines still holds.
  TerminalScrollback bounded(4, 1000);
  bounded.push(8, rowOf(U"12345678", 8).data());
  bounded.push(8, rowOf(U"abcdefgh", 8).data());
  TerminalScrollback::Place h{1, 7};
  bounded.reflow(2, {&h});
  EXPECT_EQ(texts(bounded), (std::vector<std::u32string>{U"ab", U"cd", U"ef", U"gh"}));
  EXPECT_EQ(h.line, 3u);
  EXPECT_EQ(h.col, 1);
}

// Every row of the view, the scrollback's first, trailing empty rows left
// out.
QStringList everyRow(TerminalView& view) {
  QStringList out;
  const int back = view.scrollbackLines();
  for (int i = 0; i < back; ++i) {
    view.scrollToBottom();
    view.scrollLines(back - i);
    out << view.visibleRowText(0);
  }
  view.scrollToBottom();
  for (int r = 0; r < view.rows(); ++r) out << view.rowText(r);
  while (!out.isEmpty() && out.back().isEmpty()) out.removeLast();
  return out;
}

// Narrowing the view wraps its lines anew instead of cutting them, and
// widening it joins them again, on the screen and in the scrollback; the
// cursor stays after its text and the colours with theirs.
TEST(TerminalScrollbackView, NarrowingReflowsLinesAndWideningJoinsThemAgain) {
  TerminalView view;
  const int w = view.cellSize().width();
  const int h = view.cellSize().height();
  view.resize(w * 40, h * 6);
  view.show();
  ASSERT_EQ(view.columns(), 40);
  const QByteArray longLine = "\033[31mred\033[0m words that run on past forty columns to wrap";  // 48 columns
  view.feed("first\r\n" + longLine + "\r\nshort\r\n> typed");
  const QStringList at40 = everyRow(view);
  ASSERT_EQ(at40, (QStringList{"first", "red words that run on past forty columns", " to wrap", "short", "> typed"}));

  view.resize(w * 20, h * 6);
  ASSERT_EQ(view.columns(), 20);
  EXPECT_EQ(everyRow(view), (QStringList{"first", "red words that run o", "n past forty columns", " to wrap", "short",
                                         "> typed"}));
  view.resize(w * 12, h * 4);  // fewer rows too: the older lines go up
  EXPECT_EQ(everyRow(view).join(QString()), at40.join(QString()));
  EXPECT_EQ(view.rowText(view.rows() - 1), "> typed");

  view.resize(w * 60, h * 6);
  EXPECT_EQ(everyRow(view), (QStringList{"first", "red words that run on past forty columns to wrap", "short", "> typed"}));
  // The cursor is after the typed text, and the pen as the program left it.
  view.feed("X\033[32mG");
  EXPECT_EQ(view.rowText(3), "> typedXG");
  // The colour came back with the text: "red" is painted red.
  const QImage img = view.grab().toImage();
  bool red = false;
  for (int y = h; y < 2 * h; ++y)
    for (int x = 0; x < w * 3; ++x) red = red || img.pixelColor(x, y).red() > img.pixelColor(x, y).green() + 60;
  EXPECT_TRUE(red);

  // A program on the other screen draws it anew itself: nothing is moved.
  view.feed("\033[?1049h\033[Hfull screen");
  view.resize(w * 30, h * 6);
  EXPECT_EQ(view.rowText(0), "full screen");
}

// A program that turns bracketed paste on when asked, takes `count` raw
// bytes and prints them in hex.
constexpr const char* kByteReader = R"SH(#!/bin/sh
/bin/stty raw -echo
[ "$2" = bracketed ] && printf '\033[?2004h'
printf 'ready\r\n'
bytes=$(/usr/bin/head -c "$1" | /usr/bin/od -An -tx1 -v | /usr/bin/tr -d ' \n')
printf 'hex:%s\r\n' "$bytes"
/bin/sleep 5
)SH";

class TerminalPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = tmp_.path() / "reader";
    fennowl::test::write_file(reader_, kByteReader);
    ::chmod(reader_.c_str(), 0755);
  }
  // The bytes the program received, as hex, once `count` arrived.
  QString received(TerminalView& view) {
    QString hex;
    waitUntil([&] {
      const QString text = view.screenText();
      const auto at = text.indexOf("hex:");
      if (at < 0) return false;
      hex = text.mid(at + 4).section(QLatin1Char('\n'), 0, 0);
      return true;
    });
    return hex;
  }
  void start(TerminalView& view, int count, bool bracketed) {
    view.setKillAfterMs(200);
    ASSERT_TRUE(view.start(reader_.string(), {reader_.string(), std::to_string(count), bracketed ? "bracketed" : "plain"},
                           TerminalView::defaultEnvironment(), tmp_.path().string()));
    ASSERT_TRUE(waitUntil([&] { return view.screenText().contains("ready"); }));
  }
  fennowl::test::TempDir tmp_;
  std::filesystem::path reader_;
};

TEST_F(TerminalPaste, BracketedWhenAskedLineBreaksAsReturnAndNoEscapes) {
  TerminalView view;
  view.resize(900, 300);
  // ESC[200~ a CR b [201~ c ESC[201~: the pasted escape cannot end the
  // bracket early.
  const QByteArray expected = QByteArray("\033[200~a\rb[201~c\033[201~").toHex();
  start(view, static_cast<int>(expected.size() / 2), true);
  view.pasteText(QStringLiteral("a\nb\033[201~c"));
  EXPECT_EQ(received(view), QString::fromLatin1(expected));
}

TEST_F(TerminalPaste, MenuAndKeysPasteTheClipboardAsIs) {
  // Without the mode the text goes alone; CR LF is one Return. The Edit
  // menu's Paste, Ctrl+Shift+V and Shift+Insert each paste the clipboard.
  struct Case {
    const char* name;
    std::function<void(TerminalView&)> paste;
  };
  const std::vector<Case> cases = {
      {"menu", [](TerminalView& v) { QMetaObject::invokeMethod(&v, "paste"); }},
      {"ctrl+shift+v", [](TerminalView& v) { QTest::keyClick(&v, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier); }},
      {"shift+insert", [](TerminalView& v) { QTest::keyClick(&v, Qt::Key_Insert, Qt::ShiftModifier); }},
  };
  QGuiApplication::clipboard()->setText(QStringLiteral("x\r\nü\ty"));
  const QByteArray expected = QByteArray("x\r\xc3\xbc\ty").toHex();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalView view;
    view.resize(900, 300);
    start(view, static_cast<int>(expected.size() / 2), false);
    c.paste(view);
    EXPECT_EQ(received(view), QString::fromLatin1(expected));
  }
}

}  // namespace
}  // namespace fennowl::app
