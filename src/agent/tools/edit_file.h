// edit_file: replaces one unique occurrence of a text in a file.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/tool.h"

namespace fennowl::tools::edit {

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project);

}  // namespace fennowl::tools::edit
