/*
 * Counts line feeds, plus one for a last line without its own.
 */
#include "agent/tools/text.h"

namespace fennowl::tools {

std::size_t count_lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

}  // namespace fennowl::tools
