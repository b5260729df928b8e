/*
 * Tracks the places a shell may stand in and turns a word into the paths it could name from them,
 * dropping duplicates and giving up on telling places apart when a merge grows too large.
 */
#include "places.h"

#include <algorithm>

#include "paths.h"

namespace tolk::walker {

void add_loc(Locs& locs, Loc loc) {
  if (std::find(locs.begin(), locs.end(), loc) == locs.end()) locs.push_back(std::move(loc));
}

Locs merge_locs(Locs a, const Locs& b) {
  for (const auto& l : b) add_loc(a, l);
  // Five places merged with four different ones make nine, which become one place without a path.
  if (a.size() > kMaxLocs) return Locs{Loc{}};
  return a;
}

Locs start_locs(const Context& ctx) { return Locs{Loc{ctx.cwd.native(), false, {}}}; }

Locs place_in(const std::string& expanded, const Locs& from) {
  if (!expanded.empty() && expanded[0] == '/') return Locs{Loc{paths::fold_path(expanded), false, {}}};
  Locs out;
  for (const Loc& base : from) {
    if (!base.path) {
      add_loc(out, Loc{std::nullopt, true, expanded});
      continue;
    }
    add_loc(out, Loc{paths::fold_path(*base.path + "/" + expanded), base.left, {}});
  }
  return out;
}

Locs resolve_in(std::string_view word, const Context& ctx, const Locs& from) {
  auto expanded = paths::expand_word(word, ctx);
  if (!expanded) return Locs{Loc{}};
  return place_in(*expanded, from);
}

}  // namespace tolk::walker
