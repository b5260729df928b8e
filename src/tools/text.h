// Text helpers shared by the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennowl::tools {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart.
std::string utf8_lossy(std::string_view s);

// Number of lines: a line ends at a line feed, and a final line feed does not
// start another line ("" has 0 lines, "a\n" 1, "a\nb" 2).
std::size_t count_lines(std::string_view s);

}  // namespace fennowl::tools
