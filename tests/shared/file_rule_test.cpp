/*
 * Builds a scratch home, project and outside folder, then checks what read() decides for paths
 * that reach a file directly, through symbolic or hard links, or through /proc. The fixture points
 * the home override at the scratch home and supplies a Rule whose working folder and single root
 * are the project. The main test adds links and special files, runs a table of paths against that
 * rule, and then loosens the rule in steps to show which check decides. A separate test covers
 * is_process_file, which judges names alone.
 */
#include "file_rule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "test_support.h"

namespace fennowl::file_rule {
namespace {

namespace fs = std::filesystem;

// A home folder with credentials, a project, and a folder outside both.
class FileRule : public ::testing::Test {
 protected:
  FileRule() {
    fs::create_directories(home());
    fs::create_directories(project());
    fs::create_directories(outside());
    // The override outlives this object unless it is cleared, so the destructor must undo it;
    // otherwise later tests in the same program would still resolve home to this folder.
    paths::set_home_override_for_testing(home().string());
    test::write_file(home() / ".aws/credentials", "aws_secret_access_key = LEAK");
    test::write_file(home() / ".ssh/id_rsa", "PRIVATE KEY");
    test::write_file(home() / ".viminfo", "typed");
    test::write_file(outside() / "notes.md", "elsewhere");
    test::write_file(project() / "ok.md", "fine");
    test::write_file(project() / "shot.png", "png bytes");
  }
  ~FileRule() override { paths::clear_home_override_for_testing(); }

  fs::path home() const { return dir_ / "home"; }
  fs::path project() const { return dir_ / "proj"; }
  fs::path outside() const { return dir_ / "elsewhere"; }
  Rule rule() const {
    Rule r;
    r.cwd = project();
    r.roots = {project()};
    return r;
  }

  test::TempDir dir_;
};

// Every way a name in the project may lead to something else, judged on the
// file opened.
TEST_F(FileRule, WhatPassesAndWhy) {
  fs::create_symlink(home() / ".aws/credentials", project() / "fix.md");
  fs::create_symlink(home() / ".aws", project() / "aws");
  fs::create_symlink(home() / ".viminfo", project() / "img.png");
  fs::create_symlink(outside() / "notes.md", project() / "notes.md");
  // A relative target is resolved from the link's own folder, so this link stays inside the
  // project.
  fs::create_symlink("ok.md", project() / "inside.md");
  // A hard link has no target to follow: key.txt is as much the file's name as id_rsa is, which is
  // why it gets the separate verdict closed_alias.
  fs::create_hard_link(home() / ".ssh/id_rsa", project() / "key.txt");
  test::write_file(project() / ".env", "K=V");
  fs::create_directories(project() / "folder");
  ASSERT_EQ(::mkfifo((project() / "fifo").c_str(), 0600), 0);
  test::write_file(project() / "big.md", std::string(2048, 'x'));

  struct Case {
    fs::path path;
    Verdict verdict;
  };
  const Case cases[] = {
      {project() / "ok.md", Verdict::passes},
      {"ok.md", Verdict::passes},  // from the working folder
      {project() / "inside.md", Verdict::passes},
      {project() / "fix.md", Verdict::secret},
      {project() / "aws/credentials", Verdict::secret},
      {project() / "img.png", Verdict::secret},
      {project() / "key.txt", Verdict::closed_alias},
      {project() / ".env", Verdict::secret},
      {project() / "notes.md", Verdict::outside},
      {outside() / "notes.md", Verdict::outside},
      {"/proc/self/environ", Verdict::secret},
      {"/proc/self/cwd/ok.md", Verdict::secret},
      {project() / "folder", Verdict::not_regular},
      {project() / "fifo", Verdict::not_regular},  // never opened for reading: no wait
      {project() / "missing.md", Verdict::missing},
      {project() / "big.md", Verdict::too_large},
  };
  Rule r = rule();
  // 1024 lies between the few bytes of the ordinary files and the 2048 of big.md, so only big.md
  // is refused for its size.
  r.max_bytes = 1024;
  for (const auto& c : cases) {
    const Outcome o = read(c.path, r);
    EXPECT_EQ(o.verdict, c.verdict) << c.path << ": " << o.text;
    if (o.verdict == Verdict::passes) {
      EXPECT_FALSE(o.text.empty());
    }
    // The folder's text is exactly "Is a directory", without a path, so refused() has to be false
    // for it.
    if (o.refused()) {
      EXPECT_NE(o.text.find(c.path.string()), std::string::npos) << o.text;  // names the path as given
      EXPECT_EQ(o.text.find("LEAK"), std::string::npos);
    }
  }
  EXPECT_EQ(read(project() / "ok.md", r).text, "fine");
  EXPECT_EQ(read(project() / "folder", r).text, "Is a directory");
  EXPECT_NE(read(project() / "notes.md", r).text.find("leads outside " + project().string()), std::string::npos);

  // Without roots the place does not matter; the rest holds.
  r.roots.clear();
  EXPECT_EQ(read(outside() / "notes.md", r).verdict, Verdict::passes);
  EXPECT_EQ(read(project() / "fix.md", r).verdict, Verdict::secret);
  EXPECT_EQ(read(project() / "key.txt", r).verdict, Verdict::closed_alias);
  // With the checks waived, secrets are read (the place still counts).
  r.roots = {project()};
  r.refuse_secrets = false;
  EXPECT_EQ(read(project() / ".env", r).verdict, Verdict::passes);
  EXPECT_EQ(read(project() / "key.txt", r).verdict, Verdict::passes);
  // The link now gets past the secret check, but its target is in home, outside the only root, so
  // the verdict moves from secret to outside.
  EXPECT_EQ(read(project() / "fix.md", r).verdict, Verdict::outside);
}

TEST(FileRuleNames, ProcessFiles) {
  // The doubled slash and the "." require the name to be normalised before it is compared.
  for (const char* p : {"/proc/self/environ", "/proc/1/mem", "//proc/./thread-self/fd/3", "/proc/self"})
    EXPECT_TRUE(is_process_file(p)) << p;
  for (const char* p : {"/proc/cpuinfo", "/proc", "/procx/self", "/proc/sys/kernel"})
    EXPECT_FALSE(is_process_file(p)) << p;
}

}  // namespace
}  // namespace fennowl::file_rule
