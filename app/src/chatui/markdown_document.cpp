#include "chatui/markdown_document.h"

#include "chatui/chat_theme.h"

#include <QTextBlockFormat>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <algorithm>
#include <deque>
#include <optional>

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

QTextBlockFormat blockFormatOf(const std::optional<markdown::Paragraph>& p, const QPalette& palette) {
  QTextBlockFormat b;
  if (!p) return b;
  b.setLeftMargin(p->headIndent);
  b.setTextIndent(p->firstLineHeadIndent - p->headIndent);
  b.setTopMargin(p->spacingBefore);
  b.setBottomMargin(p->spacingAfter);
  if (p->background) {
    const TextRole role = roleOf(*p->background);
    b.setBackground(resolve(role, palette));
    b.setProperty(backgroundRoleProperty, static_cast<int>(role));
  }
  return b;
}

constexpr QChar kWordJoiner(0x2060);
constexpr QChar kBreakHint(0x200B);  // zero-width space
// Holds an empty last line of a paragraph of code lines: a paragraph shows
// no line after a line separator at its end. (An empty line before others
// shows without it, though a little taller than an empty paragraph of code
// may be: a line of nothing but a separator takes a fallback font's height.
// A mark in every one of them would cost as much as the paragraphs saved.)
// The code font has it.
constexpr QChar kEmptyLine(0xFEFF);  // zero-width no-break space

// A text laid out wraps a word too long for its line anywhere, at a cost
// that grows with the square of the word's length. A stretch of text with
// no place to break gets an invisible break hint every so many characters:
// the lines still break where the room runs out (a stretch this long is far
// wider than any line), and laying out stays linear. Copies leave the hints
// out (withoutBreakGuards).
constexpr qsizetype kLongestStretch = 1024;

QString withBreakHints(const QString& text, bool wholeTextIsOneWord) {
  qsizetype stretch = 0;
  bool needed = false;
  for (const QChar c : text) {
    stretch = wholeTextIsOneWord || !c.isSpace() ? stretch + 1 : 0;
    if (stretch > kLongestStretch) {
      needed = true;
      break;
    }
  }
  if (!needed) return text;
  QString out;
  out.reserve(text.size() + text.size() / kLongestStretch + 1);
  stretch = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (!wholeTextIsOneWord && c.isSpace()) {
      stretch = 0;
    } else if (stretch >= kLongestStretch && !c.isLowSurrogate() && !c.isMark()) {
      out += kBreakHint;
      stretch = 0;
    }
    out += c;
    if (wholeTextIsOneWord || !c.isSpace()) ++stretch;
  }
  return out;
}

// A line of a code block as the document holds it, so that it breaks by
// characters. A document wraps every paragraph one way: at words, and
// anywhere inside a word too long for its line. The line is therefore made
// one "word": its inner spaces become no-break spaces and an invisible word
// joiner sits wherever the line-breaking rules would allow a break (after a
// hyphen, between a bracket and a letter, ...), so that a line too long for
// the view breaks where it runs out of room. Spaces at the line's end stay
// plain spaces, which hang past the edge instead of wrapping. The joiners
// are left out of every copy (withoutBreakGuards) and a copy reads the
// no-break spaces as spaces.
QString unbreakableLine(const QString& line) {
  qsizetype end = line.size();
  while (end > 0 && line[end - 1] == QLatin1Char(' ')) --end;
  QString glued = line.left(end);
  glued.replace(QLatin1Char(' '), QChar::Nbsp);
  QString out;
  out.reserve(line.size() + 8);
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, glued);
  qsizetype from = 0;
  for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < end; at = breaks.toNextBoundary()) {
    out += QStringView(glued).mid(from, at - from);
    out += kWordJoiner;
    from = at;
  }
  out += QStringView(glued).mid(from);
  out += QStringView(line).mid(end);
  return withBreakHints(out, true);
}

}  // namespace

QString withoutBreakGuards(QString text) {
  text.remove(kWordJoiner);
  text.remove(kBreakHint);
  text.remove(kEmptyLine);
  text.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text;
}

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
    rememberHash(chars_.back().second);
    return chars_.back().second;
  }
  const QTextBlockFormat& blockFormat(const std::optional<markdown::Paragraph>& p) {
    for (auto& e : blocks_) {
      if (e.first == p) return e.second;
    }
    blocks_.emplace_back(p, blockFormatOf(p, palette_));
    rememberHash(blocks_.back().second);
    return blocks_.back().second;
  }

 private:
  // A format keeps its hash once it has been worked out, and so do its
  // copies; the document looks every inserted piece's format up by that
  // hash. Comparing the format with a different one works it out once here
  // instead of once per piece.
  static void rememberHash(const QTextFormat& format) {
    QTextFormat other = format;
    other.setProperty(QTextFormat::UserProperty + 99, true);
    [[maybe_unused]] const bool same = format == other;
  }

  const QPalette& palette_;
  std::deque<std::pair<markdown::Attributes, QTextCharFormat>> chars_;
  std::deque<std::pair<std::optional<markdown::Paragraph>, QTextBlockFormat>> blocks_;
};

// A code block of many lines holds them in paragraphs of several lines each
// (ended by line separators) instead of one paragraph per line: a document
// spends far more time and memory on a paragraph than on a line inside one.
// A paragraph takes at most so many lines, and it is closed once it holds
// so many characters, so that laying one out stays cheap.
constexpr std::size_t kGroupedFromLines = 1000;
constexpr int kLinesPerGroup = 64;
constexpr qsizetype kCharactersPerGroup = 4096;

