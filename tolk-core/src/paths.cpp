#include "paths.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tolk::paths {

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t v = 0;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    v = b & 0x07;
  } else {
    *cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = 0xFFFD;
    return 1;
  }
  *cp = v;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = decode_utf8(s, i, &cp);
    if (cp == 0xFFFD && n == 1 && b >= 0x80) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_name_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  }
  return cp != 0xFFFD && u_isalnum(static_cast<UChar32>(cp));
}

std::optional<std::string> resolve_var(std::string_view name, const Context& ctx) {
  if (name == "HOME") return path_text(ctx.home).value_or("/");
  auto it = ctx.vars.find(std::string(name));
  if (it != ctx.vars.end()) return it->second;
  return std::nullopt;
}

namespace {

// Length of the variable name starting at s[i].
std::size_t name_length(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, j, &cp);
    if (!is_name_char(cp)) break;
    j += n;
  }
  return j - i;
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string fold_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // dropped
    } else if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(comp);
      }
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) out = "/";
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> find_brace_alternatives(std::string_view s) {
  // One pass: a stack of open braces, each with whether a comma stood
  // directly inside it.
  std::vector<std::pair<std::size_t, bool>> open;
  std::optional<std::pair<std::size_t, std::size_t>> first;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      open.emplace_back(i, false);
    } else if (s[i] == ',' && !open.empty()) {
      open.back().second = true;
    } else if (s[i] == '}' && !open.empty()) {
      auto [start, comma] = open.back();
      open.pop_back();
      if (comma && (!first || start < first->first)) first = std::make_pair(start, i);
    }
  }
  return first;
}

bool has_brace_alternatives(std::string_view s) { return find_brace_alternatives(s).has_value(); }

std::optional<std::string> expand_word(std::string_view word, const Context& ctx) {
  // A backquoted substitution, or alternatives that were not expanded (too
  // many of them), stand for words only run time knows.
  if (word.find('`') != std::string_view::npos || has_brace_alternatives(word)) return std::nullopt;
  std::string expanded;
  std::size_t i = 0;
  if (!word.empty() && word[0] == '~') {
    const std::string_view prefix = word.substr(0, word.find('/'));
    if (word.size() == 1 || word[1] == '/') {
      expanded = path_text(ctx.home).value_or("/");
      i = 1;
    } else if (prefix == "~+" || prefix == "~-") {
      // The working folder, and the one before it.
      auto value = resolve_var(prefix == "~+" ? "PWD" : "OLDPWD", ctx);
      if (!value) return std::nullopt;
      expanded = *value;
      i = 2;
    } else {
      // "~name" is another user's home (or a directory-stack entry): its
      // place is only known at run time.
      return std::nullopt;
    }
  }
  while (i < word.size()) {
    char c = word[i];
    if (c != '$') {
      expanded += c;
      ++i;
      continue;
    }
    if (i + 1 == word.size()) return std::nullopt;
    bool braced = word[i + 1] == '{';
    std::size_t start = i + (braced ? 2 : 1);
    std::size_t n = name_length(word, start);
    if (n == 0) return std::nullopt;
    std::string_view name = word.substr(start, n);
    std::size_t end = start + n;
    if (braced) {
      if (end >= word.size() || word[end] != '}') return std::nullopt;
      ++end;
    }
    auto value = resolve_var(name, ctx);
    if (!value) return std::nullopt;
    expanded += *value;
    i = end;
  }
  return expanded;
}

std::optional<std::string> normalize_path(std::string_view word, const Context& ctx) {
  auto expanded = expand_word(word, ctx);
  if (!expanded) return std::nullopt;
  if (!expanded->empty() && (*expanded)[0] == '/') return fold_path(*expanded);
  std::string joined = ctx.cwd.native();
  joined += '/';
  joined += *expanded;
  return fold_path(joined);
}

