/*
 * Draws three dots that pulse in turn beside a "Thinking…" label and runs their animation while
 * the widget is shown. One looping clock writes the three opacities kept in the view and asks each
 * dot to repaint; a dot holds no opacity of its own and reads it back through its owner when it
 * paints. Show and hide events start and stop the clock, so it does not run on for a hidden
 * indicator, and stopping puts the dots back to their resting 0.3.
 */
#include "chatui/typing_indicator_view.h"

#include "chatui/chat_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>
#include <cmath>

namespace fennowl::app::chatui {

// One 8 × 8 round dot in the system blue at half alpha.
class TypingIndicatorView::Dot : public QWidget {
 public:
  Dot(TypingIndicatorView* owner, int index) : QWidget(owner), owner_(owner), index_(index) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = style::DynamicColor(style::SystemColor::systemBlue).resolve(this);
    c.setAlphaF(0.5);
    // This opacity multiplies with the colour's half alpha: a dot at rest paints at 0.5 × 0.3 =
    // 0.15, at its peak at 0.5.
    p.setOpacity(owner_->dotOpacity(index_));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(rect());
  }

 private:
  TypingIndicatorView* owner_;
  int index_;
};

TypingIndicatorView::TypingIndicatorView(QWidget* parent) : QWidget(parent) {
  setFixedHeight(16);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* dotsRow = new QHBoxLayout();
  dotsRow->setSpacing(4);
  dotsRow->setContentsMargins(0, 0, 0, 0);
  for (int i = 0; i < 3; ++i) {
    dots_[static_cast<std::size_t>(i)] = new Dot(this, i);
    dotsRow->addWidget(dots_[static_cast<std::size_t>(i)], 0, Qt::AlignVCenter);
  }
  row->addLayout(dotsRow);
  label_ = new QLabel(QStringLiteral("Thinking\u2026"), this);
  label_->setFont(systemFont(12, QFont::Medium));
  style::bindColor(label_, QPalette::WindowText, style::Colors::textSecondary);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  row->addStretch(1);

  // One clock for the three dots: each pulses 0.3 → 1.0 → 0.3 over 1.6 s,
  // a quarter second after the one before it.
  animation_ = new QVariantAnimation(this);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.6);
  animation_->setDuration(1600);
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    double t = v.toDouble();
    for (int i = 0; i < 3; ++i) {
      // Adding 3.2, two whole periods, keeps the value positive, since fmod's result takes the
      // sign of its first argument. At t = 0 dot 2 gets fmod(2.7, 1.6) = 1.1, so half is 0.625 and
      // its opacity about 0.78.
      double local = std::fmod(t - 0.25 * i + 3.2, 1.6);  // 0..1.6
      double half = local < 0.8 ? local / 0.8 : (1.6 - local) / 0.8;
      double eased = 0.5 - 0.5 * std::cos(half * M_PI);  // ease in and out
      opacity_[static_cast<std::size_t>(i)] = 0.3 + 0.7 * eased;
      dots_[static_cast<std::size_t>(i)]->update();
    }
  });
}

void TypingIndicatorView::startAnimating() {
  if (animating_) return;
  animating_ = true;
  animation_->start();
}

void TypingIndicatorView::stopAnimating() {
  if (!animating_) return;
  animating_ = false;
  animation_->stop();
  for (std::size_t i = 0; i < 3; ++i) {
    opacity_[i] = 0.3;
    dots_[i]->update();
  }
}

void TypingIndicatorView::updateFromWindow() {
  if (isVisible()) {
    startAnimating();
  } else {
    stopAnimating();
  }
}

void TypingIndicatorView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateFromWindow();
}

void TypingIndicatorView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopAnimating();
}

}  // namespace fennowl::app::chatui
