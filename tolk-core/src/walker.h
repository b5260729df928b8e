// Turns the Bash syntax tree of one command line into the capabilities it
// needs: every simple command, pipeline and redirect is classified and the
// results are united. Nothing is evaluated; only where cd, pushd and popd may
// move the shell is followed, so that later relative paths are placed from
// there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolk/capability.h"
#include "tolk/context.h"

struct TSNode;

namespace tolk::walker {

// Nesting deeper than this is not examined; it is reported as exec-dynamic.
inline constexpr int kMaxDepth = 200;

struct CommandParts {
  std::optional<std::string> name;  // absent when the command word is only known at run time
  std::vector<std::string> args;
};

CapabilitySet walk_node(const TSNode& node, std::string_view text, const Context& ctx, int depth = 0);
CapabilitySet classify_command_node(const TSNode& node, std::string_view text, const Context& ctx, int depth = 0);
CapabilitySet classify_pipeline(const TSNode& node, std::string_view text, const Context& ctx, int depth = 0);
CapabilitySet classify_redirect(const TSNode& node, std::string_view text, const Context& ctx, int depth = 0);
// The first node of kind "command" at or below `node` (depth first).
std::optional<TSNode> find_command_node(const TSNode& node);

CommandParts extract_command_parts(const TSNode& node, std::string_view text, const Context& ctx);

// Expands $NAME / ${NAME} (HOME and `vars`) and backslash escapes; nothing
// when a variable cannot be resolved.
std::optional<std::string> expand_simple_vars(std::string_view word, const Context& ctx);

// Arguments that do not begin with "-" (the empty one included). The path
// rules read their commands' options themselves, "--" included.
std::vector<std::string> extract_path_args(const std::vector<std::string>& args);

// A simple command given as words: wrappers are stripped, then the command
// rules and the path rules apply (also to commands run by find -exec and
// xargs). `stdin_is_document`: standard input comes from a heredoc or
// herestring, so a shell or interpreter may read its script from it.
CapabilitySet classify_words(std::string_view word, const std::vector<std::string>& args, const Context& ctx,
                             bool stdin_is_document = false, int depth = 0);

}  // namespace tolk::walker
