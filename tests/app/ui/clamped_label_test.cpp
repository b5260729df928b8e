#include "ui/clamped_label.h"

#include <QApplication>
#include <QHelpEvent>
#include <QToolTip>
#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

// Wide enough for `chars` average characters of the label's font.
int widthFor(const QLabel& l, int chars) { return l.fontMetrics().horizontalAdvance(QString(chars, QLatin1Char('n'))); }

TEST(ClampedLabel, WrapsAtWordsUpToItsLinesThenEndsInAnEllipsis) {
  struct Case {
    const char* text;
    int maxLines;
    int chars;  // the width, in characters
    int lines;
    bool cut;
  };
  const std::vector<Case> cases{
      {"short", 2, 40, 1, false},
      {"alpha beta gamma delta", 2, 12, 2, false},
      {"alpha beta gamma delta epsilon zeta eta theta", 2, 12, 2, true},
      {"alpha beta gamma delta epsilon zeta eta theta", 3, 12, 3, true},
      {"one\ntwo\nthree", 2, 40, 2, false},  // the last line holds the rest: "two three"
      {"one\ntwo\nthree and a good deal more", 2, 12, 2, true},
      {"one\ntwo", 2, 40, 2, false},
      {"", 2, 40, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClampedLabel label(c.maxLines);
    label.setText(QString::fromUtf8(c.text));
    const int width = widthFor(label, c.chars);
    const QStringList lines = label.displayedLines(width);
    EXPECT_EQ(lines.size(), c.lines) << lines.join('|').toStdString();
    EXPECT_EQ(label.isCut(width), c.cut);
    if (c.cut) {
      EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    }
    for (const QString& line : lines) EXPECT_LE(label.fontMetrics().horizontalAdvance(line), width) << line.toStdString();
    EXPECT_EQ(label.heightForWidth(width), std::max<qsizetype>(1, lines.size()) * label.fontMetrics().lineSpacing());
  }
}

TEST(ClampedLabel, AWordLongerThanALineBreaksInsteadOfOverflowing) {
  ClampedLabel label(3);
  label.setText(QStringLiteral("/home/someone/Library/Application-Support/Fennowl/Models/a-very-long-file-name.gguf"));
  const int width = widthFor(label, 30);
  const QStringList lines = label.displayedLines(width);
  EXPECT_EQ(lines.size(), 3);
  for (const QString& line : lines) EXPECT_LE(label.fontMetrics().horizontalAdvance(line), width);
  EXPECT_LT(label.minimumSizeHint().width(), width) << "a long text does not widen what holds it";
}

TEST(ClampedLabel, ACutTextIsItsToolTip) {
  QWidget top;
  auto* label = new ClampedLabel(2, &top);
  label->setText(QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda"));
  label->setFixedWidth(widthFor(*label, 12));
  top.show();
  QCoreApplication::processEvents();
  ASSERT_TRUE(label->isCut());
  EXPECT_EQ(label->toolTipText(), label->text());
  QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(label, &help);
  EXPECT_EQ(QToolTip::text(), label->text());
  QToolTip::hideText();

  label->setFixedWidth(widthFor(*label, 80));
  QCoreApplication::processEvents();
  EXPECT_FALSE(label->isCut());
  EXPECT_EQ(label->toolTipText(), QString());
  label->setToolTip(QStringLiteral("own"));
  EXPECT_EQ(label->toolTipText(), QStringLiteral("own"));
}

}  // namespace
}  // namespace fennowl::app
