/*
 * Runs skill discovery on real temporary folders and compares the skills found, the warning text
 * and the bodies read afterwards. Scanning one folder yields names, descriptions and paths;
 * discovery joins the global and the project folder, lets project names win, sorts and caps the
 * list; the body is read later through the path. The tests also pin which links are refused, at
 * discovery and again at reading, and how the list is written into the prompt.
 */
#include "agent/skills.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "test_support.h"

namespace fennowl::skills {
namespace {

namespace fs = std::filesystem;

TEST(SkillsTest, FrontMatterAndBody) {
  struct Case {
    std::string label;
    std::string file_name;
    // What is written to the file; the three fields after it are what must come back.
    std::string text;
    std::string name;
    std::string description;
    std::string body;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Without a usable name the whole front matter counts for nothing but is still cut off: the name
  // falls back to the file name without ".md" and the description stays empty, as "review.md" with
  // only a description shows. If the closing line is missing, nothing is cut, and even the
  // byte-order mark stays in the body. With a closing line, both leading marks are removed.
  const std::vector<Case> cases = {
      {"no front matter", "deploy.md", "Run the deploy.\n", "deploy", "", "Run the deploy.\n"},
      {"name and description", "x.md", "---\nname: Deploy App\ndescription: Ship it\n---\n\n\nBody here\n  ",
       "Deploy App", "Ship it", "Body here\n  "},
      {"description without name", "review.md", "---\ndescription: Looks at code\n---\nBody", "review", "", "Body"},
      {"empty name", "review.md", "---\nname:   \ndescription: d\n---\nBody", "review", "", "Body"},
      {"byte-order marks", "b.md", bom + bom + "---\nname: Bommed\n---\nBody", "Bommed", "", "Body"},
      {"byte-order mark, unclosed", "b.md", bom + "---\nname: Bommed\nBody", "b", "",
       bom + "---\nname: Bommed\nBody"},
      {"last name wins", "n.md", "---\nname: first\nname: second\n---\n", "second", "", ""},
      {"keys are exact", "k.md", "---\nname : spaced\nName: Upper\ndescription: d\n---\nB", "k", "", "B"},
      {"values trimmed, quotes kept", "q.md", "---\n  name:   \"Quoted\" \t\r\n description:\xC2\xA0 'd' \r\n---\nB",
       "\"Quoted\"", "'d'", "B"},
      // Only line feeds are removed from the body's start; the "\r" stays.
      {"CRLF file", "c.md", "---\r\nname: Crlf\r\n---\r\nBody\r\n", "Crlf", "", "\r\nBody\r\n"},
      {"closing line need not be bare", "t.md", "---\nname: T\n----x\nBody", "T", "", "-x\nBody"},
      {"not at the start", "s.md", "\n---\nname: S\n---\nBody", "s", "", "\n---\nname: S\n---\nBody"},
      {"empty file", "e.md", "", "e", "", ""},
      {"dots in the file name", "a.b.md", "x", "a.b", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each case, so that exactly one skill can be found and no file of an earlier
    // case is seen.
    test::TempDir dir;
    test::write_file(dir / c.file_name, c.text);
    std::ostringstream warnings;
    const auto found = scan_directory(dir.path(), warnings);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, c.name);
    EXPECT_EQ(found[0].description, c.description);
    EXPECT_EQ(found[0].path, dir / c.file_name);
    auto body = read_skill_content(found[0]);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.body);
    EXPECT_EQ(warnings.str(), "");
  }
}

TEST(SkillsTest, ScanSkipsOtherEntriesAndWarnsOnUnreadable) {
  test::TempDir dir;
  test::write_file(dir / "good.md", "x");
  test::write_file(dir / "notes.txt", "x");
  test::write_file(dir / "upper.MD", "x");
  // The whole name is ".md", which std::filesystem treats as a name without an extension.
  test::write_file(dir / ".md", "x");
  test::write_file(dir / "sub/nested.md", "x");  // subfolders are not looked at
  // The name ends in ".md" but it is a folder, so it passes the name check and fails only on
  // reading, which gives a warning instead of a silent skip.
  fs::create_directories(dir / "folder.md");
  test::write_file(dir / "binary.md", "bad \xFF\xFE bytes");
  test::write_file(dir / "\xFF.md", "x");  // name not valid UTF-8

  std::ostringstream warnings;
  auto found = scan_directory(dir.path(), warnings);
  std::vector<std::string> names;
  for (const auto& s : found) names.push_back(s.name);
  // Directory iteration has no fixed order, and scan_directory is not expected to sort;
  // discover_skills does that.
  std::sort(names.begin(), names.end());
  // "unknown" stands for the file whose name is not valid UTF-8: it is kept under a substitute
  // name, while a file with invalid contents is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"good", "unknown"}));

  const std::string w = warnings.str();
  EXPECT_NE(w.find("Warning: could not read skill file " + (dir / "folder.md").string() + ": Is a directory\n"),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("Warning: could not read skill file " + (dir / "binary.md").string() +
                   ": stream did not contain valid UTF-8\n"),
            std::string::npos)
      << w;
  // One line for each of the two warnings, which proves that notes.txt, upper.MD, ".md" and the
  // subfolder were passed over silently.
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 2);

