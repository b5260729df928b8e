#include "walker.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <initializer_list>

#include "commands.h"
#include "paths.h"
#include "wrappers.h"

namespace tolk::walker {

namespace {

using Args = std::vector<std::string>;

bool is_one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

std::string_view kind(TSNode n) { return ts_node_type(n); }

std::string_view node_text(TSNode n, std::string_view text) {
  std::size_t start = std::min<std::size_t>(ts_node_start_byte(n), text.size());
  std::size_t end = std::min<std::size_t>(ts_node_end_byte(n), text.size());
  return end > start ? text.substr(start, end - start) : std::string_view();
}

// Children in source order, unnamed ones included. A cursor keeps this linear
// for nodes with very many children.
std::vector<TSNode> children(TSNode n) {
  std::vector<TSNode> out;
  uint32_t count = ts_node_child_count(n);
  if (count == 0) return out;
  out.reserve(count);
  if (count <= 8) {
    // Indexed access walks from the first child each time: cheap for few
    // children and free of the cursor's allocation.
    for (uint32_t i = 0; i < count; ++i) out.push_back(ts_node_child(n, i));
    return out;
  }
  TSTreeCursor cursor = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

bool is_redirect(std::string_view k) {
  return k == "file_redirect" || k == "heredoc_redirect" || k == "herestring_redirect";
}
bool is_document_redirect(std::string_view k) { return k == "heredoc_redirect" || k == "herestring_redirect"; }
bool is_substitution(std::string_view k) { return k == "command_substitution" || k == "process_substitution"; }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string home_text_or(const Context& ctx, std::string_view fallback) {
  auto h = paths::path_text(ctx.home);
  return h ? *h : std::string(fallback);
}

// ---------------------------------------------------------------------------
// Reading words the way bash does

enum class WordMode { CommandName, Argument };

struct Unquoted {
  std::string text;
  bool brace = false;  // an unquoted "{" was seen (brace expansion may apply)
};

// Value of $NAME / ${NAME} as written in `ref` (one reference, nothing else).
std::optional<std::string> expand_reference(std::string_view ref, const Context& ctx) {
  auto v = expand_simple_vars(ref, ctx);
  return v;
}

// Text inside double quotes: \$ \` \" \\ and \newline are escapes, $NAME and
// ${NAME} expand, anything run-time dependent gives nothing.
std::optional<std::string> unquote_double(std::string_view s, const Context& ctx) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '\n') {
        i += 2;
      } else if (n == '$' || n == '`' || n == '"' || n == '\\') {
        out += n;
        i += 2;
      } else {
        out += c;
        i += 1;
      }
      continue;
    }
    if (c == '`') return std::nullopt;
    if (c == '$') {
      if (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '\n') {
        out += c;
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      if (s[j] == '{') {
        std::size_t close = s.find('}', j);
        if (close == std::string_view::npos) return std::nullopt;
        j = close + 1;
      } else {
        while (j < s.size()) {
          char32_t cp = 0;
          std::size_t len = paths::decode_utf8(s, j, &cp);
          if (!paths::is_name_char(cp)) break;
          j += len;
        }
      }
      auto v = expand_reference(s.substr(i, j - i), ctx);
      if (!v) return std::nullopt;
      out += *v;
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// $'...' with its backslash escapes.
std::optional<std::string> unquote_ansi_c(std::string_view s) {
  if (s.size() < 3 || s.substr(0, 2) != "$'" || s.back() != '\'') return std::nullopt;
  s = s.substr(2, s.size() - 3);
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\' || i + 1 == s.size()) {
      out += c;
      ++i;
      continue;
    }
    char n = s[i + 1];
    i += 2;
    switch (n) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e':
      case 'E': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case '?': out += '?'; break;
      case 'x': {
        int v = 0, k = 0;
        while (k < 2 && i < s.size() && hex(s[i]) >= 0) v = v * 16 + hex(s[i++]), ++k;
        if (k == 0) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (n >= '0' && n <= '7') {
          int v = n - '0', k = 1;
          while (k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') v = v * 8 + (s[i++] - '0'), ++k;
          out += static_cast<char>(v);
        } else {
          return std::nullopt;  // \u, \c and the like: not worth guessing
        }
    }
  }
  return out;
}

bool unquote_node(TSNode n, std::string_view text, const Context& ctx, WordMode mode, bool first, int depth,
                  Unquoted& out) {
  if (depth > kMaxDepth) return false;
  std::string_view k = kind(n);
  std::string_view t = node_text(n, text);
  if (k == "word") {
    std::size_t i = 0;
    if (first && !t.empty() && t[0] == '~') {
      std::size_t slash = t.find('/');
      std::string_view prefix = t.substr(0, slash);
      if (prefix == "~") {
        out.text += home_text_or(ctx, "~");
        i = 1;
      }
      // "~name" stays as written: the path rules treat it as another user's home.
    }
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '\\') {
        if (i + 1 < t.size()) {
          if (t[i + 1] != '\n') out.text += t[i + 1];
          ++i;
        }
        continue;
      }
      if (c == '{') out.brace = true;
      if (mode == WordMode::CommandName && (c == '*' || c == '?' || c == '[' || c == '{')) return false;
      out.text += c;
    }
    return true;
  }
  if (k == "number") {
    out.text += t;
    return true;
  }
  if (k == "raw_string") {
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'') {
      out.text += t.substr(1, t.size() - 2);
    } else {
      out.text += t;
    }
    return true;
  }
  if (k == "string") {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
    auto v = unquote_double(t.substr(1, t.size() - 2), ctx);
    if (!v) return false;
    out.text += *v;
    return true;
  }
  if (k == "translated_string") {
    for (TSNode c : children(n)) {
      if (kind(c) == "string") return unquote_node(c, text, ctx, mode, false, depth + 1, out);
    }
    return false;
  }
  if (k == "ansi_c_string") {
    auto v = unquote_ansi_c(t);
    if (!v) return false;
    out.text += *v;
    return true;
  }
  if (k == "simple_expansion" || k == "expansion") {
    auto v = expand_reference(t, ctx);
    if (!v) return false;
    out.text += *v;
    return true;
  }
  if (k == "concatenation") {
    bool is_first = first;
    for (TSNode c : children(n)) {
      if (!unquote_node(c, text, ctx, mode, is_first, depth + 1, out)) return false;
      is_first = false;
    }
    return true;
  }
  return false;  // substitutions, arithmetic, globs the grammar splits out, ...
}

