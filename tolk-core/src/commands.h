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
  Stdin,   // no program named, or "-" (also /dev/stdin, /dev/fd/0)
  Inline,  // program text given as an option value (-c, -e, --eval, ...)
  File,    // a script file or a module
  Unseen,  // a file only run time fills (/dev/fd/3, a process substitution)
};
// Nothing when the word is not an interpreter.
std::optional<ProgramSource> interpreter_program(std::string_view word, const Args& args);

// Programs that run a script in a language of their own: sed, awk, ed, ex
// and vim in Ex mode, make, gdb, m4, dc, sqlite3, at and batch. Where their
// script comes from; nothing when the word is none of them. sed's and awk's
// inline scripts are read by the program rules (programs.h), every other
// inline script runs code the check does not read.
std::optional<ProgramSource> script_program(std::string_view word, const Args& args);

// The inline scripts of a sed or awk command line (-e values, or the first
// operand when no -e or -f names the script); none for other commands.
std::vector<std::string> inline_scripts(std::string_view word, const Args& args);

// A program named as a file argument that only standard input or run time
// fills: "-", /dev/stdin, /dev/fd/N, /proc/<process>/fd/N, a process
// substitution. Nothing for any other word.
std::optional<ProgramSource> program_file_source(std::string_view file);

// The interpreter or script program reads its program from standard input.
bool reads_program_from_stdin(std::string_view word, const Args& args);

// Command lines a command runs as text of its own, each to be checked as a
// command line: trap's action, eval's words, a shell's -c string, alias
// values, watch's command, su/runuser/sg/script/flock -c. `unknown`: the
// command also runs text the check cannot read (a shell's -c words are
// given positional parameters, a parallel's commands, ...).
struct CodeStrings {
  std::vector<std::string> lines;
  bool unknown = false;
};
CodeStrings code_strings(std::string_view word, const Args& args);

// Variables whose value a program runs as a command line (PAGER,
// GIT_SSH_COMMAND, EDITOR, LESSOPEN, PS4, ...): an assignment's value is
// checked as a command line.
bool is_command_variable(std::string_view name);
// Variables that hand git settings the text does not show
// (GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT and its keys and values).
bool is_code_source_variable(std::string_view name);

// Names a command line rebinds, so that they no longer run the program
// they name: alias NAME=..., hash -p PATH NAME, enable [-n] NAME. For hash
// the program now run (`path`, empty when not a plain word).
struct Rebinding {
  std::string name;
  std::optional<std::string> path;  // hash -p: the program the name runs now
};
std::vector<Rebinding> rebound_names(std::string_view word, const Args& args);

// git's options before its subcommand.
struct GitGlobals {
  std::optional<std::size_t> subcommand;  // index into the arguments
  std::vector<std::string> dirs;          // -C values, in order
  std::optional<std::string> work_tree;   // --work-tree
};
GitGlobals git_globals(const Args& args);

}  // namespace tolk::commands
