// write_file: creates or replaces a file in the project.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/tool.h"

namespace fennowl::tools::write {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project);

}  // namespace fennowl::tools::write