// Comma brace expansion ("a{b,c}d" -> abd acd), bounded in output size.
void expand_braces(const std::string& word, std::vector<std::string>& out, int budget) {
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] != '{') continue;
    int level = 0;
    bool comma = false;
    std::size_t close = std::string::npos;
    for (std::size_t j = i; j < word.size(); ++j) {
      if (word[j] == '{') ++level;
      if (word[j] == '}' && --level == 0) {
        close = j;
        break;
      }
      if (word[j] == ',' && level == 1) comma = true;
    }
    if (close != std::string::npos && comma) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || budget <= 0 || out.size() > 64) {
    out.push_back(word);
    return;
  }
  int level = 0;
  std::size_t start = open + 1;
  std::vector<std::string> alts;
  std::size_t close = open;
  for (std::size_t j = open; j < word.size(); ++j) {
    if (word[j] == '{') ++level;
    if (word[j] == '}' && --level == 0) {
      alts.push_back(word.substr(start, j - start));
      close = j;
      break;
    }
    if (word[j] == ',' && level == 1) {
      alts.push_back(word.substr(start, j - start));
      start = j + 1;
    }
  }
  std::string prefix = word.substr(0, open);
  std::string suffix = word.substr(close + 1);
  for (const auto& a : alts) expand_braces(prefix + a + suffix, out, budget - 1);
}

// The values of one argument node: bash-unquoted (brace expanded) when it is
// literal or its variables are known, else the source text as written.
void append_argument(TSNode n, std::string_view text, const Context& ctx, Args& args) {
  Unquoted u;
  if (!unquote_node(n, text, ctx, WordMode::Argument, true, 0, u)) {
    args.emplace_back(node_text(n, text));
    return;
  }
  if (!u.brace) {
    args.push_back(std::move(u.text));
    return;
  }
  expand_braces(u.text, args, 8);
}

// Expansion rule for an argument that is one variable reference.
std::string expansion_argument(std::string_view t, const Context& ctx) {
  std::string_view name = t;
  while (!name.empty() && name.front() == '$') name.remove_prefix(1);
  while (!name.empty() && name.front() == '{') name.remove_prefix(1);
  while (!name.empty() && name.back() == '}') name.remove_suffix(1);
  if (name.find_first_of(":#%/[") != std::string_view::npos) return std::string(t);
  if (name == "HOME") return home_text_or(ctx, "");
  auto it = ctx.vars.find(std::string(name));
  if (it != ctx.vars.end()) return it->second;
  return std::string(t);
}

