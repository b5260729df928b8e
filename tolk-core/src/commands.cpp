#include "commands.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "text.h"

namespace tolk::commands {

namespace {

bool any_arg(const Args& args, std::initializer_list<std::string_view> set, std::size_t from = 0) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (is_one_of(args[i], set)) return true;
  }
  return false;
}

bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }

void classify_git(const Args& args, CapabilitySet& set) {
  GitGlobals globals = git_globals(args);
  if (!globals.subcommand) return;
  std::size_t i = *globals.subcommand;
  const std::string& sub = args[i];
  std::size_t rest = i + 1;
  bool dynamic = false;
  for (std::size_t k = rest; k < args.size(); ++k) dynamic = dynamic || git_arg_is_dynamic(args[k]);
  auto dyn = [&] {
    if (dynamic) set.insert(Capability::ExecDynamic);
  };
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
    if (big_d || (del && force)) set.insert(Capability::HistoryRewrite);
  } else if (sub == "remote") {
    classify_git_remote(Args(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end()), set);
  } else if (sub == "config") {
    classify_git_config(Args(args.begin() + static_cast<std::ptrdiff_t>(rest), args.end()), set);
  }
}

// Set-user-ID bit in a chmod mode argument.
bool sets_setuid(std::string_view arg) {
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    std::size_t first = arg.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    std::string_view digits = arg.substr(first);
    if (digits.size() < 4) return false;
    char d = digits[digits.size() - 4];
    return d >= '4' && d <= '7';
  }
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
      bool who_user = who.empty() || who.find('u') != std::string_view::npos || who.find('a') != std::string_view::npos;
      if (who_user && what.find('s') != std::string_view::npos) return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::string_view last_component(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool git_arg_is_dynamic(std::string_view arg) {
  return arg.find('$') != std::string_view::npos || arg.find('`') != std::string_view::npos ||
         arg.find("<(") != std::string_view::npos || arg.find(">(") != std::string_view::npos;
}

bool is_priv_esc_command(std::string_view word) {
  return is_one_of(last_component(word), {"sudo", "doas", "su", "pkexec"});
}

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
      if (i + 1 < args.size()) {
        if (a == "-C") out.dirs.push_back(args[i + 1]);
        if (a == "--work-tree") out.work_tree = args[i + 1];
      }
      i += 2;
    } else {
      if (starts_with(a, "--work-tree=")) out.work_tree = a.substr(12);
      i += 1;
    }
  }
  return out;
}

bool is_shell(std::string_view word) { return is_one_of(last_component(word), {"sh", "bash", "dash", "zsh", "ksh"}); }

bool shell_reads_stdin(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-s") return true;
    if (a == "-c") return false;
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
  std::vector<std::string_view> inline_long;
  std::vector<std::string_view> file_long;
  std::vector<std::string_view> value_long;
};

// Version-numbered names count as the base name: python3.12, php8.2, lua5.4.
bool named(std::string_view w, std::string_view base) {
  if (w.substr(0, base.size()) != base) return false;
  return std::all_of(w.begin() + static_cast<std::ptrdiff_t>(base.size()), w.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

const InterpreterSyntax* interpreter_syntax(std::string_view word) {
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
  return nullptr;
}

bool in(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

}  // namespace

std::optional<ProgramSource> interpreter_program(std::string_view word, const Args& args) {
  const InterpreterSyntax* syntax = interpreter_syntax(word);
  if (syntax == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-") return ProgramSource::Stdin;
    if (a == "--") return i + 1 == args.size() || args[i + 1] == "-" ? ProgramSource::Stdin : ProgramSource::File;
    if (!is_option(a)) return ProgramSource::File;  // the script (also the empty word)
    if (starts_with(a, "--")) {
      std::string_view opt = std::string_view(a).substr(0, a.find('='));
      bool has_value = a.find('=') != std::string::npos;
      auto listed = [&](const std::vector<std::string_view>& names) {
        return std::find(names.begin(), names.end(), opt) != names.end();
      };
      if (listed(syntax->inline_long)) return ProgramSource::Inline;
      if (listed(syntax->file_long)) return ProgramSource::File;
      if (listed(syntax->value_long) && !has_value) ++i;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (in(syntax->inline_short, c)) return ProgramSource::Inline;
      if (in(syntax->file_short, c)) return ProgramSource::File;
      if (in(syntax->value_short, c)) {
        if (j + 1 == a.size()) ++i;
        break;
      }
      if (in(syntax->attached_short, c)) break;
      if (in(syntax->digits_short, c)) {
        std::size_t k = j + 1;
        if (c == '0' && k < a.size() && (a[k] == 'x' || a[k] == 'X')) {
          ++k;
          while (k < a.size() && std::isxdigit(static_cast<unsigned char>(a[k])) != 0) ++k;
        } else {
          while (k < a.size() && a[k] >= '0' && a[k] <= '7') ++k;
        }
        j = k - 1;
      }
    }
  }
  return ProgramSource::Stdin;
}

std::optional<std::size_t> xargs_command_index(const Args& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_option(a)) return i;
    i += is_one_of(a, {"-I", "-L", "-n", "-P", "-d", "-E", "-s"}) ? 2 : 1;
  }
  return std::nullopt;
}

