// read_file: shows a file, or a range of its lines, with line numbers.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/tool.h"

namespace fennowl::tools::read {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project);

}  // namespace fennowl::tools::read
