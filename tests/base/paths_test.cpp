/*
 * Checks the folders derived from the home folder, which comes from HOME or from an override. The
 * override persists until cleared, so the fixture clears it after each test; app_support_dir and
 * logs_dir take the home as an argument and need no fixture.
 */
#include "base/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace fennowl::paths {
namespace {

class HomeOverride : public ::testing::Test {
 protected:
  void TearDown() override { clear_home_override_for_testing(); }
};

TEST_F(HomeOverride, FennowlHomeJoinsDotFennowlToHome) {
  set_home_override_for_testing("/home/ann");
  auto h = fennowl_home();
  ASSERT_TRUE(h) << h.error().chain();
  EXPECT_EQ(*h, std::filesystem::path("/home/ann/.fennowl"));
}

TEST_F(HomeOverride, MissingOrNonUnicodeHomeIsAnError) {
  // nullopt stands for an unset HOME. Both values must give the same error, so invalid UTF-8 is
  // reported as a missing variable.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("/home/\xff\xfe")}) {
    set_home_override_for_testing(value);
    EXPECT_FALSE(home());
    auto h = fennowl_home();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().report(), "Error: $HOME environment variable must be set");
  }
}

TEST_F(HomeOverride, ClearingTheOverrideRestoresTheEnvironmentValue) {
  // HOME may be unset where the tests run, so the expected result follows the real environment.
  const char* env = std::getenv("HOME");
  set_home_override_for_testing("/elsewhere");
  EXPECT_EQ(home(), std::optional<std::string>("/elsewhere"));
  clear_home_override_for_testing();
  if (env == nullptr)
    EXPECT_FALSE(home());
  else
    EXPECT_EQ(home(), std::optional<std::string>(env));
}

TEST(Folders, AppSupportAndLogsAreUnderLibrary) {
  EXPECT_EQ(app_support_dir("/home/ann"), std::filesystem::path("/home/ann/Library/Application Support/Fennowl"));
  EXPECT_EQ(logs_dir("/home/ann"), std::filesystem::path("/home/ann/Library/Logs/Fennowl"));
}

}  // namespace
}  // namespace fennowl::paths
