// A one-line label that cuts its text with an ellipsis where it does not
// fit (at the tail or in the middle), instead of growing.
#pragma once

#include <QLabel>

namespace fennowl::app::chatui {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  // The text as painted at the current width.
  QString displayedText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::TextElideMode mode_;
};

}  // namespace fennowl::app::chatui
