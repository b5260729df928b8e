// Lexical path decisions: where a word on the command line points, and
// whether that place is inside the repository, scratch, a device or secret.
// Nothing here touches the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolk/context.h"

namespace tolk::paths {

bool is_valid_utf8(std::string_view s);

// The path's bytes when they are valid UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p);

// Full Unicode lower-casing (ASCII fast path).
std::string to_lower(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns its length in bytes (1 for
// an invalid byte, whose code point is then U+FFFD).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* cp);

// Letters and digits of any script, and "_".
bool is_name_char(char32_t cp);

// The value of shell variable `name`: HOME from the context's home folder
// ("/" when it is not valid UTF-8), any other name from `vars`.
std::optional<std::string> resolve_var(std::string_view name, const Context& ctx);

// A word with "~" and its variables expanded, not yet joined to the working
// folder ("~+" and "~-" are PWD and OLDPWD, from `vars` like any other
// variable); nothing when its value is only known at run time: a variable that
// cannot be resolved, another user's home ("~name"), a command substitution
// written with backquotes, or a brace expansion left unexpanded.
std::optional<std::string> expand_word(std::string_view word, const Context& ctx);

// Absolute, lexically folded form of a word: expand_word joined to the
// working folder; nothing when expand_word gives nothing.
std::optional<std::string> normalize_path(std::string_view word, const Context& ctx);

// The first brace group (by its opening brace) that has alternatives, as in
// "x{a,b}": the positions of its "{" and "}".
std::optional<std::pair<std::size_t, std::size_t>> find_brace_alternatives(std::string_view s);
// A brace expansion with alternatives somewhere in the text.
bool has_brace_alternatives(std::string_view s);

// Folds "." / ".." / repeated "/" of an absolute path.
std::string fold_path(std::string_view path);

// At or below the repository root. Exact on Linux; letter case is ignored
// on macOS, whose file systems ignore it.
bool is_inside_repo(std::string_view path, const Context& ctx);
bool is_scratch_path(std::string_view path);
// Exactly one of the scratch folders ("/tmp", "/var/tmp", "/private/tmp").
bool is_scratch_root(std::string_view path);
// A named file or folder below a scratch folder. The scratch folders
// themselves, and a pattern among their entries ("/tmp/*"), hold other
// programs' files too, so they are not.
bool is_scratch_entry(std::string_view path);
bool is_dev_null(std::string_view path);

// A shell pattern in the text: "*", "?", "[", or an extended pattern such
// as "@(a|b)".
bool has_pattern(std::string_view text);

// Whether the shell pattern `pattern` matches `name`, one path component:
// "*" any run of characters, "?" one character, "[...]" one of a set
// ("[!...]" or "[^...]" one outside it; ranges and "[:alpha:]"-style
// classes), "\" makes the next character literal. "*" and "?" match a
// leading "." too (as with dotglob), and an extended pattern ("@(", "!(",
// "+(", "*(", "?(") matches anything.
bool pattern_matches(std::string_view pattern, std::string_view name);

// A secret location (in the home folder, or a secret file name anywhere).
// A path holding a pattern is secret when the pattern can name a secret
// place: see paths.cpp. The home folder is folded before it is compared,
// and a path through /proc/<process>/root or /proc/<process>/cwd counts for
// the place it leads to (below the working folder or the home folder).
bool is_sensitive_path(std::string_view path, const Context& ctx);

// `is_sensitive_path`, or a credential folder of the home folder itself
// (~/.ssh, ~/.config/gh, ...), which a command reading it would read all
// of; with `or_folders_above` also any folder above a secret location of
// the home folder (the home folder, ~/.config, ~/.cache, /home, /), which a
// command reading a whole tree would read too. A pattern counts when it can
// name one.
bool is_secret(std::string_view path, const Context& ctx, bool or_folders_above);

// `is_sensitive_path` or a credential folder itself, with the path taken
// literally: a "*" in it is a character of a name.
bool is_secret_place(std::string_view path, const Context& ctx);

// Whether a command's text (what a command substitution runs) may print the
// name of a secret: it holds a fragment of one ("env", "ssh", "credential",
// ...), quotes and backslashes aside. Lexical, like everything here.
bool may_name_secret(std::string_view text);

}  // namespace tolk::paths