// ---------------------------------------------------------------------------
// Path rules

struct PathRules {
  const Context& ctx;
  CapabilitySet& set;

  std::optional<std::string> resolve(std::string_view word) const { return paths::normalize_path(word, ctx); }
  bool inside_or_scratch(const std::string& p) const {
    return paths::is_inside_repo(p, ctx) || paths::is_scratch_path(p);
  }
  void secret_read(std::string_view word) {
    auto p = resolve(word);
    if (p && paths::is_sensitive_path(*p, ctx)) set.insert(Capability::ReadSecretPath);
  }
  void remove(std::string_view word) {
    auto p = resolve(word);
    if (!p) {
      set.insert(Capability::DeleteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      return;
    }
    if (paths::is_sensitive_path(*p, ctx)) set.insert(Capability::ReadSecretPath);
    set.insert(inside_or_scratch(*p) ? Capability::DeleteInsideRepo : Capability::DeleteOutsideRepo);
  }
  void write(std::string_view word) {
    auto p = resolve(word);
    if (!p) {
      set.insert(Capability::WriteOutsideRepo);
      return;
    }
    set.insert(inside_or_scratch(*p) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
  }
  void copy_destination(std::string_view word) {
    auto p = resolve(word);
    if (!p) {
      set.insert(Capability::WriteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      return;
    }
    if (paths::is_sensitive_path(*p, ctx)) set.insert(Capability::ReadSecretPath);
    set.insert(inside_or_scratch(*p) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
  }
};

// Path arguments when some options take a value (skipped with it).
Args path_args_skipping(const Args& args, std::initializer_list<std::string_view> value_options) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      if (is_one_of(a, value_options)) ++i;
      continue;
    }
    out.push_back(a);
  }
  return out;
}

bool sed_in_place(const Args& args) {
  for (const auto& a : args) {
    if (a == "--in-place" || starts_with(a, "--in-place=")) return true;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'i' || a[i] == 'I') return true;
      if (a[i] == 'e' || a[i] == 'f' || a[i] == 'l') break;  // the rest is a value
    }
  }
  return false;
}

// Files sed edits: its non-option arguments except the script.
Args sed_files(const Args& args) {
  Args files;
  bool script_given = false;
  bool script_taken = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-e" || a == "-f" || a == "--expression" || a == "--file" || a == "-l" || a == "--line-length") {
      script_given = script_given || a != "-l";
      ++i;
      continue;
    }
    if (starts_with(a, "--expression=") || starts_with(a, "--file=")) {
      script_given = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      if (a.size() > 1 && a[1] != '-') {
        std::size_t pos = a.find_first_of("ef", 1);
        std::size_t in_place = a.find_first_of("iI", 1);
        if (pos != std::string::npos && (in_place == std::string::npos || pos < in_place)) {
          script_given = true;
          if (pos + 1 == a.size()) ++i;  // value in the next argument
        }
      }
      continue;
    }
    if (!script_given && !script_taken) {
      script_taken = true;
      continue;
    }
    files.push_back(a);
  }
  return files;
}

bool perl_in_place(const Args& args) {
  for (const auto& a : args) {
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i] == 'i') return true;
      if (std::string_view("eEMmIxFCdD").find(a[i]) != std::string_view::npos) break;
    }
  }
  return false;
}

Args perl_files(const Args& args) {
  Args files;
  bool code_given = false;
  bool script_taken = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.empty() && a[0] == '-') {
      if (a.size() > 1 && a[1] != '-') {
        std::size_t e = a.find_first_of("eE", 1);
        if (e != std::string::npos) {
          code_given = true;
          if (e + 1 == a.size()) ++i;
        }
      }
      continue;
    }
    if (!code_given && !script_taken) {
      script_taken = true;
      continue;
    }
    files.push_back(a);
  }
  return files;
}

// An interpreter whose script comes from standard input (no script file, or "-").
bool interpreter_reads_stdin(std::string_view name, const Args& args) {
  if (!is_one_of(name, {"python", "python3", "ruby", "perl", "node", "php"})) return false;
  for (const auto& a : args) {
    if (a == "-") return true;
    if (a.empty() || a[0] != '-') return false;
  }
  return true;
}

