// Reading words the way bash does: quotes and escapes removed, "~" and known
// variables expanded, brace alternatives expanded; a word whose value only
// run time knows is left as written. The public side (the parts of a command
// node, expand_simple_vars) is declared in walker.h.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolk/context.h"

namespace tolk::walker {

// A command word may not hold a pattern or a brace; an argument may.
enum class WordMode { CommandName, Argument };

struct Unquoted {
  std::string text;
  bool brace = false;  // an unquoted "{" was seen (brace expansion may apply)
};

// Appends the bash-unquoted value of node `n` to `out`; false when it
// depends on run time (a substitution, an unknown variable, arithmetic, a
// glob the grammar splits out) or nests deeper than kMaxDepth. `first`: the
// node begins the word (a "~" there is expanded).
bool unquote_node(TSNode n, std::string_view text, const Context& ctx, WordMode mode, bool first, int depth,
                  Unquoted& out);

// $'...' with its backslash escapes; nothing for the escapes it does not
// read (\u, \c and the like).
std::optional<std::string> unquote_ansi_c(std::string_view s);

// Comma brace expansion ("a{b,c}d" -> abd acd), bounded in nesting
// (`budget`, at most kBraceDepth) and in the number of words one argument
// gives (kBraceWords, counted in `out` from `first`). Past either bound the
// words keep their braces, which the path rules read as only known at run
// time.
inline constexpr int kBraceDepth = 8;
inline constexpr std::size_t kBraceWords = 64;
void expand_braces(const std::string& word, std::vector<std::string>& out, std::size_t first, int budget);

}  // namespace tolk::walker
