#include "simple_command.h"

#include "commands.h"
#include "path_rules.h"
#include "paths.h"
#include "programs.h"
#include "rebound.h"
#include "text.h"
#include "walker.h"
#include "wrappers.h"

namespace tolk::walker {

using Args = std::vector<std::string>;

CapabilitySet stdin_script_caps(std::string_view name, const Args& args) {
  CapabilitySet set;
  if (commands::is_shell(name) && commands::shell_reads_stdin(args)) set.insert(Capability::PipeToShell);
  if (commands::reads_program_from_stdin(name, args)) set.insert(Capability::ExecDynamic);
  return set;
}

std::vector<std::string> code_lines(const wrappers::Unwrapped& u) {
  std::vector<std::string> out;
  if (u.code) out.push_back(*u.code);
  if (!u.command) return out;
  for (auto& l : commands::code_strings(*u.command, u.args).lines) out.push_back(std::move(l));
  for (auto& l : programs::inline_program_effects(*u.command, u.args).code) out.push_back(std::move(l));
  return out;
}

namespace {

// find: -delete removes below the start paths; -exec and friends run a
// command, classified like any other with "{}" standing for the start paths.
void classify_find(const Args& args, const Context& ctx, const Locs& cwd, int depth, const Line& line,
                   CapabilitySet& set) {
  std::size_t i = 0;
  while (i < args.size() && is_one_of(args[i], {"-H", "-L", "-P", "--"})) ++i;
  if (i < args.size() && args[i] == "-D") i += 2;
  Args starts;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((!a.empty() && a[0] == '-') || a == "(" || a == "!" || a == ")" || a == ",") break;
    starts.push_back(a);
  }
  if (starts.empty()) starts.push_back(".");
  PathRules rules{ctx, cwd, set};
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-delete") {
      for (const auto& s : starts) rules.remove(s);
      continue;
    }
    if (a == "-files0-from" && i + 1 < args.size()) {
      rules.read(args[i + 1]);  // names to start from, printed back
      continue;
    }
    if (is_one_of(a, {"-exec", "-execdir", "-ok", "-okdir"})) {
      // The command it runs may read any file below the start paths.
      for (const auto& s : starts) rules.read(s, true);
    }
    if (!is_one_of(a, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    bool in_dir = a == "-execdir" || a == "-okdir";
    std::size_t j = i + 1;
    Args words;
    for (; j < args.size(); ++j) {
      const std::string& w = args[j];
      if (w == ";") break;
      if (w == "+" && !words.empty() && words.back().find("{}") != std::string::npos) break;
      if (w.find("{}") != std::string::npos) {
        for (const auto& s : starts) {
          std::string replaced = w;
          for (std::size_t pos = replaced.find("{}"); pos != std::string::npos;
               pos = replaced.find("{}", pos + s.size())) {
            replaced.replace(pos, 2, s);
          }
          words.push_back(std::move(replaced));
        }
      } else if (in_dir && !words.empty() && !w.empty() && w[0] != '-' && w[0] != '/' && w[0] != '~' &&
                 w[0] != '$') {
        // Relative to each folder where a match lies.
        for (const auto& s : starts) words.push_back(s + "/" + w);
      } else {
        words.push_back(w);
      }
    }
    if (!words.empty()) {
      Args rest(words.begin() + 1, words.end());
      set |= classify_words_at(words.front(), rest, ctx, cwd, false, depth + 1, line);
    }
    i = j;
  }
}

// Whether a command word runs a program by name (looked up in PATH) or
// from one of the system's program folders.
bool from_system_folder(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  if (slash == std::string_view::npos) return true;
  return is_one_of(word.substr(0, slash), {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                                           "/usr/local/sbin"});
}

// strace or ltrace (as the command or a wrapper of it) writing its trace
// into a command given as text ("-o |cmd", "-o !cmd").
bool traces_into_a_command(std::string_view word, const Args& args) {
  bool tracer = is_one_of(commands::last_component(word), {"strace", "ltrace"});
  for (const auto& a : args) tracer = tracer || is_one_of(commands::last_component(a), {"strace", "ltrace"});
  if (!tracer) return false;
  auto piped = [](std::string_view v) { return !v.empty() && (v[0] == '|' || v[0] == '!'); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-o" || a == "--output") && i + 1 < args.size() && piped(args[i + 1])) return true;
    if (starts_with(a, "-o") && a.size() > 2 && a[1] == 'o' && piped(std::string_view(a).substr(2))) return true;
    if (starts_with(a, "--output=") && piped(std::string_view(a).substr(9))) return true;
  }
  return false;
}

// A call of a name the line rebound: whatever the name ran before, it now
// reads every file its arguments name, whole trees included; a name hash -p
// bound to a program runs that program.
void rebound_call(std::string_view word, const Args& args, const Context& ctx, const Locs& cwd, int depth,
                  const Line& line, CapabilitySet& set) {
  PathRules rules{ctx, cwd, set};
  for (const auto& p : read_args(args)) rules.read(p, true);
  for (const auto& [name, program] : line.rebound->hashed) {
    if (name != word) continue;
    if (!program || program->find_first_of("$`") != std::string::npos) {
      set.insert(Capability::ExecDynamic);
    } else {
      set |= classify_words_at(*program, args, ctx, cwd, false, depth + 1, Line{nullptr, line.code_depth});
    }
  }
}

}  // namespace

