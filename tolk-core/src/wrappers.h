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
  // A command line a wrapper runs as text (env -S STRING with the words
  // after it, flock -c STRING): there is no command word then.
  std::optional<std::string> code;
  // Folders the command runs in (env -C), each relative to the one before.
  std::vector<std::string> dirs;
};

bool is_wrapper(std::string_view word);

Unwrapped unwrap_command(std::string_view word, const std::vector<std::string>& args);

}  // namespace tolk::wrappers
