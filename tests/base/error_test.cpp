#include "base/error.h"

#include <gtest/gtest.h>

namespace fennowl {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

TEST(Error, ThreeFormsOfDisplay) {
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: root cause");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause");
  EXPECT_EQ(Error("a", "b").report(), "Error: a\n\nCaused by:\n    b");
  EXPECT_EQ(Error("alone").report(), "Error: alone");
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = parse_positive(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = parse_positive(0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not positive");
  Status s = Error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Status{}.ok());
}

}  // namespace
}  // namespace fennowl
