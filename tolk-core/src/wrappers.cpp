/*
 * Peels wrapper commands off a split command line until the program that really runs is left.
 * unwrap_command walks one argument list with a moving start index: each round it records the
 * wrapper, then either finds a command line held as text, which ends the walk, or has skip_options
 * find the next command word. The text forms are looked for first, because skip_options would step
 * over the option that carries them. The other helpers only read the list and get the current
 * start index passed in.
 */
#include "wrappers.h"

#include <algorithm>
#include <initializer_list>

#include "commands.h"

namespace tolk::wrappers {

namespace {

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool is_plain_wrapper(std::string_view name) {
  // "exec" replaces the shell with the command that follows it.
  return is_one_of(name, {"env", "nice", "time", "nohup", "ionice", "strace", "ltrace", "setsid", "timeout", "command",
                          "builtin", "exec", "flock", "stdbuf", "unbuffer", "chrt", "taskset", "runuser"});
}

bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }
// The "=" must not come first: "A=1" is a setting, while "=1" is taken as a command word.
bool is_setting(std::string_view a) { return !a.empty() && a[0] != '=' && a.find('=') != std::string_view::npos; }

// Index of the next word after the wrapper's own options, starting at `i`;
// args.size() when none is left.
std::size_t skip_options(std::string_view name, const std::vector<std::string>& args, std::size_t i) {
  // A step of 2 covers an option whose value is the next word, so the value is not mistaken for
  // the command. With `timeout -s KILL 5 ls`, "-s" moves `i` from 0 to 2, "5" is the duration, and
  // the result is 3, the index of "ls".
  const std::size_t n = args.size();
  while (i < n) {
    const std::string& a = args[i];
    if (name == "sudo") {
      if (a == "--") return i + 1;
      if (a.empty()) return i;
      if (is_one_of(a, {"-u", "-g", "-C", "-D", "-R", "-T"})) {
        i += 2;
      } else if (is_option(a) || is_setting(a)) {
        i += 1;
      } else {
        return i;
      }
    } else if (is_one_of(name, {"doas", "su", "pkexec"})) {
      if (a == "--") return i + 1;
      if (!is_option(a)) return i;
      i += 1;
    } else if (name == "env") {
      if (a == "--") return i + 1;
      if (is_one_of(a, {"-u", "--unset", "-C", "--chdir", "-a", "--argv0"})) {
        i += 2;
      } else if (is_option(a) || is_setting(a)) {
        i += 1;
      } else {
        return i;
      }
    } else if (name == "nice") {
      if (!is_option(a)) return i;
      i += (a == "-n" || a == "--adjustment") ? 2 : 1;
    } else if (name == "ionice") {
      if (!is_option(a)) return i;
      i += is_one_of(a, {"-c", "-n", "-p", "--class", "--classdata"}) ? 2 : 1;
    } else if (name == "strace" || name == "ltrace") {
      if (!is_option(a)) return i;
      i += is_one_of(a, {"-e", "-o", "-p", "-s", "-a"}) ? 2 : 1;
    } else if (name == "timeout") {
      if (!is_option(a)) return i + 1;  // the duration
      i += is_one_of(a, {"-s", "-k", "--signal"}) ? 2 : 1;
    } else if (name == "flock") {
      // Options, then the lock file (or a descriptor: no command follows).
      if (!is_option(a)) return i + 1;
      i += is_one_of(a, {"-w", "--timeout", "-E", "--conflict-exit-code"}) ? 2 : 1;
    } else if (name == "stdbuf") {
      if (!is_option(a)) return i;
      i += is_one_of(a, {"-i", "-o", "-e"}) ? 2 : 1;
    } else if (name == "chrt" || name == "taskset") {
      // chrt [options] PRIORITY COMMAND, taskset [options] MASK COMMAND.
      if (!is_option(a)) return i + 1;
      i += 1;
    } else if (name == "runuser") {
      if (a == "--") return i + 1;
      if (!is_option(a)) return i;
      i += is_one_of(a, {"-u", "--user", "-g", "--group", "-G", "--supp-group", "-s", "--shell", "-w",
                         "--whitelist-environment"})
               ? 2
               : 1;
    } else if (name == "exec") {
      if (!is_option(a)) return i;
      i += a == "-a" ? 2 : 1;
    } else {
      if (!is_option(a)) return i;
      i += 1;
    }
  }
  // A step of 2 on a last option with no value leaves `i` at n + 1, so n is returned instead to
  // keep the index within the list.
  return n;
}

// A word as a shell reads it back: quoted unless nothing in it is special.
std::string shell_word(std::string_view w) {
  // An empty word counts as not plain and comes out as '', since without quotes it would vanish
  // when the line is read back.
  const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./,:@%+=-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(w);
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command line env runs for -S STRING (--split-string, or a cluster
// such as -iS'...'): the string split as a shell would, then the words after
// it. Nothing when the options hold no -S. env -C DIR adds to `dirs`.
std::optional<std::string> env_split_string(const std::vector<std::string>& args, std::size_t from,
                                            std::vector<std::string>& dirs) {
  // Folders are added to `dirs` as the scan meets them, so they stay there even when the result is
  // nothing. The scan ends at the first word that is neither an option nor a NAME=VALUE setting,
  // because from there on the words belong to the command.
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.empty() || (a[0] != '-' && a.find('=') == std::string::npos) || a[0] == '=') return std::nullopt;
    if (a[0] != '-') continue;  // NAME=VALUE
    std::optional<std::string> text;
    std::size_t rest = i + 1;
    if (a.size() > 1 && a[1] == '-') {
      if (a.rfind("--split-string=", 0) == 0) {
        text = a.substr(15);
      } else if (a == "--split-string" && i + 1 < args.size()) {
        text = args[i + 1];
        rest = i + 2;
      } else if (a.rfind("--chdir=", 0) == 0) {
        dirs.push_back(a.substr(8));
      } else if ((a == "--chdir" || a == "--unset" || a == "--argv0") && i + 1 < args.size()) {
        if (a == "--chdir") dirs.push_back(args[i + 1]);
        // Steps over the value. In `env --unset FOO -S ls` the bare "FOO" would otherwise end the
        // scan before "-S" is seen.
        ++i;
      }
    } else {
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        // Other letters are flags without a value, so the search goes on within the cluster. The
        // first letter that takes a value claims the rest of the word or, if nothing is left, the
        // next word; hence the break below.
        if (c != 'S' && c != 'C' && c != 'u' && c != 'a') continue;
        std::optional<std::string> value;
        if (j + 1 < a.size()) {
          value = a.substr(j + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
          rest = i + 1;
        }
        if (c == 'S') text = value;
        if (c == 'C' && value) dirs.push_back(*value);
        break;
      }
    }
    if (text) {
      std::string line = *text;
      // The string itself goes in unquoted so that it is split again, while each later word is
      // quoted to remain one word. `env -iS 'ls -l' 'a b'` gives: ls -l 'a b'.
      for (std::size_t k = rest; k < args.size(); ++k) line += " " + shell_word(args[k]);
      return line;
    }
  }
  return std::nullopt;
}

// flock's command string: -c STRING (--command) after the lock file.
std::optional<std::string> flock_command(const std::vector<std::string>& args, std::size_t from) {
  std::size_t i = from;
  while (i < args.size() && is_option(args[i])) {
    if (args[i] == "-c" || args[i] == "--command") {
      return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    }
    // May step past the end when the value is missing; the loop test and the `i + 2` check below
    // both allow for that.
    i += is_one_of(args[i], {"-w", "--timeout", "-E", "--conflict-exit-code"}) ? 2 : 1;
  }
  // The lock file, then the command string.
  if (i + 2 < args.size() && (args[i + 1] == "-c" || args[i + 1] == "--command")) return args[i + 2];
  return std::nullopt;
}

}  // namespace

