/*
 * Turns word nodes of the Bash syntax tree into the strings bash would pass on after quote removal
 * and variable expansion, without running anything. extract_command_parts walks the children of a
 * command and sends the command word and most arguments through unquote_node, which recurses into
 * concatenations and appends to one shared Unquoted. An unquoted brace sets a flag there, and
 * expand_braces then splits that argument into several. The two uses differ when a value is not
 * known: an argument falls back to its source text, while a command word leaves the whole result
 * empty.
 */
#include "words.h"

#include "paths.h"
#include "syntax.h"
#include "walker.h"

namespace tolk::walker {

using Args = std::vector<std::string>;

namespace {

// The fallback decides what a home folder without text becomes: "~" keeps the tilde as written, ""
// makes an argument $HOME an empty string.
std::string home_text_or(const Context& ctx, std::string_view fallback) {
  auto h = paths::path_text(ctx.home);
  return h ? *h : std::string(fallback);
}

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
        // Before any other character the backslash is literal. One step forward, not two, lets the
        // next character go through the loop as usual, so \d stays \d.
        out += c;
        i += 1;
      }
      continue;
    }
    if (c == '`') return std::nullopt;
    if (c == '$') {
      // A "$" at the end or before a blank is plain text, as in "cost $ 5". The end test also
      // guards the read of s[j] below.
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
        // When no name character follows, as in "$(", the slice is just "$"; expand_reference
        // refuses that, and the whole string counts as unknown.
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

}  // namespace

// $'...' with its backslash escapes.
std::optional<std::string> unquote_ansi_c(std::string_view s) {
  // The shortest valid form, $'', has exactly three characters and gives an empty string.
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
    // A backslash with nothing after it is kept as an ordinary character.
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
        // At most two hex digits belong to the escape: \x41 gives 4 * 16 + 1 = 65, "A", and a
        // third digit would be ordinary text.
        int v = 0, k = 0;
        while (k < 2 && i < s.size() && hex(s[i]) >= 0) v = v * 16 + hex(s[i++]), ++k;
        if (k == 0) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (n >= '0' && n <= '7') {
          // The first octal digit is already in n, so the count starts at 1 and two more may
          // follow: \101 goes 1, 8, 65, which is "A".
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

// Appends the value of one node to `out`. After false, `out` may already hold the pieces read
// before the failure, so callers must discard it. `first` says whether the node begins its word,
// which is where a tilde expands.
bool unquote_node(TSNode n, std::string_view text, const Context& ctx, WordMode mode, bool first, int depth,
                  Unquoted& out) {
  if (depth > kMaxDepth) return false;
  std::string_view k = kind(n);
  std::string_view t = node_text(n, text);
  if (k == "word") {
    std::size_t i = 0;
    if (first && !t.empty() && t[0] == '~') {
      // Without a slash the prefix is the whole word. With home /h, ~/src appends "/h" and the
      // loop below adds "/src". "~+" and "~-" expand when `vars` holds PWD or OLDPWD, which
      // Walker::here sets for a single known folder; otherwise they stay as written.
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
      // The escaped character is added right here, past the brace and glob tests below, so \{a,b\}
      // does not set the brace flag and \* is accepted in a command name. An escaped newline
      // disappears.
      if (c == '\\') {
        if (i + 1 < t.size()) {
          if (t[i + 1] != '\n') out.text += t[i + 1];
          ++i;
        }
        continue;
      }
      if (c == '{') out.brace = true;
      // A glob or brace in the command word could name something else or several words, so the
      // name counts as unknown. In an argument the same characters stay in the text for later
      // rules.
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
    // Just the first piece may start with an expanding tilde: in "x"~/y the tilde is literal. One
    // unresolved piece fails the whole word.
    bool is_first = first;
    for (TSNode c : children(n)) {
      if (!unquote_node(c, text, ctx, mode, is_first, depth + 1, out)) return false;
      is_first = false;
    }
    return true;
  }
  return false;  // substitutions, arithmetic, globs the grammar splits out, ...
}

// Replaces the first group by each alternative in turn and recurses on the rebuilt word, which
// handles later and nested groups: {a,b}{c,d} becomes a{c,d} and b{c,d}, then ac, ad, bc, bd.
void expand_braces(const std::string& word, std::vector<std::string>& out, std::size_t first, int budget) {
  auto group = paths::find_brace_alternatives(word);
  // `first` is the size of `out` before this argument, so the cap counts its own words and not
  // earlier arguments. At the cap splitting stops, but each remaining alternative is still added
  // with its braces left in, so the total can pass kBraceWords.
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
    // Commas split at the outer level alone: {a,{b,c}} gives "a" and "{b,c}", and the recursion
    // opens the second.
    if (word[j] == ',' && level == 1) {
      alts.push_back(word.substr(start, j - start));
      start = j + 1;
    }
  }
  std::string prefix = word.substr(0, open);
  std::string suffix = word.substr(close + 1);
  for (const auto& a : alts) expand_braces(prefix + a + suffix, out, first, budget - 1);
}

namespace {

// The values of one argument node: bash-unquoted (brace expanded) when it is
// literal or its variables are known, else the source text as written.
void append_argument(TSNode n, std::string_view text, const Context& ctx, Args& args) {
  Unquoted u;
  // Whatever was collected in `u` is dropped; the source text goes in with its quotes.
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
  // Forms with an operator, such as ${X:-y} or ${#X}, are not computed and stay as written, like
  // an unknown variable below.
  if (name.find_first_of(":#%/[") != std::string_view::npos) return std::string(t);
  if (name == "HOME") return home_text_or(ctx, "");
  auto it = ctx.vars.find(std::string(name));
  if (it != ctx.vars.end()) return it->second;
  return std::string(t);
}

}  // namespace

std::optional<std::string> expand_simple_vars(std::string_view word, const Context& ctx) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    char c = word[i];
    // An escaped "$" is copied here and starts no reference. For a trailing backslash, i moves
    // past the end and the loop stops.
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
      // The name must run right up to the brace, so ${A:-b} stops at ":" and gives nothing.
      if (j >= word.size() || word[j] != '}') return std::nullopt;
      ++j;
    }
    if (name.empty()) return std::nullopt;
    if (name == "HOME") {
      // A home without text adds nothing and the expansion goes on, whereas an unknown variable
      // fails the whole word.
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
    // A lone "-" is dropped too, and so is a word beginning with "-" after "--".
    if (a.empty() || a[0] != '-') out.push_back(a);
  }
  return out;
}

// Every early return of an empty CommandParts also drops the arguments read so far. Callers must
// test `name` first; Walker::command reports its absence as ExecDynamic.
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
        // The text between the braces is looked up unchanged, operators included, and HOME gets no
        // special treatment here.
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
    // Walker::command visits redirects and assignments itself, so they must not show up as
    // arguments.
    if (is_redirect(k) || k == "variable_assignment") continue;
    if (!ts_node_is_named(c)) continue;
    // Without a command_name node before it, the first word-like child serves as the command word;
    // later ones become arguments.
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
      // The substitution stays in the list as source text to keep the argument's place;
      // Walker::command classifies the commands inside it separately.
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

}  // namespace tolk::walker
