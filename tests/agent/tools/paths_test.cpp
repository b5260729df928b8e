/*
 * Checks the two layers that keep file access inside a project folder. The first, resolve_path,
 * turns a path as given into its real place or refuses it by name. The second, ProjectDir, opens,
 * reads, replaces and creates beneath the project, and must notice a link out by itself, because
 * the tree can change after the first check. Its tests therefore skip resolve_path, hand over
 * paths it would refuse, and run once with each lookup method. Size limits and the comparison of
 * path components are tested separately at the end.
 */
#include "agent/tools/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"

namespace fennowl::tools {
namespace {

namespace fs = std::filesystem;
using fennowl::test::read_file;
using fennowl::test::TempDir;
using fennowl::test::write_file;

// <tmp>/project is the project, <tmp>/outside and <tmp>/project-other are not.
class ResolvePath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(outside());
    // Begins with the project's own name, so comparing paths as plain text would take it for part
    // of the project.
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
  // The expected paths are built from project(), so they match only if the temporary folder's own
  // path holds no links. For new/x/../../sub/y.txt the steps are new, new/x, back to new, back to
  // the project, then sub/y.txt; dropping the ".." would give new/x/sub/y.txt instead.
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
    // Fatal, because the next line reads the value, which a failed result does not have.
    ASSERT_TRUE(r.ok()) << c.given << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.given;
  }
  // An absolute path is accepted as long as it lies in the project.
  auto abs = resolve_path((project() / "a.txt").string(), project());
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, project() / "a.txt");
}

TEST_F(ResolvePath, EscapesAreRefusedNamingThePathAsGiven) {
  fs::create_directory_symlink("/etc", project() / "etc_link");
  fs::create_symlink(outside() / "secret.txt", project() / "to_secret");
  fs::create_symlink(outside() / "not-there.txt", project() / "dangling_out");
  // A relative target counts from the folder that holds the link, so this climbs out of the
  // project. Two of its components do not exist, so the resolver has to work out the place without
  // finding it on disk.
  fs::create_symlink("../outside/nope/deeper.txt", project() / "dangling_rel");
  fs::create_directory_symlink(outside(), project() / "out_dir");
  // These strings are named so that the pointers taken with c_str() stay valid through the loop.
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
    // The message repeats the path as given and never shows where a link led. The tools put
    // "Error: " in front of it.
    EXPECT_EQ(r.error().message(), fmt::format("Path {} is outside project directory", given));
  }
}

// These paths cannot be resolved at all, which is different from leading outside, so the system's
// own message is kept.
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

TEST_F(ResolvePath, NulInThePathIsRefused) {
  // The explicit lengths keep the NUL in the string. Without them the second would be empty and
  // the third would be "sub", a folder that exists.
  for (const std::string& given : {std::string("a.txt\0/../../x", 14), std::string("\0", 1), std::string("sub\0", 4)}) {
    auto r = resolve_path(given, project());
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), "Path contains a NUL character");
  }
}

// ProjectDir is handed paths that resolve_path accepted; here it gets paths
// it would not have, as if the tree had changed between the check and the
// open: a folder on the way, or the file itself, is now a link out.
// Each case runs with openat2 and with the component-by-component lookup.
class ProjectDirAccess : public ResolvePath, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Must come first, since the links below are placed in the project folder it creates.
    ResolvePath::SetUp();
    disable_openat2_for_testing(!GetParam());
    // An absolute target starts again from the root, while the relative one below climbs with
    // "..". The step-by-step lookup has to catch both.
    fs::create_directory_symlink(outside(), project() / "out_abs");
    fs::create_directory_symlink("../outside", project() / "out_rel");
    fs::create_symlink(outside() / "secret.txt", project() / "secret_link");
    fs::create_directory_symlink("/etc", project() / "etc_link");
  }
  void TearDown() override { disable_openat2_for_testing(false); }

  ProjectDir dir() {
    auto d = ProjectDir::open(project());
    // Not an ASSERT, because GoogleTest allows fatal assertions only in functions that return
    // void.
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
  }
};

