/*
 * Checks on real temporary folders that creation makes missing levels owner-only and leaves
 * existing ones alone, and that listing names every entry.
 */
#include "base/folders.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "test_support.h"

namespace fennowl::folders {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits, so the result compares directly with 0700u.
  return st.st_mode & 07777;
}

TEST(Folders, CreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto deep = tmp / "a/b/c";
  ASSERT_TRUE(create(deep).ok());
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  EXPECT_TRUE(create(deep).ok());  // already there

  test::write_file(tmp / "file", "x");
  // A regular file stands where a parent folder is needed, so creation must fail.
  auto s = create(tmp / "file" / "sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::io);
}

TEST(Folders, ListsEveryEntryAndNothingForAMissingFolder) {
  test::TempDir tmp;
  test::write_file(tmp / "one", "");
  test::write_file(tmp / "two", "");
  std::filesystem::create_directory(tmp / "sub");
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  auto names = entry_names(tmp.path());
  // Directory order is unspecified, so the names are sorted before comparing. "dangling" must
  // appear although its target does not exist.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "one", "sub", "two"}));
  EXPECT_TRUE(entry_names(tmp / "missing").empty());
}

}  // namespace
}  // namespace fennowl::folders