bool is_inside_repo(std::string_view path, const Context& ctx) {
  if (!is_valid_utf8(path)) return false;
  auto root_text = path_text(ctx.repo_root);
  // No usable root: nothing counts as inside.
  if (!root_text || root_text->empty()) return false;
  std::string_view root = trim_trailing_slashes(*root_text);
#ifdef __APPLE__
  std::string p = to_lower(path);
  std::string r = to_lower(root);
#else
  std::string_view p = path;
  std::string_view r = root;
#endif
  if (r == "/") return !p.empty() && p[0] == '/';
  if (p == r) return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

namespace {
constexpr std::string_view kScratchRoots[] = {"/tmp", "/var/tmp", "/private/tmp"};
}  // namespace

bool is_scratch_path(std::string_view path) {
  if (!is_valid_utf8(path)) return false;
  for (std::string_view dir : kScratchRoots) {
    if (path == dir) return true;
    if (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/') return true;
  }
  return false;
}

bool is_scratch_root(std::string_view path) {
  for (std::string_view dir : kScratchRoots) {
    if (path == dir) return true;
  }
  return false;
}

bool is_scratch_entry(std::string_view path) {
  if (!is_scratch_path(path) || is_scratch_root(path)) return false;
  for (std::string_view dir : kScratchRoots) {
    if (path.size() <= dir.size() || path.substr(0, dir.size()) != dir || path[dir.size()] != '/') continue;
    std::string_view entry = path.substr(dir.size() + 1);
    entry = entry.substr(0, entry.find('/'));
    // A pattern (also an extended one such as @(a|b)) may match any entry.
    if (entry.find_first_of("*?[") != std::string_view::npos) return false;
    for (std::string_view ext : {"@(", "!(", "+("}) {
      if (entry.find(ext) != std::string_view::npos) return false;
    }
    return true;
  }
  return false;
}

bool is_dev_null(std::string_view path) {
  return path == "/dev/null" || path == "/dev/zero" || path == "/dev/random" || path == "/dev/urandom";
}

namespace {

// The places of the home folder closed to commands by the kernel as well
// (the same list): where a tool of the field keeps credentials or what was
// typed into it, and our own records.
constexpr std::string_view kSecretFolders[] = {
    "/.ssh/", "/.aws/", "/.gnupg/", "/.config/gcloud/", "/.config/gh/", "/.kube/", "/.password-store/",
    "/.local/share/keyrings/", "/.config/rclone/", "/.azure/",
    // mongosh's history and settings.
    "/.mongosh/",
    // The agent's own records: earlier conversations and its log; the
    // desktop app's chat histories.
    "/.fennowl/agent/sessions/", "/library/logs/fennowl/", "/library/application support/fennowl/sessions/"};
constexpr std::string_view kSecretFiles[] = {
    "/.docker/config.json", "/.netrc", "/.npmrc", "/.pypirc", "/.gem/credentials", "/.vault-token",
    "/.git-credentials", "/.config/git/credentials", "/.gitcookies", "/.pgpass", "/.my.cnf", "/.cargo/credentials",
    "/.cargo/credentials.toml", "/.terraform.d/credentials.tfrc.json", "/.cache/huggingface/token", "/.s3cfg",
    "/.config/containers/auth.json", "/.m2/settings.xml", "/.m2/settings-security.xml",
    // Shell and REPL histories hold typed passwords and keys.
    "/.bash_history", "/.zsh_history", "/.python_history", "/.psql_history", "/.mysql_history",
    "/.local/share/fish/fish_history", "/.node_repl_history", "/.sqlite_history", "/.lesshst", "/.irb_history",
    "/.rediscli_history", "/.dbshell", "/.ipython/profile_default/history.sqlite", "/.viminfo",
    // The desktop app's proxy log, the MCP server's activity log (every
    // client's commands), and the client settings that hold the keys of the
    // MCP servers it starts.
    "/library/application support/fennowl/proxy.log", "/library/application support/fennowl/mcp-activity.jsonl",
    "/.claude.json"};
// Secret file names wherever the file lies: whole names, and the starts of
// names. .envrc is what direnv loads into the environment; secrets.yml (and
// .yaml) hold an application's keys by their very name.
constexpr std::string_view kSecretNames[] = {".env", ".envrc", "credentials.json", "secrets.yml", "secrets.yaml"};
constexpr std::string_view kSecretNameStarts[] = {".env.", "service-account"};

// Fragments of the secret names and locations above, as a command that
// prints a name may hold them (printf '.%s' env): quotes and backslashes
// aside, a text holding one may produce a secret's name.
constexpr std::string_view kSecretFragments[] = {
    "env",      "credential", "account", "ssh",     "aws",         "gnupg", "gcloud",  "kube",    "password",
    "keyring",  "docker",     "netrc",   "npmrc",   "pypirc",      "gem",   "vault",   "pgpass",  "my.cnf",
    "cargo",    "rclone",     "azure",   "terraform", "huggingface", "token", "history", "fennowl", "id_rsa",
    "id_ed25519", "id_ecdsa", "secrets", "claude", "proxy.log", "gitcookies", "s3cfg", "auth.json",
    "lesshst", "dbshell", "mongosh", "viminfo"};

// A secret name, the last component of a path (lower-cased).
bool secret_name(std::string_view last) {
  if (last.empty() || last == "..") return false;
  if (std::find(std::begin(kSecretNames), std::end(kSecretNames), last) != std::end(kSecretNames)) return true;
  for (auto start : kSecretNameStarts) {
    if (last.starts_with(start)) return true;
  }
  return false;
}

// The rule on a path taken literally; `p` and `home` are lower-cased.
bool literal_sensitive(std::string_view p, const std::string& home) {
  if (p.starts_with(home)) {
    const std::string_view rest = p.substr(home.size());
    for (auto entry : kSecretFolders) {
      if (rest.starts_with(entry)) return true;
    }
    for (auto entry : kSecretFiles) {
      if (rest == entry) return true;
    }
  }
  std::size_t slash = p.rfind('/');
  return secret_name(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// `p` lies strictly above the place `home` + `entry` (all folded,
// lower-cased; `entry` begins with "/").
bool strictly_above(std::string_view p, std::string_view home, std::string_view entry) {
  if (p == "/") return true;
  if (p.empty()) return false;
  if (p.size() < home.size()) return home.starts_with(p) && home[p.size()] == '/';
  if (!p.starts_with(home)) return false;
  const std::string_view rest = p.substr(home.size());
  return entry.size() > rest.size() + 1 && entry.starts_with(rest) && entry[rest.size()] == '/';
}

// A credential folder itself (~/.ssh), or with `above` also any folder above
// a secret location of the home folder (~, ~/.config, /home, /); `p` and
// `home` are lower-cased.
bool literal_folder(std::string_view p, const std::string& home, bool above) {
  const bool in_home = p.starts_with(home);
  for (auto entry : kSecretFolders) {
    entry.remove_suffix(1);
    if (in_home && p.substr(home.size()) == entry) return true;
    if (above && strictly_above(p, home, entry)) return true;
  }
  if (!above) return false;
  for (auto entry : kSecretFiles) {
    if (strictly_above(p, home, entry)) return true;
  }
  return false;
}

// One element of a shell pattern.
struct PatternToken {
  enum class Kind { literal, any, star, set } kind = Kind::literal;
  char32_t cp = 0;                                  // literal
  bool negated = false;                             // set
  std::vector<std::pair<char32_t, char32_t>> ranges;  // set: single characters are ranges of one
  std::vector<std::string> classes;                 // set: "alpha", "digit", ...
};

bool is_extended_pattern(std::string_view s) {
  for (std::string_view open : {"@(", "!(", "+(", "*(", "?("}) {
    if (s.find(open) != std::string_view::npos) return true;
  }
  return false;
}

bool in_class(const std::string& name, char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Letter case is ignored throughout, so upper and lower mean any letter.
  if (name == "alpha" || name == "upper" || name == "lower") return u_isalpha(c);
  if (name == "digit") return cp >= '0' && cp <= '9';
  if (name == "alnum") return u_isalnum(c);
  if (name == "xdigit") return u_isxdigit(c);
  if (name == "space") return u_isspace(c);
  if (name == "blank") return u_isblank(c);
  if (name == "punct") return u_ispunct(c);
  if (name == "cntrl") return u_iscntrl(c);
  if (name == "graph") return u_isgraph(c);
  if (name == "print") return u_isprint(c);
  if (name == "word") return u_isalnum(c) || cp == '_';
  return true;  // a class the shell may know and we do not: anything
}

bool token_matches(const PatternToken& t, char32_t cp) {
  switch (t.kind) {
    case PatternToken::Kind::literal:
      return t.cp == cp;
    case PatternToken::Kind::any:
      return true;
    case PatternToken::Kind::star:
      return false;
    case PatternToken::Kind::set: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (cp >= lo && cp <= hi);
      for (const auto& c : t.classes) in = in || in_class(c, cp);
      return in != t.negated;
    }
  }
  return false;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += decode_utf8(s, i, &cp);
    out.push_back(cp);
  }
  return out;
}

// The tokens of a plain pattern (not an extended one).
std::vector<PatternToken> parse_pattern(std::string_view pattern) {
  const std::vector<char32_t> p = code_points(pattern);
  std::vector<PatternToken> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    PatternToken t;
    if (p[i] == '*') {
      t.kind = PatternToken::Kind::star;
      if (out.empty() || out.back().kind != PatternToken::Kind::star) out.push_back(std::move(t));
      continue;
    }
    if (p[i] == '?') {
      t.kind = PatternToken::Kind::any;
    } else if (p[i] == '\\' && i + 1 < p.size()) {
      t.cp = p[++i];
    } else if (p[i] == '[') {
      // A set, when it is closed; else a literal "[".
      std::size_t j = i + 1;
      PatternToken set;
      set.kind = PatternToken::Kind::set;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      for (bool first = true; j < p.size(); first = false) {
        if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
        if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          std::size_t k = j + 2;
          std::string name;
          while (k + 1 < p.size() && !(p[k] == ':' && p[k + 1] == ']') && p[k] < 0x80) {
            name += static_cast<char>(p[k++]);
          }
          if (k + 1 < p.size() && p[k] == ':' && p[k + 1] == ']') {
            set.classes.push_back(name);
            j = k + 2;
            continue;
          }
        }
        char32_t lo = p[j];
        if (lo == '\\' && j + 1 < p.size()) lo = p[++j];
        ++j;
        char32_t hi = lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          hi = p[j + 1];
          if (hi == '\\' && j + 2 < p.size()) hi = p[++j + 1];
          j += 2;
        }
        set.ranges.emplace_back(lo, hi);
      }
      if (closed) {
        out.push_back(std::move(set));
        i = j;
        continue;
      }
      t.cp = '[';
    } else {
      t.cp = p[i];
    }
    out.push_back(std::move(t));
  }
  return out;
}

