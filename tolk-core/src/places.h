// Places: where a word on the command line points, from each folder the
// shell may stand in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolk/context.h"

namespace tolk::walker {

// Where a word on the command line points. Relative words start from the
// working folder, which a cd earlier on the line may have moved.
struct Loc {
  std::optional<std::string> path;  // absolute and folded; nothing when only run time can tell
  bool left = false;                // below a folder outside the project that a cd on the line moved to
  std::string below_unknown;        // without a path: the relative word, below a folder only run time knows
  friend bool operator==(const Loc&, const Loc&) = default;
};
using Locs = std::vector<Loc>;

// Beyond this many possible places the walker stops telling them apart.
inline constexpr std::size_t kMaxLocs = 8;

void add_loc(Locs& locs, Loc loc);
// Both lists of places; one unknown place past kMaxLocs.
Locs merge_locs(Locs a, const Locs& b);
// The working folder of the context.
Locs start_locs(const Context& ctx);

// The places an expanded word names: one for each folder a relative word
// may start from.
Locs place_in(const std::string& expanded, const Locs& from);

// The places a word names, "~" and its variables expanded; nothing known
// when one of them cannot be.
Locs resolve_in(std::string_view word, const Context& ctx, const Locs& from);

}  // namespace tolk::walker
