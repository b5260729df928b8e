#include "walker.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <initializer_list>

#include "commands.h"
#include "paths.h"
#include "programs.h"
#include "wrappers.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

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
      } else if (auto it = ctx.vars.find(prefix == "~+" ? "PWD" : prefix == "~-" ? "OLDPWD" : "");
                 it != ctx.vars.end()) {
        out.text += it->second;  // the working folder, the one before it
        i = 2;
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
  if (k == "brace_expression") {
    // A sequence such as {1..3}: its words are digits only, so the literal
    // text lies where they do; alternatives around it still expand.
    out.text += t;
    out.brace = true;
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

// Comma brace expansion ("a{b,c}d" -> abd acd), bounded in nesting and in
// the number of words one argument gives. Past either bound the words keep
// their braces, which the path rules read as only known at run time.
constexpr int kBraceDepth = 8;
constexpr std::size_t kBraceWords = 64;

void expand_braces(const std::string& word, std::vector<std::string>& out, std::size_t first, int budget) {
  auto group = paths::find_brace_alternatives(word);
  if (!group || budget <= 0 || out.size() - first >= kBraceWords) {
    out.push_back(word);
    return;
  }
  std::size_t open = group->first;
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
  for (const auto& a : alts) expand_braces(prefix + a + suffix, out, first, budget - 1);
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
  expand_braces(u.text, args, args.size(), kBraceDepth);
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
// Places

// Where a word on the command line points. Relative words start from the
// working folder, which a cd earlier on the line may have moved.
struct Loc {
  std::optional<std::string> path;  // absolute and folded; nothing when only run time can tell
  bool left = false;                // below a folder outside the project that a cd on the line moved to
  std::string below_unknown;        // without a path: the relative word, below a folder only run time knows
  friend bool operator==(const Loc&, const Loc&) = default;
};
using Locs = std::vector<Loc>;

// Beyond this many possible places the walker stops telling them apart.
constexpr std::size_t kMaxLocs = 8;

void add_loc(Locs& locs, Loc loc) {
  if (std::find(locs.begin(), locs.end(), loc) == locs.end()) locs.push_back(std::move(loc));
}

Locs merge_locs(Locs a, const Locs& b) {
  for (const auto& l : b) add_loc(a, l);
  if (a.size() > kMaxLocs) return Locs{Loc{}};
  return a;
}

Locs start_locs(const Context& ctx) { return Locs{Loc{ctx.cwd.native(), false, {}}}; }

// The places an expanded word names: one for each folder a relative word
// may start from.
Locs place_in(const std::string& expanded, const Locs& from) {
  if (!expanded.empty() && expanded[0] == '/') return Locs{Loc{paths::fold_path(expanded), false, {}}};
  Locs out;
  for (const Loc& base : from) {
    if (!base.path) {
      add_loc(out, Loc{std::nullopt, true, expanded});
      continue;
    }
    add_loc(out, Loc{paths::fold_path(*base.path + "/" + expanded), base.left, {}});
  }
  return out;
}

// The places a word names, "~" and its variables expanded; nothing known
// when one of them cannot be.
Locs resolve_in(std::string_view word, const Context& ctx, const Locs& from) {
  auto expanded = paths::expand_word(word, ctx);
  if (!expanded) return Locs{Loc{}};
  return place_in(*expanded, from);
}

// ---------------------------------------------------------------------------
// What a file argument may name

// A word read as a pattern of the names it may give at run time: each part
// that only run time knows (a variable without a known value, a command,
// arithmetic or process substitution, "~-") stands for "*" within its path
// component, and each value that ${X:-word} and its kin may take gives one
// more shape. The word may be as written (quotes and all) or already
// unquoted; either way quotes are dropped and a leading "~" names the home
// folder ("~name" too: it may be ours under another name), "~+" the working
// folder.
struct Shape {
  std::string text;
  bool leads = false;   // begins with a part only run time knows
  bool trails = false;  // ends with one
};

struct Shapes {
  std::vector<Shape> list{Shape{}};
  bool names_secret = false;  // a substitution whose text may print a secret's name
  bool too_many = false;      // more shapes than are followed: the word may name anything
};

// Shapes followed per word, and the nesting of ${...} read inside each other.
constexpr std::size_t kMaxShapes = 16;
constexpr int kShapeDepth = 8;

void shape_text(Shapes& s, std::string_view t) {
  if (t.empty()) return;
  for (Shape& sh : s.list) {
    sh.text += t;
    sh.trails = false;
  }
}

void shape_hole(Shapes& s) {
  for (Shape& sh : s.list) {
    if (sh.text.empty()) sh.leads = true;
    if (!sh.trails) sh.text += '*';  // two unknown parts in a row are one
    sh.trails = true;
  }
}

// Each shape continues with each of the alternatives.
void shape_choice(Shapes& s, const std::vector<Shapes>& alternatives) {
  std::vector<Shape> out;
  for (const Shape& head : s.list) {
    for (const Shapes& alt : alternatives) {
      s.names_secret = s.names_secret || alt.names_secret;
      s.too_many = s.too_many || alt.too_many;
      for (const Shape& tail : alt.list) {
        if (out.size() == kMaxShapes) {
          s.too_many = true;
          break;
        }
        Shape joined = head;
        std::string_view rest = tail.text;
        if (head.trails && tail.leads) rest.remove_prefix(1);
        if (head.text.empty()) joined.leads = tail.leads;
        joined.text += rest;
        if (!tail.text.empty()) joined.trails = tail.trails;
        out.push_back(std::move(joined));
      }
    }
  }
  s.list = std::move(out);
}

Shapes hole_shapes() {
  Shapes s;
  shape_hole(s);
  return s;
}

// The index of the character that closes what opens at `open` (one of "(",
// "{" or "`"), quotes and backslashes inside taken into account; npos when
// it stays open.
std::size_t closing(std::string_view w, std::size_t open) {
  const char o = w[open];
  const char c = o == '(' ? ')' : o == '{' ? '}' : '`';
  int level = 1;
  for (std::size_t i = open + 1; i < w.size(); ++i) {
    const char ch = w[i];
    if (ch == '\\') {
      ++i;
    } else if (o == '`') {
      if (ch == '`') return i;
    } else if (ch == '\'') {
      i = w.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (ch == '"') {
      for (++i; i < w.size() && w[i] != '"'; ++i) {
        if (w[i] == '\\') ++i;
      }
      if (i >= w.size()) return std::string_view::npos;
    } else if (ch == o) {
      ++level;
    } else if (ch == c && --level == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_special_parameter(char c) { return std::string_view("@*#?-$!0123456789").find(c) != std::string_view::npos; }

// The value of a variable as the path rules know it: HOME, and what `vars`
// holds (the working folder as PWD where the walker knows it).
std::optional<std::string> known_value(std::string_view name, const Context& ctx) {
  if (name == "HOME") return paths::path_text(ctx.home);
  auto it = ctx.vars.find(std::string(name));
  if (it == ctx.vars.end()) return std::nullopt;
  return it->second;
}

class ShapeReader {
 public:
  explicit ShapeReader(const Context& ctx) : ctx_(ctx) {}

  Shapes read(std::string_view w, int depth) {
    Shapes s;
    if (depth > kShapeDepth) {
      s.too_many = true;  // nested past what is followed: may name anything
      return s;
    }
    std::size_t i = tilde(w, s);
    bool in_double = false;
    while (i < w.size()) {
      const char c = w[i];
      if (c == '"') {
        in_double = !in_double;
        ++i;
      } else if (c == '\\') {
        if (i + 1 < w.size()) shape_text(s, w.substr(i + 1, 1));
        i += 2;
      } else if (c == '\'' && !in_double) {
        std::size_t end = w.find('\'', i + 1);
        if (end == std::string_view::npos) end = w.size();
        shape_text(s, w.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '`') {
        i = substitution(w, i, i + 1, s);
      } else if (c == '$') {
        i = dollar(w, i, in_double, depth, s);
      } else if ((c == '<' || c == '>') && !in_double && i + 1 < w.size() && w[i + 1] == '(') {
        i = substitution(w, i + 1, i + 2, s);
      } else {
        shape_text(s, w.substr(i, 1));
        ++i;
      }
    }
    return s;
  }

 private:
  // A leading "~" and its prefix (up to the first "/"); where the rest of
  // the word begins.
  std::size_t tilde(std::string_view w, Shapes& s) {
    if (w.empty() || w[0] != '~') return 0;
    const std::size_t end = std::min(w.find('/'), w.size());
    const std::string_view prefix = w.substr(1, end - 1);
    if (prefix.find_first_of("\"'\\$`") != std::string_view::npos) return 0;
    std::optional<std::string> value;
    if (prefix == "+") {
      value = known_value("PWD", ctx_);
    } else if (prefix == "-") {
      value = known_value("OLDPWD", ctx_);
    } else if (prefix.empty() || (prefix[0] != '+' && prefix[0] != '-' && (prefix[0] < '0' || prefix[0] > '9'))) {
      value = paths::path_text(ctx_.home);  // ours, or a user's who may be us
    }
    if (value) {
      shape_text(s, *value);
    } else {
      shape_hole(s);
    }
    return end;
  }

  // $(...), `...`, <(...): a part only run time knows. `inner` is where its
  // text begins, `open` the character that opens it.
  std::size_t substitution(std::string_view w, std::size_t open, std::size_t inner, Shapes& s) {
    std::size_t end = closing(w, open);
    if (end == std::string_view::npos) end = w.size();
    s.names_secret = s.names_secret || paths::may_name_secret(w.substr(inner, end - inner));
    shape_hole(s);
    return end + 1;
  }

  std::size_t dollar(std::string_view w, std::size_t i, bool in_double, int depth, Shapes& s) {
    if (i + 1 >= w.size()) {
      shape_text(s, "$");
      return i + 1;
    }
    const char n = w[i + 1];
    if (n == '(') return substitution(w, i + 1, i + 2, s);  // also $((...)): digits, but any
    if (n == '{') {
      std::size_t end = closing(w, i + 1);
      if (end == std::string_view::npos) end = w.size();
      parameter(w.substr(i + 2, end - i - 2), depth, s);
      return end + 1;
    }
    if (n == '\'' && !in_double) {
      std::size_t end = i + 2;
      while (end < w.size() && w[end] != '\'') end += w[end] == '\\' ? 2 : 1;
      end = std::min(end, w.size());
      if (auto v = unquote_ansi_c(w.substr(i, std::min(end + 1, w.size()) - i))) {
        shape_text(s, *v);
      } else {
        shape_hole(s);
      }
      return end + 1;
    }
    if (n == '"') return i + 1;  // $"..." is a double-quoted string
    if (is_special_parameter(n)) {
      shape_hole(s);
      return i + 2;
    }
    std::size_t j = i + 1;
    while (j < w.size()) {
      char32_t cp = 0;
      const std::size_t len = paths::decode_utf8(w, j, &cp);
      if (!paths::is_name_char(cp)) break;
      j += len;
    }
    if (j == i + 1) {
      shape_text(s, "$");
      return i + 1;
    }
    variable(w.substr(i + 1, j - i - 1), s);
    return j;
  }

  void variable(std::string_view name, Shapes& s) {
    if (auto v = known_value(name, ctx_)) {
      shape_text(s, *v);
    } else {
      shape_hole(s);
    }
  }

  // The inside of ${...}. A default or alternate value (":-", "-", ":=",
  // "=", ":+", "+") is text the word may become, and so is a replacement's
  // new text within the value; every other operation on a value gives one
  // only run time knows.
  void parameter(std::string_view inner, int depth, Shapes& s) {
    if (inner.empty() || inner[0] == '#' || inner[0] == '!') {
      shape_hole(s);
      return;
    }
    std::size_t j = 0;
    if (is_special_parameter(inner[0])) {
      j = 1;
    } else {
      while (j < inner.size()) {
        char32_t cp = 0;
        const std::size_t len = paths::decode_utf8(inner, j, &cp);
        if (!paths::is_name_char(cp)) break;
        j += len;
      }
    }
    const std::string_view name = inner.substr(0, j);
    std::string_view op = inner.substr(j);
    const std::optional<std::string> value =
        j == 0 || is_special_parameter(inner[0]) ? std::nullopt : known_value(name, ctx_);
    if (op.empty()) {
      value ? shape_text(s, *value) : shape_hole(s);
      return;
    }
    if (op[0] == '/') {
      // A replacement: the value with the new text somewhere in it.
      std::size_t sep = std::string_view::npos;
      for (std::size_t k = op.size() > 1 && op[1] == '/' ? 2 : 1; k < op.size(); ++k) {
        if (op[k] == '\\') {
          ++k;
        } else if (op[k] == '/') {
          sep = k;
          break;
        }
      }
      shape_hole(s);
      if (sep != std::string_view::npos) {
        shape_choice(s, {read(op.substr(sep + 1), depth + 1)});
        shape_hole(s);
      }
      return;
    }
    if (op[0] == ':') op.remove_prefix(1);
    if (op.empty() || std::string_view("-=+?").find(op[0]) == std::string_view::npos) {
      shape_hole(s);
      return;
    }
    const char kind = op[0];
    const std::string_view word = op.substr(1);
    if (kind == '?') {
      value ? shape_text(s, *value) : shape_hole(s);
    } else if (kind == '+') {
      if (value) {
        shape_choice(s, {read(word, depth + 1)});
      } else {
        shape_choice(s, {Shapes{}, read(word, depth + 1)});
      }
    } else if (value) {
      shape_text(s, *value);
    } else {
      shape_choice(s, {hole_shapes(), read(word, depth + 1)});
    }
  }

  const Context& ctx_;
};

// The shapes of a word, brace alternatives expanded.
Shapes read_shapes(std::string_view word, const Context& ctx) {
  Shapes s = ShapeReader(ctx).read(word, 0);
  std::vector<Shape> out;
  for (const Shape& sh : s.list) {
    if (!paths::has_brace_alternatives(sh.text)) {
      out.push_back(sh);
      continue;
    }
    std::vector<std::string> words;
    expand_braces(sh.text, words, 0, kBraceDepth);
    for (auto& w : words) {
      if (paths::has_brace_alternatives(w) || out.size() == kMaxShapes * 4) s.too_many = true;
      out.push_back(Shape{std::move(w), sh.leads, sh.trails});
    }
  }
  s.list = std::move(out);
  return s;
}

// ---------------------------------------------------------------------------
// Path rules

struct PathRules {
  const Context& ctx;
  const Locs& cwd;
  CapabilitySet& set;

  Locs resolve(std::string_view word) const { return resolve_in(word, ctx, cwd); }

  // Inside the repository, or scratch. A scratch folder itself, or a pattern
  // among its entries, is shared with other programs: only a named entry
  // below it is scratch, except where it is a `folder` that gets new entries
  // (a copy's destination).
  bool counts_inside(const Loc& l, bool folder) const {
    if (!l.path || l.left) return false;
    const std::string& p = *l.path;
    if (paths::is_inside_repo(p, ctx)) return true;
    return paths::is_scratch_entry(p) || (folder && paths::is_scratch_root(p));
  }
  // A file name such as ".env" is secret wherever its folder lies; a
  // credential folder of the home folder is secret itself too.
  bool secret(const Loc& l) const { return read_secret_at(l, false); }
  // Secret to a command that reads it: with `trees` (the command reads the
  // whole tree below a folder) also a folder above a secret location.
  bool read_secret_at(const Loc& l, bool trees) const {
    if (l.path) return paths::is_secret(*l.path, ctx, trees);
    return !l.below_unknown.empty() && paths::is_sensitive_path(paths::fold_path("/" + l.below_unknown), ctx);
  }

  // Whether a command that reads what `word` names reads a secret. Each
  // shape of the word counts: a part only run time knows stands for any
  // name in its place (as "*" does). One that begins the word may be any
  // folder, so the rest counts below the home folder too; one that ends it
  // may go on into folders below.
  bool reads_secret(std::string_view word, bool trees) const {
    const Shapes shapes = read_shapes(word, ctx);
    if (shapes.names_secret || shapes.too_many) return true;
    const auto at_home = paths::path_text(ctx.home);
    for (const Shape& sh : shapes.list) {
      for (const Loc& l : place_in(sh.text, cwd)) {
        if (read_secret_at(l, trees)) return true;
      }
      if (sh.leads && at_home && sh.text.size() > 1 && sh.text[1] == '/' &&
          paths::fold_path(sh.text.substr(1)) != "/" &&
          read_secret_at(Loc{paths::fold_path(*at_home + sh.text.substr(1)), false, {}}, trees))
        return true;
      if (sh.trails) {
        for (const Loc& l : place_in(sh.text + "/**", cwd)) {
          if (l.path && paths::is_sensitive_path(*l.path, ctx)) return true;
        }
      }
    }
    return false;
  }

  void secret_read(std::string_view word, bool trees = false) {
    if (reads_secret(word, trees)) set.insert(Capability::ReadSecretPath);
  }
  // A file argument of a command that reads it.
  void read(std::string_view word, bool trees = false) { secret_read(word, trees); }
  void remove(std::string_view word) {
    for (const Loc& l : resolve(word)) remove_at(l);
  }
  void remove_at(const Loc& l) {
    if (secret(l)) set.insert(Capability::ReadSecretPath);
    if (!l.path) {
      set.insert(Capability::DeleteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      return;
    }
    set.insert(counts_inside(l, false) ? Capability::DeleteInsideRepo : Capability::DeleteOutsideRepo);
  }
  // A file moved away is gone from where it was; a move that starts inside
  // stays a write (of its destination) only.
  void move_source(std::string_view word) {
    for (const Loc& l : resolve(word)) {
      if (secret(l)) set.insert(Capability::ReadSecretPath);
      if (!l.path) {
        set.insert(Capability::DeleteOutsideRepo);
        set.insert(Capability::ExecDynamic);
        continue;
      }
      if (!counts_inside(l, false)) set.insert(Capability::DeleteOutsideRepo);
    }
  }
  void write(std::string_view word, bool folder = false) {
    for (const Loc& l : resolve(word)) {
      if (!l.path) {
        set.insert(Capability::WriteOutsideRepo);
        continue;
      }
      set.insert(counts_inside(l, folder) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
    }
  }
  void copy_destination(std::string_view word) {
    for (const Loc& l : resolve(word)) destination_at(l);
  }
  // A folder (or file) that receives what a command copies or unpacks.
  void destination_at(const Loc& l) {
    if (secret(l)) set.insert(Capability::ReadSecretPath);
    if (!l.path) {
      set.insert(Capability::WriteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      return;
    }
    set.insert(counts_inside(l, true) ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
  }
  // A program that works in the folder (git's work tree, make -C): what it
  // writes there matters when that folder lies outside.
  void works_in(const Loc& l) {
    if (!l.path) {
      set.insert(Capability::WriteOutsideRepo);
      set.insert(Capability::ExecDynamic);
      return;
    }
    if (!counts_inside(l, true)) set.insert(Capability::WriteOutsideRepo);
  }
};

// A command's words as GNU tools read them: "--" ends the options (every
// later word is an operand, "-x" included); a short option listed in
// `value_short` takes the rest of its cluster or the next word as its value,
// a long one listed in `value_long` (names without "--") the next word, and
// any long option may be written "--name=value". A lone "-" (standard input)
// is left out.
struct Options {
  Args operands;
  std::vector<std::pair<std::string, std::string>> values;  // option name ("t", "target-directory"), value
  std::string flags;                                        // short options without a value
  Args long_flags;                                          // long options without a value, without "--"

  bool flag(char c) const { return flags.find(c) != std::string::npos; }
  bool long_flag(std::string_view name) const {
    return std::find(long_flags.begin(), long_flags.end(), name) != long_flags.end();
  }
  // Values of the named options, in the order given.
  Args values_of(std::initializer_list<std::string_view> names) const {
    Args out;
    for (const auto& [name, value] : values) {
      if (is_one_of(name, names)) out.push_back(value);
    }
    return out;
  }
};

Options parse_options(const Args& args, std::string_view value_short = {},
                      std::initializer_list<std::string_view> value_long = {}) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      o.operands.insert(o.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      o.operands.push_back(a);
      continue;
    }
    if (a == "-") continue;
    if (a[1] == '-') {
      std::size_t eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) {
        o.values.emplace_back(std::move(name), a.substr(eq + 1));
      } else if (is_one_of(name, value_long) && i + 1 < args.size()) {
        o.values.emplace_back(std::move(name), args[++i]);
      } else {
        o.long_flags.push_back(std::move(name));
      }
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (value_short.find(a[j]) == std::string_view::npos) {
        o.flags += a[j];
        continue;
      }
      if (j + 1 < a.size()) {
        o.values.emplace_back(std::string(1, a[j]), a.substr(j + 1));
      } else if (i + 1 < args.size()) {
        o.values.emplace_back(std::string(1, a[j]), args[++i]);
      }
      break;
    }
  }
  return o;
}

bool sed_in_place(const Args& args) {
  for (const auto& a : args) {
    if (a == "--") break;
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
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done) {
      if (a == "--") {
        options_done = true;
        continue;
      }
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
    if (a == "--") break;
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
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && a == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && !a.empty() && a[0] == '-') {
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

CapabilitySet stdin_script_caps(std::string_view name, const Args& args) {
  CapabilitySet set;
  if (commands::is_shell(name) && commands::shell_reads_stdin(args)) set.insert(Capability::PipeToShell);
  if (commands::reads_program_from_stdin(name, args)) set.insert(Capability::ExecDynamic);
  return set;
}

CapabilitySet too_deep() { return CapabilitySet{Capability::ExecDynamic}; }

// One "NAME=value" (or "NAME+=value") node.
struct Assignment {
  std::string_view name;
  std::optional<TSNode> value;
  bool appends = false;
};

Assignment read_assignment(TSNode n, std::string_view text) {
  Assignment a;
  for (TSNode c : children(n)) {
    std::string_view k = kind(c);
    if (k == "variable_name") {
      a.name = node_text(c, text);
    } else if (!ts_node_is_named(c)) {
      a.appends = a.appends || k == "+=";
    } else {
      a.value = c;
    }
  }
  return a;
}

// ---------------------------------------------------------------------------
// Names the line rebinds, and command lines it runs as text

// Names that no longer run the program they name: functions the line
// defines, aliases, names rebound by hash -p or enable (also inside the
// command lines the line runs as text); with `all`, every name (the line
// changes PATH, or nests deeper than is followed).
struct Rebound {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::optional<std::string>>> hashed;  // hash -p: name, program
  bool all = false;

  bool contains(std::string_view word) const {
    return all || std::find(names.begin(), names.end(), word) != names.end();
  }
};

// What a command is classified with beyond its words.
struct Line {
  const Rebound* rebound = nullptr;
  int code_depth = 0;  // command lines run as text, nested inside each other
};

// Command lines run as text nested deeper than this are not read.
constexpr int kMaxCodeDepth = 8;

// Variables that decide which program a name runs: PATH, and bash's tables
// of aliases and remembered programs (BASH_ALIASES[ls]=cat,
// BASH_CMDS[ls]=/bin/cat).
bool is_lookup_variable(std::string_view assigned) {
  return assigned == "PATH" || starts_with(assigned, "BASH_ALIASES") || starts_with(assigned, "BASH_CMDS");
}

// Commands that give such a variable named among their arguments a value
// (read PATH, printf -v BASH_CMDS[ls], a nameref to any variable).
bool assigns_lookup_variable(std::string_view command, const Args& args) {
  const std::string_view w = commands::last_component(command);
  if (is_one_of(w, {"read", "mapfile", "readarray", "printf", "getopts", "declare", "typeset", "local", "export"})) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_lookup_variable(a); }) ||
           (is_one_of(w, {"declare", "typeset", "local"}) &&
            std::any_of(args.begin(), args.end(), [](const std::string& a) {
              return a.size() > 1 && a[0] == '-' && a.find('n') != std::string::npos;
            }));
  }
  return false;
}

// One parse of a command line given as text; the tree is released when it
// goes out of scope. Nothing when the text cannot be parsed at all.
class ParsedCode {
 public:
  explicit ParsedCode(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || text.size() > 0xffffffffu) return;
    parser_ = ts_parser_new();
    if (parser_ == nullptr || !ts_parser_set_language(parser_, tree_sitter_bash())) return;
    tree_ = ts_parser_parse_string(parser_, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  }
  ParsedCode(const ParsedCode&) = delete;
  ParsedCode& operator=(const ParsedCode&) = delete;
  ~ParsedCode() {
    if (tree_ != nullptr) ts_tree_delete(tree_);
    if (parser_ != nullptr) ts_parser_delete(parser_);
  }
  std::optional<TSNode> root() const {
    if (tree_ == nullptr) return std::nullopt;
    return ts_tree_root_node(tree_);
  }

 private:
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

// The command lines a command runs as text: a wrapper's (env -S, flock -c)
// and the command's own (trap, eval, sh -c, alias, ...), sed's "e command".
std::vector<std::string> code_lines(const wrappers::Unwrapped& u) {
  std::vector<std::string> out;
  if (u.code) out.push_back(*u.code);
  if (!u.command) return out;
  for (auto& l : commands::code_strings(*u.command, u.args).lines) out.push_back(std::move(l));
  for (auto& l : programs::inline_program_effects(*u.command, u.args).code) out.push_back(std::move(l));
  return out;
}

void collect_rebound(TSNode n, std::string_view text, const Context& ctx, int depth, int code_depth, Rebound& out);

void collect_rebound_in_code(std::string_view code, const Context& ctx, int depth, int code_depth, Rebound& out) {
  if (code_depth >= kMaxCodeDepth) {
    out.all = true;
    return;
  }
  ParsedCode parsed(code);
  if (auto root = parsed.root()) collect_rebound(*root, code, ctx, depth + 1, code_depth + 1, out);
}

void collect_rebound(TSNode n, std::string_view text, const Context& ctx, int depth, int code_depth, Rebound& out) {
  if (out.all) return;
  if (depth > kMaxDepth) {
    out.all = true;
    return;
  }
  const std::string_view k = ts_node_type(n);
  const std::string_view t = node_text(n, text);
  if (k == "variable_assignment" && is_lookup_variable(t.substr(0, t.find_first_of("+=")))) {
    out.all = true;  // any name may now run another program
  } else if (k == "declaration_command") {
    // declare -n: a name bound to another variable, PATH perhaps.
    for (TSNode c : children(n)) {
      const std::string_view option = node_text(c, text);
      if (ts_node_type(c) == std::string_view("word") && option.size() > 1 && option[0] == '-' &&
          option.find('n') != std::string_view::npos)
        out.all = true;
    }
  } else if (k == "for_statement") {
    TSNode var = ts_node_child_by_field_name(n, "variable", 8);
    if (!ts_node_is_null(var) && node_text(var, text) == "PATH") out.all = true;
  } else if (k == "function_definition") {
    TSNode name = ts_node_child_by_field_name(n, "name", 4);
    if (!ts_node_is_null(name)) {
      Unquoted u;
      if (unquote_node(name, text, ctx, WordMode::Argument, true, 0, u)) {
        out.names.push_back(u.text);
      } else {
        out.all = true;
      }
    }
  } else if (k == "command") {
    CommandParts parts = extract_command_parts(n, text, ctx);
    if (parts.name) {
      wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
      if (u.command) {
        if (assigns_lookup_variable(*u.command, u.args)) out.all = true;
        for (auto& r : commands::rebound_names(*u.command, u.args)) {
          out.names.push_back(r.name);
          if (r.path || commands::last_component(*u.command) == "hash") out.hashed.emplace_back(r.name, r.path);
        }
      }
      for (const auto& line : code_lines(u)) collect_rebound_in_code(line, ctx, depth, code_depth, out);
    }
  }
  for (TSNode c : children(n)) collect_rebound(c, text, ctx, depth + 1, code_depth, out);
}

Rebound rebound_on_line(TSNode root, std::string_view text, const Context& ctx) {
  Rebound out;
  collect_rebound(root, text, ctx, 0, 0, out);
  return out;
}

CapabilitySet classify_code(std::string_view code, const Context& ctx, const Locs& cwd, const Line& line, int depth);

CapabilitySet classify_words_at(std::string_view word, const Args& args, const Context& ctx, const Locs& cwd,
                                bool stdin_is_document, int depth, const Line& line);

// git subcommands that write files of the work tree.
bool writes_work_tree(std::string_view sub, const Args& rest) {
  if (sub == "reset") {
    return std::any_of(rest.begin(), rest.end(),
                       [](const std::string& a) { return is_one_of(a, {"--hard", "--merge", "--keep"}); });
  }
  return is_one_of(sub, {"checkout", "switch", "restore", "merge", "pull", "rebase", "stash", "apply", "am",
                         "cherry-pick", "revert", "rm", "mv"});
}

// git works in its work tree: -C options (each relative to the one before),
// then --work-tree.
void git_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  commands::GitGlobals globals = commands::git_globals(args);
  if (!globals.subcommand) return;
  Locs where = cwd;
  for (const auto& dir : globals.dirs) {
    if (!dir.empty()) where = resolve_in(dir, ctx, where);  // an empty -C changes nothing
  }
  if (globals.work_tree) where = resolve_in(*globals.work_tree, ctx, where);
  std::size_t i = *globals.subcommand;
  const std::string& sub = args[i];
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  if (sub == "clean") {
    // Only these exact forms force the clean.
    bool forced = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
      return is_one_of(a, {"-f", "-fd", "-fdx", "--force"});
    });
    if (forced) {
      for (const Loc& l : where) rules.remove_at(l);
    }
  } else if (writes_work_tree(sub, rest)) {
    for (const Loc& l : where) rules.works_in(l);
  }
}

// make and ninja build in the folder -C names (each -C relative to the one
// before).
void build_path_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd,
                      PathRules& rules) {
  Options o = name == "ninja" ? parse_options(args, "Cfjkldtw")
                              : parse_options(args, "CfIoWE",
                                              {"directory", "file", "makefile", "include-dir", "old-file",
                                               "assume-old", "what-if", "new-file", "assume-new", "eval"});
  Locs where = cwd;
  for (const auto& dir : o.values_of({"C", "directory"})) where = resolve_in(dir, ctx, where);
  for (const Loc& l : where) rules.works_in(l);
}

// tar's options: the first word may be a cluster of letters without "-",
// whose values follow it in order.
Options tar_options(const Args& args) {
  constexpr std::string_view kValueLetters = "bCfFgHIKLNTVX";
  Args rest = args;
  std::string old_flags;
  std::vector<std::pair<std::string, std::string>> old_values;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    std::size_t next = 1;
    for (char c : args[0]) {
      if (kValueLetters.find(c) == std::string_view::npos) {
        old_flags += c;
      } else if (next < args.size()) {
        old_values.emplace_back(std::string(1, c), args[next++]);
      }
    }
    rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(next, args.size())), args.end());
  }
  Options o = parse_options(rest, kValueLetters,
                            {"file", "directory", "exclude", "exclude-from", "files-from", "transform", "xform",
                             "owner", "group", "mode", "mtime", "newer", "after-date", "newer-mtime", "label",
                             "use-compress-program", "blocking-factor", "record-size", "tape-length", "format",
                             "strip-components", "suffix", "to-command", "info-script", "new-volume-script",
                             "checkpoint-action", "index-file", "rmt-command", "rsh-command", "volno-file",
                             "listed-incremental", "level", "warning", "exclude-tag", "exclude-tag-under",
                             "exclude-tag-all"});
  o.flags += old_flags;
  o.values.insert(o.values.begin(), old_values.begin(), old_values.end());
  return o;
}

bool tar_extracts(const Options& o) { return o.flag('x') || o.long_flag("extract") || o.long_flag("get"); }

bool tar_writes_archive(const Options& o) {
  return o.flag('c') || o.flag('r') || o.flag('u') || o.flag('A') || o.long_flag("create") ||
         o.long_flag("append") || o.long_flag("update") || o.long_flag("catenate") || o.long_flag("concatenate") ||
         o.long_flag("delete");
}

// tar: extraction writes below the -C folders (or the working folder), or
// anywhere with absolute member names; creating, appending and deleting
// write the archive.
void tar_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  const Options o = tar_options(args);
  bool extract = tar_extracts(o);
  bool writes_archive = tar_writes_archive(o);
  if (extract) {
    bool to_stdout = o.flag('O') || o.long_flag("to-stdout") || !o.values_of({"to-command"}).empty();
    if (o.flag('P') || o.long_flag("absolute-names")) rules.set.insert(Capability::WriteOutsideRepo);
    if (!to_stdout) {
      Locs where = cwd;
      for (const auto& dir : o.values_of({"C", "directory"})) where = resolve_in(dir, ctx, where);
      for (const Loc& l : where) rules.destination_at(l);
    }
  }
  if (writes_archive) {
    for (const auto& archive : o.values_of({"f", "file"})) {
      if (archive != "-") rules.write(archive);
    }
  }
}

// unzip extracts into the -d folder (or the working folder); options may
// follow the archive's name.
void unzip_path_rules(const Args& args, const Context& ctx, const Locs& cwd, PathRules& rules) {
  bool extracts = true;
  std::optional<std::string> dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      if (c == 'd' || c == 'P') {  // folder, password: the rest or the next word
        std::string value = j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
        if (c == 'd') dir = value;
        break;
      }
      if (c == ':') rules.set.insert(Capability::WriteOutsideRepo);  // keeps "../" in member names
      if (std::string_view("lvtzZpc").find(c) != std::string_view::npos) extracts = false;  // lists or prints
    }
  }
  if (!extracts) return;
  Locs where = dir ? resolve_in(*dir, ctx, cwd) : cwd;
  for (const Loc& l : where) rules.destination_at(l);
}

