// The tool dispatcher: runs one tool call of the model by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "agent/tools/tool.h"

namespace fennowl::tools {

// Runs tool `name` with its parsed arguments in the project folder. Never
// fails: unknown names, bad arguments and refusals are outputs with success
// false. The file tools finish without suspending; only bash waits, for at
// most `bash_timeout_secs`. Unless `skip_permissions`, bash consults the
// permission gate and the file tools refuse a secret's file.
rt::Task<ToolOutput> execute(std::string name, nlohmann::json args, std::filesystem::path project,
                             std::uint64_t bash_timeout_secs, bool skip_permissions);

}  // namespace fennowl::tools
