/*
 * These tests cover reading a .env file into the variables seen through env::get. parse_env turns
 * text into pairs in file order, load_env_file applies them to variables that are still unset and
 * returns how many it set, and load_app_support_env does the same for the default path under HOME,
 * logging the outcome and turning a read error into 0. Variables set through the overlay outlive a
 * single call, so the fixture clears them around each test, and later steps inside a test depend
 * on what earlier loads left there.
 */
#include "proxy/env_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "base/env.h"
#include "test_support.h"

namespace fennowl::proxy::env_file {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every test starts with no variables set by the proxy.
class EnvFileTest : public ::testing::Test {
 protected:
  // Clearing before and after keeps variables from leaking in either direction between this
  // fixture and other tests in the same process, since a leftover value would make a load skip
  // that name.
  void SetUp() override { env::clear_overlay_for_testing(); }
  void TearDown() override { env::clear_overlay_for_testing(); }
};

TEST_F(EnvFileTest, ParseRules) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // Pairs without an equals sign, with an empty key or with an empty value are dropped, and
  // duplicates are kept in order. One lower-case "export" followed by a space is removed; with a
  // tab after it, it stays part of the key. Whitespace around key and value is trimmed before
  // quotes are removed, so the spaces inside " spaced " survive. Quotes go only as a matching
  // pair, which leaves a lone quote as the value. A hash after a value is ordinary text.
  const std::vector<Case> cases = {
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\rB=2", {{"A", "1\rB=2"}}},  // a lone CR does not end a line
      {"A=1\r", {{"A", "1"}}},          // but is trimmed at an end
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"# comment\n\n   \n  # indented comment\nK=v", {{"K", "v"}}},
      {"export KEY=v", {{"KEY", "v"}}},
      {"Export KEY=v", {{"Export KEY", "v"}}},
      {"export\texport KEY=v", {{"export\texport KEY", "v"}}},
      {"export", {}},
      {"export KEY", {}},
      {"KEY=", {}},
      {"KEY=\"\"", {}},
      {"KEY=''", {}},
      {"=value", {}},
      {"  =value", {}},
      {"KEY=\" spaced \"", {{"KEY", " spaced "}}},
      {"KEY='single'", {{"KEY", "single"}}},
      {"KEY='mixed\"", {{"KEY", "'mixed\""}}},
      {"KEY=\"", {{"KEY", "\""}}},
      {"A=b=c", {{"A", "b=c"}}},
      {"A=1 # note", {{"A", "1 # note"}}},
      {"\xC2\xA0KEY\xE2\x80\x83=\xC2\xA0value\xC2\xA0", {{"KEY", "value"}}},  // no-break and em spaces
      {"  KEY  =  v  ", {{"KEY", "v"}}},
      {"\x0bKEY=v\x0c", {{"KEY", "v"}}},
      {"LAST=no-newline", {{"LAST", "no-newline"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_env(c.text), c.want);
  }
}

// The first A sets the variable to 1, and the second A then finds it set, so the count is 1 and
// not 2. A variable set to the empty string also counts as set and keeps its value.
TEST_F(EnvFileTest, LoadSetsOnlyUnsetVariablesFirstPairWins) {
  test::TempDir dir;
  test::write_file(dir / ".env",
                   "FENNOWL_ENVTEST_A=1\nFENNOWL_ENVTEST_A=2\nFENNOWL_ENVTEST_EMPTY=x\nFENNOWL_ENVTEST_SET=new\n");
  env::set_overlay("FENNOWL_ENVTEST_EMPTY", "");
  env::set_overlay("FENNOWL_ENVTEST_SET", "old");
  auto n = load_env_file(dir / ".env");
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_A"), "1");
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_EMPTY"), "");
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_SET"), "old");
}

TEST_F(EnvFileTest, InvalidUtf8IsReplacedAndTheRestLoads) {
  test::TempDir dir;
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // the b would otherwise become part of it.
  test::write_file(dir / ".env", "FENNOWL_ENVTEST_B=a\xff" "b\nFENNOWL_ENVTEST_C=fine\n");
  auto n = load_env_file(dir / ".env");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, standing in for
  // the single bad byte.
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_C"), "fine");
}

TEST_F(EnvFileTest, NulPairsAreSkipped) {
  test::TempDir dir;
  // The explicit length of 44 covers 24 bytes for the first line, with its NUL, and 20 for the
  // second. Without it the string would end at the NUL.
  test::write_file(dir / ".env", std::string("FENNOWL_ENVTEST_NUL=a\0b\nFENNOWL_ENVTEST_D=d\n", 44));
  testing::LogCapture log;
  auto n = load_env_file(dir / ".env");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(env::contains("FENNOWL_ENVTEST_NUL"));
  EXPECT_EQ(env::get("FENNOWL_ENVTEST_D"), "d");
  EXPECT_EQ(log.matching("NUL").size(), 1u);
}

// Neither the file nor its parent folder exists here, and the result is still a success with a
// count of 0.
TEST_F(EnvFileTest, MissingFileIsNoError) {
  test::TempDir dir;
  auto n = load_env_file(dir / "nope" / ".env");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

TEST_F(EnvFileTest, AFolderIsAReadError) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / ".env");
  auto n = load_env_file(dir / ".env");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Is a directory");
}