// Commands that never read a file's contents: a secret's name among their
// arguments reads nothing (their own rules still count deleting a secret,
// writing one through a redirect, or moving it under another name). find
// is one only while it runs no command (-exec and its kin).
bool never_reads(std::string_view name) {
  return is_one_of(name, {"ls",       "dir",      "vdir",    "test",  "[",      "touch", "mkdir", "rm",
                          "rmdir",    "unlink",   "chmod",   "chown", "chgrp",  "realpath", "readlink",
                          "basename", "dirname",  "echo",    "printf", "cd",    "pushd", "popd",  "find",
                          "which",    "type"});
}

// The words of a command that may name a file it reads: its operands, the
// values of its options ("--name=value", and what may follow the letters
// of a short option, as in -f/path or -d@file), each also taken after an
// "=", "@" or "<" in it and in pieces between those and ":" (name=@file, a
// git REV:PATH, a mount's SOURCE:TARGET, a list of folders). A few pieces
// per word.
Args read_args(const Args& args) {
  constexpr std::size_t kLetters = 12;  // letters of a short option cluster before its value
  constexpr int kPieces = 8;
  Args out;
  // The word, what follows each "=", "@" and "<" in it, and the pieces
  // between all four and ":" (SRC:DST:ro, a list of paths).
  auto take = [&out](std::string_view w) {
    out.emplace_back(w);
    if (w.find_first_of("=@<:") == std::string_view::npos) return;
    int pieces = 0;
    for (std::size_t at = w.find_first_of("=@<"); at != std::string_view::npos && pieces < kPieces;
         at = w.find_first_of("=@<", at + 1), ++pieces) {
      out.emplace_back(w.substr(at + 1));
    }
    std::size_t start = 0;
    for (pieces = 0; pieces <= kPieces; ++pieces) {
      const std::size_t at = w.find_first_of("=@<:", start);
      out.emplace_back(w.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
  };
  bool options_done = false;
  for (const auto& a : args) {
    if (options_done || a.empty() || a[0] != '-') {
      take(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a[1] == '-') {
      if (std::size_t eq = a.find('='); eq != std::string::npos) take(std::string_view(a).substr(eq + 1));
    } else if (a.size() > 2) {
      // The value may follow any of the first letters (looked at where the
      // word may name a secret at all); the pieces of the longest one are
      // those of every shorter one.
      take(std::string_view(a).substr(2));
      if (!paths::may_name_secret(a)) continue;
      for (std::size_t i = 3; i < a.size() && i < 2 + kLetters; ++i) {
        const char c = a[i - 1];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
        out.push_back(a.substr(i));
      }
    }
  }
  return out;
}

// Whether a command reads the whole tree below each folder it names:
// archivers and rsync, searchers that recurse by themselves, tar when it
// may be packing, and any other reader given -r, -R or --recursive (cp and
// scp also -a or --archive, grep also -d recurse).
bool reads_trees(std::string_view name, const Args& args) {
  if (is_one_of(name, {"rsync", "rg", "ag", "ack", "ack-grep", "zip", "7z", "7za", "7zr", "rar", "jar", "pax",
                       "mksquashfs", "mkisofs", "genisoimage", "xorriso", "xorrisofs", "borg", "restic",
                       "duplicity", "rclone"}))
    return true;
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) {
    const Options o = tar_options(args);
    const bool lists = o.flag('t') || o.long_flag("list") || o.flag('d') || o.long_flag("diff") ||
                       o.long_flag("compare");
    return tar_writes_archive(o) || !(tar_extracts(o) || lists);
  }
  const bool archive_letter = is_one_of(name, {"cp", "scp"});
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] == '-') {
      if (is_one_of(a, {"--recursive", "--dereference-recursive", "--directories=recurse"}) ||
          (archive_letter && a == "--archive") || (a == "--directories" && i + 1 < args.size() && args[i + 1] == "recurse"))
        return true;
      continue;
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'r' || c == 'R' || (archive_letter && c == 'a')) return true;
      if (c == 'd' && (a.substr(j + 1) == "recurse" || (j + 1 == a.size() && i + 1 < args.size() && args[i + 1] == "recurse")))
        return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
    }
  }
  return false;
}

