// One model card of the setup window: name, size, memory, a status note, the
// recommendation pill, and on the right a Download or Load button, a
// progress bar, "✓ Active" or "Coming soon". Passive: the window computes a
// ModelCardState and calls configure(); presses come back through onDownload
// and onLoad with the card's model id.
#pragma once

#include <QLabel>
#include <QToolButton>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTextEdit>
#include <functional>
#include <string>

#include "setup/model_card_state.h"
#include "ui/style.h"

namespace fennowl::app {

// A small rounded label, upper-cased, for the recommendation.
class PillBadge : public QWidget {
  Q_OBJECT
 public:
  explicit PillBadge(QWidget* parent = nullptr);
  void setText(const QString& text);
  // The whole text, upper-cased; the label shows it cut with "…" when the
  // badge is too narrow.
  QString text() const { return text_; }
  // The text as the badge shows it now.
  QString shownText() const;
  // As wide as the whole text.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitText();

  QLabel* label_;
  QString text_;
};

// A path the user can select and copy. It wraps at the width it is given
// (at a space, or anywhere in a name longer than a line) instead of widening
// what holds it.
class FilePathView : public QTextEdit {
  Q_OBJECT
 public:
  explicit FilePathView(QWidget* parent = nullptr);
  void setPath(const QString& path);
  QString path() const { return toPlainText(); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

class ModelCardView : public AppearanceAwareView {
  Q_OBJECT
 public:
  static constexpr int kTrailingWidth = 150;

  explicit ModelCardView(std::string modelId, QWidget* parent = nullptr);

  void configure(const ModelCardState& state);
  // What a press does depends on the trailing state last applied.
  void actionClicked();

  const std::string& modelId() const { return modelId_; }
  const Trailing& currentAction() const { return currentAction_; }

  std::function<void(const std::string&)> onDownload;
  std::function<void(const std::string&)> onLoad;

  // The parts, for the window's tests.
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* sizeLabel() const { return sizeLabel_; }
  QLabel* ramLabel() const { return ramLabel_; }
  QLabel* statusNoteLabel() const { return statusNoteLabel_; }
  QLabel* errorLabel() const { return errorLabel_; }
  // A failure's own lines (the server's log), shown on demand.
  QToolButton* detailsButton() const { return detailsButton_; }
  FilePathView* detailsView() const { return detailsView_; }
  PillBadge* recommendedPill() const { return recommendedPill_; }
  QWidget* accentBorder() const { return accentBorder_; }
  QPushButton* actionButton() const { return actionButton_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* progressLabel() const { return progressLabel_; }
  QLabel* activeLabel() const { return activeLabel_; }
  QLabel* startingLabel() const { return startingLabel_; }
  QLabel* comingSoonLabel() const { return comingSoonLabel_; }
  // Shown with the path of the model's file when it cannot be downloaded.
  QLabel* filePlaceCaption() const { return filePlaceCaption_; }
  FilePathView* filePlaceView() const { return filePlaceView_; }
  // Return presses the primary Download button.
  bool answersReturn() const { return returnShortcut_->isEnabled(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void renderTrailing(const Trailing& trailing, bool enabled, const QString& title);

  std::string modelId_;
  Trailing currentAction_ = Trailing::comingSoon();
  QLabel* titleLabel_;
  QLabel* sizeLabel_;
  QLabel* ramLabel_;
  QLabel* statusNoteLabel_;
  QLabel* errorLabel_;
  QToolButton* detailsButton_;
  FilePathView* detailsView_;
  PillBadge* recommendedPill_;
  QWidget* accentBorder_;
  QPushButton* actionButton_;
  QProgressBar* progressBar_;
  QLabel* progressLabel_;
  QLabel* activeLabel_;
  QLabel* startingLabel_;
  QLabel* comingSoonLabel_;
  QWidget* filePlaceBox_;
  QLabel* filePlaceCaption_;
  FilePathView* filePlaceView_;
  QShortcut* returnShortcut_;
  QShortcut* enterShortcut_;
};

}  // namespace fennowl::app
