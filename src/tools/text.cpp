/*
 * Checks and repairs UTF-8 and counts lines. Validation and lossy conversion walk the input
 * through the same decoding step, so they agree on what is ill-formed: the first stops at a bad
 * spot, the second writes a replacement there and goes on.
 */
#include <cstring>
#include "tools/text.h"

namespace fennowl::tools {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is
// ill-formed; `consumed` receives the length of the maximal ill-formed
// subpart in that case (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // These bounds hold for the second byte only: raised after E0 and F0 to shut out overlong forms,
  // lowered after ED to shut out surrogates and after F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) {
      // The offending byte is left out, since it may start a sequence itself: E2 82 41 gives 2,
      // and 41 is then read as a letter.
      consumed = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit marks a non-ASCII byte somewhere in the word; the code below steps byte by
      // byte up to it.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::size_t count_lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  if (!s.empty() && s.back() != '\n') ++n;
  return n;
}

}  // namespace fennowl::tools
