// What a file argument may name: a word read as the patterns of the names it
// may give at run time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tolk/context.h"

namespace tolk::walker {

// A word read as a pattern of the names it may give at run time: each part
// that only run time knows (a variable without a known value, a command,
// arithmetic or process substitution, "~-") stands for "*" within its path
// component, and each value that ${X:-word} and its kin may take gives one
// more shape. The word may be as written (quotes and all) or already
// unquoted; either way quotes are dropped and a leading "~" names the home
// folder ("~name" too: it may be ours under another name), "~+" the working
// folder.
struct Shape {
  std::string text;
  bool leads = false;   // begins with a part only run time knows
  bool trails = false;  // ends with one
};

struct Shapes {
  std::vector<Shape> list{Shape{}};
  bool names_secret = false;  // a substitution whose text may print a secret's name
  bool too_many = false;      // more shapes than are followed: the word may name anything
};

// The shapes of a word, brace alternatives expanded.
Shapes read_shapes(std::string_view word, const Context& ctx);

}  // namespace tolk::walker
