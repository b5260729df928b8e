// Deadlines on the steady clock that never overflow.
#pragma once

#include <chrono>
#include <optional>

namespace fennowl::deadline {

// `now` + `d` on the steady clock, or nothing (no limit) when that is
// beyond the clock's range; a negative `d` counts as 0.
inline std::optional<std::chrono::steady_clock::time_point> later(std::chrono::steady_clock::time_point now,
                                                                  std::chrono::milliseconds d) {
  if (d.count() < 0) d = std::chrono::milliseconds(0);
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
    return std::nullopt;
  return now + d;
}

}  // namespace fennowl::deadline
