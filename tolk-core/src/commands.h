// What individual programs do: network, listening, inline code, signals,
// privilege, package installs and the git operations that rewrite history or
// change remotes. Path-taking commands are handled by the walker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolk/capability.h"

namespace tolk::commands {

using Args = std::vector<std::string>;

// The text after the last "/" (the whole word when it has none).
std::string_view last_component(std::string_view word);

CapabilitySet classify_command(std::string_view word, const Args& args);
void classify_package_install(std::string_view manager, const Args& args, CapabilitySet& set);
void classify_git_config(const Args& args_after_config, CapabilitySet& set);
void classify_git_remote(const Args& args_after_remote, CapabilitySet& set);
bool git_arg_is_dynamic(std::string_view arg);
bool is_priv_esc_command(std::string_view word);

// Index of the command xargs runs among its arguments, if any.
std::optional<std::size_t> xargs_command_index(const Args& args);

bool is_shell(std::string_view word);
// A shell invoked with these arguments reads its script from standard input.
bool shell_reads_stdin(const Args& args);

// Where an interpreter (python, perl, node, ruby, php, lua and the like)
// takes its program from, as its options say.
enum class ProgramSource {
  Stdin,   // no program named, or "-"
  Inline,  // program text given as an option value (-c, -e, --eval, ...)
  File,    // a script file or a module
};
// Nothing when the word is not an interpreter.
std::optional<ProgramSource> interpreter_program(std::string_view word, const Args& args);

// git's options before its subcommand.
struct GitGlobals {
  std::optional<std::size_t> subcommand;  // index into the arguments
  std::vector<std::string> dirs;          // -C values, in order
  std::optional<std::string> work_tree;   // --work-tree
};
GitGlobals git_globals(const Args& args);

}  // namespace tolk::commands
