// edit_file: replaces one unique occurrence of a text in a file.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/paths.h"
#include "agent/tools/tool.h"

namespace fennowl::tools::edit {

// A secret's file is refused as read_file refuses it, unless `secrets`
// allows it.
ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project,
                   SecretFiles secrets = SecretFiles::refused);

}  // namespace fennowl::tools::edit
