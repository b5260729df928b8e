/*
 * Judges one command, given as its name and its already split argument words, by what its name and
 * options are known to do. classify_command is the collecting end: it applies independent rules
 * and only ever adds capabilities, handing git, package managers and option parsing to the helpers
 * above it. interpreter_program and script_program answer where a program's code comes from, while
 * code_strings and rebound_names extract command lines and redefined names as data for a caller.
 * Names are cut to their last path component before they are compared. Nothing is run or looked up
 * on disk, and the only state kept between calls is constant tables.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "text.h"

namespace tolk::commands {

namespace {

// Words are compared whole, so "-rf" is no match for "-f". A `from` at or past the end finds
// nothing, which lets callers pass the index after the subcommand unchecked.
bool any_arg(const Args& args, std::initializer_list<std::string_view> set, std::size_t from = 0) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (is_one_of(args[i], set)) return true;
  }
  return false;
}

// A lone "-" counts as an option here, an empty word does not; callers that give "-" a meaning of
// its own test for it first.
bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }

// Works in two passes over the words after the subcommand: first the options and subcommands that
// make git run other programs, then one branch per subcommand for network, history and remote
// changes. Global options are skipped by git_globals; with no subcommand nothing is added.
void classify_git(const Args& args, CapabilitySet& set) {
  GitGlobals globals = git_globals(args);
  if (!globals.subcommand) return;
  std::size_t i = *globals.subcommand;
  const std::string& sub = args[i];
  std::size_t rest = i + 1;
  bool dynamic = false;
  for (std::size_t k = rest; k < args.size(); ++k) dynamic = dynamic || git_arg_is_dynamic(args[k]);
  // Kept as a lambda because an unexpanded word matters only to some subcommands; each branch that
  // cares calls it. "git push origin $B" gets exec-dynamic on top of net-egress.
  auto dyn = [&] {
    if (dynamic) set.insert(Capability::ExecDynamic);
  };
  // Options whose value is a command git runs (grep's pager, difftool's
  // tool, the programs run at the other end of a transport, rebase's and
  // archive's --exec), and subcommands that run commands or tools of their
  // own: code the check cannot read.
  for (std::size_t k = rest; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--") break;
    for (std::string_view opt : {"--open-files-in-pager", "--extcmd", "--upload-pack", "--receive-pack", "--exec",
                                 "--tool", "--sendmail-cmd", "--to-cmd", "--cc-cmd", "--smtp-server",
                                 "--signed-by-cmd"}) {
      // Accepts the option alone, with its value in the next word, or joined by "=". Requiring the
      // "=" keeps a longer option that merely begins the same way from matching.
      if (a == opt || starts_with(a, std::string(opt) + "=")) set.insert(Capability::ExecDynamic);
    }
    // Excludes a lone "-" and long options, so the prefix tests below see only short options, with
    // or without an attached value. The subcommand is part of each test because a letter changes
    // meaning: -u in "git push" sets the upstream branch.
    const bool short_opt = a.size() > 1 && a[0] == '-' && a[1] != '-';
    if (short_opt && starts_with(a, "-O") && sub == "grep") set.insert(Capability::ExecDynamic);
    if (short_opt && (a == "-x" || starts_with(a, "-x")) && is_one_of(sub, {"difftool", "rebase"}))
      set.insert(Capability::ExecDynamic);
    if (short_opt && (a == "-t" || starts_with(a, "-t")) && is_one_of(sub, {"difftool", "mergetool"}))
      set.insert(Capability::ExecDynamic);
    if (short_opt && (a == "-u" || starts_with(a, "-u")) && is_one_of(sub, {"clone", "fetch", "ls-remote", "pull"}))
      set.insert(Capability::ExecDynamic);
  }
  if (is_one_of(sub, {"difftool", "mergetool", "bisect", "submodule", "filter-branch", "daemon", "instaweb",
                      "send-email", "web--browse", "credential"})) {
    // Two of the listed subcommands run foreign code only in one form: "git bisect run ./t" adds
    // exec-dynamic, "git bisect start" does not, and submodule needs "foreach". The others count
    // by name alone.
    if (sub != "bisect" || any_arg(args, {"run"}, rest)) {
      if (sub != "submodule" || any_arg(args, {"foreach"}, rest)) set.insert(Capability::ExecDynamic);
    }
  }
  if (sub == "push") {
    dyn();
    if (any_arg(args, {"-f", "--force", "--force-with-lease"}, rest)) set.insert(Capability::HistoryRewrite);
    set.insert(Capability::NetEgress);
  } else if (is_one_of(sub, {"pull", "fetch", "clone"})) {
    set.insert(Capability::NetEgress);
  } else if (sub == "reset") {
    dyn();
    if (any_arg(args, {"--hard"}, rest)) set.insert(Capability::HistoryRewrite);
  } else if (sub == "commit") {
    dyn();
    if (any_arg(args, {"--amend"}, rest)) set.insert(Capability::HistoryRewrite);
  } else if (is_one_of(sub, {"rebase", "filter-branch", "filter-repo"})) {
    dyn();
    set.insert(Capability::HistoryRewrite);
  } else if (sub == "clean") {
    // What a forced clean deletes depends on where it runs: a path rule.
    dyn();
  } else if (sub == "branch") {
    dyn();
    bool big_d = any_arg(args, {"-D"}, rest);
    bool del = any_arg(args, {"-d", "--delete", "-D"}, rest);
    bool force = any_arg(args, {"-f", "--force"}, rest);
    // -D already means delete and force. "git branch -d x" adds nothing, while "-D x" and "-d -f
    // x" both count, since they can drop commits that were never merged.
    if (big_d || (del && force)) set.insert(Capability::HistoryRewrite);
  } else if (sub == "remote") {
    // The helper gets a copy that begins after the word "remote", so its index 0 is the first
    // option or the remote subcommand.
    classify_git_remote(Args(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end()), set);
  } else if (sub == "config") {
    classify_git_config(Args(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end()), set);
  }
}

// Set-user-ID bit in a chmod mode argument.
bool sets_setuid(std::string_view arg) {
  // A word made only of octal digits is a numeric mode. The fourth digit from the right holds the
  // special bits and includes set-user-ID when it is 4 to 7: 4755 gives '4' and true, 2755 gives
  // '2' and false, 0755 is too short once its leading zero is gone.
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    std::size_t first = arg.find_first_not_of('0');
    // A mode of zeros alone has no digit left to look at; without this return, substr would be
    // called with npos and throw.
    if (first == std::string_view::npos) return false;
    std::string_view digits = arg.substr(first);
    if (digits.size() < 4) return false;
    char d = digits[digits.size() - 4];
    return d >= '4' && d <= '7';
  }
  // Anything else is read as a symbolic mode, one comma-separated clause at a time. "g-w,u+s"
  // fails on the first clause and succeeds on the second; "g+s" is false because the owner is not
  // addressed. Clauses with "-" are passed over, since they only take bits away.
  std::size_t start = 0;
  while (start <= arg.size()) {
    std::size_t comma = arg.find(',', start);
    if (comma == std::string_view::npos) comma = arg.size();
    std::string_view clause = arg.substr(start, comma - start);
    for (char op : {'+', '='}) {
      std::size_t p = clause.find(op);
      if (p == std::string_view::npos) continue;
      std::string_view who = clause.substr(0, p);
      std::string_view what = clause.substr(p + 1);
      // A clause with nobody named, as in "+s", applies to everyone and so to the owner as well.
      bool who_user = who.empty() || who.find('u') != std::string_view::npos || who.find('a') != std::string_view::npos;
      if (who_user && what.find('s') != std::string_view::npos) return true;
    }
    // When no comma is left, comma equals arg.size(), so start becomes one past it and the loop
    // ends.
    start = comma + 1;
  }
  return false;
}

}  // namespace

// "/usr/bin/git" gives "git", a word without a slash comes back unchanged, and one ending in a
// slash gives an empty view. The result points into `word`, whose storage must outlive it.
std::string_view last_component(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// A pure text search for variables, command substitution and process substitution: "origin/$B" is
// dynamic. Quoting is not considered, so a literal dollar still in the word counts too.
bool git_arg_is_dynamic(std::string_view arg) {
  return arg.find('$') != std::string_view::npos || arg.find('`') != std::string_view::npos ||
         arg.find("<(") != std::string_view::npos || arg.find(">(") != std::string_view::npos;
}

bool is_priv_esc_command(std::string_view word) {
  return is_one_of(last_component(word), {"sudo", "doas", "su", "pkexec"});
}

// Walks the options before the subcommand and stops at the first word that is not one. For "-C sub
// --work-tree=/x clean" it returns dirs {"sub"}, work_tree "/x" and subcommand 3. Repeated -C
// values are all kept, in order; of several work trees the last wins.
GitGlobals git_globals(const Args& args) {
  GitGlobals out;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_option(a)) {
      out.subcommand = i;
      break;
    }
    if (is_one_of(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                      "--exec-path"}) ||
        starts_with(a, "-c")) {
      // A value option may be the last word. Nothing is recorded then, the step of two runs past
      // the end, and the subcommand stays empty.
      if (i + 1 < args.size()) {
        if (a == "-C") out.dirs.push_back(args[i + 1]);
        if (a == "--work-tree") out.work_tree = args[i + 1];
      }
      i += 2;
    } else {
      // 12 is the length of "--work-tree=", so what remains is the path alone.
      if (starts_with(a, "--work-tree=")) out.work_tree = a.substr(12);
      i += 1;
    }
  }
  return out;
}

bool is_shell(std::string_view word) {
  return is_one_of(last_component(word),
                   {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "fish", "csh", "tcsh", "rbash"});
}

// The first word that settles the question decides. "bash -x" reads standard input, as no word
// names a script; "bash -e run.sh" does not. A cluster such as "-ec" is skipped as an option, but
// the command string after it then ends the search with false.
bool shell_reads_stdin(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-s") return true;
    if (a == "-c") return false;
    // After "--" the next word is a script file, unless there is none or it is "-", which again
    // means standard input.
    if (a == "--") return i + 1 == args.size() || args[i + 1] == "-";
    if (a.empty() || a[0] != '-') return false;
  }
  return true;
}

namespace {

// How an interpreter reads its options. A short option with a value takes
// the rest of its cluster, or the next word when the cluster ends with it.
struct InterpreterSyntax {
  std::string_view inline_short;    // value is program text
  std::string_view file_short;      // value names the program (file or module)
  std::string_view value_short;     // any other value
  std::string_view attached_short;  // value only in the rest of the cluster (may be empty)
  std::string_view digits_short;    // value only as digits directly after it (perl -l0, -0777)
  // Long names are stored with their dashes and compared after any "=value" has been cut off.
  std::vector<std::string_view> inline_long;
  std::vector<std::string_view> file_long;
  std::vector<std::string_view> value_long;
};

// Version-numbered names count as the base name: python3.12, php8.2, lua5.4.
bool named(std::string_view w, std::string_view base) {
  // Only digits and dots may follow the base: "python3.12" passes, "python-config" fails. The bare
  // name passes too, because all_of is true for an empty range.
  if (w.substr(0, base.size()) != base) return false;
  return std::all_of(w.begin() + static_cast<std::ptrdiff_t>(base.size()), w.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Returns the option table for a known interpreter, or null for any other program. The tables are
// function-local statics, so the pointer stays valid for the rest of the run and nobody frees it.
const InterpreterSyntax* interpreter_syntax(std::string_view word) {
  // The initializers are positional, in the order of the fields: inline, file, value, attached and
  // digit letters, then the three lists of long names. Here c carries program text, m names a
  // module, and W, X and Q take some other value. A string in the wrong slot compiles but changes
  // how words are skipped.
  static const InterpreterSyntax python{"c", "m", "WXQ", "", "", {}, {}, {"--check-hash-based-pycs"}};
  static const InterpreterSyntax perl{"eE", "", "I", "MmxFCdDiV", "l0", {}, {}, {}};
  static const InterpreterSyntax ruby{"e", "", "rICE", "FxiKTW", "0", {}, {}, {}};
  static const InterpreterSyntax node{
      "ep", "", "rC", "", "", {"--eval", "--print"}, {},
      {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type", "--env-file",
       "--title"}};
  static const InterpreterSyntax php{"rBRE",
                                     "fFS",
                                     "dczt",
                                     "",
                                     "",
                                     {"--run", "--process-begin", "--process-code", "--process-end"},
                                     {"--file", "--process-file", "--server"},
                                     {"--define", "--php-ini", "--zend-extension", "--docroot"}};
  static const InterpreterSyntax lua{"e", "b", "lj", "O", "", {}, {}, {}};
  static const InterpreterSyntax rscript{"e", "", "", "", "", {}, {}, {}};
  static const InterpreterSyntax tcl{"", "", "", "", "", {}, {}, {"-encoding"}};
  static const InterpreterSyntax expect{"c", "f", "D", "", "", {}, {}, {}};
  static const InterpreterSyntax jim{"e", "", "", "", "", {}, {}, {}};
  static const InterpreterSyntax guile{"c", "s", "lLe", "", "", {}, {}, {}};
  static const InterpreterSyntax rlang{"e", "f", "", "", "", {}, {"--file"}, {}};
  static const InterpreterSyntax octave{"", "", "", "", "", {"--eval"}, {}, {}};
  static const InterpreterSyntax racket{"e", "f", "lt", "", "", {"--eval"}, {"--load"}, {}};
  static const InterpreterSyntax julia{"eE", "", "LJCpt", "Og", "", {"--eval", "--print"}, {},
                                       {"--load", "--sysimage", "--procs", "--threads", "--cpu-target"}};
  std::string_view w = last_component(word);
  if (named(w, "python") || named(w, "pypy")) return &python;
  if (named(w, "perl")) return &perl;
  if (named(w, "ruby")) return &ruby;
  if (w == "node" || w == "nodejs") return &node;
  if (named(w, "php")) return &php;
  if (named(w, "lua") || w == "luajit") return &lua;
  if (w == "Rscript") return &rscript;
  if (named(w, "julia")) return &julia;
  if (named(w, "tclsh") || named(w, "wish")) return &tcl;
  if (w == "expect") return &expect;
  if (w == "jimsh") return &jim;
  if (named(w, "guile")) return &guile;
  if (w == "R") return &rlang;
  if (named(w, "octave") || w == "octave-cli") return &octave;
  if (w == "racket") return &racket;
  return nullptr;
}

bool in(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

}  // namespace

// Scans from left to right, and the first word that names a program decides. In "python3 -W ignore
// -c x", W ends its cluster and swallows "ignore", then c answers Inline. An empty result means
// the word is no known interpreter, which differs from File, an ordinary script on disk.
std::optional<ProgramSource> interpreter_program(std::string_view word, const Args& args) {
  const InterpreterSyntax* syntax = interpreter_syntax(word);
  if (syntax == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-") return ProgramSource::Stdin;
    if (a == "--") {
      if (i + 1 == args.size()) return ProgramSource::Stdin;
      // program_file_source is empty for an ordinary name, and value_or turns that into File.
      // "python3 -- /dev/stdin" therefore answers Stdin.
      return program_file_source(args[i + 1]).value_or(ProgramSource::File);
    }
    if (!is_option(a)) return program_file_source(a).value_or(ProgramSource::File);  // the script (also "")
    if (starts_with(a, "--")) {
      std::string_view opt = std::string_view(a).substr(0, a.find('='));
      bool has_value = a.find('=') != std::string::npos;
      auto listed = [&](const std::vector<std::string_view>& names) {
        return std::find(names.begin(), names.end(), opt) != names.end();
      };
      if (listed(syntax->inline_long)) return ProgramSource::Inline;
      if (listed(syntax->file_long)) {
        if (has_value) return program_file_source(a.substr(a.find('=') + 1)).value_or(ProgramSource::File);
        if (i + 1 < args.size()) return program_file_source(args[i + 1]).value_or(ProgramSource::File);
        return ProgramSource::File;
      }
      // Steps over the value so that it isn't mistaken for the script: in "node --require ./x
      // app.js" the script is app.js. With "=" the value is part of this same word and nothing is
      // skipped.
      if (listed(syntax->value_long) && !has_value) ++i;
      continue;
    }
    // Reads a cluster letter by letter. A letter found in none of the lists is a plain flag, so
    // "-ne" for perl passes n and answers Inline at e.
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (in(syntax->inline_short, c)) return ProgramSource::Inline;
      if (in(syntax->file_short, c)) {
        if (j + 1 < a.size()) return program_file_source(a.substr(j + 1)).value_or(ProgramSource::File);
        if (i + 1 < args.size()) return program_file_source(args[i + 1]).value_or(ProgramSource::File);
        return ProgramSource::File;
      }
      if (in(syntax->value_short, c)) {
        // The value is the rest of the cluster, or the next word if this letter is the last one.
        // Either way no further letter here is an option.
        if (j + 1 == a.size()) ++i;
        break;
      }
      // What follows is the letter's value, never the next word. Without this stop, the "e" inside
      // perl's -MData::Dumper would be read as the option -e.
      if (in(syntax->attached_short, c)) break;
      // Digits belong to the option, but letters after them are options again. For "-0777ne", j is
      // 1 and k moves to 5; j becomes 4, the loop steps to n, and e answers Inline.
      if (in(syntax->digits_short, c)) {
        std::size_t k = j + 1;
        // In the hexadecimal form the letters a to f are digits as well, so the "e" of "-0x1e" is
        // consumed here and not taken for an option.
        if (c == '0' && k < a.size() && (a[k] == 'x' || a[k] == 'X')) {
          ++k;
          while (k < a.size() && std::isxdigit(static_cast<unsigned char>(a[k])) != 0) ++k;
        } else {
          while (k < a.size() && a[k] >= '0' && a[k] <= '7') ++k;
        }
        // One less than k because the loop increments j before it looks at the next letter.
        j = k - 1;
      }
    }
  }
  // No word named a program, so the interpreter takes it from standard input, as plain "python3"
  // does at the end of a pipe.
  return ProgramSource::Stdin;
}

// The index of the command xargs will run: "-n 1 rm" gives 2. The listed options use up the next
// word when written apart; an attached form like "-n1" is a single word. With options alone there
// is no index.
std::optional<std::size_t> xargs_command_index(const Args& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_option(a)) return i;
    i += is_one_of(a, {"-I", "-L", "-n", "-P", "-d", "-E", "-s"}) ? 2 : 1;
  }
  return std::nullopt;
}

// Adds package-install only for the forms that count as installing. A manager that is not listed,
// or one without arguments, adds nothing, so the function can be called for every command.
void classify_package_install(std::string_view manager, const Args& args, CapabilitySet& set) {
  if (args.empty()) return;
  std::string_view m = last_component(manager);
  bool installs = false;
  if (is_one_of(m, {"go", "cargo", "gem"})) {
    // Only the first word is looked at: "cargo install x" counts, while "cargo build install" does
    // not.
    installs = args[0] == "install";
  } else if (is_one_of(m, {"apt", "apt-get", "dnf", "yum", "apk", "brew", "pacman"})) {
    // These managers accept options before the verb, so "apt-get -y install x" must count too; -S
    // is the pacman spelling.
    installs = any_arg(args, {"install", "-S"});
  } else if (is_one_of(m, {"npm", "npx", "bun", "yarn", "pnpm"})) {
    if (is_one_of(args[0], {"i", "add", "install"})) {
      bool global = any_arg(args, {"--global", "-g"});
      bool named = false;
      for (std::size_t i = 1; i < args.size(); ++i) named = named || !is_option(args[i]);
      // A bare "npm install" only restores what the project already declares and is not counted. A
      // word that is not an option, or a global install, makes it count.
      installs = global || named;
    }
  } else if (is_one_of(m, {"pip", "pip3"})) {
    if (any_arg(args, {"install"})) {
      if (args.size() == 1) {
        installs = true;
      } else {
        bool editable_here = false;
        bool target = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
          if ((args[i] == "-e" || args[i] == "--editable") && i + 1 < args.size() && args[i + 1] == ".") {
            editable_here = true;
          }
          if ((args[i] == "-t" || args[i] == "--target") && i + 1 < args.size()) target = true;
        }
        // Two forms are left out: installing the current directory as editable, "pip install -e
        // .", and installing into a chosen folder with -t or --target. "pip install -e ./lib"
        // still counts, since only a plain "." sets editable_here.
        installs = !editable_here && !target;
      }
    }
  }
  if (installs) set.insert(Capability::PackageInstall);
}

void classify_git_remote(const Args& args, CapabilitySet& set) {
  // Steps over options in front of the subcommand; -t and -m also take the next word. "git remote
  // -v" runs out of words here and adds nothing.
  std::size_t i = 0;
  while (i < args.size() && is_option(args[i])) i += (args[i] == "-t" || args[i] == "-m") ? 2 : 1;
  if (i >= args.size()) return;
  const std::string& sub = args[i];
  // Runs before the subcommand is judged, so an unexpanded word counts for reading forms such as
  // "show" as well.
  for (std::size_t k = i + 1; k < args.size(); ++k) {
    if (git_arg_is_dynamic(args[k])) {
      set.insert(Capability::ExecDynamic);
      break;
    }
  }
  if (is_one_of(sub, {"add", "rm", "remove", "rename", "set-url", "set-head", "set-branches"})) {
    set.insert(Capability::GitRemoteModify);
    // With -f, "git remote add" fetches from the new remote at once, so it also needs the network.
    if (sub == "add" && any_arg(args, {"-f", "--fetch"}, i + 1)) set.insert(Capability::NetEgress);
  }
}

// The first word that is neither an option nor the value of one is taken as the key and settles
// the result. Only keys under "remote." matter; any other key, or an empty word, ends the scan
// with nothing added.
void classify_git_config(const Args& args, CapabilitySet& set) {
  bool writing = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return;
    if (a[0] == '-') {
      if (is_one_of(a, {"-f", "--file", "--blob", "--type", "--default"})) {
        ++i;
      } else if (is_one_of(a, {"--add", "--edit", "--unset", "--unset-all", "--replace-all", "--remove-section",
                               "--rename-section"})) {
        writing = true;
      }
      continue;
    }
    if (!starts_with(a, "remote.")) return;
    for (std::size_t k = i + 1; k < args.size(); ++k) {
      if (git_arg_is_dynamic(args[k])) {
        set.insert(Capability::ExecDynamic);
        break;
      }
    }
    // Reading needs the key to be the last word with no changing option before it. "git config
    // remote.origin.url" is a read; a value after the key, or "--unset" before it, makes it a
    // change to the remote.
    bool plain_read = i + 1 == args.size() && !writing;
    if (!plain_read) set.insert(Capability::GitRemoteModify);
    return;
  }
}

std::optional<ProgramSource> program_file_source(std::string_view file) {
  // These spellings of standard input must be tested before the prefixes below, or "/dev/fd/0"
  // would be caught by "/dev/fd/" and answer Unseen. An ordinary file name gives no answer, which
  // callers read as File.
  if (file == "-" || file == "/dev/stdin" || file == "/dev/fd/0" || file == "/proc/self/fd/0") {
    return ProgramSource::Stdin;
  }
  if (starts_with(file, "<(") || starts_with(file, ">(") || starts_with(file, "/dev/fd/") ||
      (starts_with(file, "/proc/") && file.find("/fd/") != std::string_view::npos)) {
    return ProgramSource::Unseen;
  }
  return std::nullopt;
}

namespace {

// Every place a program's script comes from.
struct Sources {
  // The flags do not exclude each other, since one command can combine several sources;
  // script_program ranks them.
  bool from_stdin = false;
  bool from_inline = false;
  bool from_file = false;
  bool unseen = false;
  std::vector<std::string> texts;  // inline scripts, in order
  // Sorts a file argument into the right flag: "-" is standard input, "<(...)" is unseen, and a
  // plain name is a file.
  void file(std::string_view name) {
    auto s = program_file_source(name);
    if (!s) {
      from_file = true;
    } else if (*s == ProgramSource::Stdin) {
      from_stdin = true;
    } else {
      unseen = true;
    }
  }
};

// One option word of a GNU-style program: its name and, where it takes
// one, its value (attached or the next word). `value_short` letters take a
// value, `optional_short` letters only an attached one; `value_long` names
// (without "--") the next word unless written with "=".
struct OptionWalk {
  // Held by reference, so a walk must not outlive the words; the uses here build it and run it in
  // one statement.
  const Args& args;
  std::string_view value_short;
  std::string_view optional_short;
  std::initializer_list<std::string_view> value_long;
  // Calls on_option(name, value or nothing) and on_operand(word).
  template <class OnOption, class OnOperand>
  void run(OnOption on_option, OnOperand on_operand) const {
    bool done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Empty words, a lone "-" and whatever follows "--" are operands.
      if (done || a.size() < 2 || a[0] != '-') {
        on_operand(a);
        continue;
      }
      if (a == "--") {
        done = true;
        continue;
      }
      if (a[1] == '-') {
        const std::size_t eq = a.find('=');
        // Drops the two dashes and any "=value": in "--expression=p" the "=" stands at 12, so 10
        // characters from position 2 give "expression".
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) {
          on_option(name, std::optional<std::string>(a.substr(eq + 1)));
        } else if (is_one_of(name, value_long) && i + 1 < args.size()) {
          on_option(name, std::optional<std::string>(args[++i]));
        } else {
          // Also reached when a value option is the last word. The callback then gets no value,
          // which is why the handlers test `value` before using it.
          on_option(name, std::optional<std::string>());
        }
        continue;
      }
      for (std::size_t j = 1; j < a.size(); ++j) {
        const std::string name(1, a[j]);
        // An optional value has to be attached: sed's "-i.bak" passes ".bak", while a lone "-i"
        // passes nothing and leaves the next word to be an operand.
        if (in(optional_short, a[j])) {
          on_option(name, j + 1 < a.size() ? std::optional<std::string>(a.substr(j + 1)) : std::nullopt);
          break;
        }
        // A plain flag, so the cluster goes on: in sed's "-ne" the n is reported by itself, then e
        // takes the next word.
        if (!in(value_short, a[j])) {
          on_option(name, std::optional<std::string>());
          continue;
        }
        if (j + 1 < a.size()) {
          on_option(name, std::optional<std::string>(a.substr(j + 1)));
        } else if (i + 1 < args.size()) {
          on_option(name, std::optional<std::string>(args[++i]));
        } else {
          on_option(name, std::optional<std::string>());
        }
        // The value used up the rest of the cluster, so no letter is left to read.
        break;
      }
    }
  }
};

bool is_sed(std::string_view w) { return w == "sed" || w == "gsed"; }
bool is_awk(std::string_view w) { return is_one_of(w, {"awk", "gawk", "mawk", "nawk", "original-awk", "bwk-awk"}); }
bool is_vi(std::string_view w) {
  return is_one_of(w, {"ex", "vi", "vim", "nvim", "view", "gvim", "rvim", "rview", "evim", "vimdiff", "vim.basic",
                       "vim.tiny", "nex", "nvi", "elvis"});
}

// An empty result means the program is not one of those listed. A result with no flag set is
// possible too, for example plain "make", and script_program then answers File.
std::optional<Sources> script_sources(std::string_view word, const Args& args) {
  const std::string_view w = last_component(word);
  Sources s;
  if (is_sed(w)) {
    // Set once -e or -f supplies the script; from then on the operands are input files. "sed -n p
    // f" gives the text "p", while "sed -f x.sed f" gives a file and no text.
    bool given = false;
    bool any_operand = false;
    std::string first;
    OptionWalk{args, "efl", "i", {"expression", "file", "line-length"}}.run(
        [&](const std::string& name, const std::optional<std::string>& value) {
          if (name == "e" || name == "expression") {
            given = true;
            s.from_inline = true;
            if (value) s.texts.push_back(*value);
          } else if ((name == "f" || name == "file") && value) {
            given = true;
            s.file(*value);
          }
        },
        [&](const std::string& a) {
          if (!any_operand) first = a;
          any_operand = true;
        });
    if (!given && any_operand) {  // the first operand is the script
      s.from_inline = true;
      s.texts.push_back(first);
    }
    return s;
  }
  if (is_awk(w)) {
    bool given = false;
    bool any_operand = false;
    std::string first;
    OptionWalk{args, "fvFeilEW", "opd", {"file", "assign", "field-separator", "source", "include", "load", "exec"}}.run(
        [&](const std::string& name, const std::optional<std::string>& value) {
          if (is_one_of(name, {"f", "file", "E", "exec"}) && value) {
            given = true;
            s.file(*value);
          } else if (is_one_of(name, {"e", "source"})) {
            given = true;
            s.from_inline = true;
            if (value) s.texts.push_back(*value);
          } else if (is_one_of(name, {"l", "load"})) {
            s.unseen = true;  // a shared object's code
          } else if (is_one_of(name, {"i", "include"}) && value) {
            // An include adds a source without replacing the program: `given` stays false, so the
            // first operand is still taken as the script.
            s.file(*value);
          }
        },
        [&](const std::string& a) {
          if (!any_operand) first = a;
          any_operand = true;
        });
    if (!given && any_operand) {
      s.from_inline = true;
      s.texts.push_back(first);
    }
    return s;
  }
  if (w == "ed" || w == "red") {
    s.from_stdin = true;  // ed reads its commands from standard input
    return s;
  }
  if (is_vi(w)) {
    // Without a terminal (or in Ex mode) vi reads its commands from
    // standard input, unless "-" makes standard input the text to edit.
    bool text_from_stdin = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-") text_from_stdin = true;
      if (a == "--") break;
      if (a.size() > 1 && a[0] == '+') s.from_inline = true;  // +cmd (+N too: harmless, counted)
      if (is_one_of(a, {"-c", "--cmd"})) {
        s.from_inline = true;
        ++i;
      } else if (is_one_of(a, {"-S", "-s", "-u", "-U", "-w", "-W"}) && i + 1 < args.size()) {
        // All of these options take the next word, but only -S, -s and -u name a file that is read
        // as commands; the rest are just stepped over.
        if (a == "-S" || a == "-s" || a == "-u") s.file(args[i + 1]);
        ++i;
      }
    }
    if (!text_from_stdin) s.from_stdin = true;
    return s;
  }
  if (w == "make" || w == "gmake") {
    // Only explicitly named makefiles and --eval text are recorded. The listed value options keep
    // their values from being read as options.
    OptionWalk{args, "CfIoWEj", "", {"directory", "file", "makefile", "include-dir", "old-file", "assume-old",
                                     "what-if", "new-file", "assume-new", "eval", "jobs"}}
        .run(
            [&](const std::string& name, const std::optional<std::string>& value) {
              if (is_one_of(name, {"f", "file", "makefile"}) && value) s.file(*value);
              if (is_one_of(name, {"E", "eval"})) s.from_inline = true;
            },
            [&](const std::string&) {});
    return s;
  }
  if (w == "gdb" || w == "gdb-multiarch") {
    s.from_stdin = true;  // gdb reads commands from standard input too
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // The dashes are stripped because gdb accepts one or two, so "-ex" and "--ex" compare equal
      // below.
      std::string_view opt = a;
      while (starts_with(opt, "-")) opt.remove_prefix(1);
      if (is_one_of(opt, {"ex", "iex", "eval-command", "init-eval-command"})) s.from_inline = true;
      if (is_one_of(opt, {"x", "ix", "command", "init-command"}) && i + 1 < args.size()) s.file(args[++i]);
      if (starts_with(opt, "command=") || starts_with(opt, "init-command=")) s.file(opt.substr(opt.find('=') + 1));
      if (starts_with(opt, "eval-command=")) s.from_inline = true;
    }
    return s;
  }
  if (w == "m4" || w == "dc") {
    // Set by dc's -e as well, so it really means that some source was given; if it stays false,
    // the program is read from standard input. The -R of m4 leaves it alone.
    bool any_file = false;
    OptionWalk{args, w == "m4" ? "DUIlotFRH" : "ef", "d", {"define", "undefine", "include", "expression", "file"}}.run(
        [&](const std::string& name, const std::optional<std::string>& value) {
          if (w == "dc" && is_one_of(name, {"e", "expression"})) {
            s.from_inline = true;
            any_file = true;
          }
          if (w == "dc" && is_one_of(name, {"f", "file"}) && value) {
            any_file = true;
            s.file(*value);
          }
          if (w == "m4" && name == "R" && value) s.file(*value);
        },
        [&](const std::string& a) {
          any_file = true;
          // An empty operand is treated like "-", that is, as standard input.
          s.file(a.empty() ? "-" : a);
        });
    if (!any_file) s.from_stdin = true;
    return s;
  }
  if (w == "sqlite3") {
    // sqlite3 [options] [DATABASE [SQL...]]: without SQL it reads standard
    // input, whose dot-commands (.shell, .system) run commands.
    std::size_t operands = 0;
    OptionWalk{args, "", "", {}}.run(
        [&](const std::string&, const std::optional<std::string>&) {},
        [&](const std::string& a) {
          auto has = [&a](std::string_view part) { return a.find(part) != std::string::npos; };
          // The increment must stay first in the condition so that each operand is counted. The
          // first is the database; in "db .shell ls" the second begins with a dot and marks an
          // inline command, while "db 'select 1'" does not.
          if (++operands >= 2 && (starts_with(a, ".") || has("readfile") || has("writefile") ||
                                  has("load_extension") || has("edit(")))
            s.from_inline = true;
        });
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-cmd") s.from_inline = true;
      if (args[i] == "-init") s.file(args[i + 1]);
    }
    // Values of -cmd, -init and their kin were counted as operands above:
    // read standard input unless an SQL word stands after the database.
    if (operands < 2) s.from_stdin = true;
    return s;
  }
  if (w == "at" || w == "batch") {
    bool from_file = false;
    bool lists = false;
    OptionWalk{args, "qftM", "", {}}.run(
        [&](const std::string& name, const std::optional<std::string>& value) {
          if (name == "f" && value) {
            from_file = true;
            s.file(*value);
          }
          if (is_one_of(name, {"l", "r", "d", "c"})) lists = true;
        },
        [&](const std::string&) {});
    // Without -f the job's commands come from standard input, unless an option asks only to list,
    // print or remove jobs.
    if (!from_file && !lists) s.from_stdin = true;
    return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProgramSource> script_program(std::string_view word, const Args& args) {
  auto s = script_sources(word, args);
  if (!s) return std::nullopt;
  // The order ranks the sources, the least readable first: "vim -c q f" sets both the inline and
  // the standard input flag and answers Stdin. File is also the answer when no flag is set.
  if (s->unseen) return ProgramSource::Unseen;
  if (s->from_stdin) return ProgramSource::Stdin;
  if (s->from_inline) return ProgramSource::Inline;
  return ProgramSource::File;
}

std::vector<std::string> inline_scripts(std::string_view word, const Args& args) {
  const std::string_view w = last_component(word);
  // sed and awk are the only programs for which script_sources stores text; for others the result
  // is empty even if they have inline code.
  if (!is_sed(w) && !is_awk(w)) return {};
  auto s = script_sources(word, args);
  return s ? s->texts : std::vector<std::string>{};
}

bool reads_program_from_stdin(std::string_view word, const Args& args) {
  // Comparing with an empty optional is false, so an unknown interpreter falls through to the
  // script programs. Their flag is read directly, because script_program would hide standard input
  // behind an unseen source.
  if (interpreter_program(word, args) == ProgramSource::Stdin) return true;
  auto s = script_sources(word, args);
  return s && s->from_stdin;
}

namespace {

// A shell's -c string: the first operand after an option cluster holding
// "c" ("-c", "-ec", "-xc"); "-o" and "-O" take a value.
std::optional<std::size_t> shell_command_string(const Args& args) {
  // The string is the first operand, not simply the word after -c: "-c -x ls" gives index 2. In
  // "-o pipefail -c ls" the o skips its value, c is noted, and the result is 3.
  bool c_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "-") {
      return c_seen && i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+') && a[1] != '-') {
      for (std::size_t j = 1; j < a.size(); ++j) {
        if (a[j] == 'c') c_seen = true;
        if ((a[j] == 'o' || a[j] == 'O') && j + 1 == a.size()) ++i;
      }
      continue;
    }
    if (starts_with(a, "--")) {
      if (a == "--command") c_seen = true;  // fish, tcsh spell it out
      // The text sits inside this word, so no index can point at it; code_strings picks it up
      // separately.
      if (starts_with(a, "--command=")) return std::nullopt;
      if (is_one_of(a, {"--rcfile", "--init-file", "--init-command", "-C"})) ++i;
      continue;
    }
    return c_seen ? std::optional<std::size_t>(i) : std::nullopt;
  }
  return std::nullopt;
}

std::string joined(const Args& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (i > from) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is defined only for unsigned char values and EOF, hence the cast before a char that
  // may be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A git setting whose value git runs as a command line, or that brings in
// commands or settings from elsewhere (`unknown`).
void git_setting(std::string_view key_value, CodeStrings& out) {
  // Splits at the first "=", so later ones stay in the value; without one, the whole text is the
  // key and the value is empty. The key is lowered since git ignores case in section and variable
  // names.
  const std::size_t eq = key_value.find('=');
  const std::string key = lower(key_value.substr(0, eq));
  const std::string value(eq == std::string_view::npos ? std::string_view() : key_value.substr(eq + 1));
  auto ends = [&](std::string_view suffix) {
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (starts_with(key, "alias.")) {
    // Only an alias beginning with "!" is a shell command: "alias.x=!rm y" yields "rm y". Others
    // expand to a git subcommand and add no line.
    if (starts_with(value, "!")) out.lines.push_back(value.substr(1));
    return;
  }
  if (is_one_of(key, {"core.pager", "core.editor", "sequence.editor", "core.sshcommand", "core.fsmonitor",
                      "core.askpass", "diff.external", "credential.helper", "gpg.program", "sendemail.sendmailcmd",
                      "uploadpack.packobjectshook", "core.gitproxy", "interactive.difffilter"}) ||
      starts_with(key, "pager.") || ends(".textconv") || (starts_with(key, "diff.") && ends(".command")) ||
      (starts_with(key, "merge.") && ends(".driver")) ||
      (starts_with(key, "filter.") && (ends(".clean") || ends(".smudge") || ends(".process"))) ||
      (starts_with(key, "gpg.") && ends(".program"))) {
    out.lines.push_back(starts_with(value, "!") ? value.substr(1) : value);
    return;
  }
  if (is_one_of(key, {"core.hookspath", "include.path"}) || (starts_with(key, "includeif.") && ends(".path"))) {
    out.unknown = true;  // hooks or settings from a file
  }
}

}  // namespace

// Variables whose value a program runs as a command line.
bool is_command_variable(std::string_view name) {
  return is_one_of(name, {"GIT_SSH_COMMAND", "GIT_EXTERNAL_DIFF", "GIT_PAGER", "PAGER", "MANPAGER", "GIT_EDITOR",
                          "EDITOR", "VISUAL", "GIT_SEQUENCE_EDITOR", "LESSOPEN", "LESSCLOSE", "GIT_ASKPASS",
                          "SSH_ASKPASS", "SUDO_ASKPASS", "GIT_PROXY_COMMAND", "PS4", "SYSTEMD_PAGER", "BROWSER"});
}

// Variables that hand git settings (and so commands) the text does not show.
bool is_code_source_variable(std::string_view name) {
  return is_one_of(name, {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"}) || starts_with(name, "GIT_CONFIG_KEY_") ||
         starts_with(name, "GIT_CONFIG_VALUE_");
}

// Collects the command lines hidden in a command's arguments, so that they can be read as commands
// themselves. `lines` holds the text that was found; `unknown` says that code comes from somewhere
// the arguments do not show. Programs without a rule give an empty result.
CodeStrings code_strings(std::string_view word, const Args& args) {
  CodeStrings out;
  const std::string_view w = last_component(word);
  if (w == "git") {
    // git -c KEY=VALUE, and git config setting KEY to VALUE.
    const GitGlobals globals = git_globals(args);
    // The scan for -c ends at the subcommand, because after it the letter means something else, as
    // in "git commit -c".
    const std::size_t end = globals.subcommand.value_or(args.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (args[i] == "-c" && i + 1 < args.size()) git_setting(args[i + 1], out);
      if (starts_with(args[i], "-c") && args[i].size() > 2) git_setting(std::string_view(args[i]).substr(2), out);
      if (starts_with(args[i], "--config-env")) out.unknown = true;
    }
    if (globals.subcommand && args[*globals.subcommand] == "config") {
      Args operands;
      for (std::size_t i = *globals.subcommand + 1; i < args.size(); ++i) {
        if (is_one_of(args[i], {"-f", "--file", "--blob", "--type", "--default", "--comment"})) {
          ++i;
        } else if (!is_option(args[i])) {
          operands.push_back(args[i]);
        }
      }
      // The first two operands are taken as key and value and rejoined, so both ways of setting a
      // key share one rule: "git config core.pager less" yields "less".
      if (operands.size() >= 2) git_setting(operands[0] + "=" + operands[1], out);
    }
    return out;
  }
  if (w == "trap") {
    // trap [-lp] [[ACTION] SIGNAL...]: "-" or a lone signal resets.
    std::size_t i = 0;
    while (i < args.size() && is_one_of(args[i], {"-l", "-p", "-lp", "-pl", "-P"})) return out;
    if (i < args.size() && args[i] == "--") ++i;
    // An action needs at least one signal after it: "trap 'rm x' EXIT" yields "rm x". i never
    // exceeds args.size(), so the subtraction cannot wrap.
    if (args.size() - i >= 2 && args[i] != "-") out.lines.push_back(args[i]);
    return out;
  }
  if (w == "eval") {
    // eval joins its words with single spaces before it parses them, so the line is rebuilt the
    // same way.
    if (!args.empty()) out.lines.push_back(joined(args, 0));
    return out;
  }
  if (is_shell(w)) {
    if (auto at = shell_command_string(args)) out.lines.push_back(args[*at]);
    for (const auto& a : args) {
      // 10 is the length of "--command=".
      if (starts_with(a, "--command=")) out.lines.push_back(a.substr(10));
    }
    return out;
  }
  if (w == "alias") {
    for (const auto& a : args) {
      const std::size_t eq = a.find('=');
      // Wants a name before the "=" and no leading dash: "ll=ls -l" yields "ls -l". rebound_names
      // uses the same test to report "ll".
      if (eq != std::string::npos && eq > 0 && a[0] != '-') out.lines.push_back(a.substr(eq + 1));
    }
    return out;
  }
  if (w == "watch") {
    std::size_t i = 0;
    while (i < args.size() && is_option(args[i])) {
      if (args[i] == "--") {
        ++i;
        break;
      }
      i += is_one_of(args[i], {"-n", "--interval", "-q", "--equexit"}) ? 2 : 1;
    }
    // watch hands its remaining words to a shell as one line: "-n 2 ls -l" stops at index 2 and
    // yields "ls -l".
    if (i < args.size()) out.lines.push_back(joined(args, i));
    return out;
  }
  if (is_one_of(w, {"su", "runuser", "script"})) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (is_one_of(a, {"-c", "--command", "--session-command"}) && i + 1 < args.size()) {
        out.lines.push_back(args[++i]);
      } else if (starts_with(a, "--command=") || starts_with(a, "--session-command=")) {
        out.lines.push_back(a.substr(a.find('=') + 1));
      } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos) {
        // A cluster ending with c (-lc, -mc) takes the next word; "-ccmd" the rest.
        const std::size_t c = a.find('c');
        if (c + 1 < a.size()) {
          out.lines.push_back(a.substr(c + 1));
        } else if (i + 1 < args.size()) {
          out.lines.push_back(args[++i]);
        }
      }
    }
    return out;
  }
  if (w == "sg") {
    // sg [-] GROUP [-c] COMMAND: the command goes to a shell.
    std::size_t i = 0;
    if (i < args.size() && args[i] == "-") ++i;
    // May move i past the end when the group is missing; the bounds checks below then leave the
    // result empty.
    ++i;  // the group
    if (i < args.size() && args[i] == "-c") ++i;
    if (i < args.size()) out.lines.push_back(joined(args, i));
    return out;
  }
  if (w == "mapfile" || w == "readarray") {
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Bash evaluates the -C callback while it reads lines, so its text is a command line.
      if (args[i] == "-C" && i + 1 < args.size()) out.lines.push_back(args[++i]);
      if (starts_with(args[i], "-C") && args[i].size() > 2) out.lines.push_back(args[i].substr(2));
    }
    return out;
  }
  return out;
}

// Lists the names that stop meaning what they did once this command has run. Only "hash -p"
// supplies a path; for alias and enable it stays empty.
std::vector<Rebinding> rebound_names(std::string_view word, const Args& args) {
  std::vector<Rebinding> out;
  const std::string_view w = last_component(word);
  if (w == "alias") {
    for (const auto& a : args) {
      const std::size_t eq = a.find('=');
      if (eq != std::string::npos && eq > 0 && a[0] != '-') out.push_back({a.substr(0, eq), std::nullopt});
    }
  } else if (w == "hash") {
    std::optional<std::string> path;
    bool rebinds = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-p" && i + 1 < args.size()) {
        rebinds = true;
        path = args[++i];
      } else if (starts_with(a, "-p") && a.size() > 2 && a[2] != '-') {
        rebinds = true;
        path = a.substr(2);
      } else if (!is_option(a) && rebinds) {
        // Only names after a -p are rebound: "hash -p /tmp/x ls" reports ls with /tmp/x, while
        // plain "hash ls" merely looks the name up.
        out.push_back({a, path});
      }
    }
  } else if (w == "enable") {
    bool lists = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-f" && i + 1 < args.size()) {
        // The word after -f is the shared object and must not be reported as a builtin's name.
        ++i;
      } else if (is_one_of(a, {"-a", "-p", "-s"})) {
        lists = true;
      } else if (!is_option(a)) {
        out.push_back({a, std::nullopt});
      }
    }
    if (lists && out.empty()) return out;
  }
  return out;
}

namespace {

// Options through which a program runs a command given as text: tar's
// filters and scripts, zip's test command, sort's compression program,
// man's pager, rsync's remote shell, ssh's proxy and local commands
// (strace, a wrapper, is looked at before its command is unwrapped).
bool runs_command_option(std::string_view w, const Args& args) {
  struct Option {
    std::string_view program;
    std::string_view name;  // "--long" (with "=value" or the next word) or "-x" (attached or next)
  };
  static constexpr Option kOptions[] = {
      {"tar", "--to-command"},       {"tar", "--use-compress-program"}, {"tar", "-I"},
      {"tar", "--info-script"},      {"tar", "--new-volume-script"},    {"tar", "-F"},
      {"tar", "--rsh-command"},      {"tar", "--rmt-command"},          {"zip", "-TT"},
      {"zip", "--unzip-command"},    {"sort", "--compress-program"},    {"man", "-P"},
      {"man", "--pager"},            {"rsync", "-e"},                   {"rsync", "--rsh"},
      {"rsync", "--rsync-path"},
  };
  for (const auto& a : args) {
    if (a == "--") break;
    for (const Option& o : kOptions) {
      if (o.program != w) continue;
      // Three spellings match: the exact word, a long name with "=", and a two-character short
      // option with its value attached, such as "-Izstd". The length test means "-TT" matches only
      // as a whole word.
      if (a == o.name || (starts_with(o.name, "--") && starts_with(a, std::string(o.name) + "=")) ||
          (!starts_with(o.name, "--") && starts_with(a, o.name) && a.size() > o.name.size() && o.name.size() == 2))
        return true;
    }
    // Other checkpoint actions, such as printing dots, run nothing; only an action containing
    // "exec" counts.
    if (w == "tar" && starts_with(a, "--checkpoint-action") && a.find("exec") != std::string::npos) return true;
    if ((w == "ssh" || w == "scp" || w == "sftp") &&
        (a.find("ProxyCommand") != std::string::npos || a.find("LocalCommand") != std::string::npos))
      return true;
  }
  return false;
}

}  // namespace

// Rules are independent and overlap on purpose-neutral ground: inserting a capability twice
// changes nothing, so their order does not matter. An empty set says only that no rule here
// matched.
CapabilitySet classify_command(std::string_view word, const Args& args) {
  CapabilitySet set;
  std::string_view w = last_component(word);
  if (is_priv_esc_command(w)) set.insert(Capability::PrivilegeEscalation);
  if (is_one_of(w, {"eval", "source", "."})) set.insert(Capability::ExecDynamic);
  if (is_shell(w) && any_arg(args, {"-c"})) set.insert(Capability::ExecDynamic);
  if (runs_command_option(w, args)) set.insert(Capability::ExecDynamic);
  if (is_one_of(w, {"curl", "wget", "ssh", "scp", "sftp", "ftp", "rsync", "nc", "ncat", "netcat", "telnet", "ping",
                    "nmap", "dig", "host", "nslookup", "traceroute"})) {
    set.insert(Capability::NetEgress);
  }
  if (is_one_of(w, {"nc", "ncat", "netcat"})) {
    for (const auto& a : args) {
      // Finds the l inside a cluster, so "-lvp" and "-nlp" count as listening just like "-l".
      bool cluster = a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('l', 1) != std::string::npos;
      if (a == "-l" || a == "--listen" || cluster) {
        set.insert(Capability::NetIngress);
        break;
      }
    }
  }
  if (is_one_of(w, {"python", "python3"})) {
    if (args.size() >= 2) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-m" && args[i + 1] == "http.server") {
          set.insert(Capability::NetIngress);
          break;
        }
      }
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-m" && args[i + 1] == "pip") {
          // Skips "-m" and "pip", so "python3 -m pip install x" is judged exactly like "pip
          // install x".
          classify_package_install("pip", Args(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end()), set);
          break;
        }
      }
    }
    if (any_arg(args, {"-c"})) set.insert(Capability::ExecDynamic);
  }
  if (w == "ruby" && any_arg(args, {"-e"})) set.insert(Capability::ExecDynamic);
  if (w == "perl" && any_arg(args, {"-e", "-E"})) set.insert(Capability::ExecDynamic);
  if (w == "node" && any_arg(args, {"-e", "--eval"})) set.insert(Capability::ExecDynamic);
  if (w == "php" && any_arg(args, {"-r"})) set.insert(Capability::ExecDynamic);
  // Goes beyond the exact matches above, covering clusters like "perl -ne" and versioned names
  // like python3.12. Code from a file or from standard input adds nothing at this point.
  if (auto p = interpreter_program(w, args); p == ProgramSource::Inline || p == ProgramSource::Unseen) {
    set.insert(Capability::ExecDynamic);
  }
  // sed's and awk's inline scripts are read by the program rules.
  if (auto s = script_sources(w, args); s && (s->unseen || (s->from_inline && !is_sed(w) && !is_awk(w)))) {
    set.insert(Capability::ExecDynamic);
  }
  // Adds the clustered forms, such as "-ec", that the whole-word test for -c does not see.
  if (is_shell(w) && shell_command_string(args)) set.insert(Capability::ExecDynamic);
  if (code_strings(w, args).unknown) set.insert(Capability::ExecDynamic);
  if (w == "enable" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "-f" || (starts_with(a, "-f") && a.size() > 2);
      }))
    set.insert(Capability::ExecDynamic);  // a builtin loaded from a shared object

  if (is_one_of(w, {"kill", "pkill", "killall"})) set.insert(Capability::ProcessSignal);
  classify_package_install(w, args, set);
  if (w == "git" && !args.empty()) classify_git(args, set);
  if (w == "xargs" && !args.empty()) {
    if (auto idx = xargs_command_index(args)) {
      std::string_view cmd = last_component(args[*idx]);
      // The names to delete arrive on standard input, so they may lie inside or outside the
      // repository; both are reported.
      if (is_one_of(cmd, {"rm", "rmdir", "unlink"})) {
        set.insert(Capability::DeleteInsideRepo);
        set.insert(Capability::DeleteOutsideRepo);
      }
      // Judged by name alone: "xargs -n 1 curl" gains net-egress. The empty argument list also
      // ends the recursion after one step, since the xargs rule needs arguments.
      set |= classify_command(cmd, {});
    }
  }
  if (w == "chmod") {
    // The mode may follow options such as -R, so every word is tried until one sets the bit.
    for (const auto& a : args) {
      if (sets_setuid(a)) {
        set.insert(Capability::PrivilegeEscalation);
        break;
      }
    }
  }
  return set;
}

}  // namespace tolk::commands