CapabilitySet stdin_script_caps(std::string_view name, const Args& args) {
  CapabilitySet set;
  if (commands::is_shell(name) && commands::shell_reads_stdin(args)) set.insert(Capability::PipeToShell);
  if (interpreter_reads_stdin(name, args)) set.insert(Capability::ExecDynamic);
  return set;
}

class Walker {
 public:
  Walker(std::string_view text, const Context& ctx) : text_(text), ctx_(ctx) {}

  CapabilitySet walk(TSNode n, int depth);
  CapabilitySet command(TSNode n, int depth);
  CapabilitySet pipeline(TSNode n, int depth);
  CapabilitySet redirect(TSNode n, int depth);
  CapabilitySet substitutions(TSNode n, int depth);
  CapabilitySet document_stdin(TSNode statement, int depth);

 private:
  std::string_view text_;
  const Context& ctx_;
};

CapabilitySet too_deep() { return CapabilitySet{Capability::ExecDynamic}; }

std::optional<TSNode> find_command(TSNode n, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  if (kind(n) == "command") return n;
  for (TSNode c : children(n)) {
    if (auto found = find_command(c, depth + 1)) return found;
  }
  return std::nullopt;
}

// Standard input of the command comes from a heredoc or herestring among
// these redirect nodes.
bool has_document_stdin(const std::vector<TSNode>& nodes, std::string_view text) {
  for (TSNode r : nodes) {
    if (!is_document_redirect(kind(r))) continue;
    bool stdin_fd = true;
    for (TSNode c : children(r)) {
      if (kind(c) == "file_descriptor") stdin_fd = node_text(c, text) == "0";
    }
    if (stdin_fd) return true;
  }
  return false;
}

CapabilitySet Walker::walk(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  std::string_view k = kind(n);
  CapabilitySet set;
  if (ts_node_is_error(n) || k == "ERROR") {
    // Unreadable, but the commands the parser still recognised inside it
    // are reported too.
    set.insert(Capability::ExecDynamic);
    for (TSNode c : children(n)) {
      if (ts_node_is_named(c)) set |= walk(c, depth + 1);
    }
    return set;
  }
  if (k == "command") return command(n, depth);
  if (k == "pipeline") {
    for (TSNode c : children(n)) set |= walk(c, depth + 1);
    set |= pipeline(n, depth);
    return set;
  }
  if (k == "variable_assignment") return substitutions(n, depth);
  if (is_redirect(k)) return redirect(n, depth);
  if (k == "redirected_statement") {
    for (TSNode c : children(n)) set |= is_redirect(kind(c)) ? redirect(c, depth + 1) : walk(c, depth + 1);
    set |= document_stdin(n, depth);
    return set;
  }
  for (TSNode c : children(n)) {
    if (ts_node_is_named(c) || ts_node_is_error(c)) set |= walk(c, depth + 1);
  }
  return set;
}

// Every command or process substitution below `n`, wherever it sits in a
// word (quoted, concatenated, in an assignment or a parameter operation).
CapabilitySet Walker::substitutions(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  for (TSNode c : children(n)) {
    std::string_view k = kind(c);
    if (is_substitution(k) || ts_node_is_error(c)) {
      set |= walk(c, depth + 1);
    } else if (ts_node_is_named(c)) {
      set |= substitutions(c, depth + 1);
    }
  }
  return set;
}

CapabilitySet Walker::command(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  CommandParts parts = extract_command_parts(n, text_, ctx_);
  std::vector<TSNode> kids = children(n);
  if (!parts.name) {
    set.insert(Capability::ExecDynamic);
  } else {
    set |= classify_words(*parts.name, parts.args, ctx_, has_document_stdin(kids, text_), depth + 1);
  }
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (is_redirect(k)) {
      set |= redirect(c, depth + 1);
    } else if (is_substitution(k) || ts_node_is_error(c)) {
      set |= walk(c, depth + 1);
    } else if (ts_node_is_named(c)) {
      set |= substitutions(c, depth + 1);
    }
  }
  return set;
}