// The paragraph formats of such a block: its lines sit where paragraphs of
// one line each would put them, each the spacing below the one before (the
// last one too). Only the first paragraph has spacing before it.
struct GroupedFormats {
  QTextBlockFormat first, inner;
};

GroupedFormats groupedFormats(const QTextBlockFormat& format, const markdown::Paragraph& p) {
  GroupedFormats out;
  out.inner = format;
  out.inner.setLineHeight(p.spacingAfter, QTextBlockFormat::LineDistanceHeight);
  out.inner.setTopMargin(0);
  out.inner.setBottomMargin(0);
  out.first = out.inner;
  out.first.setTopMargin(p.spacingBefore);
  return out;
}

}  // namespace

void insertStyledText(QTextCursor& cursor, const markdown::StyledText& text, const QPalette& palette) {
  FormatCache cache(palette);
  const std::u16string& t = text.text();
  const std::vector<markdown::Run>& runs = text.runs();
  // One edit: the cursor does not measure itself after every piece.
  cursor.beginEditBlock();
  // A block takes the paragraph style of its first run, as a paragraph does;
  // line feeds inside a run (a code block's lines) keep its style, and so do
  // the blocks a piece of text opens. Neighbouring runs that come out in the
  // same character format are inserted as one piece. Each block is opened
  // with its style (not given it afterwards), and text is inserted a line at
  // a time, so the document does not look for line feeds again.
  const QTextBlockFormat* blockStyle = nullptr;  // the current block's, when set here
  const QTextCharFormat* pieceFormat = nullptr;
  bool pieceBreaksByCharacters = false;
  std::size_t pieceStart = 0;
  // The lines of a many-line code block waiting to be inserted as one
  // paragraph, and how many line separators they hold.
  std::optional<GroupedFormats> grouped;  // the formats of such paragraphs, in such a block
  QString group;
  int groupLines = 0;
  auto insertGroup = [&] {
    if (group.endsWith(QChar::LineSeparator)) group += kEmptyLine;
    if (!group.isEmpty()) cursor.insertText(group, *pieceFormat);
    group.clear();
    groupLines = 0;
  };
  auto insertUpTo = [&](std::size_t end) {
    if (pieceFormat != nullptr && end > pieceStart) {
      QString piece(reinterpret_cast<const QChar*>(t.data() + pieceStart), static_cast<qsizetype>(end - pieceStart));
      if (grouped) {
        group += unbreakableLine(piece);
      } else {
        cursor.insertText(pieceBreaksByCharacters ? unbreakableLine(piece) : withBreakHints(piece, false), *pieceFormat);
      }
    }
    pieceStart = end;
  };
  std::size_t pos = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const markdown::Run& run = runs[r];
    const QTextCharFormat& format = cache.charFormat(run.attributes);
    if (r == 0 && cursor.atBlockStart()) {
      blockStyle = &cache.blockFormat(run.attributes.paragraph);
      cursor.setBlockFormat(*blockStyle);
    }
    const bool breaksByCharacters = run.attributes.paragraph && run.attributes.paragraph->breakByCharacters;
    if (pieceFormat != &format || pieceBreaksByCharacters != breaksByCharacters) {
      insertUpTo(pos);
      insertGroup();
      pieceFormat = &format;
      pieceBreaksByCharacters = breaksByCharacters;
    }
    const std::size_t end = pos + run.length;
    grouped.reset();
    if (breaksByCharacters && pieceStart == pos && cursor.atBlockStart() &&
        static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(pos),
                                            t.begin() + static_cast<std::ptrdiff_t>(end), u'\n')) >=
            kGroupedFromLines) {
      grouped = groupedFormats(blockStyle != nullptr ? *blockStyle : cursor.blockFormat(), *run.attributes.paragraph);
      cursor.setBlockFormat(grouped->first);
    }
    for (std::size_t i = pos; i < end; ++i) {
      if (t[i] != u'\n') continue;
      insertUpTo(i);
      pieceStart = i + 1;
      if (grouped) {
        if (i + 1 < end && groupLines + 1 < kLinesPerGroup && group.size() < kCharactersPerGroup) {
          group += QChar::LineSeparator;
          ++groupLines;
          continue;
        }
        insertGroup();
        if (i + 1 < end) {
          cursor.insertBlock(grouped->inner, format);
          continue;
        }
      }
      // The block a run's last line feed opens takes the next run's style;
      // one opened inside a run keeps the current block's.
      if (i + 1 == end && r + 1 < runs.size()) {
        blockStyle = &cache.blockFormat(runs[r + 1].attributes.paragraph);
        cursor.insertBlock(*blockStyle, format);
      } else {
        cursor.insertBlock(blockStyle != nullptr ? *blockStyle : cursor.blockFormat(), format);
      }
    }
    if (grouped) {
      insertUpTo(end);
      insertGroup();
      grouped.reset();
    }
    pos = end;
  }
  insertUpTo(pos);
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

std::unique_ptr<QTextDocument> markdownDocument(const QString& source, const QPalette& palette, const QFont& font) {
  auto document = std::make_unique<QTextDocument>();
  document->setUndoRedoEnabled(false);
  document->setDocumentMargin(0);
  document->setDefaultFont(font);
  QTextOption option = document->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  document->setDefaultTextOption(option);
  setMarkdown(document.get(), source, palette);
  return document;
}

}  // namespace fennowl::app::chatui
