/*
 * Checks what md::render makes of Markdown source: the text it shows, with the delimiters taken
 * out, and the runs of attributes laid over that text. Each test renders its own sources and hands
 * nothing on to another, so the tests can run in any order. Sources and expected texts are written
 * as UTF-8, but positions and run lengths count UTF-16 units of the rendered text, not of the
 * source. A check of style therefore first finds its place in the rendered text, through attrsAt
 * or by adding up run lengths. The later tests repeat constructs thousands of times, where the
 * allowances of runs decide whether a line is styled at all.
 */
#include "chatui/markdown_runs.h"

#include <gtest/gtest.h>

#include <functional>

namespace md = fennowl::app::markdown;

namespace {

std::string textOf(const md::StyledText& st) { return md::toUtf8(st.text()); }

// The explicit string_view picks the overload for UTF-8 bytes; render takes UTF-16 views as well.
md::StyledText renderU8(const std::string& s) { return md::render(std::string_view(s)); }

// The attributes at the first occurrence of `needle` in the rendered text.
const md::Attributes& attrsAt(const md::StyledText& st, const std::string& needle) {
  // The search runs over UTF-16 so that the index found can go straight to attributesAt. Only the
  // first match counts, so a needle must not occur earlier in the rendered text than the place
  // meant.
  auto pos = st.text().find(md::toUtf16(needle));
  // A function that returns a value can't use ASSERT_NE, which returns without one. The failure is
  // recorded here and the lookup goes on at position 0.
  EXPECT_NE(pos, std::u16string::npos) << needle;
  // Static because a reference to it is returned, for when there are no attributes at all (an
  // empty text, say). Otherwise the reference comes from st, so a caller that keeps it must keep
  // the StyledText alive too.
  static md::Attributes none;
  const auto* a = st.attributesAt(pos == std::u16string::npos ? 0 : pos);
  return a ? *a : none;
}

struct TextCase {
  const char* name;
  std::string source;
  std::string expected;
};

TEST(MarkdownRuns, DocumentTexts) {
  // Line feeds are the subtle part. "para\n\n## H" gives the paragraph's own line feed, one for
  // the blank line and one that sets the header apart, hence three before "H". A code block or
  // rule after a paragraph gets such a separator too, but "q" right after a closed fence does not.
  // A run of blank lines counts as one, and the last block's own line feed is dropped: "x  " and
  // an empty code line come out as "x  \n", the line feed between the two.
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"blank lines only", "\n  \n\t\n", ""},
      {"paragraph, blank, header", "para\n\n## H", "para\n\n\nH"},
      {"header first has no leading line feed", "# Title\ntext", "Title\ntext"},
      {"seven hashes are a paragraph", "####### x", "####### x"},
      {"hash then letter is a paragraph", "#x", "#x"},
      {"hash then tab is a paragraph", "#\tx", "#\tx"},
      {"hashes only", "###", "###"},
      {"code lines are not padded", "```\na\nabc\n```", "a\nabc"},
      {"fence with language closed by tildes stays open", "```swift\nlet x\n~~~\nmore",
       "let x\n~~~\nmore"},
      {"tilde fence closed by tildes with text", "~~~\nx\n~~~ end\nafter", "x\nafter"},
      {"four backticks open a fence", "````\ncode\n```", "code"},
      {"empty fence shows one blank line", "```\n```", " "},
      {"trailing spaces of code stay", "```\nx  \n\n```", "x  \n"},
      {"code block after paragraph gets separator", "p\n```\nc\n```\nq", "p\n\nc\nq"},
      {"spaced dashes are a bullet", "- - -", "\u2022 - -"},
      {"three dashes are a rule", "---", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"three asterisks are a rule", "***", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"two dashes are a paragraph", "--", "--"},
      {"dashes under a paragraph are a rule", "Title\n---",
       "Title\n\n\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"},
      {"equals line is a paragraph", "Title\n===", "Title\n==="},
      {"numbered with parenthesis", "2) x", "2. x"},
      {"numbered with point", "10. ten", "10. ten"},
      {"numbered without space", "2.x", "2.x"},
      {"plus bullet", "+ a", "\u2022 a"},
      {"bullet keeps further spaces", "-   a", "\u2022   a"},
      {"quote", "> said", "\u2503 said"},
      {"second quote marker stays", ">> twice", "\u2503 > twice"},
      {"indented quote is a paragraph", "  > not", "  > not"},
      {"consecutive lines stay apart", "a\nb", "a\nb"},
      {"many blank lines give one line feed", "a\n\n\n\nb", "a\n\nb"},
      {"bold-italic", "***w***", "w"},
      {"snake case", "snake_case_name", "snakecasename"},
      {"bold around code span keeps asterisks", "**a `b` c**", "**a b c**"},
      {"strike", "a ~~b~~ c", "a b c"},
      {"unclosed delimiters stay", "**open and `tick", "**open and `tick"},
      {"image reference", "![alt](http://x/y.png)", "!alt"},
      {"bare address stays", "see http://example.com now", "see http://example.com now"},
      {"link label", "[Docs](https://example.com/a)", "Docs"},
      {"address with space is no link", "[a](b c)", "[a](b c)"},
      {"paragraph keeps leading spaces", "   indented", "   indented"},
      {"combining characters stay", "```\ne\u0301\nab\n```", "e\u0301\nab"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the name tells
    // which it was.
    EXPECT_EQ(textOf(renderU8(c.source)), c.expected) << c.name;
  }
}

