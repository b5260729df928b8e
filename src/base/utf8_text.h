// Small Unicode helpers for text that arrives as UTF-8 bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennowl::utf8_text {

// True when `s` is well-formed UTF-8.
bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view s);

// Full Unicode lower-casing (locale independent).
std::string to_lower(std::string_view s);

// Full Unicode upper-casing (root locale).
std::string to_upper(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Byte length of the white-space character that starts at `s[i]`, or 0.
std::size_t white_space_len(std::string_view s, std::size_t i);

// `s` without leading / trailing Unicode white space.
std::string_view trim(std::string_view s);

// True when `s` is empty or made only of Unicode white space.
bool is_blank(std::string_view s);

// The first `n` code points of `s` (all of it when shorter).
std::string_view prefix_chars(std::string_view s, std::size_t n);

}  // namespace fennowl::utf8_text
