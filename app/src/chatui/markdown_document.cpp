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

// Lines that share a paragraph: a paragraph takes at most so many lines,
// and it is closed once it holds so many characters, so that laying one out
// stays cheap.
constexpr int kLinesPerGroup = 64;
constexpr qsizetype kCharactersPerGroup = 4096;

QString withoutBreakGuards(QString text) {
  text.remove(kWordJoiner);
  text.remove(kBreakHint);
  text.remove(kEmptyLine);
  text.replace(QChar::LineSeparator, QLatin1Char('\n'));
  return text;
}

QString withSharedParagraphs(const QString& text) {
  if (text.count(QLatin1Char('\n')) < sharedFromLines) return text;
  QString out = text;
  int lines = 0;
  qsizetype length = 0;
  for (qsizetype i = 0; i < out.size(); ++i) {
    if (out[i] != QLatin1Char('\n')) {
      ++length;
      continue;
    }
    const bool beforeBreak = i + 1 == out.size() || out[i + 1] == QLatin1Char('\n');
    if (!beforeBreak && lines + 1 < kLinesPerGroup && length < kCharactersPerGroup) {
      out[i] = QChar::LineSeparator;
      ++lines;
    } else {
      lines = 0;
      length = 0;
    }
  }
  return out;
}

namespace {

// A document of many paragraphs holds runs of paragraphs that look alike
// (no spacing around them, no background: paragraph lines, list items,
// quotes) in shared paragraphs of several lines each, ended by line
// separators, as a long code block does (below): a document spends far more
// time and memory on a paragraph than on a line inside one. In such a
// document an indented paragraph's wrapped lines start where its first line
// does (a line after a separator cannot have an indent of its own).
constexpr std::size_t kSharedFromParagraphs = 1000;

// A document has few distinct attribute sets: their formats are made once.
class FormatCache {
 public:
  FormatCache(const QPalette& palette, bool flatIndents) : palette_(palette), flatIndents_(flatIndents) {}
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
    std::optional<markdown::Paragraph> shown = p;
    if (flatIndents_ && shown && !shown->background) shown->headIndent = shown->firstLineHeadIndent;
    blocks_.emplace_back(p, blockFormatOf(shown, palette_));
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
  bool flatIndents_;
  std::deque<std::pair<markdown::Attributes, QTextCharFormat>> chars_;
  std::deque<std::pair<std::optional<markdown::Paragraph>, QTextBlockFormat>> blocks_;
};

// A code block of many lines holds them in paragraphs of several lines each
// (ended by line separators) instead of one paragraph per line (see
// kLinesPerGroup).
constexpr std::size_t kGroupedFromLines = 1000;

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

bool breaksByCharacters(const markdown::Attributes& a) { return a.paragraph && a.paragraph->breakByCharacters; }

// Whether paragraphs of this style may share a paragraph of the document.
bool mayShare(const std::optional<markdown::Paragraph>& p) {
  return !p || (p->spacingBefore == 0 && p->spacingAfter == 0 && !p->background && !p->breakByCharacters);
}

// The line feeds that open paragraphs outside code blocks.
std::size_t paragraphBreaks(const markdown::StyledText& text) {
  std::size_t count = 0, pos = 0;
  const std::u16string& t = text.text();
  for (std::size_t r = 0; r < text.runCount(); ++r) {
    const std::size_t end = pos + text.runLength(r);
    if (!breaksByCharacters(text.runAttributes(r))) {
      count += static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(pos),
                                                   t.begin() + static_cast<std::ptrdiff_t>(end), u'\n'));
    }
    pos = end;
  }
  return count;
}

// Text waiting to be inserted: neighbouring pieces in one format go in as
// one.
class PendingText {
 public:
  explicit PendingText(QTextCursor& cursor) : cursor_(cursor) {}
  void add(const QString& text, const QTextCharFormat& format) {
    if (text.isEmpty()) return;
    if (format_ != &format) flush();
    format_ = &format;
    text_ += text;
  }
  // A line separator: in the format of the text before it, when there is
  // some, so that it does not make a piece of its own.
  void addSeparator(const QTextCharFormat& format) {
    if (format_ == nullptr) format_ = &format;
    text_ += QChar::LineSeparator;
  }
  void flush() {
    if (!text_.isEmpty()) cursor_.insertText(text_, *format_);
    text_.clear();
    format_ = nullptr;
  }
  // Whether the cursor, once the text is in, is at the start of a block.
  bool atBlockStart() const { return text_.isEmpty() && cursor_.atBlockStart(); }

 private:
  QTextCursor& cursor_;
  QString text_;
  const QTextCharFormat* format_ = nullptr;
};

}  // namespace

