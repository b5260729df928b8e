// Skills: Markdown files with a short front matter (name, description) that
// the user invokes as slash commands. They come from the global folder
// <fennowl home>/skills and from <project>/.fennowl/skills.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace fennowl::skills {

struct SkillDef {
  std::string name;         // from the front matter, else the file name without ".md"
  std::string description;  // from the front matter, else empty
  std::filesystem::path path;
  // The folders its file must really lie in (see `scan_directory`).
  std::vector<std::filesystem::path> roots{};
  friend bool operator==(const SkillDef&, const SkillDef&) = default;
};

// At most this many skills are loaded.
inline constexpr std::size_t kMaxSkills = 50;

// <fennowl home>/skills
std::filesystem::path global_skills_dir(const std::filesystem::path& fennowl_home);
// <project>/.fennowl/skills
std::filesystem::path project_skills_dir(const std::filesystem::path& project_dir);

// The skills of one folder, in listing order; a folder that cannot be listed
// gives none. A skill's file is read as every file put into a request is
// (file_rule::read): the file it leads to must really lie at or below one of
// `roots` (the folder itself when none are given), and be a regular file
// that is neither a secret nor another name of a closed file. A file that
// fails, a symbolic link out of the project to ~/.aws/credentials say, is
// not offered: a warning on `warnings` says which file and why. Unreadable
// files are skipped with a warning too.
std::vector<SkillDef> scan_directory(const std::filesystem::path& dir, std::ostream& warnings = std::cerr,
                                     std::vector<std::filesystem::path> roots = {});

// The skills of the global folder and of the project, sorted by name (byte
// order), project skills shadowing global ones of the same name, at most
// kMaxSkills of them. Their files may lead anywhere in the project or in the
// folder holding the global one (the program's own, ~/.fennowl).
std::vector<SkillDef> discover_skills(const std::filesystem::path& global_dir, const std::filesystem::path& project_dir,
                                      std::ostream& warnings = std::cerr);

// The body of the skill's file: the text after its front matter (leading
// line feeds removed), or the whole file when it has none. The file is read
// under the same rule as when it was found, once more: a file swapped for a
// link out of its roots since is refused, with the reason.
Result<std::string> read_skill_content(const SkillDef& skill);

// The system-prompt section that lists the skills; empty for no skills.
std::string skills_prompt_section(const std::vector<SkillDef>& skills);

}  // namespace fennowl::skills
