// The welcome view: covers the message area while the conversation is
// empty. A header, a grid of seven suggestion cards and a link that starts
// a blank chat; clicks are reported through signals.
#pragma once

#include "ui/style.h"

#include <QPushButton>
#include <QString>
#include <optional>
#include <vector>

class QGridLayout;
class QScrollArea;

namespace fennowl::app {
class ClampedLabel;
}

namespace fennowl::app::chatui {

struct WelcomeSuggestion {
  QString icon;  // the symbol's name
  QString title;
  QString subtitle;
  std::optional<QString> prompt;
  bool needsFolder = false;
  std::optional<QString> testPrompt;
  bool operator==(const WelcomeSuggestion&) const = default;
};

// One clickable suggestion card.
class WelcomeCardButton : public QPushButton {
  Q_OBJECT
 public:
  explicit WelcomeCardButton(const WelcomeSuggestion& suggestion, QWidget* parent = nullptr);
  const WelcomeSuggestion& suggestion() const { return suggestion_; }
  bool isHovered() const { return isHovered_; }
  QColor backgroundColor() const;
  QColor borderColor() const;
  QSize sizeHint() const override;
  ClampedLabel* titleLabel() const { return title_; }
  ClampedLabel* subtitleLabel() const { return subtitle_; }
  // The card's tool tip: its title and subtitle when either is cut, else
  // nothing.
  QString toolTipText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  WelcomeSuggestion suggestion_;
  ClampedLabel* title_ = nullptr;
  ClampedLabel* subtitle_ = nullptr;
  bool isHovered_ = false;
};

class ChatWelcomeView : public AppearanceAwareView {
  Q_OBJECT
 public:
  explicit ChatWelcomeView(QWidget* parent = nullptr);

  // The fixed table of the seven suggestions, in order.
  static const std::vector<WelcomeSuggestion>& suggestions();
  // "welcome-card-" and the title lower-cased with spaces as "-".
  static QString cardIdentifier(const QString& title);

  std::vector<WelcomeCardButton*> cards() const;
  QPushButton* blankChatButton() const { return blankChatButton_; }
  QGridLayout* grid() const { return grid_; }
  QScrollArea* scrollArea() const { return scrollArea_; }
  // The narrowest the view can be with both card columns whole (room for
  // a scroll bar included).
  int widthToFit() const;

 Q_SIGNALS:
  void suggestionSelected(const fennowl::app::chatui::WelcomeSuggestion& suggestion);
  void blankChatRequested();

 private:
  void buildUI();
  void cardClicked(WelcomeCardButton* card);
  void blankChatClicked();

  QScrollArea* scrollArea_ = nullptr;
  QGridLayout* grid_ = nullptr;
  QPushButton* blankChatButton_ = nullptr;
};

}  // namespace fennowl::app::chatui
