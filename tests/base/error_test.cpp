/*
 * Checks how an error and its chain of causes are displayed, how a kind passes through wrapping,
 * and how errors travel inside Result and Status. The small functions returning Result fail on
 * chosen inputs, and the tests read back the message and kind that come out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace fennowl {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

TEST(Error, ThreeFormsOfDisplay) {
  // Each context() call adds a new outermost message, so the last one, "outer", is what plain {}
  // prints, and the report numbers the causes from the outside in.
  Error e = Error("root cause").context("middle").context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: root cause");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause");
  // A single cause is listed without the "0:" numbering.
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

namespace fennowl {
namespace {

TEST(ErrorKind, WrappingKeepsTheCauseKindUnlessTheOuterNamesOne) {
  Error root(ErrorKind::timeout, "deadline has elapsed");
  EXPECT_TRUE(root.is(ErrorKind::timeout));
  Error wrapped = Error(root).context("Failed to connect");
  EXPECT_EQ(wrapped.kind(), ErrorKind::timeout);
  EXPECT_EQ(wrapped.report(), "Error: Failed to connect\n\nCaused by:\n    deadline has elapsed");
  // A kind given to the outer error wins over that of its cause, here a timeout.
  Error renamed(ErrorKind::upstream_status, "outer", Error(root));
  EXPECT_EQ(renamed.kind(), ErrorKind::upstream_status);
  EXPECT_EQ(Error("plain").kind(), ErrorKind::other);
  EXPECT_EQ(Error(root).with_kind(ErrorKind::cancelled).kind(), ErrorKind::cancelled);
  EXPECT_NE(Error(ErrorKind::io, "x"), Error(ErrorKind::connect, "x"));
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error(ErrorKind::invalid_input, "odd");
  return v / 2;
}

Result<std::string> quarter_text(int v) {
  auto h = half(v);
  // Leaves the function when h holds an error, so *h below is read only on success. The result
  // types differ (int here, std::string outside), so only the error can be handed on.
  FENNOWL_TRY(h);
  auto q = half(*h);
  FENNOWL_TRY(q);
  return std::to_string(*q);
}

TEST(ErrorPropagation, TryReturnsTheErrorOfAnyResultType) {
  EXPECT_EQ(*quarter_text(8), "2");
  // 6 halves to 3, which is odd, so it is the second half() that fails.
  auto r = quarter_text(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  // Only implicit conversions of the value type are implicit for Result.
  static_assert(std::is_convertible_v<const char*, Result<std::string>>);
  // The vector constructor taking a size is explicit: an int must not silently become a Result
  // holding that many elements.
  static_assert(!std::is_convertible_v<int, Result<std::vector<int>>>);
}

}  // namespace
}  // namespace fennowl
