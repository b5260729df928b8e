// Three pulsing dots and "Thinking…": shown in an assistant bubble until
// the first answer text arrives, and again while tools run.
#pragma once

#include <QWidget>
#include <array>

class QLabel;
class QVariantAnimation;

namespace fennowl::app::chatui {

class TypingIndicatorView : public QWidget {
  Q_OBJECT
 public:
  explicit TypingIndicatorView(QWidget* parent = nullptr);

  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }
  // The current opacity of dot i (0.3 at rest).
  double dotOpacity(int i) const { return opacity_[static_cast<std::size_t>(i)]; }
  QLabel* label() const { return label_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Dot;
  void updateFromWindow();

  std::array<Dot*, 3> dots_{};
  std::array<double, 3> opacity_{0.3, 0.3, 0.3};
  QLabel* label_ = nullptr;
  QVariantAnimation* animation_ = nullptr;
  bool animating_ = false;
};

}  // namespace fennowl::app::chatui
