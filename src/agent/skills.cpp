/*
 * Finds skill files in the global and project folders, reads each one through the shared file
 * rule, and turns it into a name, description and path. discover_skills scans both folders with
 * scan_directory, drops global skills whose name the project also uses, then sorts and caps the
 * list, which skills_prompt_section can render for the prompt. The body is not kept in a SkillDef:
 * read_skill_content reads the file again under the roots stored there, so those roots must travel
 * with the skill.
 */
#include "agent/skills.h"

#include "base/folders.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/utf8_text.h"
#include "file_rule.h"

namespace fennowl::skills {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kExtension = ".md";

// Skill files are prompts, not data: more than this is not one.
constexpr std::uint64_t kMaxSkillBytes = std::uint64_t{1} << 20;

// The whole file as UTF-8 text, or the reason it cannot be had; `refused`
// tells a refusal of the rule from a file that cannot be read.
Result<std::string> read_text(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots,
                              bool* refused = nullptr) {
  file_rule::Rule rule;
  rule.cwd = path.parent_path();
  rule.roots = roots;
  rule.max_bytes = kMaxSkillBytes;
  file_rule::Outcome read = file_rule::read(path, rule);
  if (refused) *refused = read.refused();
  // The outcome's text is the file's content on success and the reason on failure, so here it
  // becomes the error message.
  if (!read.ok()) return Error(std::move(read.text));
  // Rejecting invalid bytes here means that names, descriptions and bodies cut from the text need
  // no check of their own.
  if (!utf8_text::is_valid(read.text)) return Error("stream did not contain valid UTF-8");
  return std::move(read.text);
}

std::string_view strip_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

struct Split {
  std::string_view front;
  std::string_view body;
};

// Front matter and body, when the text (after byte-order marks) starts with
// "---" and a later "\n---" closes it.
std::optional<Split> split_front_matter(std::string_view text) {
  text = strip_boms(text);
  if (!text.starts_with("---")) return std::nullopt;
  const auto close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  // Both parts are views into the caller's text, which must outlive them. For "---\nname:
  // x\n---\nbody" close is 11, the front is "\nname: x" and the body is "\nbody"; the search
  // starts at 3, so an empty front matter closes as well.
  return Split{text.substr(3, close - 3), text.substr(close + 4)};
}

// Name and description of the front matter; empty unless it names the skill.
std::optional<std::pair<std::string, std::string>> parse_front_matter(std::string_view text) {
  const auto split = split_front_matter(text);
  if (!split) return std::nullopt;
  std::string name, description;
  std::string_view rest = split->front;
  // Goes line by line and accepts CRLF endings. The last line has no line feed, so the loop ends
  // only after handling it. A repeated key overwrites the earlier value and other keys are
  // ignored.
  while (true) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = utf8_text::trim(line);
    if (line.starts_with("name:")) {
      name = utf8_text::trim(line.substr(5));
    } else if (line.starts_with("description:")) {
      description = utf8_text::trim(line.substr(12));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), std::move(description));
}

bool is_skill_file_name(std::string_view name) {
  // The strict size comparison turns away a file called just ".md", so the stem that
  // scan_directory may use as a name is never empty.
  return name.size() > kExtension.size() && name.ends_with(kExtension);
}

}  // namespace

std::filesystem::path global_skills_dir(const std::filesystem::path& fennowl_home) { return fennowl_home / "skills"; }

std::filesystem::path project_skills_dir(const std::filesystem::path& project_dir) {
  return project_dir / ".fennowl" / "skills";
}

