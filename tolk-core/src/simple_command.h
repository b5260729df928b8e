// A simple command given as words: its wrappers stripped, then the command
// rules and the path rules applied, also to the commands find -exec and xargs
// run. The public entry (classify_words) is declared in walker.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "places.h"
#include "tolk/capability.h"
#include "tolk/context.h"

namespace tolk::walker {

// What nesting past kMaxDepth is reported as.
inline CapabilitySet too_deep() { return CapabilitySet{Capability::ExecDynamic}; }

// A shell or an interpreter whose standard input is a heredoc or herestring
// reads its script from it.
CapabilitySet stdin_script_caps(std::string_view name, const std::vector<std::string>& args);

// classify_words with relative words placed from the folders in `cwd`.
CapabilitySet classify_words_at(std::string_view word, const std::vector<std::string>& args, const Context& ctx,
                                const Locs& cwd, bool stdin_is_document, int depth);

}  // namespace tolk::walker
