// The composer's text view: Return sends the prompt instead of starting a
// new line, and pasted or dropped images become attachments instead of
// text. It reports through three callbacks that the window sets.
#pragma once

#include "chatui/engine_types.h"

#include <QTextEdit>
#include <functional>
#include <vector>

namespace fennowl::app::chatui {

class ChatInputTextView : public QTextEdit {
  Q_OBJECT
 public:
  explicit ChatInputTextView(QWidget* parent = nullptr);

  // Run when the user presses Return to send.
  std::function<void()> onSubmit;
  // Asked before onSubmit; false swallows the key press.
  std::function<bool()> canSubmit;
  // Receives the images of a paste or a drop.
  std::function<void(std::vector<ChatImage>)> onImagePaste;

  // Whether Paste has something to paste (an image counts).
  bool canPaste() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace fennowl::app::chatui
