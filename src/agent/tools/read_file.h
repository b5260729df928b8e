// read_file: shows a file, or a range of its lines, with line numbers.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/paths.h"
#include "agent/tools/tool.h"

namespace fennowl::tools::read {

// A secret's file (tolk::is_secret_path, by the path given or where it
// leads) is refused as the bash tool refuses reading it, unless `secrets`
// allows it.
ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project,
                   SecretFiles secrets = SecretFiles::refused);

// A project file read whole as UTF-8 text, with the folder handle and the
// resolved path a later write goes through.
struct ProjectText {
  ProjectDir dir;
  std::filesystem::path resolved;
  std::string text;
};

// Reads the file `path` names for a tool (read_file, edit_file); the error
// text the model sees when it cannot, or the refusal of a secret's file.
std::variant<ProjectText, ToolOutput> read_project_text(const std::string& path, const std::filesystem::path& project,
                                                        SecretFiles secrets);

}  // namespace fennowl::tools::read
