/*
 * Turns colour roles into colours for a given palette and keeps text documents able to follow a
 * palette change. charFormat() stores the role as an integer property beside the colour resolved
 * from it, and recolor() later reads that property back and resolves it again. Runs and paragraphs
 * without a role property keep the colours they have. The routing mode functions turn a raw mode
 * number into display text.
 */
#include "chatui/chat_theme.h"

#include "chat/router.h"

#include <QFontDatabase>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <vector>

namespace fennowl::app::chatui {

namespace C = style::Colors;

namespace {

// A role's colour as designed, before it is made readable.
QColor designed(TextRole role, const QPalette& palette) {
  using style::DynamicColor;
  using style::SystemColor;
  switch (role) {
    case TextRole::textPrimary: return C::textPrimary.resolve(palette);
    case TextRole::textSecondary: return C::textSecondary.resolve(palette);
    case TextRole::textQuiet: return C::textQuiet.resolve(palette);
    case TextRole::codeInlineFg: return C::codeInlineFg.resolve(palette);
    case TextRole::codeBlockBg: return C::codeBlockBg.resolve(palette);
    case TextRole::separator: return C::separatorHairline.resolve(palette);
    case TextRole::link: return palette.color(QPalette::Link);
    case TextRole::diagFail: return C::accentDiagFail.resolve(palette);
    case TextRole::systemOrange: return DynamicColor(SystemColor::systemOrange).resolve(palette);
    case TextRole::systemYellow: return DynamicColor(SystemColor::systemYellow).resolve(palette);
    case TextRole::systemRed: return DynamicColor(SystemColor::systemRed).resolve(palette);
    case TextRole::progress: return C::accentProgress.resolve(palette);
  }
  // Reached only by a value outside the enum, which the cast from a stored integer property could
  // produce; it is then coloured as primary text.
  return C::textPrimary.resolve(palette);
}

}  // namespace

// Works in two steps: designed() picks the role's colour, then a text role is moved to a readable
// shade. Fills and lines skip the second step.
QColor resolve(TextRole role, const QPalette& palette) {
  const QColor color = designed(role, palette);
  switch (role) {
    case TextRole::codeBlockBg:
    case TextRole::separator:
      return color;  // not text
    case TextRole::codeInlineFg: {
      // Read on the window's surfaces and on a code block's.
      std::vector<QColor> backgrounds = style::textBackgrounds(palette);
      // resolve() returns codeBlockBg unadjusted, so this is the same fill that a block tagged
      // with that role gets.
      backgrounds.push_back(C::codeBlockBg.resolve(palette));
      return style::readableOn(style::over(color, palette.color(QPalette::Window)), backgrounds);
    }
    default:
      // Every text is read, warnings and errors above all: each is a shade
      // of its colour that reads on the window's surfaces (4.5:1).
      return style::readableText(color, palette);
  }
}

// Mapped case by case, so the two enums may number their members differently.
TextRole roleOf(markdown::ColorRole role) {
  switch (role) {
    case markdown::ColorRole::textPrimary: return TextRole::textPrimary;
    case markdown::ColorRole::textQuiet: return TextRole::textQuiet;
    case markdown::ColorRole::codeInlineFg: return TextRole::codeInlineFg;
    case markdown::ColorRole::codeBlockBg: return TextRole::codeBlockBg;
    case markdown::ColorRole::separator: return TextRole::separator;
    case markdown::ColorRole::link: return TextRole::link;
  }
  return TextRole::textPrimary;
}

QFont systemFont(qreal pointSize, QFont::Weight weight) { return style::Fonts::system(pointSize, weight); }

// The size is rounded to the nearest whole pixel: 12.5 becomes 13 and 12.4 becomes 12. Setting a
// pixel size replaces the point size the system font came with, as a QFont holds only one of the
// two.
QFont monoFont(qreal pointSize, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setStyleHint(QFont::Monospace);
  // Sizes are logical pixels, as the shell's system font.
  f.setPixelSize(static_cast<int>(pointSize + 0.5));
  f.setWeight(weight);
  return f;
}

QTextCharFormat charFormat(const QFont& font, TextRole color, const QPalette& palette) {
  QTextCharFormat f;
  f.setFont(font);
  f.setForeground(resolve(color, palette));
  // Without this property recolor() would pass the run by, and it would keep the old palette's
  // colour.
  f.setProperty(foregroundRoleProperty, static_cast<int>(color));
  return f;
}

void recolor(QTextDocument* document, const QPalette& palette) {
  struct Change {
    int position, length;
    QTextCharFormat format;
  };
  // Changes are gathered first and applied after the walk, because setting a format can split or
  // join fragments under the iterator. Formatting moves no text, so the recorded positions still
  // hold then.
  std::vector<Change> changes;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      QTextCharFormat format = fragment.charFormat();
      bool changed = false;
      if (format.hasProperty(foregroundRoleProperty)) {
        format.setForeground(resolve(static_cast<TextRole>(format.intProperty(foregroundRoleProperty)), palette));
        changed = true;
      }
      if (format.hasProperty(backgroundRoleProperty)) {
        format.setBackground(resolve(static_cast<TextRole>(format.intProperty(backgroundRoleProperty)), palette));
        changed = true;
      }
      if (changed) changes.push_back({fragment.position(), fragment.length(), format});
    }
  }
  QTextCursor cursor(document);
  // Paragraph backgrounds (a code block's) follow too.
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    if (!format.hasProperty(backgroundRoleProperty)) continue;
    format.setBackground(resolve(static_cast<TextRole>(format.intProperty(backgroundRoleProperty)), palette));
    cursor.setPosition(block.position());
    // This replaces the whole block format; indents and margins survive because `format` is a copy
    // of the block's own with only the background changed.
    cursor.setBlockFormat(format);
  }
  for (const auto& c : changes) {
    cursor.setPosition(c.position);
    // Moving with the anchor kept selects the run: position 10 and length 4 select from 10 to 14.
    cursor.setPosition(c.position + c.length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(c.format);
  }
}

QString routingModeLabel(int mode) {
  // A number that is no routing mode gives an empty string.
  auto m = routingModeFromRaw(mode);
  if (!m) return {};
  // The qualifier picks the function of the same name one namespace out, which takes the mode
  // itself instead of its number.
  auto label = fennowl::app::routingModeLabel(*m);
  return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

QString routingModeToolTip(int mode) {
  auto m = routingModeFromRaw(mode);
  if (!m) return {};
  auto tip = fennowl::app::routingModeToolTip(*m);
  return QString::fromUtf8(tip.data(), static_cast<qsizetype>(tip.size()));
}

}  // namespace fennowl::app::chatui
