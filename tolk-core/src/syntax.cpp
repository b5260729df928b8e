#include "syntax.h"

#include <algorithm>
#include <cstdint>

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace tolk::walker {

std::string_view node_text(TSNode n, std::string_view text) {
  std::size_t start = std::min<std::size_t>(ts_node_start_byte(n), text.size());
  std::size_t end = std::min<std::size_t>(ts_node_end_byte(n), text.size());
  return end > start ? text.substr(start, end - start) : std::string_view();
}

// Children in source order, unnamed ones included. A cursor keeps this linear
// for nodes with very many children.
std::vector<TSNode> children(TSNode n) {
  std::vector<TSNode> out;
  uint32_t count = ts_node_child_count(n);
  if (count == 0) return out;
  out.reserve(count);
  if (count <= 8) {
    // Indexed access walks from the first child each time: cheap for few
    // children and free of the cursor's allocation.
    for (uint32_t i = 0; i < count; ++i) out.push_back(ts_node_child(n, i));
    return out;
  }
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

ParsedCode::ParsedCode(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.size() > 0xffffffffu) return;
  parser_ = ts_parser_new();
  if (parser_ == nullptr || !ts_parser_set_language(parser_, tree_sitter_bash())) return;
  tree_ = ts_parser_parse_string(parser_, nullptr, text.data(), static_cast<uint32_t>(text.size()));
}

ParsedCode::~ParsedCode() {
  if (tree_ != nullptr) ts_tree_delete(tree_);
  if (parser_ != nullptr) ts_parser_delete(parser_);
}

std::optional<TSNode> ParsedCode::root() const {
  if (tree_ == nullptr) return std::nullopt;
  return ts_tree_root_node(tree_);
}

}  // namespace tolk::walker
