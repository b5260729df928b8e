// Where the programs keep their files: the user's home (HOME, read once) and
// the folders under it that every program agrees on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace fennowl::paths {

// The value of HOME, or nothing when it is unset or not valid UTF-8.
//
// The environment is read once, on first use, and never written: changing
// the environment while other threads run is not safe, so nothing in the
// program calls setenv. Tests point the program at another home with
// `set_home_override_for_testing` instead.
std::optional<std::string> home();

// Replaces the HOME value seen by `home()` for the rest of the process, or
// until `clear_home_override_for_testing`; nullopt acts as an unset HOME. The
// value is checked like the environment's (invalid UTF-8 counts as unset).
void set_home_override_for_testing(std::optional<std::string> home);
void clear_home_override_for_testing();

// The user data folder, HOME joined with ".fennowl". It holds the global
// skills ("skills") and the session traces ("agent/sessions"). Only computes
// the path; creates nothing. Fails when HOME is unset or not valid UTF-8:
// the program cannot go on without it.
Result<std::filesystem::path> fennowl_home();

// HOME joined with "Library/Application Support/Fennowl": port files,
// the proxy's environment file, the activity log. Only computes the path.
std::filesystem::path app_support_dir(const std::string& home_dir);

// HOME joined with "Library/Logs/Fennowl". Only computes the path.
std::filesystem::path logs_dir(const std::string& home_dir);

}  // namespace fennowl::paths