bool tokens_match(const std::vector<PatternToken>& p, const std::vector<char32_t>& s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi].kind == PatternToken::Kind::star) {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && token_matches(p[pi], s[si])) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == PatternToken::Kind::star) ++pi;
  return pi == p.size();
}

// Whether the pattern can name a file whose name begins with `start`. Its
// text between its leading "*" (which may match nothing) and its next "*"
// has to agree with `start` as far as both go: "*.env.local" names one,
// while "*.md" names no particular start, though ".env.md" would match it.
bool names_start(std::vector<PatternToken> p, std::string_view start) {
  std::size_t lead = 0;
  while (lead < p.size() && p[lead].kind == PatternToken::Kind::star) ++lead;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(lead));
  const std::vector<char32_t> s = code_points(start);
  std::size_t i = 0;
  for (; i < p.size() && p[i].kind != PatternToken::Kind::star; ++i) {
    if (i == s.size()) return true;
    if (!token_matches(p[i], s[i])) return false;
  }
  if (i == 0) return false;
  return i >= s.size() || i < p.size();
}

// "*", "?*", ...: could name any file at all.
bool names_anything(const std::vector<PatternToken>& p) {
  bool star = false;
  for (const auto& t : p) {
    if (t.kind == PatternToken::Kind::star) star = true;
    else if (t.kind != PatternToken::Kind::any) return false;
  }
  return star;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Whether the path pattern's components can match `target`'s (a "**"
// standing for any number of them) and, with `below`, go on below it.
bool path_pattern_matches(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& target,
                          bool below) {
  const std::size_t rows = pat.size() + 1, cols = target.size() + 1;
  std::vector<signed char> memo(rows * cols, -1);
  auto go = [&](auto&& self, std::size_t i, std::size_t j) -> bool {
    signed char& m = memo[i * cols + j];
    if (m >= 0) return m != 0;
    bool r = false;
    if (j == target.size()) {
      // Below the target: one more component at least. At it: nothing
      // left but "**", which may stand for no component.
      r = below ? i < pat.size()
                : std::all_of(pat.begin() + static_cast<std::ptrdiff_t>(i), pat.end(),
                              [](std::string_view c) { return c == "**"; });
    } else if (i < pat.size()) {
      if (pat[i] == "**") r = self(self, i + 1, j) || self(self, i, j + 1);
      if (!r) r = pattern_matches(pat[i], target[j]) && self(self, i + 1, j + 1);
    }
    m = r ? 1 : 0;
    return r;
  };
  return go(go, 0, 0);
}

// Whether the components of a pattern path before its first pattern agree
// with those of the place home + `entry` as far as both go. Where they do
// not, the pattern names neither that place nor a folder on the way to it,
// and the matcher need not be asked.
bool lead_agrees(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& home_parts,
                 std::string_view entry) {
  std::size_t i = 0;
  for (; i < pat.size() && i < home_parts.size(); ++i) {
    if (has_pattern(pat[i])) return true;
    if (pat[i] != home_parts[i]) return false;
  }
  for (std::size_t at = 0; i < pat.size(); ++i) {
    while (at < entry.size() && entry[at] == '/') ++at;
    if (at >= entry.size() || has_pattern(pat[i])) return true;
    const std::size_t end = std::min(entry.find('/', at), entry.size());
    if (pat[i] != entry.substr(at, end - at)) return false;
    at = end;
  }
  return true;
}

// The rule on a path that holds a pattern; `p` and `home` are lower-cased.
// A pattern in the home folder's part is matched against the secret
// locations component by component; a folder the rule names (~, ~/.docker,
// ~/.ssh, ...) is known to hold secret files, so there even "*" counts. The
// last component is matched against the secret file names; there a pattern
// that could name any file ("*", "?*") does not count: any folder may hold a
// .env, and the classifier does not look at the disk, just as it lets a
// folder argument (grep -r x .) pass.
bool pattern_sensitive(const std::vector<std::string_view>& pat, const std::string& home,
                       const std::vector<std::string_view>& home_parts) {
  for (auto entry : kSecretFolders) {
    if (lead_agrees(pat, home_parts, entry) && path_pattern_matches(pat, components(home + std::string(entry)), true))
      return true;
  }
  for (auto entry : kSecretFiles) {
    if (lead_agrees(pat, home_parts, entry) && path_pattern_matches(pat, components(home + std::string(entry)), false))
      return true;
  }
  if (pat.empty() || pat.back() == "..") return false;
  const std::string_view last = pat.back();
  if (is_extended_pattern(last)) return true;
  const auto tokens = parse_pattern(last);
  if (names_anything(tokens)) return false;
  for (auto name : kSecretNames) {
    if (tokens_match(tokens, code_points(name))) return true;
  }
  for (auto start : kSecretNameStarts) {
    if (names_start(tokens, start)) return true;
  }
  return false;
}

// The folder rule of `literal_folder` on a path that holds a pattern: it
// counts when the pattern can name such a folder.
bool pattern_folder(const std::vector<std::string_view>& pat, const std::string& home,
                    const std::vector<std::string_view>& home_parts, bool above) {
  auto names_one = [&](std::string_view entry, bool folder) {
    if (!lead_agrees(pat, home_parts, entry)) return false;
    const std::string place = home + std::string(entry);
    const auto target = components(place);
    if (folder && path_pattern_matches(pat, target, false)) return true;
    if (!above) return false;
    for (std::size_t k = 0; k < target.size(); ++k) {
      const std::vector<std::string_view> prefix(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(k));
      if (path_pattern_matches(pat, prefix, false)) return true;
    }
    return false;
  };
  for (auto entry : kSecretFolders) {
    if (names_one(entry.substr(0, entry.size() - 1), true)) return true;
  }
  for (auto entry : kSecretFiles) {
    if (names_one(entry, false)) return true;
  }
  return false;
}

// The home folder's text as the secret locations are matched against:
// folded and lower-cased; the empty text for the root (and for a home
// folder that is not valid UTF-8), so that "/.ssh/" follows it directly.
std::string home_key(const Context& ctx) {
  const std::string& text = ctx.home.native();
  if (text.empty() || !is_valid_utf8(text)) return {};
  // Usually written folded already: then lower-casing is all.
  const bool folded = text.front() == '/' && text.back() != '/' && text.find("//") == std::string::npos &&
                      text.find("/.") == std::string::npos;
  std::string key = folded ? to_lower(text) : to_lower(fold_path(text));
  if (key == "/") key.clear();
  return key;
}

// The names under which a path (folded, lower-cased) may reach a place,
// itself first: below /proc/<process>/root lies the whole file system, and
// below /proc/<process>/cwd a process's working folder, which is ours or
// may be any other (the home folder, say). A few at most.
std::vector<std::string> other_names(std::string p, const Context& ctx, const std::string& home) {
  std::vector<std::string> out{std::move(p)};
  if (!out.front().starts_with("/proc/")) return out;
  const std::string cwd = to_lower(path_text(ctx.cwd).value_or("/"));
  for (std::size_t i = 0; i < out.size() && out.size() < 8; ++i) {
    const std::string cur = out[i];
    const auto comps = components(cur);
    if (comps.size() < 3 || comps[0] != "proc") continue;
    std::size_t at = comps[2] == "task" && comps.size() >= 5 ? 4 : 2;
    if (comps[at] != "root" && comps[at] != "cwd") continue;
    std::string rest;
    for (std::size_t j = at + 1; j < comps.size(); ++j) {
      rest += '/';
      rest += comps[j];
    }
    if (comps[at] == "root") {
      out.push_back(rest.empty() ? "/" : rest);
    } else {
      out.push_back(fold_path(cwd + rest));
      out.push_back(fold_path(home + rest));
    }
  }
  return out;
}

// Lower-cased; a path that is not valid UTF-8 has its ASCII letters
// lowered, so that a secret's name in it still shows.
std::string lowered_path(std::string_view path) {
  std::string out(path);
  if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      is_valid_utf8(path))
    return to_lower(path);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool has_pattern(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*' || c == '?' || c == '[') return true;
    if (c == '(' && i > 0 && (text[i - 1] == '@' || text[i - 1] == '!' || text[i - 1] == '+')) return true;
  }
  return false;
}

bool pattern_matches(std::string_view pattern, std::string_view name) {
  if (is_extended_pattern(pattern)) return true;
  return tokens_match(parse_pattern(pattern), code_points(name));
}

bool may_name_secret(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\'' && c != '\\') plain += c;
  }
  plain = to_lower(plain);
  for (auto fragment : kSecretFragments) {
    if (plain.find(fragment) != std::string::npos) return true;
  }
  return false;
}

