#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
