#include "base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace fennowl::env {
namespace {

class EnvOverlay : public ::testing::Test {
 protected:
  void TearDown() override { clear_overlay_for_testing(); }
};

TEST(EnvSnapshotCopy, HoldsTheVariablesItWasGiven) {
  const Snapshot s{{"A", "1"}, {"EMPTY", ""}};
  EXPECT_EQ(s.get("A"), "1");
  // Set to the empty text still counts as set.
  EXPECT_EQ(s.get("EMPTY"), "");
  EXPECT_TRUE(s.contains("EMPTY"));
  EXPECT_EQ(s.get("B"), std::nullopt);
  EXPECT_FALSE(s.contains("a"));  // names are case-sensitive
  EXPECT_EQ(s.vars().size(), 2u);

  const Snapshot captured = Snapshot::capture();
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(captured.get("PATH"), std::string(std::getenv("PATH")));
}

TEST_F(EnvOverlay, ReadOnceThenOverlaidWithoutTouchingTheRealEnvironment) {
  const auto path = get("PATH");
  ASSERT_TRUE(path);
  // Changes of the real environment after the first read are not seen.
  ::setenv("FENNOWL_ENV_TEST_LATE", "x", 1);
  EXPECT_EQ(get("FENNOWL_ENV_TEST_LATE"), std::nullopt);
  ::unsetenv("FENNOWL_ENV_TEST_LATE");

  set_overlay("FENNOWL_ENV_TEST_NEW", "v1");
  set_overlay("FENNOWL_ENV_TEST_NEW", "v2");  // the last value wins
  set_overlay("PATH", std::nullopt);          // hidden
  EXPECT_EQ(get("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_TRUE(contains("FENNOWL_ENV_TEST_NEW"));
  EXPECT_FALSE(contains("PATH"));
  EXPECT_EQ(process()("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_EQ(std::getenv("FENNOWL_ENV_TEST_NEW"), nullptr);

  const Vars merged = all();
  EXPECT_EQ(merged.at("FENNOWL_ENV_TEST_NEW"), "v2");
  EXPECT_FALSE(merged.contains("PATH"));
  EXPECT_EQ(merged.size(), snapshot().vars().size());  // one added, one hidden

  clear_overlay_for_testing();
  EXPECT_EQ(get("PATH"), path);
  EXPECT_EQ(get("FENNOWL_ENV_TEST_NEW"), std::nullopt);
  EXPECT_EQ(all(), snapshot().vars());
}

}  // namespace
}  // namespace fennowl::env
