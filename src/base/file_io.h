// Small file helpers shared by the modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace fennowl::file_io {

// The whole file. With `no_follow`, a symbolic link as the last component is
// refused. Errors carry the operating system's message; a missing file is
// ErrorKind::not_found.
Result<std::string> read_file(const std::filesystem::path& path, bool no_follow = false);

// What the open descriptor `fd` gives until its end. More than `limit` bytes
// is an error of kind invalid_input (nothing past it is held); a failed read
// carries the operating system's message.
Result<std::string> read_fd(int fd, std::size_t limit = static_cast<std::size_t>(-1));

// Which carriage returns a line loses.
enum class CarriageReturn {
  BeforeLineFeed,  // only one right before "\n": a last line ending in "\r" keeps it
  AtLineEnd,       // one at the end of any line, the last one included
};

// Calls `f` with each line of `text`, in order. Lines end at "\n"; a final
// line feed starts no empty last line. `f` may return false to stop early.
template <class F>
void for_each_line(std::string_view text, F&& f, CarriageReturn cr = CarriageReturn::AtLineEnd) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && (nl != std::string_view::npos || cr == CarriageReturn::AtLineEnd))
      line.remove_suffix(1);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view>>) {
      f(line);
    } else {
      if (!f(line)) return;
    }
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The lines of `text` as `for_each_line` finds them.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr = CarriageReturn::AtLineEnd);

}  // namespace fennowl::file_io