TEST(MarkdownRuns, SeparatorsCarryNoAttributes) {
  auto st = renderU8("para\n\n## H");
  // "para\n" + blank "\n" + separator "\n": the three line feeds are bare.
  for (std::size_t i = 4; i < 7; ++i) {
    // attributesAt can return null, so this must stop the test before the next line dereferences
    // it.
    ASSERT_NE(st.attributesAt(i), nullptr);
    EXPECT_EQ(*st.attributesAt(i), md::Attributes{}) << i;
  }
  // "H" is at index 7, right after the bare line feeds: the header's font and paragraph style
  // start with its text and don't reach back over the separator.
  const auto& h = attrsAt(st, "H");
  EXPECT_EQ(h.font, md::headerFont(2));
  EXPECT_EQ(h.paragraph, md::headerParagraph());
}

TEST(MarkdownRuns, HeaderFonts) {
  // Level six has the same size, 14, as the inline text in InlineStyles; the semibold weight sets
  // it apart.
  EXPECT_EQ(attrsAt(renderU8("###### six"), "six").font, (md::Font{false, 14, md::Weight::semibold, false}));
  EXPECT_EQ(attrsAt(renderU8("# one"), "one").font->size, 22);
  auto st = renderU8("### a **b** *c* `d`");
  // Bold and italic inside a header leave its font as it is. Only a code span changes it, to a
  // monospaced font scaled from the header's size: 0.9 * 17 = 15.3 at level three.
  EXPECT_EQ(attrsAt(st, "b").font, md::headerFont(3));
  EXPECT_EQ(attrsAt(st, "c").font, md::headerFont(3));
  EXPECT_EQ(attrsAt(st, "d").font, md::mono(0.9 * 17));
  EXPECT_TRUE(attrsAt(st, "d").codeSpan);
}

TEST(MarkdownRuns, CodeBlockAttributes) {
  auto st = renderU8("```\nx\n```");
  const auto& a = attrsAt(st, "x");
  EXPECT_EQ(a.font, md::mono(12.5));
  EXPECT_EQ(a.background, md::ColorRole::codeBlockBg);
  EXPECT_EQ(a.color, md::ColorRole::textPrimary);
  EXPECT_EQ(a.paragraph, md::codeBlockParagraph());
  // The background is set on the paragraph as well as on the characters, since characters alone
  // would colour no more than the width of their text.
  EXPECT_EQ(a.paragraph->background, md::ColorRole::codeBlockBg);
  // No padding; the block's own line feed was removed at the end of the
  // document.
  EXPECT_EQ(st.size(), 1u);
}

