// Reading the nodes of the Bash syntax tree: their kind, their text, their
// children.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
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

// One parse of a command line given as text; the tree is released when it
// goes out of scope. Nothing when the text cannot be parsed at all.
class ParsedCode {
 public:
  explicit ParsedCode(std::string_view text);
  ParsedCode(const ParsedCode&) = delete;
  ParsedCode& operator=(const ParsedCode&) = delete;
  ~ParsedCode();
  std::optional<TSNode> root() const;

 private:
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

}  // namespace tolk::walker
