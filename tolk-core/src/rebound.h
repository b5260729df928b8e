// Names the line rebinds: a name that no longer runs the program it names
// (a function or an alias the line defines, hash -p, enable, a changed
// PATH), found in a pass over the whole line before it is walked.
#pragma once

#include <tree_sitter/api.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolk/context.h"

namespace tolk::walker {

// Names that no longer run the program they name: functions the line
// defines, aliases, names rebound by hash -p or enable (also inside the
// command lines the line runs as text); with `all`, every name (the line
// changes PATH, or nests deeper than is followed).
struct Rebound {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::optional<std::string>>> hashed;  // hash -p: name, program
  bool all = false;
  // The line defines the function bash (or zsh) runs for a command it
  // cannot find: any word may then run it.
  bool runs_unknown = false;

  bool contains(std::string_view word) const {
    return all || std::find(names.begin(), names.end(), word) != names.end();
  }
};

Rebound rebound_on_line(TSNode root, std::string_view text, const Context& ctx);

}  // namespace tolk::walker