CapabilitySet Walker::document_stdin(TSNode statement, int depth) {
  std::vector<TSNode> kids = children(statement);
  if (!has_document_stdin(kids, text_)) return {};
  std::optional<TSNode> target;
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (!ts_node_is_named(c) || is_redirect(k)) continue;
    if (k == "command") {
      target = c;
    } else if (k == "pipeline") {
      // The redirect belongs to the last stage.
      std::optional<TSNode> last;
      for (TSNode s : children(c)) {
        if (ts_node_is_named(s)) last = s;
      }
      if (last) target = find_command(*last, depth + 1);
    }
    break;
  }
  if (!target) return {};
  CommandParts parts = extract_command_parts(*target, text_, ctx_);
  if (!parts.name) return {};
  wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
  if (!u.command) return {};
  return stdin_script_caps(commands::last_component(*u.command), u.args);
}

CapabilitySet Walker::pipeline(TSNode n, int depth) {
  CapabilitySet set;
  std::vector<TSNode> kids = children(n);
  // Inside a heredoc redirect the grammar nests the rest of the line as a
  // pipeline that begins with "|": its first stage is already a later one.
  bool continuation = !kids.empty() && !ts_node_is_named(kids.front()) &&
                      (kind(kids.front()) == "|" || kind(kids.front()) == "|&");
  bool first = !continuation;
  for (TSNode c : kids) {
    if (!ts_node_is_named(c)) continue;
    std::optional<TSNode> stage = find_command(c, depth + 1);
    if (!stage) continue;
    if (first) {
      first = false;
      continue;
    }
    CommandParts parts = extract_command_parts(*stage, text_, ctx_);
    if (!parts.name) continue;
    wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
    if (!u.command) continue;
    if (commands::is_shell(*u.command) && commands::shell_reads_stdin(u.args)) set.insert(Capability::PipeToShell);
  }
  return set;
}