  std::ostringstream none;
  // A folder that does not exist is a normal state and must not produce a warning.
  EXPECT_TRUE(scan_directory(dir / "missing", none).empty());
  EXPECT_TRUE(scan_directory(dir / "good.md", none).empty());  // not a folder
  EXPECT_EQ(none.str(), "");
}

TEST(SkillsTest, ReadSkillContentReportsReadErrors) {
  test::TempDir dir;
  auto r = read_skill_content(SkillDef{"gone", "", dir / "gone.md"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory");
}

// A global and a project skill folder for one test, both removed with the temporary folders that
// hold them. The global path comes from global_skills_dir, while the project path is spelled out,
// so a change of ".fennowl/skills" must be made here too.
struct Layout {
  test::TempDir home;     // plays the user data folder
  test::TempDir project;
  fs::path global() const { return global_skills_dir(home.path()); }
  void add_global(const std::string& file, const std::string& text) { test::write_file(global() / file, text); }
  void add_project(const std::string& file, const std::string& text) {
    test::write_file(project.path() / ".fennowl/skills" / file, text);
  }
};

std::vector<std::string> names_of(const std::vector<SkillDef>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(SkillsTest, DiscoverMergesSortsAndShadows) {
  Layout l;
  l.add_global("review.md", "---\nname: review\ndescription: global\n---\n");
  l.add_global("zeta.md", "z");
  l.add_global("Alpha.md", "a");
  // The file name differs from the global review.md on purpose: shadowing goes by the skill's
  // name, not by its file.
  l.add_project("review-local.md", "---\nname: review\ndescription: project\n---\n");
  l.add_project("beta.md", "b");

  std::ostringstream warnings;
  const auto skills = discover_skills(l.global(), l.project.path(), warnings);
  // Byte order: capitals first.
  EXPECT_EQ(names_of(skills), (std::vector<std::string>{"Alpha", "beta", "review", "zeta"}));
  // Five files give four skills, and index 2 is "review". Description and path both show that the
  // project's version replaced the global one as a whole.
  EXPECT_EQ(skills[2].description, "project");
  EXPECT_EQ(skills[2].path, l.project.path() / ".fennowl/skills/review-local.md");
  EXPECT_EQ(warnings.str(), "Warning: project-local skill 'review' shadows global skill 'review'\n");
}

// A skill's file is read as every file put into a request is: a link out
// of the project and the program's own folder, to a secret or to another
// name of a closed file is not offered, with a warning that says why; a
// link that stays inside is.
TEST(SkillsTest, SkillsLeadingOutAreNotOffered) {
  Layout l;
  test::TempDir user_home;
  test::TempDir elsewhere;
  // Puts the home folder at a temporary place, so the credential files written below count as the
  // user's secrets and the real ones are never touched.
  paths::set_home_override_for_testing(user_home.path().string());
  test::write_file(user_home / ".aws/credentials", "LEAKED");
  test::write_file(user_home / ".ssh/id_rsa", "LEAKED");
  // Not a secret, so the only ground for refusing the link to it is that it lies outside the
  // project and the program's folder.
  test::write_file(elsewhere / "other.md", "---\nname: other\n---\nLEAKED");
  // Also creates the skills folder that the links below are placed in. The file itself is in a
  // subfolder and so is not scanned; it can be found only through the inner.md link.
  l.add_project("docs/inner.md", "---\nname: inner\n---\nInner body");
  l.add_global("kept.md", "global");
  const fs::path skills = l.project.path() / ".fennowl/skills";
  fs::create_symlink(user_home / ".aws/credentials", skills / "fix.md");
  fs::create_symlink(elsewhere / "other.md", skills / "other.md");
  // A hard link has no target to follow and its path lies inside the project, so a check of paths
  // alone would accept it. It has to be recognised as the same file as the closed one.
  fs::create_hard_link(user_home / ".ssh/id_rsa", skills / "key.md");
  // A relative target is resolved from the folder the link is in, so this leads to
  // skills/docs/inner.md.
  fs::create_symlink("docs/inner.md", skills / "inner.md");
  fs::create_symlink(l.global() / "kept.md", skills / "also.md");  // into the program's own folder

  std::ostringstream warnings;
  const auto found = discover_skills(l.global(), l.project.path(), warnings);
  // The link also.md and the file kept.md have the same contents but are two skills, as each takes
  // its name from its own file name.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"also", "inner", "kept"}));
  const std::string w = warnings.str();
  for (const char* name : {"fix.md", "other.md", "key.md"})
    EXPECT_NE(w.find("Warning: skill file " + (skills / name).string() + " is not offered: "), std::string::npos) << w;
  EXPECT_NE(w.find("leads outside"), std::string::npos) << w;
  EXPECT_NE(w.find("another name of a closed credential file"), std::string::npos) << w;
  // The warnings may name the refused files but must not quote what is in them.
  EXPECT_EQ(w.find("LEAKED"), std::string::npos);

  // A skill swapped for a link out after it was found is refused when run.
  const auto inner = std::find_if(found.begin(), found.end(), [](const SkillDef& s) { return s.name == "inner"; });
  ASSERT_NE(inner, found.end());
  ASSERT_EQ(read_skill_content(*inner).value_or(""), "Inner body");
  // Removes only the link; docs/inner.md stays. The skill found earlier still holds the same path,
  // which now leads to the credentials, so the check has to be made again at reading.
  fs::remove(skills / "inner.md");
  fs::create_symlink(user_home / ".aws/credentials", skills / "inner.md");
  auto body = read_skill_content(*inner);
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().message().find("secret"), std::string::npos) << body.error().message();
  // Later tests in this process would otherwise still see the temporary home, which is deleted
  // when the test ends.
  paths::clear_home_override_for_testing();
}

TEST(SkillsTest, DiscoverKeepsSameNamedSkillsOfOneFolder) {
  Layout l;
  l.add_project("a.md", "---\nname: same\n---\n");
  l.add_project("b.md", "---\nname: same\n---\n");
  l.add_global("c.md", "---\nname: dup\n---\n");
  l.add_global("d.md", "---\nname: dup\n---\n");
  l.add_project("dup.md", "x");  // shadows both global "dup" skills, one warning

  std::ostringstream warnings;
  const auto skills = discover_skills(l.global(), l.project.path(), warnings);
  // Five files give three skills: both global "dup" entries give way to the project's one, while
  // the two called "same" stay because shadowing works between folders and not within one.
  EXPECT_EQ(names_of(skills), (std::vector<std::string>{"dup", "same", "same"}));
  EXPECT_EQ(skills[0].path, l.project.path() / ".fennowl/skills/dup.md");
  EXPECT_EQ(warnings.str(), "Warning: project-local skill 'dup' shadows global skill 'dup'\n");
}

TEST(SkillsTest, DiscoverWithoutFolders) {
  test::TempDir nowhere;
  std::ostringstream warnings;
  // The project folder exists but has no skills folder in it, and the global one is missing
  // altogether; neither is worth a warning.
  EXPECT_TRUE(discover_skills(nowhere / "skills", nowhere.path(), warnings).empty());
  EXPECT_EQ(warnings.str(), "");
}

TEST(SkillsTest, DiscoverLoadsAtMostFifty) {
  for (const int count : {50, 51}) {
    SCOPED_TRACE(count);
    Layout l;
    for (int i = 0; i < count; ++i) {
      // Two digits with a leading zero make byte order equal to number order, so skill09 comes
      // before skill10 and the last name is known.
      const std::string name = fmt::format("skill{:02}", i);
      // Spread over both folders.
      if (i % 2) {
        l.add_global(name + ".md", "x");
      } else {
        l.add_project(name + ".md", "x");
      }
    }
    std::ostringstream warnings;
    const auto skills = discover_skills(l.global(), l.project.path(), warnings);
    // With 51 files the project holds 26 and the global folder 25, both under the limit. The cap
    // therefore applies to the merged and sorted list, not to each folder.
    ASSERT_EQ(skills.size(), 50u);
    EXPECT_EQ(skills.front().name, "skill00");
    EXPECT_EQ(skills.back().name, "skill49");  // skill50, the last by name, is dropped
    if (count == 51) {
      EXPECT_EQ(warnings.str(), "Warning: 51 skills found, but only 50 are loaded. Remaining skills ignored.\n");
    } else {
      EXPECT_EQ(warnings.str(), "");
    }
  }
}

TEST(SkillsTest, PromptSection) {
  // Without skills there is no heading either, so the prompt gets nothing at all.
  EXPECT_EQ(skills_prompt_section({}), "");

  // 100 characters of two bytes each: the cut counts characters.
  std::string long_description;
  for (int i = 0; i < 100; ++i) long_description += "\xC3\xA9";
  const std::vector<SkillDef> skills = {
      {"deploy", "Ship it", "/g/deploy.md"},
      {"plain", "", "/g/plain.md"},
      {"long", long_description, "/p/long.md"},
  };
  // The cut is at 80 characters, which are 160 of the 200 bytes here, and no dots are added to
  // mark it. Cutting at 80 bytes would keep only 40 characters, and an odd byte limit would split
  // one. A skill without a description has no "--" after its name.
  EXPECT_EQ(skills_prompt_section(skills),
            "\n# Available Skills\nUsers can invoke these by typing /skillname.\n"
            "- /deploy -- Ship it\n"
            "- /plain\n"
            "- /long -- " + long_description.substr(0, 160) + "\n");
  EXPECT_EQ(skills[2].description.size(), 200u);  // the skill keeps its whole description
}

}  // namespace
}  // namespace fennowl::skills
