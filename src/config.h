// Program-wide settings: the user's home and data folders, and the tool
// definitions sent with every chat-completions request.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.h"

namespace fennowl::config {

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

// The five tools offered to the model (read_file, write_file, edit_file,
// bash, ls), in the chat-completions function-calling form, as a JSON
// array. Built afresh on every call.
nlohmann::json tool_definitions();

}  // namespace fennowl::config
