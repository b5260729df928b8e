// A label of at most a few lines: its text wraps at words (a word longer
// than a line breaks anywhere) and, when it needs more lines than it may
// show, the last line shown ends in "…". A text cut so has the whole text as
// its tool tip. Plain text only.
#pragma once

#include <QLabel>
#include <QStringList>

namespace fennowl::app {

// Answers a tool-tip event of `widget` with `tip`, or with none (the event
// ignored) when `tip` is empty: for widgets whose tool tip depends on
// whether their text is cut.
void answerToolTip(QWidget* widget, QEvent* event, const QString& tip);

class ClampedLabel : public QLabel {
  Q_OBJECT
 public:
  // A limit no path or reason of ours reaches: such a label wraps its whole
  // text (the window grows taller or scrolls) and keeps it as its tool tip.
  static constexpr int kAllLines = 256;

  explicit ClampedLabel(int maxLines, QWidget* parent = nullptr);

  int maxLines() const { return maxLines_; }
  // The lines as painted at `width` (the label's own width when below 1).
  QStringList displayedLines(int width = 0) const;
  // Whether the text needs more than the lines it may show at `width`.
  bool isCut(int width = 0) const;
  // What a tool tip shows: the label's own tool tip when it has one, the
  // whole text when it is cut, else nothing.
  QString toolTipText() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Lines {
    QStringList lines;
    bool cut = false;
  };
  Lines layOut(int width) const;
  int contentWidth(int width) const;

  int maxLines_;
};

}  // namespace fennowl::app
