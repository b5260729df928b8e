#include "agent/tools/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace fennowl::tools {
namespace {

namespace fs = std::filesystem;
using fennowl::test::TempDir;
using fennowl::test::write_file;

// <tmp>/project is the project, <tmp>/outside and <tmp>/project-other are not.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(outside());
    fs::create_directories(dir_ / "project-other");
    write_file(project() / "a.txt", "a\n");
    fs::create_directories(project() / "sub");
    write_file(outside() / "secret.txt", "s\n");
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path outside() const { return dir_ / "outside"; }

  TempDir dir_;
};

TEST_F(ResolvePath, InsideProjectResolvesToTheRealPlace) {
  fs::create_directory_symlink(project() / "sub", project() / "sub_link");
  fs::create_symlink(project() / "missing-target.txt", project() / "dangling_in");
  struct Case {
    const char* given;
    fs::path expected;
  } cases[] = {
      {"a.txt", project() / "a.txt"},
      {".", project()},
      {"./sub/../a.txt", project() / "a.txt"},
      {"new/deeper/x.txt", project() / "new/deeper/x.txt"},
      // ".." in the part that does not exist yet is applied, not dropped.
      {"new/../a.txt", project() / "a.txt"},
      {"new/../fresh.txt", project() / "fresh.txt"},
      {"new/x/../../sub/y.txt", project() / "sub/y.txt"},
      {"sub_link/z.txt", project() / "sub/z.txt"},
      // A dangling link inside the project leads where a write would land.
      {"dangling_in", project() / "missing-target.txt"},
  };
  for (const auto& c : cases) {
    auto r = resolve_path(c.given, project());
    ASSERT_TRUE(r.ok()) << c.given << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.given;
  }
  auto abs = resolve_path((project() / "a.txt").string(), project());
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, project() / "a.txt");
}

TEST_F(ResolvePath, EscapesAreRefusedNamingThePathAsGiven) {
  fs::create_directory_symlink("/etc", project() / "etc_link");
  fs::create_symlink(outside() / "secret.txt", project() / "to_secret");
  fs::create_symlink(outside() / "not-there.txt", project() / "dangling_out");
  fs::create_symlink("../outside/nope/deeper.txt", project() / "dangling_rel");
  fs::create_directory_symlink(outside(), project() / "out_dir");
  const std::string etc_abs = "/etc/passwd";
  const std::string outside_abs = (outside() / "secret.txt").string();
  const char* cases[] = {
      "../x",
      "../outside/secret.txt",
      "../project-other/x",  // a sibling whose name begins like the project's
      etc_abs.c_str(),
      outside_abs.c_str(),
      "etc_link",
      "etc_link/passwd",
      "to_secret",
      "dangling_out",
      "dangling_rel",
      "out_dir/new.txt",
      "new/../../x",
      "new/../out_dir/x.txt",   // ".." in the missing part, then a link out
      "new/../etc_link/hosts",
  };
  for (const char* given : cases) {
    auto r = resolve_path(given, project());
    ASSERT_FALSE(r.ok()) << given << " resolved to " << *r;
    EXPECT_EQ(r.error().message(), fmt::format("Path {} is outside project directory", given));
  }
}

TEST_F(ResolvePath, LinkLoopAndMissingProjectAreSystemErrors) {
  fs::create_symlink(project() / "loop_b", project() / "loop_a");
  fs::create_symlink(project() / "loop_a", project() / "loop_b");
  auto loop = resolve_path("loop_a", project());
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "Too many levels of symbolic links");

  auto gone = resolve_path("x", dir_.path() / "no-such-project");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "No such file or directory");
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace fennowl::tools
