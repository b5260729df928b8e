#include "chatui/markdown_document.h"

#include "chatui/chat_theme.h"

#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <deque>

namespace fennowl::app::chatui {

namespace {

QFont fontOf(const markdown::Font& f) {
  QFont::Weight w = f.weight == markdown::Weight::bold       ? QFont::Bold
                    : f.weight == markdown::Weight::semibold ? QFont::DemiBold
                                                              : QFont::Normal;
  QFont font = f.monospaced ? monoFont(f.size, w) : systemFont(f.size, w);
  font.setItalic(f.italic);
  return font;
}

QTextCharFormat formatOf(const markdown::Attributes& a, const QPalette& palette) {
  QTextCharFormat format;
  if (a.font) format.setFont(fontOf(*a.font));
  if (a.color) {
    TextRole role = roleOf(*a.color);
    format.setForeground(resolve(role, palette));
    format.setProperty(foregroundRoleProperty, static_cast<int>(role));
  }
  if (a.background) {
    TextRole role = roleOf(*a.background);
    format.setBackground(resolve(role, palette));
    format.setProperty(backgroundRoleProperty, static_cast<int>(role));
  }
  if (a.underline) format.setFontUnderline(true);
  if (a.strikethrough) format.setFontStrikeOut(true);
  if (a.codeSpan) format.setProperty(codeSpanProperty, true);
  if (a.link) {
    format.setAnchor(true);
    format.setAnchorHref(QString::fromStdU16String(*a.link));
  }
  return format;
}

QTextBlockFormat blockFormatOf(const std::optional<markdown::Paragraph>& p) {
  QTextBlockFormat b;
  if (!p) return b;
  b.setLeftMargin(p->headIndent);
  b.setTextIndent(p->firstLineHeadIndent - p->headIndent);
  b.setTopMargin(p->spacingBefore);
  b.setBottomMargin(p->spacingAfter);
  return b;
}

}  // namespace

namespace {

// A document has few distinct attribute sets: their formats are made once.
class FormatCache {
 public:
  explicit FormatCache(const QPalette& palette) : palette_(palette) {}
  const QTextCharFormat& charFormat(const markdown::Attributes& a) {
    for (auto& e : chars_) {
      if (e.first == a) return e.second;
    }
    chars_.emplace_back(a, formatOf(a, palette_));
    return chars_.back().second;
  }
  const QTextBlockFormat& blockFormat(const std::optional<markdown::Paragraph>& p) {
    for (auto& e : blocks_) {
      if (e.first == p) return e.second;
    }
    blocks_.emplace_back(p, blockFormatOf(p));
    return blocks_.back().second;
  }

 private:
  const QPalette& palette_;
  std::deque<std::pair<markdown::Attributes, QTextCharFormat>> chars_;
  std::deque<std::pair<std::optional<markdown::Paragraph>, QTextBlockFormat>> blocks_;
};

}  // namespace

void insertStyledText(QTextCursor& cursor, const markdown::StyledText& text, const QPalette& palette) {
  FormatCache cache(palette);
  const std::u16string& t = text.text();
  // One edit: the cursor does not measure itself after every piece.
  cursor.beginEditBlock();
  // A block takes the paragraph style of its first run, as a paragraph does;
  // line feeds inside a run (a code block's lines) keep its style, and so do
  // the blocks a piece of text opens. Neighbouring runs that come out in the
  // same character format, with no new paragraph style between them, are
  // inserted as one piece.
  const QTextBlockFormat* blockStyle = nullptr;  // the current block's, when set here
  const QTextCharFormat* pieceFormat = nullptr;
  std::size_t pieceStart = 0;
  std::size_t pos = 0;
  auto insertPiece = [&] {
    if (pieceFormat != nullptr && pos > pieceStart) {
      cursor.insertText(
          QString(reinterpret_cast<const QChar*>(t.data() + pieceStart), static_cast<qsizetype>(pos - pieceStart)),
          *pieceFormat);
    }
    pieceFormat = nullptr;
    pieceStart = pos;
  };
  bool atBlockStart = cursor.atBlockStart();
  for (const auto& run : text.runs()) {
    const QTextCharFormat& format = cache.charFormat(run.attributes);
    const QTextBlockFormat* style = atBlockStart ? &cache.blockFormat(run.attributes.paragraph) : nullptr;
    const bool joins = pieceFormat == &format && (style == nullptr || style == blockStyle);
    if (!joins) {
      insertPiece();
      if (style != nullptr) {
        cursor.setBlockFormat(*style);
        blockStyle = style;
      }
      pieceFormat = &format;
    }
    pos += run.length;
    atBlockStart = run.length > 0 && t[pos - 1] == u'\n';
  }
  insertPiece();
  cursor.endEditBlock();
}

void setMarkdown(QTextDocument* document, const QString& source, const QPalette& palette) {
  markdown::StyledText st =
      markdown::render(std::u16string_view(reinterpret_cast<const char16_t*>(source.utf16()), source.size()));
  document->clear();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  insertStyledText(cursor, st, palette);
  cursor.endEditBlock();
}

}  // namespace fennowl::app::chatui
