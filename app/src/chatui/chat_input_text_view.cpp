#include "chatui/chat_input_text_view.h"

#include "chatui/markdown_document.h"
#include "chatui/mime_images.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <algorithm>
#include <cmath>

namespace fennowl::app::chatui {

namespace {

// Qt wraps a word wider than the line by looking for a word boundary in
// all of what is left of it, line after line: time quadratic in the word.
// While the text may hold a word longer than this it wraps anywhere, in
// time linear in the word.
constexpr qsizetype kLongestWrappedWord = 32 * 1024;

bool hasLongWord(const QString& text) {
  qsizetype run = 0;
  for (QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > kLongestWrappedWord) return true;
  }
  return false;
}

}  // namespace

ChatInputTextView::ChatInputTextView(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(false);
  // A text too short to hold a long word wraps at word boundaries again.
  connect(document(), &QTextDocument::contentsChanged, this, [this] {
    if (wordWrapMode() == QTextOption::WrapAnywhere && document()->characterCount() <= kLongestWrappedWord)
      setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  });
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
  QPlainTextEdit::keyPressEvent(event);
}

void ChatInputTextView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  Q_EMIT resized();
}

bool ChatInputTextView::canPaste() const {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data != nullptr && hasImageContent(data)) return true;
  return QPlainTextEdit::canPaste();
}

QString ChatInputTextView::text() const {
  QString raw = document()->toRawText();
  for (QChar& c : raw) {
    if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator) c = QLatin1Char('\n');
  }
  return raw;
}

int ChatInputTextView::contentHeight(int limit) const {
  const QTextDocument* doc = document();
  QAbstractTextDocumentLayout* layout = doc->documentLayout();
  // A paragraph of more characters than the limit holds in lines of the
  // font's average width is taken as tall as the limit: fitting stays quick
  // whatever was pasted (a long line is laid out when it is painted).
  const QFontMetricsF metrics(font());
  const qreal width = viewport()->width() - 2 * doc->documentMargin();
  const qreal columns = std::max<qreal>(1, std::floor(width / metrics.averageCharWidth()));
  const qreal most = columns * std::ceil(limit / metrics.lineSpacing());
  // The top margin; the last paragraph's rectangle holds the bottom one.
  qreal height = doc->documentMargin();
  for (QTextBlock block = doc->begin(); block.isValid() && height < limit; block = block.next()) {
    if (block.length() > most) return limit;
    height += layout->blockBoundingRect(block).height();
  }
  return static_cast<int>(std::ceil(std::min<qreal>(height, limit)));
}

bool ChatInputTextView::canInsertFromMimeData(const QMimeData* source) const {
  if (hasImageContent(source)) return true;
  return QPlainTextEdit::canInsertFromMimeData(source);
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
  // Plain text, in one insertion: Qt's own would build a second document of
  // it first, and read Markdown offered as the first format into formatted
  // text. A text of many lines goes in with its lines sharing paragraphs: a
  // paragraph costs the document far more than a line inside one. Every
  // line end reads back as a line feed.
  QString text = source->text();
  if (text.isEmpty() && source->hasFormat(QStringLiteral("text/markdown")))
    text = QString::fromUtf8(source->data(QStringLiteral("text/markdown")));
  if (text.isEmpty()) return;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  if (hasLongWord(text)) setWordWrapMode(QTextOption::WrapAnywhere);
  QTextCursor cursor = textCursor();
  // An edit block of its own: undone alone, not with what was typed before.
  cursor.beginEditBlock();
  cursor.insertText(withSharedParagraphs(text));
  cursor.endEditBlock();
  setTextCursor(cursor);
  ensureCursorVisible();
}

}  // namespace fennowl::app::chatui
