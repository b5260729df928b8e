// The search for a project's secrets: by the check's own rule, links
// followed only into the project, kept between calls and redone where a
// folder changed, and bounded (entries, time, depth), what it could not
// read said once.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project_secrets.h"
#include "test_support.h"

namespace fennowl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::string> names(const project_secrets::Found& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& place : found.places)
    out.push_back(fs::path(place.path).lexically_relative(root).string() + (place.folder ? "/" : ""));
  return out;
}

TEST(ProjectSecrets, FoundByTheChecksRuleAndSearchedAgainWhereAFolderChanged) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  test::write_file(root / ".env", "x");
  test::write_file(root / "a/b/Credentials.JSON", "x");
  test::write_file(root / "a/secrets.yaml", "x");
  test::write_file(root / "a/main.c", "x");
  test::write_file(root / "real/values", "x");
  test::write_file(root / ".env.d/inside", "x");
  fs::create_symlink(root / "real/values", root / "a/.envrc");  // a link into the project: its target
  fs::create_symlink("/etc/hostname", root / "a/.env.local");   // out of the project: not ours to cover
  auto found = project_secrets::find(root);
  EXPECT_THAT(names(found, root),
              UnorderedElementsAre(".env", "a/b/Credentials.JSON", "a/secrets.yaml", "real/values", ".env.d/"));
  EXPECT_THAT(found.newly_unwalked, IsEmpty());

  // A secret added to a folder, another removed: seen at the next call.
  test::write_file(root / "a/b/service-account-ci.json", "x");
  fs::remove(root / "a/secrets.yaml");
  found = project_secrets::find(root);
  EXPECT_THAT(names(found, root), UnorderedElementsAre(".env", "a/b/Credentials.JSON", "a/b/service-account-ci.json",
                                                       "real/values", ".env.d/"));
  // A folder renamed with its secret.
  fs::rename(root / "a/b", root / "a/c");
  found = project_secrets::find(root);
  EXPECT_THAT(names(found, root), UnorderedElementsAre(".env", "a/c/Credentials.JSON", "a/c/service-account-ci.json",
                                                       "real/values", ".env.d/"));
}

TEST(ProjectSecrets, TheSearchIsBoundedAndSaysOnceWhatItCouldNotRead) {
  test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (int i = 0; i < 40; ++i) test::write_file(root / ("f" + std::to_string(i)) / "file.c", "x");
  test::write_file(root / "f7/.env", "x");
  fs::path deep = root;
  for (int i = 0; i < 10; ++i) deep /= "d";
  test::write_file(deep / ".env", "x");
  test::write_file(root / "d/d/.env", "x");

  // Depth: what lies below the bound is not read, and said once.
  project_secrets::Limits shallow;
  shallow.depth = 3;
  auto found = project_secrets::find(root, shallow);
  EXPECT_THAT(names(found, root), UnorderedElementsAre("f7/.env", "d/d/.env"));
  EXPECT_THAT(found.newly_unwalked, ElementsAre((root / "d/d/d/d").string()));
  found = project_secrets::find(root, shallow);
  EXPECT_THAT(found.newly_unwalked, IsEmpty());

  // Entries: each call reads a share; what it read stays known, and the
  // next calls go on from there.
  test::TempDir other;
  const fs::path root2 = fs::canonical(other.path());
  for (int i = 0; i < 40; ++i) test::write_file(root2 / ("g" + std::to_string(i)) / ".env", "x");
  project_secrets::Limits few;
  few.entries = 25;
  found = project_secrets::find(root2, few);
  EXPECT_FALSE(found.newly_unwalked.empty());
  EXPECT_LT(found.places.size(), 40u);
  for (int i = 0; i < 5 && found.places.size() < 40u; ++i) found = project_secrets::find(root2, few);
  EXPECT_EQ(found.places.size(), 40u);

  // Time: none left reads nothing new.
  test::TempDir third;
  const fs::path root3 = fs::canonical(third.path());
  test::write_file(root3 / "x/.env", "x");
  project_secrets::Limits no_time;
  no_time.time = std::chrono::milliseconds(-1);
  found = project_secrets::find(root3, no_time);
  EXPECT_THAT(found.places, IsEmpty());
  EXPECT_THAT(found.newly_unwalked, ElementsAre(root3.string()));
  EXPECT_THAT(names(project_secrets::find(root3), root3), ElementsAre("x/.env"));
}

}  // namespace
}  // namespace fennowl
