// Strips commands that run another command (sudo, env, timeout, ...), so the
// rules see the program that really runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::wrappers {

struct Unwrapped {
  std::vector<std::string> wrappers;  // removed wrapper words, as written
  std::optional<std::string> command;  // absent when the wrappers used every word
  std::vector<std::string> args;
};

bool is_wrapper(std::string_view word);

Unwrapped unwrap_command(std::string_view word, const std::vector<std::string>& args);

}  // namespace tolk::wrappers
