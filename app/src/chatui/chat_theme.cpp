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

QColor readableText(const QColor& color, const QPalette& palette) {
  return style::readableOn(color, {palette.color(QPalette::Window), palette.color(QPalette::Base)});
}

}  // namespace

QColor resolve(TextRole role, const QPalette& palette) {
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
    // Warnings and errors are read, not glanced at: their text is a shade of
    // the system colour that stands out from the window (4.5:1).
    case TextRole::diagFail: return readableText(C::accentDiagFail.resolve(palette), palette);
    case TextRole::systemOrange: return readableText(DynamicColor(SystemColor::systemOrange).resolve(palette), palette);
    case TextRole::systemYellow: return readableText(DynamicColor(SystemColor::systemYellow).resolve(palette), palette);
    case TextRole::systemRed: return readableText(DynamicColor(SystemColor::systemRed).resolve(palette), palette);
    case TextRole::progress: return C::accentProgress.resolve(palette);
  }
  return C::textPrimary.resolve(palette);
}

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
  f.setProperty(foregroundRoleProperty, static_cast<int>(color));
  return f;
}

void recolor(QTextDocument* document, const QPalette& palette) {
  struct Change {
    int position, length;
    QTextCharFormat format;
  };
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
    cursor.setBlockFormat(format);
  }
  for (const auto& c : changes) {
    cursor.setPosition(c.position);
    cursor.setPosition(c.position + c.length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(c.format);
  }
}

QString routingModeLabel(int mode) {
  auto m = routingModeFromRaw(mode);
  if (!m) return {};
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
