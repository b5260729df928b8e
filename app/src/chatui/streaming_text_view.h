// The text views of a chat bubble (body and thinking): read-only,
// selectable rich text with no frame, no background and no scroll bars,
// whose height follows its text at the width the layout gives it.
#pragma once

#include <QTextBrowser>

namespace fennowl::app::chatui {

class StreamingTextView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit StreamingTextView(QWidget* parent = nullptr);

  // Call after every change of the text: the height is asked again.
  void notifyHeightChanged();
  // The height of the text at a width (at least 1).
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int lastWidth_ = -1;
};

}  // namespace fennowl::app::chatui
