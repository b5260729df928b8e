// Colours and fonts of the chat window's views, by role, on top of the
// shell's style tokens. Text documents keep a role beside every coloured
// run so that a switch between light and dark re-resolves them.
#pragma once

#include "chatui/markdown_runs.h"
#include "ui/style.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QTextCharFormat>

class QTextDocument;

namespace fennowl::app::chatui {

enum class TextRole : int {
  textPrimary = 1,
  textSecondary,
  textQuiet,
  codeInlineFg,
  codeBlockBg,
  separator,
  link,
  diagFail,      // error text
  systemOrange,  // status banners
  systemYellow,
  systemRed,
  progress,      // the assistant's role label
};

QColor resolve(TextRole role, const QPalette& palette);
TextRole roleOf(markdown::ColorRole role);

// A length token as whole pixels.
inline int px(qreal v) { return static_cast<int>(v); }

// The system font and the monospaced system font at a size in points (one
// point a logical pixel, as the shell's fonts).
QFont systemFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
QFont monoFont(qreal pointSize, QFont::Weight weight = QFont::Normal);

// Properties of a character format that name its colour roles.
inline constexpr int foregroundRoleProperty = QTextFormat::UserProperty + 1;
inline constexpr int backgroundRoleProperty = QTextFormat::UserProperty + 2;
inline constexpr int codeSpanProperty = QTextFormat::UserProperty + 3;

// A character format in a font and colour role, resolved against `palette`.
QTextCharFormat charFormat(const QFont& font, TextRole color, const QPalette& palette);
// Resolves every role-tagged run of the document against `palette` again.
void recolor(QTextDocument* document, const QPalette& palette);

// The labels and tool tips of the routing modes.
QString routingModeLabel(int mode);
QString routingModeToolTip(int mode);

}  // namespace fennowl::app::chatui