namespace {

enum class Folders { none, itself, and_above };

// The secret rule on one lower-cased name of a path: a secret location, and
// by `folders` a credential folder itself or a folder above one.
bool secret_name_of(std::string_view p, const std::string& home, Folders folders) {
  if (literal_sensitive(p, home)) return true;
  if (folders != Folders::none && literal_folder(p, home, folders == Folders::and_above)) return true;
  if (!has_pattern(p)) return false;
  auto pat = components(p);
  // "**/**" is "**": a run of them is one (which also bounds the matcher's
  // recursion by the secret locations' depth).
  pat.erase(std::unique(pat.begin(), pat.end(),
                        [](std::string_view a, std::string_view b) { return a == "**" && b == "**"; }),
            pat.end());
  const auto home_parts = components(home);
  if (pattern_sensitive(pat, home, home_parts)) return true;
  return folders != Folders::none && pattern_folder(pat, home, home_parts, folders == Folders::and_above);
}

bool secret_by_rule(std::string_view path, const Context& ctx, Folders folders) {
  const std::string home = home_key(ctx);
  for (const auto& p : other_names(lowered_path(path), ctx, home)) {
    if (secret_name_of(p, home, folders)) return true;
  }
  return false;
}

}  // namespace

bool is_sensitive_path(std::string_view path, const Context& ctx) { return secret_by_rule(path, ctx, Folders::none); }

bool is_secret(std::string_view path, const Context& ctx, bool or_folders_above) {
  return secret_by_rule(path, ctx, or_folders_above ? Folders::and_above : Folders::itself);
}

bool is_secret_place(std::string_view path, const Context& ctx) {
  const std::string home = home_key(ctx);
  for (const auto& p : other_names(lowered_path(path), ctx, home)) {
    if (literal_sensitive(p, home) || literal_folder(p, home, false)) return true;
  }
  return false;
}

}  // namespace tolk::paths
