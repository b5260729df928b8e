// Counting and cutting UTF-8 text by user-perceived characters (grapheme
// clusters): "é" written as e + combining accent, or a flag emoji, is one.
#pragma once

#include <cstddef>
#include <string_view>

namespace fennowl::app::graphemes {

// The number of grapheme clusters of `text`, counting no further than
// `limit` (a count above it is reported as limit + 1).
std::size_t count(std::string_view text, std::size_t limit = static_cast<std::size_t>(-2));

// The first `n` grapheme clusters of `text` (all of it when shorter).
std::string_view prefix(std::string_view text, std::size_t n);

}  // namespace fennowl::app::graphemes
