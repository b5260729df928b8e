// Checks of the fuzz targets: a property that does not hold aborts with the
// place and the condition, which libFuzzer (or the corpus replay) reports
// with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <algorithm>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (false)

namespace fennowl::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes bytes off the front of a fuzz input: a few choices first, the rest
// as text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(as_text(data, size)) {}
  // The next byte (0 when none is left).
  unsigned byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Splits `text` into pieces whose lengths come from `seed` (1 to 16 bytes
// each), for readers that take their input in pieces.
template <class F>
void in_pieces(std::string_view text, unsigned seed, F&& each) {
  std::uint32_t state = seed * 2654435761u + 1;
  while (!text.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(text.size(), 1 + ((state >> 16) % 16));
    each(text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace fennowl::fuzz
