// Puts the Markdown run model into a text document: fonts, colours (by
// role, so they follow light and dark), code backgrounds, links and
// paragraph indents.
#pragma once

#include "chatui/markdown_runs.h"

#include <QPalette>

class QTextDocument;
class QTextCursor;

namespace fennowl::app::chatui {

// Inserts `text` at the cursor.
void insertStyledText(QTextCursor& cursor, const markdown::StyledText& text, const QPalette& palette);
// Replaces the document's content by the rendering of `source`.
void setMarkdown(QTextDocument* document, const QString& source, const QPalette& palette);

}  // namespace fennowl::app::chatui
