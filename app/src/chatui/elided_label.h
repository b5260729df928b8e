// A one-line label that cuts its text with an ellipsis where it does not
// fit (at the tail or in the middle), instead of growing. A text cut so has
// the whole text as its tool tip.
#pragma once

#include <QLabel>

namespace fennowl::app::chatui {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
  // How the text is cut: a path in the middle, a sentence at its tail.
  // `atWords`: a tail cut goes back to the end of a whole word (when the
  // part kept has one), so that no word shows cut.
  void setElideMode(Qt::TextElideMode mode, bool atWords = false);
  QSize minimumSizeHint() const override;
  // The text as painted at the current width.
  QString displayedText() const;
  // Whether the text is cut at the current width.
  bool isElided() const { return displayedText() != text(); }
  // What a tool tip shows: the label's own tool tip when it has one, the
  // whole text when it is cut, else nothing.
  QString toolTipText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  Qt::TextElideMode mode_;
  bool atWords_ = false;
};

}  // namespace fennowl::app::chatui
