// A simple command given as words: its wrappers stripped, then the command
// rules and the path rules applied, also to the commands find -exec and xargs
// run and to the command lines it runs as text. The public entry
// (classify_words) is declared in walker.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "places.h"
#include "wrappers.h"
#include "tolk/capability.h"
#include "tolk/context.h"

namespace tolk::walker {

struct Rebound;

// What a command is classified with beyond its words.
struct Line {
  const Rebound* rebound = nullptr;  // names the line rebinds; none known: nullptr
  int code_depth = 0;                // command lines run as text, nested inside each other
};

// Command lines run as text nested deeper than this are not read.
inline constexpr int kMaxCodeDepth = 8;

// What nesting past kMaxDepth is reported as.
inline CapabilitySet too_deep() { return CapabilitySet{Capability::ExecDynamic}; }

// A shell or an interpreter whose standard input is a heredoc or herestring
// reads its script from it.
CapabilitySet stdin_script_caps(std::string_view name, const std::vector<std::string>& args);

// The command lines a command runs as text: a wrapper's (env -S, flock -c)
// and the command's own (trap, eval, sh -c, alias, ...), sed's "e command".
std::vector<std::string> code_lines(const wrappers::Unwrapped& u);

// classify_words with relative words placed from the folders in `cwd`.
CapabilitySet classify_words_at(std::string_view word, const std::vector<std::string>& args, const Context& ctx,
                                const Locs& cwd, bool stdin_is_document, int depth, const Line& line);

// A command line run as text (trap's action, env -S, sh -c, ...): read and
// classified like the line itself, from where the shell stands. Defined
// with the walker.
CapabilitySet classify_code(std::string_view code, const Context& ctx, const Locs& cwd, const Line& line, int depth);

}  // namespace tolk::walker