CapabilitySet Walker::redirect(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  std::string_view k = kind(n);
  CapabilitySet set;
  std::vector<TSNode> kids = children(n);
  if (k == "heredoc_redirect") {
    // The grammar nests the rest of the line here (pipes, lists, further
    // redirects), and the body's substitutions run when the word is unquoted.
    for (TSNode c : kids) {
      std::string_view ck = kind(c);
      if (ck == "heredoc_start" || ck == "heredoc_end" || ck == "file_descriptor") continue;
      if (is_redirect(ck)) {
        set |= redirect(c, depth + 1);
      } else if (ts_node_is_named(c) || ts_node_is_error(c)) {
        set |= walk(c, depth + 1);
      }
    }
    return set;
  }
  if (k == "herestring_redirect") {
    for (TSNode c : kids) {
      if (ts_node_is_named(c) || ts_node_is_error(c)) set |= walk(c, depth + 1);
    }
    return set;
  }
  if (kids.empty()) return set;
  set |= substitutions(n, depth + 1);
  TSNode target = kids.back();
  std::size_t start = ts_node_start_byte(n);
  std::size_t target_start = ts_node_start_byte(target);
  std::string_view op =
      target_start > start ? text_.substr(start, std::min(target_start, text_.size()) - start) : std::string_view();
  while (!op.empty() && (op.front() == ' ' || op.front() == '\t' || op.front() == '\n')) op.remove_prefix(1);
  while (!op.empty() && (op.back() == ' ' || op.back() == '\t' || op.back() == '\n')) op.remove_suffix(1);
  bool writes = op.find('>') != std::string_view::npos;
  bool reads = op.find('<') != std::string_view::npos && op.find("<<") == std::string_view::npos;

  // The target is read as bash reads a word; one whose value is only known
  // at run time (unknown variable, substitution) cannot be placed.
  Unquoted u;
  if (!unquote_node(target, text_, ctx_, WordMode::Argument, true, depth + 1, u)) {
    if (writes) set.insert(Capability::WriteOutsideRepo);
    if (writes || reads) set.insert(Capability::ExecDynamic);
    return set;
  }
  const std::string& word = u.text;
  auto path = paths::normalize_path(word, ctx_);
  if (!path) {
    if (writes) set.insert(Capability::WriteOutsideRepo);
    return set;
  }
  if (paths::is_dev_null(*path)) return set;
  bool secret = paths::is_sensitive_path(*path, ctx_);
  if (writes) {
    bool inside = paths::is_inside_repo(*path, ctx_) || paths::is_scratch_path(*path);
    set.insert(inside ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
    if (secret) set.insert(Capability::ReadSecretPath);
  } else if (reads && secret) {
    set.insert(Capability::ReadSecretPath);
  }
  return set;
}

void apply_path_rules(std::string_view name, const Args& args, const Context& ctx, CapabilitySet& set) {
  PathRules rules{ctx, set};
  Args path_args = extract_path_args(args);
  if (is_one_of(name, {"cat", "awk", "sed", "cut", "xxd", "wc", "tr", "od", "less", "more", "head", "tail", "grep",
                       "sort", "uniq", "diff", "file", "stat", "strings", "hexdump"})) {
    for (const auto& p : path_args) rules.secret_read(p);
  }
  if (is_one_of(name, {"rm", "rmdir", "unlink"})) {
    for (const auto& p : path_args) rules.remove(p);
    if (path_args.empty()) {
      for (const auto& a : args) {
        if (a.find('$') != std::string::npos) {
          set.insert(Capability::ExecDynamic);
          break;
        }
      }
    }
  }
  if (is_one_of(name, {"touch", "mkdir", "tee"})) {
    for (const auto& p : path_args) rules.write(p);
  }
  if (is_one_of(name, {"chmod", "chown", "chgrp"})) {
    // A target only known at run time may lie anywhere.
    for (const auto& p : path_args) rules.write(p);
  }
  if (is_one_of(name, {"cp", "mv", "install"}) && !path_args.empty()) {
    for (std::size_t i = 0; i + 1 < path_args.size(); ++i) rules.secret_read(path_args[i]);
    rules.copy_destination(path_args.back());
  }
  if (name == "dd") {
    for (const auto& a : args) {
      if (a.size() < 3) continue;
      if (starts_with(a, "of=")) rules.write(std::string_view(a).substr(3));
      if (starts_with(a, "if=")) rules.secret_read(std::string_view(a).substr(3));
    }
  }
  if (name == "truncate") {
    for (const auto& p : path_args_skipping(args, {"-s", "--size", "-r", "--reference"})) rules.write(p);
  }
  if (name == "ln") {
    Args ln_args = path_args_skipping(args, {"-S", "--suffix", "-t", "--target-directory"});
    std::optional<std::string> dest;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if ((args[i] == "-t" || args[i] == "--target-directory") && i + 1 < args.size()) dest = args[i + 1];
      if (starts_with(args[i], "--target-directory=")) dest = args[i].substr(19);
    }
    if (!dest && !ln_args.empty()) {
      if (ln_args.size() >= 2) {
        dest = ln_args.back();
        ln_args.pop_back();
      } else {
        dest = ".";  // the link is made in the working folder
      }
    }
    for (const auto& p : ln_args) rules.secret_read(p);
    if (dest) rules.write(*dest);
  }
  if (name == "sed" && sed_in_place(args)) {
    for (const auto& f : sed_files(args)) rules.write(f);
  }
  if (name == "perl" && perl_in_place(args)) {
    for (const auto& f : perl_files(args)) rules.write(f);
  }
}

// find: -delete removes below the start paths; -exec and friends run a
// command, classified like any other with "{}" standing for the start paths.
void classify_find(const Args& args, const Context& ctx, int depth, CapabilitySet& set) {
  std::size_t i = 0;
  while (i < args.size() && is_one_of(args[i], {"-H", "-L", "-P"})) ++i;
  if (i < args.size() && args[i] == "-D") i += 2;
  Args starts;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((!a.empty() && a[0] == '-') || a == "(" || a == "!" || a == ")" || a == ",") break;
    starts.push_back(a);
  }
  if (starts.empty()) starts.push_back(".");
  PathRules rules{ctx, set};
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-delete") {
      for (const auto& s : starts) rules.remove(s);
      continue;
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
      set |= classify_words(words.front(), rest, ctx, false, depth + 1);
    }
    i = j;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> expand_simple_vars(std::string_view word, const Context& ctx) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    char c = word[i];
    if (c == '\\') {
      if (i + 1 < word.size()) out += word[i + 1];
      i += 2;
      continue;
    }
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 == word.size()) return std::nullopt;
    bool braced = word[i + 1] == '{';
    std::size_t j = i + (braced ? 2 : 1);
    std::size_t name_start = j;
    while (j < word.size()) {
      char32_t cp = 0;
      std::size_t len = paths::decode_utf8(word, j, &cp);
      if (!paths::is_name_char(cp)) break;
      j += len;
    }
    std::string_view name = word.substr(name_start, j - name_start);
    if (braced) {
      if (j >= word.size() || word[j] != '}') return std::nullopt;
      ++j;
    }
    if (name.empty()) return std::nullopt;
    if (name == "HOME") {
      if (auto h = paths::path_text(ctx.home)) out += *h;
    } else {
      auto it = ctx.vars.find(std::string(name));
      if (it == ctx.vars.end()) return std::nullopt;
      out += it->second;
    }
    i = j;
  }
  return out;
}