TEST(MarkdownRuns, ListDepthsAndIndents) {
  struct Case {
    std::string line;
    double indent;
  };
  // The indent is 18 for each level, and two leading characters make a level: none gives 18, two
  // give 36, four give 54. A tab counts as one character, so two tabs also give 36. Depth stops at
  // the fourth level: eight spaces would come to 90 but stay at 72, as do ten.
  for (const auto& c : std::vector<Case>{{"- a", 18}, {"  - a", 36}, {"\t\t- a", 36}, {"    - a", 54},
                                         {"        - a", 72}, {"          - a", 72}}) {
    auto st = renderU8(c.line);
    EXPECT_EQ(textOf(st), "\u2022 a") << c.line;
    EXPECT_EQ(attrsAt(st, "\u2022").paragraph, md::listParagraph(c.indent)) << c.line;
    EXPECT_EQ(attrsAt(st, "a").paragraph, md::listParagraph(c.indent)) << c.line;
  }
  // The first line starts 18 to the left of the lines that wrap, which leaves the bullet hanging
  // beside the text.
  EXPECT_EQ(md::listParagraph(36).firstLineHeadIndent, 18);
}

TEST(MarkdownRuns, InlineStyles) {
  auto st = renderU8("***w*** and snake_case_name and ~~gone~~ and **strong**");
  // Three asterisks give italic at regular weight, not bold and italic together.
  EXPECT_EQ(attrsAt(st, "w").font, (md::Font{false, 14, md::Weight::regular, true}));
  // Underscores count inside a word too: "snake_case_name" shows as "snakecasename" with only
  // "case" italic.
  EXPECT_EQ(attrsAt(st, "case").font->italic, true);
  EXPECT_EQ(attrsAt(st, "snake").font->italic, false);
  EXPECT_TRUE(attrsAt(st, "gone").strikethrough);
  EXPECT_FALSE(attrsAt(st, " and").strikethrough);
  EXPECT_EQ(attrsAt(st, "strong").font->weight, md::Weight::bold);

  auto code = renderU8("**a `b` c**");
  // The code span wins over the bold around it, so the asterisks stay in the text at regular
  // weight.
  EXPECT_TRUE(attrsAt(code, "b").codeSpan);
  EXPECT_EQ(attrsAt(code, "b").color, md::ColorRole::codeInlineFg);
  EXPECT_EQ(attrsAt(code, "**").font->weight, md::Weight::regular);

  // An italic word inside a bold phrase ends italic only.
  auto nested = renderU8("**x _y_ z**");
  EXPECT_EQ(textOf(nested), "x y z");
  // The inner style replaces the outer one instead of adding to it: "y" is italic at regular
  // weight, and "x" before it is bold.
  EXPECT_EQ(attrsAt(nested, "y").font, (md::Font{false, 14, md::Weight::regular, true}));
  EXPECT_EQ(attrsAt(nested, "x").font->weight, md::Weight::bold);
}

TEST(MarkdownRuns, LinksClickableOnlyForKnownSchemes) {
  struct Case {
    std::string url;
    bool clickable;
  };
  // Every address here gets the look of a link; only the scheme decides whether the link attribute
  // is set. Case is ignored, and the scheme must match from its first character, so "1http" fails.
  // The javascript address leaves out its closing parenthesis because the one appended below
  // completes it and ends the link.
  for (const auto& c : std::vector<Case>{{"http://a.b/c", true},
                                         {"HTTPS://a.b", true},
                                         {"mailto:me@example.com", true},
                                         {"file:///tmp/x", true},
                                         {"ftp://a.b", false},
                                         {"javascript:alert(1", false},
                                         {"no-scheme", false},
                                         {"1http://x", false}}) {
    auto st = renderU8("[label](" + c.url + ")");
    const auto& a = attrsAt(st, "label");
    EXPECT_EQ(textOf(st), "label") << c.url;
    EXPECT_EQ(a.color, md::ColorRole::link) << c.url;
    EXPECT_TRUE(a.underline) << c.url;
    EXPECT_EQ(a.link.has_value(), c.clickable) << c.url;
    if (c.clickable) {
      // The address is kept as written, capitals of the scheme included.
      EXPECT_EQ(*a.link, md::toUtf16(c.url));
    }
  }
}

