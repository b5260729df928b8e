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
  EXPECT_EQ(to_lower("OpenAI \xC3\x84\xCE\xA3"), "openai \xC3\xA4\xCF\x82");  // final sigma
  EXPECT_EQ(prefix_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(prefix_chars("ab", 80), "ab");
}

}  // namespace
}  // namespace fennowl::utf8_text