std::vector<std::string> extract_path_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.empty() || a[0] != '-') out.push_back(a);
  }
  return out;
}

CommandParts extract_command_parts(const TSNode& node, std::string_view text, const Context& ctx) {
  CommandParts parts;
  bool name_seen = false;
  for (TSNode c : children(node)) {
    std::string_view k = kind(c);
    if (k == "command_name") {
      name_seen = true;
      std::vector<TSNode> inner = children(c);
      if (inner.empty()) continue;
      TSNode first = inner.front();
      std::string_view fk = kind(first);
      if (fk == "simple_expansion" || fk == "expansion") {
        std::string_view name = node_text(first, text);
        while (!name.empty() && name.front() == '$') name.remove_prefix(1);
        while (!name.empty() && name.front() == '{') name.remove_prefix(1);
        while (!name.empty() && name.back() == '}') name.remove_suffix(1);
        auto it = ctx.vars.find(std::string(name));
        if (it == ctx.vars.end()) return CommandParts{};
        parts.name = it->second;
        continue;
      }
      // Quotes and escapes are removed as bash would; a command word that
      // still depends on run time (substitution, unknown variable, glob)
      // leaves the command unknown.
      Unquoted u;
      if (!unquote_node(first, text, ctx, WordMode::CommandName, true, 0, u)) return CommandParts{};
      parts.name = std::move(u.text);
      continue;
    }
    if (is_redirect(k) || k == "variable_assignment") continue;
    if (!ts_node_is_named(c)) continue;
    if (!name_seen && (k == "word" || k == "raw_string" || k == "concatenation" || k == "string")) {
      name_seen = true;
      Unquoted u;
      if (!unquote_node(c, text, ctx, WordMode::CommandName, true, 0, u)) return CommandParts{};
      parts.name = std::move(u.text);
      continue;
    }
    if (k == "simple_expansion" || k == "expansion") {
      parts.args.push_back(expansion_argument(node_text(c, text), ctx));
    } else if (is_substitution(k)) {
      parts.args.emplace_back(node_text(c, text));
    } else if (k == "word" || k == "raw_string" || k == "concatenation" || k == "string" || k == "ansi_c_string" ||
               k == "translated_string" || k == "number") {
      append_argument(c, text, ctx, parts.args);
    } else if (!node_text(c, text).empty()) {
      parts.args.emplace_back(node_text(c, text));
    }
  }
  return parts;
}

CapabilitySet classify_words(std::string_view word, const std::vector<std::string>& args, const Context& ctx,
                             bool stdin_is_document, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  wrappers::Unwrapped u = wrappers::unwrap_command(word, args);
  for (const auto& w : u.wrappers) {
    if (commands::is_priv_esc_command(w)) set.insert(Capability::PrivilegeEscalation);
  }
  if (!u.command) return set;
  std::string_view name = commands::last_component(*u.command);
  set |= commands::classify_command(*u.command, u.args);
  apply_path_rules(name, u.args, ctx, set);
  if (stdin_is_document) set |= stdin_script_caps(name, u.args);
  if (name == "find") classify_find(u.args, ctx, depth, set);
  if (name == "xargs") {
    if (auto idx = commands::xargs_command_index(u.args)) {
      Args rest(u.args.begin() + static_cast<std::ptrdiff_t>(*idx) + 1, u.args.end());
      set |= classify_words(u.args[*idx], rest, ctx, false, depth + 1);
    }
  }
  return set;
}

CapabilitySet walk_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx).walk(node, depth);
}

CapabilitySet classify_command_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx).command(node, depth);
}

CapabilitySet classify_pipeline(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx).pipeline(node, depth);
}

CapabilitySet classify_redirect(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx).redirect(node, depth);
}

std::optional<TSNode> find_command_node(const TSNode& node) { return find_command(node, 0); }

}  // namespace tolk::walker
