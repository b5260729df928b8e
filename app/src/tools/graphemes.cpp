/*
 * Finds grapheme cluster boundaries in UTF-8 text with ICU. Both functions first ask simpleAscii,
 * since there a byte is a cluster and no ICU object is needed. Other text is walked by a Breaks
 * built for that one call. When ICU cannot be set up, both treat bytes as clusters.
 */
#include "tools/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace fennowl::app::graphemes {

namespace {

struct Breaks {
  UText* text = nullptr;
  UBreakIterator* it = nullptr;
  bool ok = false;

  explicit Breaks(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return;
    it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
    if (U_FAILURE(status)) return;
    // ICU reads the caller's bytes in place, so they must outlive this object; positions come back
    // as UTF-8 byte offsets.
    ubrk_setUText(it, text, &status);
    ok = U_SUCCESS(status);
  }
  ~Breaks() {
    if (it) ubrk_close(it);
    if (text) utext_close(text);
  }
  Breaks(const Breaks&) = delete;
  Breaks& operator=(const Breaks&) = delete;
};

// Plain ASCII without carriage returns breaks between every two bytes.
bool simpleAscii(std::string_view s) {
  // CR LF is one cluster of two bytes, so a carriage return needs the ICU walk.
  for (unsigned char c : s)
    if (c >= 0x80 || c == '\r') return false;
  return true;
}

}  // namespace

std::size_t count(std::string_view text, std::size_t limit) {
  if (simpleAscii(text)) return text.size() > limit ? limit + 1 : text.size();
  Breaks b(text);
  if (!b.ok) return text.size();
  std::size_t n = 0;
  ubrk_first(b.it);
  while (ubrk_next(b.it) != UBRK_DONE) {
    if (++n > limit) return n;
  }
  return n;
}

std::string_view prefix(std::string_view text, std::size_t n) {
  if (simpleAscii(text)) return text.substr(0, n);
  Breaks b(text);
  if (!b.ok) return text.substr(0, n);
  std::size_t seen = 0;
  int32_t pos = ubrk_first(b.it);
  // With n = 0 the loop is skipped and pos stays 0, which gives an empty view.
  while (seen < n) {
    const int32_t next = ubrk_next(b.it);
    if (next == UBRK_DONE) return text;
    pos = next;
    ++seen;
  }
  return text.substr(0, static_cast<std::size_t>(pos));
}

}  // namespace fennowl::app::graphemes
