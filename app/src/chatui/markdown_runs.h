// The chat window's Markdown renderer as a pure model: a finished answer's
// source becomes text plus attribute runs, with no toolkit involved. The
// chat bubbles turn the runs into a text document (markdown_document.h).
//
// Everything counts UTF-16 code units, as the text document does: run
// lengths, positions and the ranges the inline passes work on. Character
// counts that the rules speak of (rule length) are user-perceived
// characters (grapheme clusters). Rendering takes time and memory linear in
// the source.
//
// It is a small line-based renderer of its own: fenced code blocks, rules,
// headers, quotes, bullet and numbered list items and paragraph lines; inside
// a line code spans, links, bold, italic and strike-through, in that order.
// Tables, nested blocks, backslash escapes, images, HTML and bare addresses
// are not recognised. It never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::app::markdown {

// Colours by their style-token role; the document adapter resolves them.
enum class ColorRole : unsigned char {
  textPrimary,
  textQuiet,
  codeInlineFg,
  codeBlockBg,
  separator,  // the system separator colour
  link,       // the system link colour
};

enum class Weight : unsigned char { regular, semibold, bold };

struct Font {
  bool monospaced = false;
  double size = 14;
  Weight weight = Weight::regular;
  bool italic = false;
  bool operator==(const Font&) const = default;
};

struct Paragraph {
  double headIndent = 0;           // wrapped lines
  double firstLineHeadIndent = 0;  // the first line
  double spacingBefore = 0;
  double spacingAfter = 0;
  bool breakByCharacters = false;
  // Fills the paragraph's lines across the whole width (a code block's).
  std::optional<ColorRole> background;
  bool operator==(const Paragraph&) const = default;
};

// The attributes of one run. Absent members are not set (a line feed that
// separates blocks carries none at all).
struct Attributes {
  std::optional<Font> font;
  std::optional<ColorRole> color;
  std::optional<ColorRole> background;
  std::optional<Paragraph> paragraph;
  std::optional<std::u16string> link;  // a clickable address
  bool underline = false;
  bool strikethrough = false;
  bool codeSpan = false;  // text that came from an inline code span
  bool operator==(const Attributes&) const = default;
};

struct Run {
  std::size_t length = 0;
  Attributes attributes;
  bool operator==(const Run&) const = default;
};

// Text with runs that cover it exactly, in order; neighbouring runs never
// carry equal attributes. A run is held as its length and the index of its
// attributes in a table of the attribute sets in use, so that a text of a
// million runs costs a few bytes per run, not a copy of its attributes each.
// runs() makes the list of whole runs on first use (for tests and small
// texts); the renderer and the document read them one at a time.
class StyledText {
 public:
  StyledText() = default;
  StyledText(std::u16string_view text, const Attributes& attributes) { append(text, attributes); }

  const std::u16string& text() const { return text_; }
  const std::vector<Run>& runs() const;
  std::size_t runCount() const { return spans_.size(); }
  std::size_t runLength(std::size_t i) const { return spans_[i].length; }
  const Attributes& runAttributes(std::size_t i) const { return styles_[spans_[i].style]; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  void append(std::u16string_view text, const Attributes& attributes);
  void append(const StyledText& other);
  // Replaces [start, start + length) by `text` with `attributes`.
  void replace(std::size_t start, std::size_t length, std::u16string_view text, const Attributes& attributes);
  // Removes the last code unit (and its run's share of it).
  void removeLast();
  // Calls `change` on the attributes of every run inside [start, start +
  // length), splitting runs at the range's ends.
  template <class F>
  void modify(std::size_t start, std::size_t length, F change) {
    if (length == 0) return;
    split(start);
    split(start + length);
    std::size_t pos = 0;
    for (auto& span : spans_) {
      if (pos >= start && pos < start + length) {
        Attributes changed = styles_[span.style];
        change(changed);
        span.style = intern(changed);
      }
      pos += span.length;
    }
    normalize();
  }
  // The attributes of the code unit at `pos` (none past the end).
  const Attributes* attributesAt(std::size_t pos) const;
  // True when any part of the range carries a code span; false for an empty
  // range or one that starts before 0 or reaches past the end.
  bool hasCodeSpan(long start, long length) const;

 private:
  struct Span {
    std::size_t length = 0;
    std::size_t style = 0;  // in styles_
  };
  void split(std::size_t pos);
  void normalize();
  // The index of an entry of styles_ equal to `attributes`: one of the
  // recently used ones, or a new one.
  std::size_t intern(const Attributes& attributes);
  void changed() { runsMade_ = false; }

  std::u16string text_;
  std::vector<Span> spans_;
  std::vector<Attributes> styles_;
  std::size_t recent_[8] = {};
  std::size_t recentCount_ = 0;
  std::size_t recentNext_ = 0;
  mutable std::vector<Run> runs_;
  mutable bool runsMade_ = false;
};

// Fonts and paragraph styles of the renderer.
inline constexpr double bodySize = 14;
inline constexpr double codeSize = 12.5;
Font body(Weight weight = Weight::regular);
Font mono(double size);
double headerSize(int level);
Font headerFont(int level);
Paragraph headerParagraph();
Paragraph listParagraph(double indent);
Paragraph codeBlockParagraph();

// One line with the inline rules applied.
StyledText inlineText(std::u16string_view line);
// Laying out a document costs a few microseconds for every change of style
// in it, and more in one very long paragraph. render() shows a line whose
// styles come to more than mostRunsPerLine runs as written (in the body
// style; the block rules still apply, the inline ones not), and so every
// line once the rendering holds mostRuns runs (and a line whose styles
// would take it past that), so that an answer of megabytes of markup still
// shows within a second. A line's inline passes stop as soon as it goes
// past either mark.
inline constexpr std::size_t mostRunsPerLine = 10000;
inline constexpr std::size_t mostRuns = 200000;
// The whole document.
StyledText render(std::u16string_view source);
StyledText render(std::string_view utf8Source);

// Helpers the renderer and the bubbles share.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view text);
// User-perceived characters (grapheme clusters).
std::size_t graphemeCount(std::u16string_view text);
// Removes spaces, tabs and other horizontal white space at both ends.
std::u16string_view trimHorizontal(std::u16string_view text);

}  // namespace fennowl::app::markdown
