// write_file: creates or replaces a file in the project.
#pragma once

#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "agent/tools/paths.h"
#include "agent/tools/tool.h"

namespace fennowl::tools::write {

// Writing over a secret's file is refused as a command's redirect into one
// is, unless `secrets` allows it.
ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project,
                   SecretFiles secrets = SecretFiles::refused);

}  // namespace fennowl::tools::write
