// The app-support .env file: the reading rules, the writer and the all-local
// switch.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "core/env_file.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

using test::TempDir;

struct ParseCase {
  const char* name;
  std::string text;
  EnvPairs want;
};

TEST(EnvParse, ReadingRules) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", emsp = "\xE2\x80\x83";
  const std::vector<ParseCase> cases = {
      {"export and double quotes keep inner blank", "export KEY=\"a b\"", {{"KEY", "a b"}}},
      {"single quotes with blanks around", "K=  'x'  ", {{"K", "x"}}},
      {"mixed quotes kept", "K='x\"", {{"K", "'x\""}}},
      {"split at first equals", "A=1=2", {{"A", "1=2"}}},
      {"empty key", "=x", {}},
      {"empty value", "KEY=", {}},
      {"only quotes", "KEY=\"\"", {}},
      {"no equals", "JUSTTEXT", {}},
      {"blank comment", "   # A=1", {}},
      {"export of a hash key", "export #X=1", {{"#X", "1"}}},
      {"capital Export is part of the key", "Export K=v", {{"Export K", "v"}}},
      {"CRLF like LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"lone CR at end of last line stays", "A=1\r", {{"A", "1\r"}}},
      {"space separators are blanks", nbsp + "K" + emsp + "=" + ideographic + "v" + nbsp, {{"K", "v"}}},
      {"tabs", "\tK\t=\tv\t", {{"K", "v"}}},
      {"vertical tab is not a blank", "K=v\v", {{"K", "v\v"}}},
      {"zero width space is not a blank", "K=v\xE2\x80\x8B", {{"K", "v\xE2\x80\x8B"}}},
      {"duplicates kept in order", "A=1\nB=2\nA=3", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
      {"blank lines skipped", "\n\n  \nA=1\n", {{"A", "1"}}},
      {"key with inner blank", "MY KEY = v", {{"MY KEY", "v"}}},
      {"quote pair removed once", "K=\"\"x\"\"", {{"K", "\"x\""}}},
      {"single quote char", "K=\"", {{"K", "\""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEnv(c.text), c.want) << c.name;
}

TEST(EnvParse, Truthy) {
  for (const char* on : {"1", "true", "YES", " On ", "\tTRUE"}) EXPECT_TRUE(isTruthy(on)) << on;
  for (const char* off : {"0", "", "off", "enabled", "y", "1 1"}) EXPECT_FALSE(isTruthy(off)) << off;
}

class AppSupportEnvFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "Fennowl" / ".env"; }
  AppSupportEnv env() const { return AppSupportEnv(file()); }
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    test::write_file(file(), text);
  }
  std::string read() const { return test::read_file(file()); }
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  TempDir dir_;
};

TEST_F(AppSupportEnvFile, LoadGivesNothingForMissingOrInvalidFile) {
  EXPECT_TRUE(env().load().empty());
  EXPECT_TRUE(AppSupportEnv(std::nullopt).load().empty());
  write("A=1\nB=\xFF\n");
  EXPECT_TRUE(env().load().empty());
}

TEST_F(AppSupportEnvFile, WriteCreatesPrivateFolderAndFile) {
  ASSERT_TRUE(env().setValue("ANTHROPIC_API_KEY", std::string_view("sk-1")));
  EXPECT_EQ(read(), "ANTHROPIC_API_KEY=sk-1\n");
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(mode(file().parent_path()), 0700u);
  // A file and folder the user left readable are private after the next save.
  ::chmod(file().c_str(), 0644);
  ::chmod(file().parent_path().c_str(), 0755);
  ASSERT_TRUE(env().setValue("B", std::string_view("2")));
  EXPECT_EQ(mode(file()), 0600u);
  EXPECT_EQ(mode(file().parent_path()), 0700u);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(AppSupportEnvFile, ALinkedFileIsWrittenThroughAndStaysALink) {
  namespace fs = std::filesystem;
  const fs::path dotfiles = dir_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(file().parent_path());
  test::write_file(dotfiles / "fennowl.env", "A=1\nANTHROPIC_API_KEY=old\n");
  ::chmod((dotfiles / "fennowl.env").c_str(), 0640);
  // .env -> ../dotfiles/link.env -> fennowl.env
  fs::create_symlink("fennowl.env", dotfiles / "link.env");
  fs::create_symlink("../dotfiles/link.env", file());

  ASSERT_TRUE(env().setCloudAPIKey(std::string_view("sk-new")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
  EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/link.env");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dotfiles / "link.env")));
  EXPECT_EQ(test::read_file(dotfiles / "fennowl.env"), "A=1\nANTHROPIC_API_KEY=sk-new\n");
  EXPECT_EQ(env().currentCloudAPIKey(), "sk-new");
  // The target keeps its owner's bits only: it holds keys.
  EXPECT_EQ(mode(dotfiles / "fennowl.env"), 0600u);
  // Nothing was left beside the target or the link.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dotfiles)) ++entries;
  EXPECT_EQ(entries, 2);
  entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A dangling link: its target is made, private.
  fs::remove(dotfiles / "fennowl.env");
  InMemoryDefaults defaults;
  ASSERT_TRUE(env().setAllLocalEnabled(true, defaults));
  EXPECT_EQ(test::read_file(dotfiles / "fennowl.env"), "FENNOWL_ALL_LOCAL=1\n");
  EXPECT_EQ(mode(dotfiles / "fennowl.env"), 0600u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

TEST_F(AppSupportEnvFile, RewriteChangesOnlyTheLinesOfItsKey) {
  struct Case {
    std::string name, before;
    std::string key;
    std::optional<std::string> value;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"value replaced in place, later duplicate dropped, the rest kept byte for byte",
       "# my keys\n\nexport A=1\nANTHROPIC_API_KEY=old1\nB='x'  # quoted\nnot a pair\nANTHROPIC_API_KEY=old2\r\nA=again\n",
       "ANTHROPIC_API_KEY", "new-key",
       "# my keys\n\nexport A=1\nANTHROPIC_API_KEY=new-key\nB='x'  # quoted\nnot a pair\nA=again\n"},
      {"a new key goes at the end", "# comment\nA=1\n", "FENNOWL_ALL_LOCAL", "1",
       "# comment\nA=1\nFENNOWL_ALL_LOCAL=1\n"},
      {"a new key after a last line without a line feed", "# c\nA=1", "K", "v", "# c\nA=1\nK=v\n"},
      {"a file of CR LF lines gets a CR LF line", "# c\r\nA=1\r\n", "K", "v", "# c\r\nA=1\r\nK=v\r\n"},
      {"an exported line stays exported", "export K=old\r\nZ=1\n", "K", "v v", "export K='v v'\r\nZ=1\n"},
      {"an unchanged value keeps its line as written", "A=1\n export  ANTHROPIC_API_KEY = \"sk-ant-x #y\" \nZ=1\n",
       "ANTHROPIC_API_KEY", "sk-ant-x #y", "A=1\n export  ANTHROPIC_API_KEY = \"sk-ant-x #y\" \nZ=1\n"},
      {"a changed value a shell would cut is quoted", "K=old\n", "K", "sk-ant-x #y", "K='sk-ant-x #y'\n"},
      {"an empty placeholder takes the value", "# fill in:\nK=\nZ=1\n", "K", "v", "# fill in:\nK=v\nZ=1\n"},
      {"removal drops every line of the key only", "# c\nK=1\n\n   K = 2\nZ=1\n", "K", std::nullopt,
       "# c\n\nZ=1\n"},
      {"a comment naming the key is no line of it", "# K=1\nK=2\n", "K", std::nullopt, "# K=1\n"},
  };
  for (const auto& c : cases) {
    write(c.before);
    if (c.value) {
      ASSERT_TRUE(env().setValue(c.key, std::string_view(*c.value))) << c.name;
    } else {
      ASSERT_TRUE(env().setValue(c.key, std::nullopt)) << c.name;
    }
    EXPECT_EQ(read(), c.after) << c.name;
  }
  write("# my keys\nANTHROPIC_API_KEY=old1\n");
  ASSERT_TRUE(env().setCloudAPIKey(std::string_view("  new-key \n")));
  EXPECT_EQ(read(), "# my keys\nANTHROPIC_API_KEY=new-key\n");
  EXPECT_EQ(env().currentCloudAPIKey(), "new-key");
}

TEST_F(AppSupportEnvFile, RemovingLastKeyLeavesEmptyFile) {
  write("# only a comment\n");
  ASSERT_TRUE(env().setValue("K", std::string_view("v")));
  EXPECT_EQ(read(), "# only a comment\nK=v\n");
  ASSERT_TRUE(env().setValue("K", std::string_view("")));
  EXPECT_EQ(read(), "# only a comment\n");
  std::filesystem::remove(file());
  ASSERT_TRUE(env().setValue("K", std::string_view("v")));
  ASSERT_TRUE(env().setCloudAPIKey(std::nullopt));  // nothing to remove: still written
  ASSERT_TRUE(env().setValue("K", std::string_view("")));
  EXPECT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(read(), "");
}

TEST_F(AppSupportEnvFile, RefusesToRebuildFileItCannotRead) {
  const std::string bad = "OTHER=keep\nX=\xC3\x28\n";
  write(bad);
  EXPECT_FALSE(env().setValue("ANTHROPIC_API_KEY", std::string_view("sk")));
  EXPECT_EQ(read(), bad);
}

TEST_F(AppSupportEnvFile, RefusesKeysAndValuesThatWouldNotReadBack) {
  write("A=1\n");
  struct Case {
    std::string key, value;
  };
  for (const Case& c : std::vector<Case>{{"K", "sk\nFENNOWL_ALL_LOCAL=1"},
                                         {"K", "a\rb"},
                                         {"K=J", "v"},
                                         {"#K", "v"},
                                         {"export K", "v"},
                                         {" K", "v"},
                                         {"K\n", "v"},
                                         // Not UTF-8: the file would no longer read at all.
                                         {"K", "sk-\xC6\xDD"},
                                         {"K\xFF", "v"}}) {
    EXPECT_FALSE(env().setValue(c.key, std::string_view(c.value))) << c.key << " / " << c.value;
  }
  EXPECT_FALSE(env().setValue("", std::string_view("v")));
  EXPECT_EQ(read(), "A=1\n");
}

// A shell that sources the file reads every value the writer writes as the
// value it was given (where some quoting makes that possible), and so do
// our readers.
TEST_F(AppSupportEnvFile, AShellReadsWrittenValuesUnchanged) {
  const std::vector<std::string> values = {"sk-ant-x #y", "a b", "a$b", "a`b`", "x;y", "it's", "a\\b", "~/k",
                                           "*", "a&b|c", "p(1)", "{a,b}", "sk-plain_1.2:3@h/4%5+6=7", "!x"};
  for (const auto& v : values) {
    ASSERT_TRUE(env().setValue("K", std::string_view(v))) << v;
    const auto pairs = env().load();
    ASSERT_EQ(pairs.size(), 1u) << v;
    EXPECT_EQ(pairs[0].second, v);
    const std::string command = "set -f; . \"$1\"; printf '%s' \"$K\"";
    process::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", command, "sh", file().string()};
    const auto ran = process::run_blocking(sh);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->finished.out.joined(), v) << read();
  }
  // A key already written so stays as it is when it is set again.
  write("K=\"sk-ant-x #y\"\n");
  ASSERT_TRUE(env().setValue("K", std::string_view("sk-ant-x #y")));
  EXPECT_EQ(read(), "K=\"sk-ant-x #y\"\n");
}

TEST_F(AppSupportEnvFile, ValuesNeedingQuotesReadBackUnchanged) {
  const std::vector<std::string> values = {" padded ", "\"quoted\"", "'single'", "a\"b", "x\xC2\xA0", "\tt"};
  for (const auto& v : values) {
    ASSERT_TRUE(env().setValue("K", std::string_view(v))) << v;
    const auto pairs = env().load();
    ASSERT_EQ(pairs.size(), 1u) << v;
    EXPECT_EQ(pairs[0].second, v);
  }
}

TEST_F(AppSupportEnvFile, AllLocalSwitchFollowsTheFile) {
  InMemoryDefaults d;
  EXPECT_FALSE(env().isAllLocalEnabled(d));
  write("FENNOWL_ALL_LOCAL=1\nFENNOWL_ALL_LOCAL=  On \n");
  EXPECT_TRUE(env().isAllLocalEnabled(d));
  EXPECT_EQ(d.boolean(kAllLocalDefaultsKey), true);
  write("FENNOWL_ALL_LOCAL=on\nFENNOWL_ALL_LOCAL=0\n");  // the last decides
  EXPECT_FALSE(env().isAllLocalEnabled(d));
  EXPECT_EQ(d.boolean(kAllLocalDefaultsKey), false);

  d.setBoolean(kAllLocalDefaultsKey, true);
  std::filesystem::remove(file());
  EXPECT_FALSE(env().isAllLocalEnabled(d));
  EXPECT_EQ(d.boolean(kAllLocalDefaultsKey), false);

  // No location: the user default answers alone.
  d.setBoolean(kAllLocalDefaultsKey, true);
  EXPECT_TRUE(AppSupportEnv(std::nullopt).isAllLocalEnabled(d));
  EXPECT_FALSE(AppSupportEnv(std::nullopt).setAllLocalEnabled(false, d));
  EXPECT_EQ(d.boolean(kAllLocalDefaultsKey), false);  // stored even though the write failed

  ASSERT_TRUE(env().setAllLocalEnabled(true, d));
  EXPECT_EQ(read(), "FENNOWL_ALL_LOCAL=1\n");
  ASSERT_TRUE(env().setAllLocalEnabled(false, d));
  EXPECT_EQ(read(), "");
}

TEST_F(AppSupportEnvFile, WriteFailureLeavesOldFile) {
  write("A=1\n");
  ::chmod(file().parent_path().c_str(), 0500);
  if (::access(file().parent_path().c_str(), W_OK) == 0) {
    ::chmod(file().parent_path().c_str(), 0700);
    GTEST_SKIP() << "running with privileges";
  }
  EXPECT_FALSE(env().setValue("B", std::string_view("2")));
  ::chmod(file().parent_path().c_str(), 0700);
  EXPECT_EQ(read(), "A=1\n");
}

TEST_F(AppSupportEnvFile, UnreadableFileIsNotReplaced) {
  std::filesystem::create_directories(file() / "inside");  // .env is a folder
  EXPECT_FALSE(env().setValue("A", std::string_view("1")));
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
}

TEST_F(AppSupportEnvFile, LoadAppSupportEnvReadsUnderHome) {
  paths::set_home_override_for_testing(dir_.path().string());
  const auto envFile = paths::app_support_dir(dir_.path().string()) / ".env";
  std::filesystem::create_directories(envFile.parent_path());
  test::write_file(envFile, "CLOUD_CHAT_API_KEY=\nCLOUD_CHAT_API_KEY=c\n");
  const auto pairs = loadAppSupportEnv();
  EXPECT_EQ(AppSupportEnv::proxyLogLocation(), envFile.parent_path() / "proxy.log");
  paths::clear_home_override_for_testing();
  EXPECT_EQ(firstEnvValue(pairs, kCloudChatKeyEnvName), "c");
}

}  // namespace
}  // namespace fennowl::app