TEST_P(ProjectDirAccess, LinksOutSwappedInAfterTheCheckAreRefused) {
  const ProjectDir d = dir();
  const fs::path reads[] = {
      project() / "out_abs/secret.txt",
      project() / "out_rel/secret.txt",
      project() / "secret_link",
      project() / "etc_link/hostname",
      project() / "sub/../out_rel/secret.txt",
      project() / "../outside/secret.txt",
  };
  for (const auto& p : reads) {
    auto r = d.read_file(p);
    ASSERT_FALSE(r.ok()) << p << " was read";
    EXPECT_TRUE(leads_outside(r.error())) << p << ": " << r.error().message();
    // O_PATH gives only a handle and no access to the content, but even that must not reach
    // outside the project.
    auto o = d.open(p, O_PATH);
    ASSERT_FALSE(o.ok()) << p << " was opened";
    EXPECT_TRUE(leads_outside(o.error())) << p;
  }

  // The link is on the way to the file here, once with a new name behind it and once with an
  // existing one.
  for (const char* rel : {"out_abs/new.txt", "out_rel/secret.txt"}) {
    auto w = d.replace_file(project() / rel, "pwned");
    ASSERT_FALSE(w.ok()) << rel;
    EXPECT_TRUE(leads_outside(w.error())) << rel << ": " << w.error().message();
  }
  // A link in the last place is itself replaced, never written through.
  ASSERT_TRUE(d.replace_file(project() / "secret_link", "mine").ok());
  // The link's own entry lies in the project, so replacing it is allowed; the file it pointed to
  // keeps its text.
  EXPECT_FALSE(fs::is_symlink(project() / "secret_link"));
  EXPECT_EQ(read_file(project() / "secret_link"), "mine");
  EXPECT_EQ(read_file(outside() / "secret.txt"), "s\n");
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));

  // The error must say that the path leads outside. A "permission denied" from /etc would mean
  // that the lookup had already gone there.
  for (const char* rel : {"out_abs/made", "out_rel/made/deeper", "etc_link/made"}) {
    auto m = d.make_dirs(project() / rel);
    ASSERT_FALSE(m.ok()) << rel;
    EXPECT_TRUE(leads_outside(m.error())) << rel << ": " << m.error().message();
  }
  EXPECT_FALSE(fs::exists(outside() / "made"));
}

TEST_P(ProjectDirAccess, ReachesEverythingInside) {
  const ProjectDir d = dir();
  EXPECT_EQ(d.path(), project());
  // Creates all three levels in one call; the replacement below needs the last one.
  ASSERT_TRUE(d.make_dirs(project() / "x/y/z").ok());
  EXPECT_TRUE(fs::is_directory(project() / "x/y/z"));
  ASSERT_TRUE(d.make_dirs(project() / "x/y").ok());  // already there
  ASSERT_TRUE(d.replace_file(project() / "x/y/z/f.txt", "f").ok());
  auto r = d.read_file(project() / "x/y/z/f.txt");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "f");
  // The project folder itself counts as inside, although nothing of the path is left once the
  // project is taken off.
  auto root = d.open(project(), O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(root.ok());

  // A missing folder on the way is an ordinary "not found" and must not be mistaken for a path
  // that leads outside.
  auto missing = d.read_file(project() / "nope/f.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

std::string project_dir_lookup_name(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "openat2" : "stepwise";
}

// Bool() supplies false and true, so each TEST_P of this fixture runs with both lookups.
INSTANTIATE_TEST_SUITE_P(Lookup, ProjectDirAccess, ::testing::Bool(), project_dir_lookup_name);

TEST(ProjectDirRead, SizeLimitIsInclusive) {
  TempDir tmp;
  auto d = ProjectDir::open(tmp.path());
  ASSERT_TRUE(d.ok());
  // Sparse files: no disk space is used.
  const auto sized = [&](const char* name, off_t size) {
    const int fd = ::open((tmp / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  const auto limit = static_cast<off_t>(kMaxToolFileBytes);
  sized("at_limit", limit);
  // One byte past the limit: 67108864 + 1 = 67108865, the number in the expected message.
  sized("over", limit + 1);
  auto at = d->read_file(tmp / "at_limit");
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->size(), kMaxToolFileBytes);
  auto over = d->read_file(tmp / "over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "File too large (67108865 bytes; files over 64 MiB are not read)");
}

// A path counts as within itself, and a slash at the end of the base makes no difference. "/a/bc"
// begins with the text "/a/b", but its second component is "bc", so it is not within it.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace fennowl::tools