bool find_runs_commands(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return is_one_of(a, {"-exec", "-execdir", "-ok", "-okdir"}); });
}

void apply_path_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd,
                      CapabilitySet& set) {
  PathRules rules{ctx, cwd, set};
  Args path_args = parse_options(args).operands;
  const bool trees = reads_trees(name, args);
  if (!never_reads(name) || (name == "find" && find_runs_commands(args))) {
    for (const auto& p : read_args(args)) rules.read(p, trees);
  }
  if (is_one_of(name, {"rm", "rmdir", "unlink"})) {
    for (const auto& p : path_args) rules.remove(p);
    if (path_args.empty()) {
      for (const auto& a : args) {
        if (a.find_first_of("$`") != std::string::npos) {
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
  if (is_one_of(name, {"cp", "mv", "install"})) {
    Options o = name == "install"
                    ? parse_options(args, "gmoSt", {"group", "mode", "owner", "suffix", "target-directory",
                                                    "strip-program"})
                    : parse_options(args, "St", {"suffix", "target-directory"});
    Args sources = o.operands;
    Args targets = o.values_of({"t", "target-directory"});
    if (name == "install" && (o.flag('d') || o.long_flag("directory"))) {
      for (const auto& d : sources) rules.write(d);  // every operand is a folder to create
      sources.clear();
    } else if (targets.empty() && !sources.empty()) {
      targets.push_back(sources.back());
      sources.pop_back();
    }
    for (const auto& t : targets) rules.copy_destination(t);
    // A move takes the whole tree below a folder along.
    for (const auto& s : sources) {
      rules.secret_read(s, trees || name == "mv");
      if (name == "mv") rules.move_source(s);
    }
  }
  if (name == "dd") {
    for (const auto& a : args) {
      if (a.size() < 3) continue;
      if (starts_with(a, "of=")) rules.write(std::string_view(a).substr(3));
      if (starts_with(a, "if=")) rules.secret_read(std::string_view(a).substr(3));
    }
  }
  if (name == "truncate") {
    for (const auto& p : parse_options(args, "sr", {"size", "reference"}).operands) rules.write(p);
  }
  if (name == "ln") {
    Options o = parse_options(args, "St", {"suffix", "target-directory"});
    Args ln_args = o.operands;
    Args targets = o.values_of({"t", "target-directory"});
    std::optional<std::string> dest;
    if (!targets.empty()) {
      dest = targets.back();
    } else if (ln_args.size() >= 2) {
      dest = ln_args.back();
      ln_args.pop_back();
    } else if (!ln_args.empty()) {
      dest = ".";  // the link is made in the working folder
    }
    // A link to a folder opens the whole tree below it under a new name.
    for (const auto& p : ln_args) rules.secret_read(p, true);
    if (dest) rules.write(*dest, true);
  }
  if (name == "sed" && sed_in_place(args)) {
    for (const auto& f : sed_files(args)) rules.write(f);
  }
  if (name == "perl" && perl_in_place(args)) {
    for (const auto& f : perl_files(args)) rules.write(f);
  }
  if (name == "git") git_path_rules(args, ctx, cwd, rules);
  if (is_one_of(name, {"make", "gmake", "ninja"})) build_path_rules(name, args, ctx, cwd, rules);
  if (is_one_of(name, {"tar", "gtar", "bsdtar"})) tar_path_rules(args, ctx, cwd, rules);
  if (name == "unzip") unzip_path_rules(args, ctx, cwd, rules);
}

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

// What a sed or awk script on the command line reads, writes and runs.
void program_rules(std::string_view name, const Args& args, const Context& ctx, const Locs& cwd, CapabilitySet& set) {
  const programs::Effects fx = programs::inline_program_effects(name, args);
  PathRules rules{ctx, cwd, set};
  for (const auto& f : fx.reads) rules.read(f);
  for (const auto& f : fx.writes) {
    rules.write(f);
    rules.secret_read(f);
  }
  if (fx.runs_unknown || fx.unknown_file) set.insert(Capability::ExecDynamic);
  if (fx.unknown_write) set.insert(Capability::WriteOutsideRepo);
}

CapabilitySet classify_words_at(std::string_view word, const Args& args, const Context& ctx, const Locs& from,
                                bool stdin_is_document, int depth, const Line& line) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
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

// ---------------------------------------------------------------------------
// The shell running the line

// What commands earlier on the line did to the shell, as far as the paths of
// later commands depend on it. Every change merges in the state before it
// (the command may fail), so a state covers each way the line may have run.
struct ShellState {
  Locs cwd;                                                     // where the shell may stand
  std::optional<Locs> oldpwd;                                   // where "cd -" goes; nothing: unknown
  std::optional<std::vector<Locs>> stack = std::vector<Locs>{};  // what pushd saved on the line; nothing: unknown
  std::optional<Args> cdpath = Args{};                          // CDPATH entries (none: unset); nothing: unknown
};

ShellState merge_states(ShellState a, const ShellState& b) {
  a.cwd = merge_locs(std::move(a.cwd), b.cwd);
  if (a.oldpwd && b.oldpwd) {
    a.oldpwd = merge_locs(std::move(*a.oldpwd), *b.oldpwd);
  } else {
    a.oldpwd.reset();
  }
  if (a.stack && b.stack && a.stack->size() == b.stack->size()) {
    for (std::size_t i = 0; i < a.stack->size(); ++i) (*a.stack)[i] = merge_locs(std::move((*a.stack)[i]), (*b.stack)[i]);
  } else {
    a.stack.reset();
  }
  if (a.cdpath && b.cdpath) {
    for (const auto& e : *b.cdpath) {
      if (std::find(a.cdpath->begin(), a.cdpath->end(), e) == a.cdpath->end()) a.cdpath->push_back(e);
    }
  } else {
    a.cdpath.reset();
  }
  return a;
}

// CDPATH as a value sets it: its entries, or nothing when only run time
// knows them.
std::optional<Args> cdpath_value(std::optional<TSNode> value, std::string_view text, const Context& ctx) {
  if (!value) return Args{""};
  Unquoted u;
  if (!unquote_node(*value, text, ctx, WordMode::Argument, true, 0, u)) return std::nullopt;
  Args entries;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = u.text.find(':', start);
    entries.push_back(u.text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

// What an assignment changes for cd: CDPATH (an appended value is not
// followed), OLDPWD (where "cd -" goes: from then on unknown).
void assign(TSNode n, std::string_view text, const Context& ctx, std::optional<Args>& cdpath,
            std::optional<Locs>& oldpwd) {
  Assignment a = read_assignment(n, text);
  if (a.name == "CDPATH") cdpath = a.appends ? std::nullopt : cdpath_value(a.value, text, ctx);
  if (a.name == "OLDPWD") oldpwd.reset();
}

// Whether the line may give PWD a value of its own (an assignment, read,
// declare, a loop variable, ...): the name stands somewhere other than in a
// reference to it. Otherwise PWD is wherever the shell stands.
bool may_set_pwd(std::string_view text) {
  for (std::size_t at = text.find("PWD"); at != std::string_view::npos; at = text.find("PWD", at + 1)) {
    const bool reference = (at >= 1 && text[at - 1] == '$') || (at >= 2 && text.substr(at - 2, 2) == "${");
    if (!reference) return true;
  }
  return false;
}

class Walker {
 public:
  Walker(std::string_view text, const Context& ctx, Line line)
      : text_(text), ctx_(ctx), line_(line), pwd_followed_(!may_set_pwd(text)) {
    state_.cwd = start_locs(ctx);
  }
  void start_in(Locs cwd) { state_.cwd = std::move(cwd); }

  CapabilitySet walk(TSNode n, int depth);
  CapabilitySet command(TSNode n, int depth);
  CapabilitySet pipeline(TSNode n, int depth);
  CapabilitySet redirect(TSNode n, int depth);
  CapabilitySet substitutions(TSNode n, int depth);
  CapabilitySet document_stdin(TSNode statement, int depth);
  CapabilitySet assigned_code(TSNode assignment, int depth);

 private:
  CapabilitySet list(TSNode n, int depth);
  CapabilitySet redirected_statement(TSNode n, int depth);
  CapabilitySet in_subshell(TSNode n, int depth);
  CapabilitySet repeated(TSNode n, int depth);
  CapabilitySet children_in_order(TSNode n, int depth);
  bool changes_folder(TSNode n, int depth);
  Locs standing_in(Locs locs) const;
  Locs cd_targets(const std::string& word, const std::optional<Args>& cdpath) const;
  void change_folder(std::string_view name, const Args& args, const std::optional<Args>& cdpath,
                     const std::optional<Locs>& oldpwd);
  Context here() const;

  std::string_view text_;
  const Context& ctx_;
  Line line_;
  bool pwd_followed_;
  ShellState state_;
  // The state after the node just walked when it succeeded, where that says
  // more than `state_` (after a cd): what a following "&&" continues from.
  std::optional<ShellState> if_ok_;
};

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

bool is_folder_command(std::string_view name) { return is_one_of(name, {"cd", "pushd", "popd"}); }

CapabilitySet Walker::walk(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  std::string_view k = kind(n);
  if (k == "command") return command(n, depth);
  if (k == "list") return list(n, depth);
  if (k == "redirected_statement") return redirected_statement(n, depth);
  CapabilitySet set;
  if (ts_node_is_error(n) || k == "ERROR") {
    // Unreadable, but the commands the parser still recognised inside it
    // are reported too.
    set.insert(Capability::ExecDynamic);
    for (TSNode c : children(n)) {
      if (ts_node_is_named(c)) set |= walk(c, depth + 1);
    }
  } else if (k == "pipeline") {
    // Every stage runs in a subshell of its own.
    for (TSNode c : children(n)) set |= in_subshell(c, depth + 1);
    set |= pipeline(n, depth);
  } else if (k == "subshell" || is_substitution(k)) {
    set |= in_subshell(n, depth);
  } else if (k == "variable_assignment") {
    set |= substitutions(n, depth);
    set |= assigned_code(n, depth);
    assign(n, text_, ctx_, state_.cdpath, state_.oldpwd);
  } else if (k == "unset_command") {
    for (TSNode c : children(n)) {
      if (node_text(c, text_) == "CDPATH") state_.cdpath = Args{};
    }
    set |= children_in_order(n, depth);
  } else if (is_redirect(k)) {
    set |= redirect(n, depth);
  } else if (k == "for_statement" || k == "c_style_for_statement" || k == "while_statement" ||
             k == "function_definition") {
    set |= repeated(n, depth);
  } else {
    set |= children_in_order(n, depth);
  }
  if_ok_.reset();
  return set;
}

CapabilitySet Walker::children_in_order(TSNode n, int depth) {
  CapabilitySet set;
  for (TSNode c : children(n)) {
    if (ts_node_is_named(c) || ts_node_is_error(c)) set |= walk(c, depth + 1);
  }
  return set;
}

// A subshell (also a pipeline stage or a substitution): what it changes in
// the shell is gone when it ends.
CapabilitySet Walker::in_subshell(TSNode n, int depth) {
  ShellState saved = state_;
  CapabilitySet set = kind(n) == "subshell" || is_substitution(kind(n)) ? children_in_order(n, depth) : walk(n, depth);
  state_ = std::move(saved);
  if_ok_.reset();
  return set;
}

// A loop body or a function body may run any number of times: when it
// moves the shell, a later round (or call) may start anywhere.
CapabilitySet Walker::repeated(TSNode n, int depth) {
  if (changes_folder(n, depth)) {
    ShellState anywhere = state_;
    anywhere.cwd = Locs{Loc{}};
    anywhere.oldpwd.reset();
    anywhere.stack.reset();
    state_ = merge_states(std::move(state_), anywhere);
  }
  return children_in_order(n, depth);
}

// A cd, pushd or popd below `n` that moves the shell running `n` (one in a
// subshell, a substitution or a pipeline stage does not).
bool Walker::changes_folder(TSNode n, int depth) {
  if (depth > kMaxDepth) return true;
  std::string_view k = kind(n);
  if (k == "subshell" || k == "pipeline" || is_substitution(k)) return false;
  if (k == "command") {
    CommandParts parts = extract_command_parts(n, text_, ctx_);
    if (parts.name) {
      wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
      if (u.command && is_folder_command(commands::last_component(*u.command))) return true;
    }
  }
  for (TSNode c : children(n)) {
    if (ts_node_is_named(c) && changes_folder(c, depth + 1)) return true;
  }
  return false;
}

// "a && b" continues where a succeeded; "a || b" and every other separator
// from wherever a may have left the shell.
CapabilitySet Walker::list(TSNode n, int depth) {
  CapabilitySet set;
  bool last_and = false;
  for (TSNode c : children(n)) {
    if (!ts_node_is_named(c) && !ts_node_is_error(c)) {
      last_and = kind(c) == "&&";
      if (last_and && if_ok_) state_ = *if_ok_;
      if_ok_.reset();
      continue;
    }
    set |= walk(c, depth + 1);
  }
  if (!last_and) if_ok_.reset();
  return set;
}

// File redirects are opened before the command runs, from where the shell
// stood before it (a cd in the body does not move them). The grammar also
// hangs a redirect of the last command of a list on the whole list, which
// then runs after the commands before it: wherever those left the shell.
CapabilitySet Walker::redirected_statement(TSNode n, int depth) {
  CapabilitySet set;
  ShellState before = state_;
  std::optional<ShellState> body_ok;
  std::string_view body_kind;
  bool continues = false;  // a heredoc carries the rest of the line
  std::vector<TSNode> kids = children(n);
  for (TSNode c : kids) {
    if (is_redirect(kind(c)) || (!ts_node_is_named(c) && !ts_node_is_error(c))) continue;
    body_kind = kind(c);
    set |= walk(c, depth + 1);
    body_ok = if_ok_;
  }
  ShellState opened_from = body_kind == "command" ? before : merge_states(before, state_);
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (k == "file_redirect" || k == "herestring_redirect") {
      ShellState after = std::move(state_);
      state_ = opened_from;
      set |= redirect(c, depth + 1);
      state_ = std::move(after);
    } else if (is_redirect(k)) {
      continues = true;
      set |= redirect(c, depth + 1);
    }
  }
  set |= document_stdin(n, depth);
  if_ok_ = continues ? std::nullopt : body_ok;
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

// The context of a command where the shell stands now: PWD is the working
// folder and OLDPWD the one before it, where each is one known folder.
Context Walker::here() const {
  Context c = ctx_;
  c.vars.erase("PWD");
  c.vars.erase("OLDPWD");
  auto one = [](const Locs& locs) -> std::optional<std::string> {
    if (locs.size() == 1 && locs.front().path) return locs.front().path;
    return std::nullopt;
  };
  if (!pwd_followed_) return c;
  if (auto pwd = one(state_.cwd)) c.vars["PWD"] = *pwd;
  if (state_.oldpwd) {
    if (auto old = one(*state_.oldpwd)) c.vars["OLDPWD"] = *old;
  }
  return c;
}

CapabilitySet Walker::command(TSNode n, int depth) {
  if (depth > kMaxDepth) return too_deep();
  CapabilitySet set;
  const Context here = this->here();
  CommandParts parts = extract_command_parts(n, text_, here);
  std::vector<TSNode> kids = children(n);
  if (!parts.name) {
    set.insert(Capability::ExecDynamic);
  } else {
    set |= classify_words_at(*parts.name, parts.args, here, state_.cwd, has_document_stdin(kids, text_), depth + 1,
                             line_);
  }
  // Assignments before the command word hold for it alone.
  std::optional<Args> cdpath = state_.cdpath;
  std::optional<Locs> oldpwd = state_.oldpwd;
  for (TSNode c : kids) {
    std::string_view k = kind(c);
    if (is_redirect(k)) {
      set |= redirect(c, depth + 1);
    } else if (is_substitution(k) || ts_node_is_error(c)) {
      set |= walk(c, depth + 1);
    } else if (ts_node_is_named(c)) {
      set |= substitutions(c, depth + 1);
      if (k == "variable_assignment") {
        set |= assigned_code(c, depth + 1);
        assign(c, text_, here, cdpath, oldpwd);
      }
    }
  }
  if_ok_.reset();
  if (parts.name) {
    wrappers::Unwrapped u = wrappers::unwrap_command(*parts.name, parts.args);
    if (u.command && is_folder_command(commands::last_component(*u.command))) {
      change_folder(commands::last_component(*u.command), u.args, cdpath, oldpwd);
    }
  }
  return set;
}

// Standing in a folder: relative words below it count as outside unless it
// lies inside the project.
Locs Walker::standing_in(Locs locs) const {
  Locs out;
  for (Loc& l : locs) {
    l.left = !l.path || !paths::is_inside_repo(*l.path, ctx_);
    add_loc(out, std::move(l));
  }
  return out;
}

// Where "cd word" may go. Only a literal word names one folder; a relative
// name that does not start with "." is looked up in CDPATH first.
Locs Walker::cd_targets(const std::string& word, const std::optional<Args>& cdpath) const {
  if (word.find_first_of("*?[") != std::string::npos) return Locs{Loc{}};
  bool searched = !word.empty() && word[0] != '/' && word != "." && word != ".." && !starts_with(word, "./") &&
                  !starts_with(word, "../");
  Locs out;
  if (searched) {
    if (!cdpath) return Locs{Loc{}};
    for (const auto& entry : *cdpath) {
      out = merge_locs(std::move(out), resolve_in(entry.empty() ? word : entry + "/" + word, ctx_, state_.cwd));
    }
  }
  out = merge_locs(std::move(out), resolve_in(word, ctx_, state_.cwd));
  return standing_in(std::move(out));
}

void Walker::change_folder(std::string_view name, const Args& args, const std::optional<Args>& cdpath,
                           const std::optional<Locs>& oldpwd) {
  ShellState ok = state_;  // the state when the command succeeds
  const Locs anywhere{Loc{}};
  Options o = parse_options(args);
  bool rotates = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() > 1 && (a[0] == '+' || a[0] == '-') && a[1] >= '0' && a[1] <= '9';
  });
  if (name == "cd") {
    // "cd -" goes back; without a folder, cd goes home.
    bool back = std::find(args.begin(), args.end(), "-") != args.end() && o.operands.empty();
    if (back) {
      ok.cwd = oldpwd.value_or(anywhere);
    } else if (o.operands.empty()) {
      ok.cwd = standing_in(resolve_in("~", ctx_, state_.cwd));
    } else {
      ok.cwd = cd_targets(o.operands.front(), cdpath);
    }
    ok.oldpwd = state_.cwd;
  } else if (name == "pushd") {
    if (o.flag('n') || rotates || o.operands.size() > 1) {
      // Only the stack changes, or it rotates: not followed.
      if (!o.flag('n')) ok.cwd = anywhere;
      ok.stack.reset();
    } else if (o.operands.empty()) {
      // Swaps the folder with the top of the stack.
      if (ok.stack && !ok.stack->empty()) {
        std::swap(ok.cwd, ok.stack->back());
      } else {
        ok.cwd = anywhere;
        ok.stack.reset();
      }
    } else {
      ok.cwd = cd_targets(o.operands.front(), cdpath);
      if (ok.stack) ok.stack->push_back(state_.cwd);
    }
    ok.oldpwd = state_.cwd;
  } else {  // popd
    if (o.flag('n') || rotates || !o.operands.empty()) {
      if (!o.flag('n')) ok.cwd = anywhere;
      ok.stack.reset();
    } else if (ok.stack && !ok.stack->empty()) {
      ok.cwd = std::move(ok.stack->back());
      ok.stack->pop_back();
    } else {
      ok.cwd = anywhere;  // a folder pushed before this line
      ok.stack.reset();
    }
    ok.oldpwd = state_.cwd;
  }
  state_ = merge_states(state_, ok);
  if_ok_ = std::move(ok);
}

// A variable whose value a program runs as a command line (PAGER,
// GIT_SSH_COMMAND, LESSOPEN, ...): the value is checked as one. PS4 is
// expanded at each traced command: its substitutions run.
CapabilitySet Walker::assigned_code(TSNode assignment, int depth) {
  const Assignment a = read_assignment(assignment, text_);
  if (commands::is_code_source_variable(a.name)) return CapabilitySet{Capability::ExecDynamic};
  if (!commands::is_command_variable(a.name) || !a.value) return {};
  Unquoted u;
  if (!unquote_node(*a.value, text_, here(), WordMode::Argument, true, depth + 1, u)) {
    return CapabilitySet{Capability::ExecDynamic};
  }
  std::string_view code = u.text;
  if (a.name == "PS4" && code.find("$(") == std::string_view::npos && code.find('`') == std::string_view::npos) {
    return {};
  }
  while (!code.empty() && code.front() == '|') code.remove_prefix(1);  // LESSOPEN="|filter %s"
  return classify_code(code, here(), state_.cwd, line_, depth);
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
    // A shell or an interpreter that reads its program from the pipe.
    if (commands::is_shell(*u.command) && commands::shell_reads_stdin(u.args)) set.insert(Capability::PipeToShell);
    if (commands::reads_program_from_stdin(*u.command, u.args)) set.insert(Capability::PipeToShell);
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
  const Context here = this->here();
  PathRules rules{here, state_.cwd, set};
  Unquoted u;
  if (!unquote_node(target, text_, here, WordMode::Argument, true, depth + 1, u)) {
    if (writes) set.insert(Capability::WriteOutsideRepo);
    if (writes || reads) set.insert(Capability::ExecDynamic);
    rules.secret_read(node_text(target, text_));
    return set;
  }
  for (const Loc& l : rules.resolve(u.text)) {
    if (l.path && paths::is_dev_null(*l.path)) continue;
    bool secret = rules.secret(l);
    if (writes) {
      bool inside = l.path && rules.counts_inside(l, false);
      set.insert(inside ? Capability::WriteInsideRepo : Capability::WriteOutsideRepo);
      if (secret) set.insert(Capability::ReadSecretPath);
    } else if (reads && secret) {
      set.insert(Capability::ReadSecretPath);
    }
  }
  return set;
}

// A command line run as text (trap's action, env -S, sh -c, ...): read and
// classified like the line itself, from where the shell stands.
CapabilitySet classify_code(std::string_view code, const Context& ctx, const Locs& cwd, const Line& line, int depth) {
  if (line.code_depth >= kMaxCodeDepth || depth > kMaxDepth) return too_deep();
  ParsedCode parsed(code);
  auto root = parsed.root();
  if (!root) return too_deep();
  Walker walker(code, ctx, Line{line.rebound, line.code_depth + 1});
  walker.start_in(cwd);
  CapabilitySet set = walker.walk(*root, depth + 1);
  if (ts_node_has_error(*root)) set.insert(Capability::ExecDynamic);
  return set;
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
  return classify_words_at(word, args, ctx, start_locs(ctx), stdin_is_document, depth, Line{});
}

CapabilitySet walk_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  const Rebound rebound = rebound_on_line(node, text, ctx);
  return Walker(text, ctx, Line{&rebound, 0}).walk(node, depth);
}

CapabilitySet classify_command_node(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  const Rebound rebound = rebound_on_line(node, text, ctx);
  return Walker(text, ctx, Line{&rebound, 0}).command(node, depth);
}

CapabilitySet classify_pipeline(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx, Line{}).pipeline(node, depth);
}

CapabilitySet classify_redirect(const TSNode& node, std::string_view text, const Context& ctx, int depth) {
  return Walker(text, ctx, Line{}).redirect(node, depth);
}

std::optional<TSNode> find_command_node(const TSNode& node) { return find_command(node, 0); }

}  // namespace tolk::walker
