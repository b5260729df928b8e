#include "chatui/chat_input_text_view.h"

#include "chatui/markdown_document.h"
#include "chatui/mime_images.h"

#include <QGuiApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>

namespace fennowl::app::chatui {

ChatInputTextView::ChatInputTextView(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
  setTabChangesFocus(false);
}

void ChatInputTextView::keyPressEvent(QKeyEvent* event) {
  const auto held = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  const bool keypad = event->modifiers().testFlag(Qt::KeypadModifier);
  if (event->key() == Qt::Key_Return && !keypad && held == Qt::NoModifier) {
    event->accept();
    if (canSubmit && !canSubmit()) return;
    if (onSubmit) onSubmit();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The keypad's Enter and a Return with a modifier start a new line (the
    // text view's own handling would insert a line separator, or nothing).
    event->accept();
    textCursor().insertText(QStringLiteral("\n"));
    ensureCursorVisible();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

bool ChatInputTextView::canPaste() const {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data != nullptr && hasImageContent(data)) return true;
  return QTextEdit::canPaste();
}

bool ChatInputTextView::canInsertFromMimeData(const QMimeData* source) const {
  if (hasImageContent(source)) return true;
  return QTextEdit::canInsertFromMimeData(source);
}

void ChatInputTextView::insertFromMimeData(const QMimeData* source) {
  // Qt's own insertion reads the first of the data's formats without asking
  // whether there is one: an empty clipboard would crash it.
  if (source == nullptr || source->formats().isEmpty()) return;
  std::vector<ChatImage> images = imagesFromMimeData(source);
  if (!images.empty()) {
    if (onImagePaste) onImagePaste(std::move(images));
    return;
  }
  // Text of many lines goes in with its lines sharing paragraphs: pasting
  // it stays quick (toPlainText() reads it as written).
  if (source != nullptr && source->hasText()) {
    const QString text = source->text();
    if (text.count(QLatin1Char('\n')) >= sharedFromLines) {
      textCursor().insertText(withSharedParagraphs(text));
      ensureCursorVisible();
      return;
    }
  }
  QTextEdit::insertFromMimeData(source);
}

}  // namespace fennowl::app::chatui
