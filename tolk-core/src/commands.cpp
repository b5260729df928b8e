#include "commands.h"

#include <algorithm>
#include <initializer_list>

namespace tolk::commands {

namespace {

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

bool any_arg(const Args& args, std::initializer_list<std::string_view> set, std::size_t from = 0) {
  for (std::size_t i = from; i < args.size(); ++i) {
    if (is_one_of(args[i], set)) return true;
  }
  return false;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }

void classify_git(const Args& args, CapabilitySet& set) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (!is_option(a)) break;
    if (is_one_of(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                      "--exec-path"}) ||
        starts_with(a, "-c")) {
      i += 2;
    } else {
      i += 1;
    }
  }
  if (i >= args.size()) return;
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
    dyn();
    if (any_arg(args, {"-f", "-fd", "-fdx", "--force"}, rest)) set.insert(Capability::DeleteInsideRepo);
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
