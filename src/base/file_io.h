// Small file helpers shared by the modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fennowl::file_io {

// The whole file. With `no_follow`, a symbolic link as the last component is
// refused. Errors carry the operating system's message.
Result<std::string> read_file(const std::filesystem::path& path, bool no_follow = false);

// Calls `f` with each line of `text` (ended by "\n" or "\r\n"; no empty last
// line after a final line feed) until it returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace fennowl::file_io