TEST(MarkdownRuns, QuoteColoursEverything) {
  auto st = renderU8("> see [x](http://a) `c`");
  EXPECT_EQ(attrsAt(st, "\u2503").color, md::ColorRole::separator);
  EXPECT_EQ(attrsAt(st, "see").color, md::ColorRole::textQuiet);
  // The quote's colour replaces those of links and code spans, but the link itself stays, so it
  // can still be followed.
  EXPECT_EQ(attrsAt(st, "x").color, md::ColorRole::textQuiet);
  EXPECT_TRUE(attrsAt(st, "x").link.has_value());
  EXPECT_EQ(attrsAt(st, "c").color, md::ColorRole::textQuiet);
  EXPECT_EQ(attrsAt(st, "see").paragraph, md::listParagraph(18));
}

TEST(MarkdownRuns, StyledTextKeepsRunsCanonical) {
  md::StyledText st(u"abcdef", md::Attributes{});
  md::Attributes bold;
  bold.font = md::body(md::Weight::bold);
  // Replaces "cd", which splits the single run into lengths 2, 3 and 2.
  st.replace(2, 2, u"XYZ", bold);
  EXPECT_EQ(st.text(), u"abXYZef");
  ASSERT_EQ(st.runs().size(), 3u);
  EXPECT_EQ(st.runs()[1].length, 3u);
  // With plain attributes back in the middle, all three runs are equal and must merge into one;
  // equal neighbours are never left side by side.
  st.replace(2, 3, u"cd", md::Attributes{});
  EXPECT_EQ(st.runs().size(), 1u);
  // Ranges that start before the text, are empty or reach past its six units must be answered with
  // false.
  EXPECT_FALSE(st.hasCodeSpan(-1, 2));
  EXPECT_FALSE(st.hasCodeSpan(0, 0));
  EXPECT_FALSE(st.hasCodeSpan(0, 100));
}

}  // namespace

namespace {

// Answers shaped like a pasted log or a long generated block: the same
// construct thousands of times on one line, unclosed brackets, a fenced
// block of one very long line and many empty ones. Each comes out as the
// rules say, whatever its size.
TEST(MarkdownRuns, RepeatedConstructsOnOneLine) {
  // Each piece gives two runs, so a line comes to 6000. Keep that within md::mostRunsPerLine when
  // raising n, or the line shows as written and every case fails.
  constexpr int n = 3000;
  struct Case {
    std::string piece;      // repeated n times
    std::string shown;      // what each piece shows
    std::size_t runsPerPiece;
    std::function<bool(const md::Attributes&)> styled;  // the attributes of "a"
  };
  const std::vector<Case> cases = {
      {"_a_ ", "a ", 2, [](const md::Attributes& a) { return a.font && a.font->italic; }},
      {"*a* ", "a ", 2, [](const md::Attributes& a) { return a.font && a.font->italic; }},
      {"`a` ", "a ", 2, [](const md::Attributes& a) { return a.codeSpan; }},
      {"**a** ", "a ", 2, [](const md::Attributes& a) { return a.font && a.font->weight == md::Weight::bold; }},
      {"~~a~~ ", "a ", 2, [](const md::Attributes& a) { return a.strikethrough; }},
      {"[a](http://b) ", "a ", 2,
       [](const md::Attributes& a) { return a.underline && a.link == std::u16string(u"http://b"); }},
  };
  for (const auto& c : cases) {
    std::string source, expected;
    for (int i = 0; i < n; ++i) {
      source += c.piece;
      expected += c.shown;
    }
    const auto st = renderU8(source);
    EXPECT_EQ(textOf(st), expected) << c.piece;
    // The exact count shows that each space stays a run of its own between styled letters, and
    // that no empty or split runs are left over.
    EXPECT_EQ(st.runs().size(), n * c.runsPerPiece) << c.piece;
    std::size_t pos = 0;
    int styled = 0;
    for (const auto& run : st.runs()) {
      // pos is where this run starts, so the letter looked at and the attributes tested belong
      // together.
      if (st.text()[pos] == u'a' && c.styled(run.attributes)) ++styled;
      pos += run.length;
    }
    EXPECT_EQ(styled, n) << c.piece;
  }
}

// In the link case below there are 20001 opening brackets before "a". The first opens the label
// and disappears, which leaves 20000 in the text.
TEST(MarkdownRuns, UnclosedBracketsAndAVeryLongCodeBlockStayAsWritten) {
  const std::string brackets(20000, '[');
  // The space in the address rules out a link, so none of the brackets is taken as a delimiter and
  // the whole line stays one run.
  const auto plain = renderU8(brackets + "](x y)");
  EXPECT_EQ(textOf(plain), brackets + "](x y)");
  EXPECT_EQ(plain.runs().size(), 1u);

  // A link after a long stretch of brackets still counts, from the first
  // bracket (a label may hold brackets).
  EXPECT_EQ(textOf(renderU8(brackets + "[a](b)")), brackets + "a");

  const std::string longLine(30000, 'x');
  const std::string empties(30000, '\n');
  const auto code = renderU8("```\n" + longLine + empties + "```");
  // The first of the 30000 line feeds ends the long line and the other 29999 end empty lines. With
  // the block's last line feed dropped, 29999 remain, which is what substr(1) leaves.
  EXPECT_EQ(textOf(code), longLine + empties.substr(1)) << "no padding";
  ASSERT_EQ(code.runs().size(), 1u);
  EXPECT_EQ(code.runs()[0].attributes.paragraph, md::codeBlockParagraph());
}

}  // namespace

