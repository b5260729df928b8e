// The app-support environment file (~/Library/Application Support/Fennowl/.env):
// KEY=value lines whose pairs the proxy adds to its environment (the
// overlay of base/env.h; nothing is setenv) when the variable is not set yet, so that a proxy
// started by hand picks up the cloud key and the all-local switch saved by
// the desktop app.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fennowl::proxy::env_file {

// HOME joined with "Library/Application Support/Fennowl/.env"; nothing
// without HOME.
std::optional<std::filesystem::path> default_env_path();

// The pairs of the file's text, in file order, duplicates kept.
std::vector<std::pair<std::string, std::string>> parse_env(std::string_view text);

// Adds the file's pairs to the environment, each only when its variable is
// not set (the empty text counts as set); a key given twice is set by its
// first pair. A missing file is no error (0). Returns the number set.
Result<std::size_t> load_env_file(const std::filesystem::path& path);

// `load_env_file` of `default_env_path`, logging what happened; 0 when
// there is no HOME, no file, or it cannot be read. Never fails.
std::size_t load_app_support_env();

}  // namespace fennowl::proxy::env_file
