/*
 * Pins down how the UTF-8 helpers treat ill-formed and non-ASCII text, with most non-ASCII input
 * written as escaped bytes so that the exact encoding is visible. Decoding never fails: broken
 * input turns into U+FFFD, and what the encoder writes must pass the validity check again. The
 * single-character lookup is stricter and returns nothing instead of a replacement.
 */
#include "base/utf8_text.h"

#include <gtest/gtest.h>

namespace fennowl::utf8_text {
namespace {

TEST(Utf8TextTest, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid("\xFF"));
  EXPECT_FALSE(is_valid("\xC3"));              // truncated
  EXPECT_FALSE(is_valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid("\xC0\xAF"));          // overlong
  // The literal is split because a hex escape takes in all hex digits that follow, so the "b"
  // would become part of it.
  EXPECT_EQ(to_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_lossy("ok"), "ok");
}

TEST(Utf8TextTest, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80name\xE2\x80\x83"), "name");  // NBSP, ideographic space, em space
  EXPECT_EQ(trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");                  // a byte-order mark is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_blank("\xC2\x85 "));
  EXPECT_FALSE(is_blank(" a "));
}

TEST(Utf8TextTest, LowerAndPrefix) {
  // Lowering depends on position: a capital sigma ending a word becomes U+03C2 (CF 82), not the
  // usual U+03C3 (CF 83).
  EXPECT_EQ(to_lower("OpenAI \xC3\x84\xCE\xA3"), "openai \xC3\xA4\xCF\x82");  // final sigma
  // The limit counts code points, not bytes: two characters here take three bytes.
  EXPECT_EQ(prefix_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(prefix_chars("ab", 80), "ab");
}

TEST(Utf8TextTest, CodePointsBothWays) {
  // Every ill-formed subsequence reads as one U+FFFD, like `to_lossy`.
  struct Case {
    std::string bytes;
    std::u32string chars;
  };
  const Case cases[] = {
      {"", U""},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00e9\u20ac\U0001F600"},
      {"\xFF" "a", U"\uFFFDa"},
      {"\xE2\x82" "a", U"\uFFFDa"},      // truncated sequence
      {"\xC0\xAF", U"\uFFFD\uFFFD"},     // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_code_points(c.bytes), c.chars) << c.bytes;
    // Replaced bytes cannot be recovered, so the way back is compared with the lossy text, not the
    // input.
    EXPECT_EQ(from_code_points(c.chars), to_lossy(c.bytes)) << c.bytes;
  }
  // Values that are no Unicode scalar value are written as U+FFFD.
  std::string out;
  // These are the edges of the encoded lengths: one byte up to 7F, two up to 7FF, three up to
  // FFFF, four up to 10FFFF. A surrogate and a value past the end follow.
  for (char32_t c : {U'\x7F', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}, char32_t{0xD800}, char32_t{0x110000}})
    append(out, c);
  EXPECT_EQ(out,
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"
            "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid(out));
}

TEST(Utf8TextTest, SingleCodePoint) {
  EXPECT_EQ(single_code_point("a"), U'a');
  EXPECT_EQ(single_code_point("\xE4\xB8\xAD"), U'\u4e2d');
  EXPECT_EQ(single_code_point(""), std::nullopt);
  EXPECT_EQ(single_code_point("ab"), std::nullopt);
  EXPECT_EQ(single_code_point("\xE4\xB8"), std::nullopt);
  EXPECT_EQ(single_code_point("\xC0\x80"), std::nullopt);
}

}  // namespace
}  // namespace fennowl::utf8_text