void insertStyledText(QTextCursor& cursor, const markdown::StyledText& text, const QPalette& palette) {
  const bool share = paragraphBreaks(text) >= kSharedFromParagraphs;
  FormatCache cache(palette, share);
  const std::u16string& t = text.text();
  const std::size_t runCount = text.runCount();
  // One edit: the cursor does not measure itself after every piece.
  cursor.beginEditBlock();
  PendingText pending(cursor);
  // A block takes the paragraph style of its first run, as a paragraph does;
  // line feeds inside a run (a code block's lines) keep its style, and so do
  // the blocks a piece of text opens. Neighbouring runs that come out in the
  // same character format are inserted as one piece. Each block is opened
  // with its style (not given it afterwards), and text is inserted a line at
  // a time, so the document does not look for line feeds again.
  const QTextBlockFormat* blockStyle = nullptr;  // the current block's, when set here
  bool blockMayShare = false;                    // whether its paragraphs may share it
  const QTextCharFormat* pieceFormat = nullptr;
  bool pieceBreaksByCharacters = false;
  std::size_t pieceStart = 0;
  // The lines of a many-line code block waiting to be inserted as one
  // paragraph, and how many line separators they hold.
  std::optional<GroupedFormats> grouped;  // the formats of such paragraphs, in such a block
  QString group;
  int groupLines = 0;
  // The lines in the current block of shared paragraphs, and its length.
  int sharedLines = 0;
  qsizetype sharedLength = 0;
  auto insertGroup = [&] {
    if (group.endsWith(QChar::LineSeparator)) group += kEmptyLine;
    if (!group.isEmpty()) pending.add(group, *pieceFormat);
    group.clear();
    groupLines = 0;
  };
  auto insertUpTo = [&](std::size_t end) {
    if (pieceFormat != nullptr && end > pieceStart) {
      QString piece(reinterpret_cast<const QChar*>(t.data() + pieceStart), static_cast<qsizetype>(end - pieceStart));
      if (grouped) {
        group += unbreakableLine(piece);
      } else {
        sharedLength += piece.size();
        pending.add(pieceBreaksByCharacters ? unbreakableLine(piece) : withBreakHints(piece, false), *pieceFormat);
      }
    }
    pieceStart = end;
  };
  auto insertBlock = [&](const QTextBlockFormat& style, const QTextCharFormat& format) {
    pending.flush();
    cursor.insertBlock(style, format);
    sharedLines = 0;
    sharedLength = 0;
  };
  // Opens a paragraph of `style` after the current one: a line of the
  // current block when both may be shared and the new line is not empty (a
  // paragraph shows no line after a separator at its end, and a mark holding
  // one would show in every copy: an empty line opens a paragraph of its
  // own, as withSharedParagraphs does).
  auto openParagraph = [&](const QTextBlockFormat* style, bool styleMayShare, const QTextCharFormat& format,
                           bool nextLineEmpty) {
    if (share && !nextLineEmpty && style == blockStyle && blockMayShare && styleMayShare &&
        sharedLines + 1 < kLinesPerGroup && sharedLength < kCharactersPerGroup) {
      pending.addSeparator(format);
      ++sharedLines;
      return;
    }
    blockStyle = style;
    blockMayShare = styleMayShare;
    insertBlock(*style, format);
  };
  std::size_t pos = 0;
  for (std::size_t r = 0; r < runCount; ++r) {
    const markdown::Attributes& attributes = text.runAttributes(r);
    const QTextCharFormat& format = cache.charFormat(attributes);
    if (r == 0 && pending.atBlockStart()) {
      blockStyle = &cache.blockFormat(attributes.paragraph);
      blockMayShare = mayShare(attributes.paragraph);
      cursor.setBlockFormat(*blockStyle);
    }
    const bool byCharacters = breaksByCharacters(attributes);
    if (pieceFormat != &format || pieceBreaksByCharacters != byCharacters) {
      insertUpTo(pos);
      insertGroup();
      pieceFormat = &format;
      pieceBreaksByCharacters = byCharacters;
    }
    const std::size_t end = pos + text.runLength(r);
    grouped.reset();
    if (byCharacters && pieceStart == pos && pending.atBlockStart() &&
        static_cast<std::size_t>(std::count(t.begin() + static_cast<std::ptrdiff_t>(pos),
                                            t.begin() + static_cast<std::ptrdiff_t>(end), u'\n')) >=
            kGroupedFromLines) {
      grouped = groupedFormats(blockStyle != nullptr ? *blockStyle : cursor.blockFormat(), *attributes.paragraph);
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
          insertBlock(grouped->inner, format);
          continue;
        }
      }
      // The block a run's last line feed opens takes the next run's style;
      // one opened inside a run keeps the current block's.
      const bool nextLineEmpty = i + 1 == t.size() || t[i + 1] == u'\n';
      if (i + 1 == end && r + 1 < runCount) {
        const std::optional<markdown::Paragraph>& next = text.runAttributes(r + 1).paragraph;
        openParagraph(&cache.blockFormat(next), mayShare(next), format, nextLineEmpty);
      } else if (blockStyle != nullptr) {
        openParagraph(blockStyle, blockMayShare, format, nextLineEmpty);
      } else {
        insertBlock(cursor.blockFormat(), format);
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
  pending.flush();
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