void classify_package_install(std::string_view manager, const Args& args, CapabilitySet& set) {
  if (args.empty()) return;
  std::string_view m = last_component(manager);
  bool installs = false;
  if (is_one_of(m, {"go", "cargo", "gem"})) {
    installs = args[0] == "install";
  } else if (is_one_of(m, {"apt", "apt-get", "dnf", "yum", "apk", "brew", "pacman"})) {
    installs = any_arg(args, {"install", "-S"});
  } else if (is_one_of(m, {"npm", "npx", "bun", "yarn", "pnpm"})) {
    if (is_one_of(args[0], {"i", "add", "install"})) {
      bool global = any_arg(args, {"--global", "-g"});
      bool named = false;
      for (std::size_t i = 1; i < args.size(); ++i) named = named || !is_option(args[i]);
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
        installs = !editable_here && !target;
      }
    }
  }
  if (installs) set.insert(Capability::PackageInstall);
}

void classify_git_remote(const Args& args, CapabilitySet& set) {
  std::size_t i = 0;
  while (i < args.size() && is_option(args[i])) i += (args[i] == "-t" || args[i] == "-m") ? 2 : 1;
  if (i >= args.size()) return;
  const std::string& sub = args[i];
  for (std::size_t k = i + 1; k < args.size(); ++k) {
    if (git_arg_is_dynamic(args[k])) {
      set.insert(Capability::ExecDynamic);
      break;
    }
  }
  if (is_one_of(sub, {"add", "rm", "remove", "rename", "set-url", "set-head", "set-branches"})) {
    set.insert(Capability::GitRemoteModify);
    if (sub == "add" && any_arg(args, {"-f", "--fetch"}, i + 1)) set.insert(Capability::NetEgress);
  }
}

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
    bool plain_read = i + 1 == args.size() && !writing;
    if (!plain_read) set.insert(Capability::GitRemoteModify);
    return;
  }
}

CapabilitySet classify_command(std::string_view word, const Args& args) {
  CapabilitySet set;
  std::string_view w = last_component(word);
  if (is_priv_esc_command(w)) set.insert(Capability::PrivilegeEscalation);
  if (is_one_of(w, {"eval", "source", "."})) set.insert(Capability::ExecDynamic);
  if (is_shell(w) && any_arg(args, {"-c"})) set.insert(Capability::ExecDynamic);
  if (is_one_of(w, {"curl", "wget", "ssh", "scp", "sftp", "ftp", "rsync", "nc", "ncat", "netcat", "telnet", "ping",
                    "nmap", "dig", "host", "nslookup", "traceroute"})) {
    set.insert(Capability::NetEgress);
  }
  if (is_one_of(w, {"nc", "ncat", "netcat"})) {
    for (const auto& a : args) {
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
  if (interpreter_program(w, args) == ProgramSource::Inline) set.insert(Capability::ExecDynamic);
  if (is_one_of(w, {"kill", "pkill", "killall"})) set.insert(Capability::ProcessSignal);
  classify_package_install(w, args, set);
  if (w == "git" && !args.empty()) classify_git(args, set);
  if (w == "xargs" && !args.empty()) {
    if (auto idx = xargs_command_index(args)) {
      std::string_view cmd = last_component(args[*idx]);
      if (is_one_of(cmd, {"rm", "rmdir", "unlink"})) {
        set.insert(Capability::DeleteInsideRepo);
        set.insert(Capability::DeleteOutsideRepo);
      }
      set |= classify_command(cmd, {});
    }
  }
  if (w == "chmod") {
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