namespace {

// Styles beyond the allowances of runs: a line of more styles than a line
// may have shows as written; so do a line that would take the document past
// its allowance and every line after it; lines before keep their styles.
TEST(MarkdownRuns, LinesPastTheAllowanceOfRunsShowAsWritten) {
  std::string wide;  // one line of more styles than a line may have
  while (wide.size() / 4 * 2 <= md::mostRunsPerLine) wide += "_a_ ";
  // wide stops growing at the first piece that takes it past the allowance, at four characters and
  // two runs a piece. The short lines around it show that the limit affects that line alone.
  const auto one = renderU8("_a_ \n" + wide + "\n_a_ ");
  EXPECT_EQ(textOf(one), "a \n" + wide + "\na ");
  ASSERT_EQ(one.runs().size(), 3 + 2 + 2u);  // "a", " ", line feed; the wide line, line feed; "a", " "
  EXPECT_FALSE(one.runs()[3].attributes.font->italic);
  // The run is as long as the source line, so every underscore is still there.
  EXPECT_EQ(one.runs()[3].length, wide.size());
  EXPECT_TRUE(one.runs()[5].attributes.font->italic);

  std::string line;  // 100 styled runs and its line feed
  for (int i = 0; i < 50; ++i) line += "_a_ ";
  std::string source;
  // At about 101 runs a line, mostRuns / 101 lines use up the allowance; the hundred more are
  // there to fall past it.
  const std::size_t lines = md::mostRuns / 101 + 100;
  for (std::size_t i = 0; i < lines; ++i) source += (i > 0 ? "\n- " : "- ") + line;
  const auto st = renderU8(source);
  // The total may go a little over the allowance, because a line shown as written still takes a
  // run for its text and one for its line feed.
  EXPECT_LE(st.runs().size(), md::mostRuns + 2 * 100);
  // "a a" can only be found in a styled item; in a plain one underscores stand between the
  // letters.
  EXPECT_TRUE(attrsAt(st, "a a").font->italic);
  EXPECT_EQ(st.text().find(u"_a_"), st.text().find(u"\u2022 _a_ _a_") + 2);  // the first plain item keeps its bullet
  const auto lastLine = st.text().substr(st.text().rfind(u'\n') + 1);
  // The item's trailing space is not in the rendered text, so it is cut from the expected line as
  // well.
  EXPECT_EQ(md::toUtf8(lastLine), "\u2022 " + line.substr(0, line.size() - 1));
  // The text ends in "a_", so this is the last letter. An item past the allowance loses its inline
  // styles but keeps its list indent.
  EXPECT_EQ(st.attributesAt(st.size() - 2)->paragraph, md::listParagraph(18));
}

}  // namespace
