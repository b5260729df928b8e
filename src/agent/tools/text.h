// Text helpers shared by the tools.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennowl::tools {

// Number of lines: a line ends at a line feed, and a final line feed does not
// start another line ("" has 0 lines, "a\n" 1, "a\nb" 2).
std::size_t count_lines(std::string_view s);

}  // namespace fennowl::tools
