/*
 * Checks, repairs, converts and trims UTF-8 held as plain bytes. Most functions walk the input
 * with `next`, which moves a byte index past one code point. Streamed text goes through
 * `decode_lossy` instead, which can tell a character cut off at the end from a wrong one. `feed`
 * holds such a cut-off start in `carry_` for the following piece, so `finish` has to come after
 * the last piece to flush it.
 */
#include "base/utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace fennowl::utf8_text {

namespace {

// Decodes the code point at `i`, advancing `i`; negative when ill-formed.
UChar32 next(std::string_view s, std::size_t& i) {
  // ICU works with signed 32-bit offsets, so the text length has to fit in one; `i` must be below
  // `s.size()`, as the first byte is read unchecked.
  int32_t pos = static_cast<int32_t>(i);
  const auto len = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  // Ill-formed input also moves `pos` by at least one byte, so loops built on this end.
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes `s` into `out`, replacing each maximal ill-formed subpart by U+FFFD.
// When `final` is false an incomplete sequence at the very end is left out;
// the number of its bytes is returned.
std::size_t decode_lossy(std::string_view s, std::string& out, bool final) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    int need = 0;
    // Bounds for the second byte only. The narrower ones shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5-FF cannot start a character, so it is replaced
      // alone.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    bool bad = false;
    while (got < need && j < n) {
      unsigned char b = static_cast<unsigned char>(s[j]);
      if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) {
        // `j` stays on the offending byte, which is then read afresh: E2 82 41 gives one U+FFFD,
        // then "A".
        bad = true;
        break;
      }
      ++j, ++got;
    }
    if (got == need) {
      out.append(s.data() + i, j - i);
    } else if (!bad && !final) {
      // The input ran out inside a so far correct sequence: 1 to 3 bytes, not yet written to
      // `out`.
      return n - i;
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII; the test does not depend on byte
      // order.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // Takes one code point, which also covers an ASCII tail shorter than eight bytes.
    if (i < s.size() && next(s, i) < 0) return false;
  }
  return true;
}

std::string to_lossy(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (next(s, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  // Each code point uses at least one byte, so this is enough room.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const UChar32 c = next(s, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string from_code_points(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

std::optional<char32_t> single_code_point(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  const UChar32 c = next(s, i);
  if (c < 0 || i != s.size()) return std::nullopt;
  return static_cast<char32_t>(c);
}

void Utf8Decoder::feed(std::string_view piece, std::string& out) {
  if (!carry_.empty()) {
    // `carry_` holds at most 3 bytes, and 4 are enough to complete any character.
    std::size_t take = std::min(piece.size(), 4 - carry_.size());
    std::string small = carry_;
    small.append(piece.substr(0, take));
    std::size_t rest = decode_lossy(small, out, false);
    if (rest > take) {  // still incomplete: all of `piece` went into `small`
      carry_ = small.substr(small.size() - rest);
      return;
    }
    carry_.clear();
    // Bytes of `piece` left incomplete in `small` are decoded again below. With E2 82 carried and
    // AC C3 A9 arriving, `take` is 2 and `rest` is 1, so only AC is dropped and C3 A9 stays
    // together.
    piece.remove_prefix(take - rest);
  }
  std::size_t rest = decode_lossy(piece, out, false);
  carry_.assign(piece.substr(piece.size() - rest));
}

void Utf8Decoder::finish(std::string& out) {
  if (!carry_.empty()) decode_lossy(carry_, out, true);
  carry_.clear();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  // ICU turns ill-formed bytes into U+FFFD here, and the root locale keeps the result independent
  // of the user's language.
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The text can grow: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) {
  // ASCII, the common case, without a look-up: its White_Space characters.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::size_t white_space_len(std::string_view s, std::size_t i) {
  // `i` must lie inside `s`. U+3000, for instance, gives 3.
  std::size_t j = i;
  const UChar32 c = next(s, j);
  return c >= 0 && is_white_space(static_cast<char32_t>(c)) ? j - i : 0;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    const UChar32 c = next(s, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const UChar32 c = next(s, i);
    // `i != end` catches stray bytes after a character: in 41 20 80 the step back lands on the
    // space, which ends before 80, so nothing is trimmed.
    if (c < 0 || i != end || !is_white_space(static_cast<char32_t>(c))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // An ill-formed sequence counts as one, and the cut never splits a character.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
  return s.substr(0, i);
}

}  // namespace fennowl::utf8_text