CapabilitySet classify_words_at(std::string_view word, const Args& args, const Context& ctx, const Locs& from,
                                bool stdin_is_document, int depth, const Line& line) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  if (traces_into_a_command(word, args)) set.insert(Capability::ExecDynamic);
  wrappers::Unwrapped u = wrappers::unwrap_command(word, args);
  for (const auto& w : u.wrappers) {
    if (commands::is_priv_esc_command(w)) set.insert(Capability::PrivilegeEscalation);
  }
  // env -C runs the command in another folder.
  Locs cwd = from;
  for (const auto& dir : u.dirs) {
    Locs moved;
    for (Loc l : resolve_in(dir, ctx, cwd)) {
      l.left = !l.path || !paths::is_inside_repo(*l.path, ctx);
      add_loc(moved, std::move(l));
    }
    cwd = std::move(moved);
  }
  if (line.rebound != nullptr) {
    bool rebound = line.rebound->contains(word);
    for (const auto& w : u.wrappers) rebound = rebound || line.rebound->contains(w);
    if (u.command) rebound = rebound || line.rebound->contains(*u.command);
    if (rebound) rebound_call(u.command ? std::string_view(*u.command) : word, args, ctx, cwd, depth, line, set);
  }
  for (const auto& code : code_lines(u)) set |= classify_code(code, ctx, cwd, line, depth);
  if (!u.command) return set;
  std::string_view name = commands::last_component(*u.command);
  set |= commands::classify_command(*u.command, u.args);
  // A program named like one that never reads but run from elsewhere than
  // the system's program folders (a copy of cat called ls, say) is not
  // known to be that command: it reads what its arguments name.
  if (never_reads(name) && !from_system_folder(*u.command)) {
    PathRules rules{ctx, cwd, set};
    for (const auto& p : read_args(u.args)) rules.read(p, true);
  }
  apply_path_rules(name, u.args, ctx, cwd, set);
  program_rules(*u.command, u.args, ctx, cwd, set);
  if (stdin_is_document) set |= stdin_script_caps(name, u.args);
  if (name == "find") classify_find(u.args, ctx, cwd, depth, line, set);
  if (name == "xargs") {
    if (auto idx = commands::xargs_command_index(u.args)) {
      Args rest(u.args.begin() + static_cast<std::ptrdiff_t>(*idx) + 1, u.args.end());
      set |= classify_words_at(u.args[*idx], rest, ctx, cwd, false, depth + 1, line);
    }
  }
  return set;
}

CapabilitySet classify_words(std::string_view word, const std::vector<std::string>& args, const Context& ctx,
                             bool stdin_is_document, int depth) {
  return classify_words_at(word, args, ctx, start_locs(ctx), stdin_is_document, depth, Line{});
}

}  // namespace tolk::walker