std::vector<SkillDef> scan_directory(const std::filesystem::path& dir, std::ostream& warnings,
                                     std::vector<std::filesystem::path> roots) {
  std::vector<SkillDef> skills;
  if (roots.empty()) roots.push_back(dir);
  std::erase_if(roots, [](const std::filesystem::path& r) { return r.empty(); });
  for (const std::string& file_name : folders::entry_names(dir)) {
    if (!is_skill_file_name(file_name)) continue;
    const std::filesystem::path path = dir / file_name;

    bool refused = false;
    auto text = read_text(path, roots, &refused);
    if (!text) {
      if (refused)
        warnings << fmt::format("Warning: skill file {} is not offered: {}\n", path.native(), text.error().message());
      else
        warnings << fmt::format("Warning: could not read skill file {}: {}\n", path.native(), text.error().message());
      continue;
    }
    SkillDef skill;
    skill.path = path;
    skill.roots = roots;
    if (auto fm = parse_front_matter(*text)) {
      skill.name = std::move(fm->first);
      skill.description = std::move(fm->second);
    } else {
      const std::string stem = file_name.substr(0, file_name.size() - kExtension.size());
      // Only the file's text was checked for UTF-8, not its name, so a stem with invalid bytes is
      // replaced before it can reach the prompt. Several such files would share this name.
      skill.name = utf8_text::is_valid(stem) ? stem : "unknown";
    }
    skills.push_back(std::move(skill));
  }
  return skills;
}

std::vector<SkillDef> discover_skills(const std::filesystem::path& global_dir, const std::filesystem::path& project_dir,
                                      std::ostream& warnings) {
  // A skill's file may lead anywhere in the project or the program's own
  // folder (the one holding the global skills), nowhere else.
  const std::vector<std::filesystem::path> roots = {project_dir, global_dir.parent_path()};
  std::vector<SkillDef> global = scan_directory(global_dir, warnings, roots);
  std::vector<SkillDef> skills = scan_directory(project_skills_dir(project_dir), warnings, roots);

  std::set<std::string> project_names;
  for (const auto& s : skills) project_names.insert(s.name);
  std::set<std::string> shadowed;
  for (const auto& g : global) {
    // The insert does two jobs: it marks the name for the removal below, and its result keeps the
    // warning to one per name even when several global files use it.
    if (project_names.count(g.name) && shadowed.insert(g.name).second) {
      warnings << fmt::format("Warning: project-local skill '{}' shadows global skill '{}'\n", g.name, g.name);
    }
  }
  for (auto& g : global) {
    // Shadowing works only between the two folders; two skills of the same name within one folder
    // are both kept.
    if (!shadowed.count(g.name)) skills.push_back(std::move(g));
  }

  // Sorting comes before the cut, so the names decide which skills are dropped, not the folder
  // they came from: with 53 skills the last three in byte order go. The stable sort keeps skills
  // of equal name in the order they were listed.
  std::stable_sort(skills.begin(), skills.end(), [](const SkillDef& a, const SkillDef& b) { return a.name < b.name; });
  if (skills.size() > kMaxSkills) {
    warnings << fmt::format("Warning: {} skills found, but only {} are loaded. Remaining skills ignored.\n",
                            skills.size(), kMaxSkills);
    skills.resize(kMaxSkills);
  }
  return skills;
}

Result<std::string> read_skill_content(const SkillDef& skill) {
  std::vector<std::filesystem::path> roots = skill.roots;
  // A SkillDef without roots falls back to the folder of its own file, matching the default of
  // scan_directory.
  if (roots.empty()) roots.push_back(skill.path.parent_path());
  auto text = read_text(skill.path, roots);
  FENNOWL_TRY(text);
  if (const auto split = split_front_matter(*text)) {
    // The body still begins with the line feed that ended the closing dashes, and this loop
    // removes it together with blank lines after it.
    std::string_view body = split->body;
    while (body.starts_with('\n')) body.remove_prefix(1);
    return std::string(body);
  }
  return std::move(text).value();
}

std::string skills_prompt_section(const std::vector<SkillDef>& skills) {
  if (skills.empty()) return {};
  std::string out = "\n# Available Skills\nUsers can invoke these by typing /skillname.\n";
  for (const auto& s : skills) {
    out += "- /";
    out += s.name;
    if (!s.description.empty()) {
      out += " -- ";
      out += utf8_text::prefix_chars(s.description, 80);
    }
    out += "\n";
  }
  return out;
}

}  // namespace fennowl::skills
