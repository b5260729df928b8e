// read_file: shows a file, or a range of its lines, with line numbers.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/paths.h"
#include "agent/tools/tool.h"

namespace fennowl::tools::read {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project);

// A project file read whole as UTF-8 text, with the folder handle and the
// resolved path a later write goes through.
struct ProjectText {
  ProjectDir dir;
  std::filesystem::path resolved;
  std::string text;
};

// Reads the file `path` names for a tool (read_file, edit_file); the error
// text the model sees when it cannot.
std::variant<ProjectText, ToolOutput> read_project_text(const std::string& path, const std::filesystem::path& project);

}  // namespace fennowl::tools::read
