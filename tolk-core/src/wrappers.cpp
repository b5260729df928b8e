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
                          "builtin", "exec"});
}

bool is_option(std::string_view a) { return !a.empty() && a[0] == '-'; }
bool is_setting(std::string_view a) { return !a.empty() && a[0] != '=' && a.find('=') != std::string_view::npos; }

// Index of the next word after the wrapper's own options, starting at `i`;
// args.size() when none is left.
std::size_t skip_options(std::string_view name, const std::vector<std::string>& args, std::size_t i) {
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
      if (a == "-u" || a == "--unset") {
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
    } else if (name == "exec") {
      if (!is_option(a)) return i;
      i += a == "-a" ? 2 : 1;
    } else {
      if (!is_option(a)) return i;
      i += 1;
    }
  }
  return n;
}

}  // namespace

bool is_wrapper(std::string_view word) {
  std::string_view name = commands::last_component(word);
  return commands::is_priv_esc_command(name) || is_plain_wrapper(name);
}

Unwrapped unwrap_command(std::string_view word, const std::vector<std::string>& args) {
  Unwrapped out;
  std::string current(word);
  std::size_t pos = 0;  // arguments of `current` start here
  while (true) {
    if (!is_wrapper(current)) {
      out.command = current;
      out.args.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
      return out;
    }
    out.wrappers.push_back(current);
    std::size_t next = skip_options(commands::last_component(current), args, pos);
    if (next >= args.size()) return out;
    current = args[next];
    pos = next + 1;
  }
}

}  // namespace tolk::wrappers
