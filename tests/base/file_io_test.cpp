/*
 * Checks how text is cut into lines: a table runs each text through both carriage return modes,
 * and a second test ends the callback form midway.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>

namespace fennowl::file_io {
namespace {

using Lines = std::vector<std::string_view>;

TEST(SplitLines, CarriageReturnsAndTheLastLine) {
  struct Case {
    std::string_view text;
    Lines before_lf;  // CarriageReturn::BeforeLineFeed
    Lines at_end;     // CarriageReturn::AtLineEnd
  };
  // A final line feed closes the last line and opens no empty one. The modes differ only where the
  // text ends in a carriage return without a line feed, as in "a\nb\r".
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\nb\n", {"a", "b"}, {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}, {"a\r"}},         // only one carriage return goes
      {"a\rb\nc", {"a\rb", "c"}, {"a\rb", "c"}},  // inside a line it stays
      {"a\nb\r", {"a", "b\r"}, {"a", "b"}},  // the last line without a line feed
      {"\r", {"\r"}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text, CarriageReturn::BeforeLineFeed), c.before_lf) << c.text;
    EXPECT_EQ(split_lines(c.text, CarriageReturn::AtLineEnd), c.at_end) << c.text;
  }
  EXPECT_EQ(split_lines("x\r"), Lines{"x"});  // the default
}

TEST(SplitLines, CallbackMayStopEarly) {
  Lines seen;
  for_each_line("a\nb\nc\n", [&](std::string_view line) {
    seen.push_back(line);
    // The line is recorded before false is returned, so "b" is kept and "c" never arrives.
    return line != "b";
  });
  EXPECT_EQ(seen, (Lines{"a", "b"}));
}

}  // namespace
}  // namespace fennowl::file_io
