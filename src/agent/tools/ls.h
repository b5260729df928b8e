// ls: lists one folder of the project.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/tool.h"

namespace fennowl::tools::ls {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project);

}  // namespace fennowl::tools::ls
