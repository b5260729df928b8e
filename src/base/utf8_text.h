// Small Unicode helpers for text that arrives as UTF-8 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennowl::utf8_text {

// True when `s` is well-formed UTF-8.
bool is_valid(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_lossy(std::string_view s);

// Appends the UTF-8 form of `c`; a surrogate or a value beyond U+10FFFF is
// written as U+FFFD.
void append(std::string& out, char32_t c);

// The code points of `s`; every ill-formed sequence becomes U+FFFD.
std::u32string to_code_points(std::string_view s);

// The UTF-8 form of `chars` (see `append`).
std::string from_code_points(std::u32string_view chars);

// The code point when `s` is exactly one well-formed character, else none.
std::optional<char32_t> single_code_point(std::string_view s);

// Decodes UTF-8 that arrives in pieces: each maximal ill-formed subsequence
// becomes U+FFFD, and a character split between two pieces is kept whole.
class Utf8Decoder {
 public:
  // Appends the decoded text of `piece` to `out`.
  void feed(std::string_view piece, std::string& out);
  // At the end of the input: a pending incomplete sequence becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string carry_;  // the start of a character cut off at a piece's end
};

// Full Unicode lower-casing (locale independent).
std::string to_lower(std::string_view s);

// Lower-cases the ASCII letters A-Z only (protocol words, host names,
// header values); every other byte is kept.
std::string ascii_lower(std::string_view s);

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
