// Reading the nodes of the Bash syntax tree: their kind, their text, their
// children.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>
#include <vector>

namespace tolk::walker {

inline std::string_view kind(TSNode n) { return ts_node_type(n); }

// The source text a node covers (nothing when it lies outside `text`).
std::string_view node_text(TSNode n, std::string_view text);

// Children in source order, unnamed ones included.
std::vector<TSNode> children(TSNode n);

inline bool is_redirect(std::string_view k) {
  return k == "file_redirect" || k == "heredoc_redirect" || k == "herestring_redirect";
}
inline bool is_document_redirect(std::string_view k) { return k == "heredoc_redirect" || k == "herestring_redirect"; }
inline bool is_substitution(std::string_view k) { return k == "command_substitution" || k == "process_substitution"; }

}  // namespace tolk::walker