bool is_wrapper(std::string_view word) {
  // Only the last path component is compared, so "/usr/bin/env" is a wrapper just as "env" is.
  std::string_view name = commands::last_component(word);
  return commands::is_priv_esc_command(name) || is_plain_wrapper(name);
}

Unwrapped unwrap_command(std::string_view word, const std::vector<std::string>& args) {
  Unwrapped out;
  std::string current(word);
  std::size_t pos = 0;  // arguments of `current` start here
  // Example: "sudo" with {-u, bob, env, A=1, ls, -l} makes "env" current with `pos` 3, then "ls"
  // with `pos` 5, and ends with command "ls" and args {-l}. The loop must end, as `pos` grows by
  // at least one each round.
  while (true) {
    if (!is_wrapper(current)) {
      out.command = current;
      out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
      return out;
    }
    out.wrappers.push_back(current);
    const std::string_view name = commands::last_component(current);
    if (name == "env") {
      // Called even when there is no -S, as this is also what collects the -C folders;
      // skip_options then passes over the same options without recording them.
      if (auto line = env_split_string(args, pos, out.dirs)) {
        out.code = std::move(line);
        return out;
      }
    }
    if (name == "su" || name == "runuser") {
      // su -c STRING: the string goes to a shell.
      const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
      auto strings = commands::code_strings(name, rest);
      // Only the first string is kept. With none, the wrapper is handled like the others and its
      // options are skipped.
      if (!strings.lines.empty()) {
        out.code = std::move(strings.lines.front());
        return out;
      }
    }
    if (name == "flock") {
      if (auto line = flock_command(args, pos)) {
        out.code = std::move(line);
        return out;
      }
    }
    std::size_t next = skip_options(name, args, pos);
    // No word is left to run: `command` and `code` stay absent and `args` stays empty, with only
    // the wrappers and folders filled in.
    if (next >= args.size()) return out;
    current = args[next];
    // `next` is below args.size() here, so `pos` is at most args.size() and the iterators built
    // from it stay valid.
    pos = next + 1;
  }
}

}  // namespace tolk::wrappers
