// Puts the Markdown run model into a text document: fonts, colours (by
// role, so they follow light and dark), code backgrounds, links and
// paragraph indents.
#pragma once

#include "chatui/markdown_runs.h"

#include <QPalette>
#include <QString>
#include <memory>

class QFont;
class QTextDocument;
class QTextCursor;

namespace fennowl::app::chatui {

// Inserts `text` at the cursor. A code block's lines break by characters
// in a document that wraps at words and anywhere in a word too long for its
// line (the text views' wrapping): they hold no-break spaces and invisible
// word joiners for it.
void insertStyledText(QTextCursor& cursor, const markdown::StyledText& text, const QPalette& palette);
// Replaces the document's content by the rendering of `source`.
void setMarkdown(QTextDocument* document, const QString& source, const QPalette& palette);
// A new document (no parent, no layout yet) holding the rendering of
// `source`, in the text views' set-up: no margin, no undo, `font` as its
// default. Safe to call on a worker thread: it touches nothing shared, and
// the document belongs to the calling thread until moved.
std::unique_ptr<QTextDocument> markdownDocument(const QString& source, const QPalette& palette, const QFont& font);
// Plain text of many lines (at least sharedFromLines line feeds) with most
// of its line feeds made line separators, so that its lines share
// paragraphs of up to 64 lines (or about 4096 characters) each: a document
// spends far more time and memory on a paragraph than on a line inside one,
// and looks the same. A line feed before another or at the end stays (a
// paragraph shows no empty line after a separator at its end). Shorter text
// comes back as it is. A document's toPlainText() and withoutBreakGuards()
// read the separators as line feeds.
inline constexpr qsizetype sharedFromLines = 1000;
QString withSharedParagraphs(const QString& text);
// A document's text without the marks that guide its line breaking (the word
// joiners of its code blocks, the break hints in very long words, the marks
// of empty lines in a long code block) and with a line feed for each line
// separator (a long code block's lines): what a copy of it holds.
QString withoutBreakGuards(QString text);

}  // namespace fennowl::app::chatui
