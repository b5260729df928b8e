// The composer's text view: Return sends the prompt instead of starting a
// new line, and pasted or dropped images become attachments instead of
// text. It reports through three callbacks that the window sets.
//
// Plain text only, laid out a paragraph at a time as it is shown, and a
// pasted text of many lines goes in with its lines sharing paragraphs: a
// text of hundreds of thousands of lines costs its insertion, not a layout
// of every line.
#pragma once

#include "chatui/engine_types.h"

#include <QPlainTextEdit>
#include <functional>
#include <vector>

namespace fennowl::app::chatui {

class ChatInputTextView : public QPlainTextEdit {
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

  // The text as typed or pasted, every line end a "\n" (toPlainText() would
  // also turn no-break spaces into spaces).
  QString text() const;

  // The height the text needs inside the frame, margins included, counted
  // no further than `limit`: only the first paragraphs are laid out, and a
  // paragraph too long to stay under the limit is not laid out at all.
  int contentHeight(int limit) const;

 Q_SIGNALS:
  // After a resize, once the text is wrapped at the new width.
  void resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
};

}  // namespace fennowl::app::chatui
