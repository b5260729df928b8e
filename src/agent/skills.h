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
  friend bool operator==(const SkillDef&, const SkillDef&) = default;
};

// At most this many skills are loaded.
inline constexpr std::size_t kMaxSkills = 50;

// <fennowl home>/skills
std::filesystem::path global_skills_dir(const std::filesystem::path& fennowl_home);
// <project>/.fennowl/skills
std::filesystem::path project_skills_dir(const std::filesystem::path& project_dir);

// The skills of one folder, in listing order; a folder that cannot be listed
// gives none. Unreadable files are skipped with a warning on `warnings`.
std::vector<SkillDef> scan_directory(const std::filesystem::path& dir, std::ostream& warnings = std::cerr);

// The skills of the global folder and of the project, sorted by name (byte
// order), project skills shadowing global ones of the same name, at most
// kMaxSkills of them.
std::vector<SkillDef> discover_skills(const std::filesystem::path& global_dir, const std::filesystem::path& project_dir,
                                      std::ostream& warnings = std::cerr);

// The body of the skill's file: the text after its front matter (leading
// line feeds removed), or the whole file when it has none.
Result<std::string> read_skill_content(const SkillDef& skill);

// The system-prompt section that lists the skills; empty for no skills.
std::string skills_prompt_section(const std::vector<SkillDef>& skills);

}  // namespace fennowl::skills
