// The card of the model file the user brought: its file name, size and
// place, whether its server runs, why it could not start, and the buttons
// that start it and forget it.
#pragma once

#include <QPushButton>
#include <functional>
#include <optional>
#include <string>

#include "ui/clamped_label.h"
#include "ui/style.h"

namespace fennowl::app {

// What the card shows.
struct UserModelCardState {
  std::string fileName;
  std::string detail;  // size and full path, or that the file is gone
  // The memory it asks for, as a manifest model's card says it; empty when
  // the file is gone. Too little memory: the line warns and Start is off.
  std::string ramLine;
  bool ramFits = true;
  enum class Run { stopped, starting, running } run = Run::stopped;
  std::optional<std::string> error;  // first line in words; the rest on demand (tool tip)
  bool startEnabled = true;
  bool operator==(const UserModelCardState&) const = default;
};

class UserModelCard : public AppearanceAwareView {
  Q_OBJECT
 public:
  explicit UserModelCard(QWidget* parent = nullptr);
  void configure(const UserModelCardState& state);

  std::function<void()> onStart;
  std::function<void()> onRemove;

  ClampedLabel* titleLabel() const { return titleLabel_; }
  ClampedLabel* detailLabel() const { return detailLabel_; }
  ClampedLabel* ramLabel() const { return ramLabel_; }
  QLabel* statusLabel() const { return statusLabel_; }
  ClampedLabel* errorLabel() const { return errorLabel_; }
  QPushButton* startButton() const { return startButton_; }
  QPushButton* removeButton() const { return removeButton_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ClampedLabel* titleLabel_;
  ClampedLabel* detailLabel_;
  ClampedLabel* ramLabel_;
  QLabel* statusLabel_;
  ClampedLabel* errorLabel_;
  QPushButton* startButton_;
  QPushButton* removeButton_;
};

// "17.0 MB" / "4.7 GB": a file's size for people.
std::string fileSizeText(std::int64_t bytes);

}  // namespace fennowl::app
