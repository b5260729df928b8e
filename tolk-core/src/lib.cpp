/*
 * Parses a shell command with the tree-sitter bash grammar and has the walker turn the syntax tree
 * into capabilities. A Classifier owns one parser, made in create and reused by classify. Text
 * that cannot be parsed cleanly yields ExecDynamic rather than an empty set.
 */
#include "tolk/lib.h"

#include <tree_sitter/api.h>

#include <limits>
#include <utility>

#include "walker.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace tolk {

std::optional<Classifier> Classifier::create(std::string* error) {
  const TSLanguage* language = tree_sitter_bash();
  TSParser* parser = ts_parser_new();
  if (parser == nullptr || !ts_parser_set_language(parser, language)) {
    // No Classifier owns the parser yet, so it is freed here.
    if (parser != nullptr) ts_parser_delete(parser);
    if (error != nullptr) {
      const char* name = ts_language_name(language);
      *error = "failed to load tree-sitter-bash grammar: " + std::string(name ? name : "bash") +
               " grammar ABI version " + std::to_string(ts_language_abi_version(language)) +
               " (this parser supports versions " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION) +
               " to " + std::to_string(TREE_SITTER_LANGUAGE_VERSION) + ")";
    }
    return std::nullopt;
  }
  return Classifier(parser);
}

// The moved-from object keeps a null parser: its destructor frees nothing and its classify answers
// ExecDynamic.
Classifier::Classifier(Classifier&& other) noexcept : parser_(std::exchange(other.parser_, nullptr)) {}

Classifier& Classifier::operator=(Classifier&& other) noexcept {
  if (this != &other) {
    if (parser_ != nullptr) ts_parser_delete(parser_);
    parser_ = std::exchange(other.parser_, nullptr);
  }
  return *this;
}

Classifier::~Classifier() {
  if (parser_ != nullptr) ts_parser_delete(parser_);
}

CapabilitySet Classifier::classify(std::string_view command, const Context& context) {
  const CapabilitySet unreadable{Capability::ExecDynamic};
  if (command.find('\0') != std::string_view::npos) return unreadable;
  // The parser takes a 32-bit length, so a longer command would be cut short by the cast below.
  if (parser_ == nullptr || command.size() > std::numeric_limits<uint32_t>::max()) return unreadable;
  TSTree* tree = ts_parser_parse_string(parser_, nullptr, command.data(), static_cast<uint32_t>(command.size()));
  if (tree == nullptr) {
    // Without a reset, the next parse would try to resume this unfinished one.
    ts_parser_reset(parser_);
    return unreadable;
  }
  TSNode root = ts_tree_root_node(tree);
  CapabilitySet set = walker::walk_node(root, command, context);
  // Capabilities found around a syntax error are kept, and ExecDynamic is added.
  if (ts_node_has_error(root)) set.insert(Capability::ExecDynamic);
  ts_tree_delete(tree);
  return set;
}

}  // namespace tolk
