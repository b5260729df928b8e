#include "paths.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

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
    if (word.size() == 1 || word[1] == '/') {
      expanded = path_text(ctx.home).value_or("/");
      i = 1;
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

bool is_sensitive_path(std::string_view path, const Context& ctx) {
  std::string p = is_valid_utf8(path) ? to_lower(path) : std::string();
  std::string home = to_lower(path_text(ctx.home).value_or(""));
  static constexpr std::string_view kFolders[] = {
      "/.ssh/", "/.aws/", "/.gnupg/", "/.config/gcloud/", "/.config/gh/", "/.kube/", "/.password-store/",
      "/.local/share/keyrings/"};
  static constexpr std::string_view kFiles[] = {"/.docker/config.json", "/.netrc",   "/.npmrc",
                                                "/.pypirc",             "/.gem/credentials", "/.vault-token"};
  for (auto entry : kFolders) {
    std::string prefix = home + std::string(entry);
    if (p.compare(0, prefix.size(), prefix) == 0 && p.size() >= prefix.size()) return true;
  }
  for (auto entry : kFiles) {
    if (p == home + std::string(entry)) return true;
  }
  std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (last.empty() || last == "..") return false;
  return last == ".env" || last == "credentials.json" || last.substr(0, 5) == ".env." ||
         last.substr(0, 15) == "service-account";
}

}  // namespace tolk::paths