TEST_F(EnvFileTest, AppSupportLoaderLogs) {
  test::TempDir home;
  const auto folder = home.path() / "Library" / "Application Support" / "Fennowl";
  env::set_overlay("HOME", home.path().string());
  // Stops the test on a mismatch, because the steps below create and remove files at this path and
  // rely on the loader looking there.
  ASSERT_EQ(default_env_path(), folder / ".env");
  {
    testing::LogCapture log;  // no file: nothing logged
    EXPECT_EQ(load_app_support_env(), 0u);
    EXPECT_TRUE(log.lines().empty());
  }
  std::filesystem::create_directories(folder);
  test::write_file(folder / ".env", "FENNOWL_ENVTEST_E=1\nFENNOWL_ENVTEST_F=2\n");
  {
    testing::LogCapture log;
    EXPECT_EQ(load_app_support_env(), 2u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO fennowl::proxy::env_file: loaded variables from App "
                                                    "Support .env path=\"" +
                                                    (folder / ".env").string() + "\" vars_loaded=2"});
  }
  {
    // The two variables from the load above are still in the overlay, so nothing is set this time
    // and a count of 0 produces no log line.
    testing::LogCapture log;  // everything set already: nothing logged
    EXPECT_EQ(load_app_support_env(), 0u);
    EXPECT_TRUE(log.lines().empty());
  }
  // Putting a folder in place of the file makes the read fail for any user, root included, which a
  // permission change would not do.
  std::filesystem::remove(folder / ".env");
  std::filesystem::create_directories(folder / ".env");
  {
    testing::LogCapture log;
    EXPECT_EQ(load_app_support_env(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "WARN fennowl::proxy::env_file: failed to read App Support .env; continuing without it path="));
    EXPECT_TRUE(lines[0].ends_with("error=\"Is a directory\""));
  }
  // With HOME given as nullopt no default path can be formed, and the loader returns 0 rather than
  // failing.
  env::set_overlay("HOME", std::nullopt);
  EXPECT_FALSE(default_env_path());
  EXPECT_EQ(load_app_support_env(), 0u);
}

TEST_F(EnvFileTest, UnreadableFileIsAReadError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::TempDir dir;
  // The file is written before its mode is set to 0, since afterwards an ordinary user could not
  // open it for writing.
  test::write_file(dir / ".env", "A=1\n");
  ::chmod((dir / ".env").c_str(), 0);
  auto n = load_env_file(dir / ".env");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "Permission denied");
}

}  // namespace
}  // namespace fennowl::proxy::env_file
