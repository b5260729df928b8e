#include "base/env.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/utf8_text.h"

extern char** environ;  // NOLINT: POSIX

namespace fennowl::env {
namespace {

struct Overlay {
  std::shared_mutex mu;
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Overlay& overlay() {
  static Overlay o;
  return o;
}

}  // namespace

Snapshot Snapshot::capture() {
  Vars vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The first of two entries with one name wins, as getenv finds it.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Snapshot(std::move(vars));
}

std::optional<std::string> Snapshot::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

const Snapshot& snapshot() {
  static const Snapshot s = Snapshot::capture();
  return s;
}

std::optional<std::string> get(std::string_view name) {
  const Snapshot& base = snapshot();
  {
    auto& o = overlay();
    std::shared_lock lock(o.mu);
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
  }
  return base.get(name);
}

bool contains(std::string_view name) { return get(name).has_value(); }

void set_overlay(std::string name, std::optional<std::string> value) {
  (void)snapshot();  // the copy predates every value set here
  auto& o = overlay();
  std::unique_lock lock(o.mu);
  o.values.insert_or_assign(std::move(name), std::move(value));
}

void clear_overlay_for_testing() {
  auto& o = overlay();
  std::unique_lock lock(o.mu);
  o.values.clear();
}

Vars all() {
  Vars vars = snapshot().vars();
  auto& o = overlay();
  std::shared_lock lock(o.mu);
  for (const auto& [name, value] : o.values) {
    if (value)
      vars.insert_or_assign(name, *value);
    else
      vars.erase(name);
  }
  return vars;
}

const EnvLookup& process() {
  static const EnvLookup lookup = [](std::string_view name) { return get(name); };
  return lookup;
}

bool holds_url_password(std::string_view value) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t scheme_end = value.find("://", from);
    if (scheme_end == std::string_view::npos) return false;
    // The authority runs to the path, the query, the fragment, white space
    // or the end; a user part with a colon carries a password.
    std::size_t end = scheme_end + 3;
    while (end < value.size() && std::string_view("/?# \t\r\n").find(value[end]) == std::string_view::npos) ++end;
    const std::string_view authority = value.substr(scheme_end + 3, end - scheme_end - 3);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
    from = scheme_end + 3;
  }
}

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A character of a user name or password written without a scheme
// ("user:pw@host"): letters, digits and the marks such names hold, never a
// slash, a quote or a bracket (so "/usr/bin:/opt/x@1/bin", a path list, is
// not one).
bool is_userinfo_char(char c) { return is_alnum(c) || std::string_view("._~%!$*+-").find(c) != std::string_view::npos; }

// "user:pw@host" without a scheme (a proxy setting, a connection string):
// before an "@" followed by a host, a user (not empty) and a colon, the run
// starting the value or after a blank, a quote, "=", "," or ";". An image
// digest ("name:tag@sha256:...") and "mailto:" are not credentials.
bool holds_bare_credentials(std::string_view value) {
  for (std::size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
    if (at + 1 >= value.size() || !(is_alnum(value[at + 1]) || value[at + 1] == '[')) continue;
    const std::string_view after = value.substr(at + 1);
    if (after.starts_with("sha256:") || after.starts_with("sha384:") || after.starts_with("sha512:")) continue;
    std::size_t start = at;
    while (start > 0 && (is_userinfo_char(value[start - 1]) || value[start - 1] == ':')) --start;
    if (start > 0 && std::string_view(" \t\r\n\"'=,;(<").find(value[start - 1]) == std::string_view::npos) continue;
    const std::string_view userinfo = value.substr(start, at - start);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    if (utf8_text::ascii_lower(userinfo.substr(0, colon)) == "mailto") continue;
    return true;
  }
  return false;
}

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() && utf8_text::ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "Bearer x", "basic dXM6cHc=", "Authorization: Bearer x", "token ghp_x",
// "Digest username=...", "AWS4-HMAC-SHA256 Credential=...".
bool is_authorization(std::string_view value) {
  value = skip_blanks(value);
  for (std::string_view header : {"authorization:", "proxy-authorization:"}) {
    if (starts_with_lower(value, header)) return true;
  }
  for (std::string_view scheme : {"bearer ", "basic ", "digest ", "aws4-hmac-sha256 "}) {
    if (starts_with_lower(value, scheme)) return true;
  }
  // Schemes that are also words ("token based", say): only with a single
  // credential word after them.
  for (std::string_view scheme : {"token ", "negotiate ", "ntlm "}) {
    if (!starts_with_lower(value, scheme)) continue;
    std::string_view rest = skip_blanks(value.substr(scheme.size()));
    while (!rest.empty() && is_blank(rest.back())) rest.remove_suffix(1);
    if (!rest.empty() && std::none_of(rest.begin(), rest.end(), is_blank)) return true;
  }
  return false;
}

// Calls `f` with each part of a name: the name split at "_", "-", ".",
// digits and case changes ("dbPassword" -> db, Password; "APIKey" -> API,
// Key); other bytes stay in a part. No allocation.
template <class F>
void for_each_part(std::string_view name, F&& f) {
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) f(name.substr(start, end - start));
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.' || is_digit(c) || (!is_alnum(c) && static_cast<unsigned char>(c) < 0x80)) {
      flush(i);
      start = i + 1;
      continue;
    }
    if (i > start && is_upper(c)) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(prev) || (is_upper(prev) && next_lower)) {
        flush(i);
        start = i;
      }
    }
  }
  flush(name.size());
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = is_upper(text[i]) ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a part of `name` is one of kSecretNameParts (but `skip`).
bool has_part_of(std::string_view name, std::string_view skip = {}) {
  bool found = false;
  for_each_part(name, [&](std::string_view part) {
    if (found || part.size() > 5) return;
    for (std::string_view secret : kSecretNameParts)
      if (secret != skip && equals_lower(part, secret)) found = true;
  });
  return found;
}

bool has_secret_word(std::string_view name) {
  const std::string lower = utf8_text::ascii_lower(name);
  for (std::string_view word : kSecretNameWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (std::string_view end : kSecretNameEnds) {
    if (lower.ends_with(end)) return true;
  }
  return false;
}

bool has_secret_part(std::string_view name) { return has_part_of(name); }

// A parameter holding a secret: "password=x" ("?user=a&password=b",
// "Server=db;Pwd=x;", "-Dapp.token=x"), its name taken back to the start,
// a blank, "?", "&", ";" or ",", judged by the secret words and parts
// (not "auth": --jobserver-auth=... in MAKEFLAGS is a pipe's number).
bool holds_secret_parameter(std::string_view value) {
  for (std::size_t eq = value.find('='); eq != std::string_view::npos; eq = value.find('=', eq + 1)) {
    if (eq + 1 >= value.size() || is_blank(value[eq + 1]) || value[eq + 1] == '&' || value[eq + 1] == ';') continue;
    std::size_t start = eq;
    while (start > 0 && (is_alnum(value[start - 1]) || std::string_view("_.-").find(value[start - 1]) != std::string_view::npos))
      --start;
    if (start == eq) continue;
    if (start > 0 && std::string_view(" \t\r\n?&;,\"'").find(value[start - 1]) == std::string_view::npos) continue;
    const std::string_view key = value.substr(start, eq - start);
    if (has_secret_word(key) || has_part_of(key, "auth")) return true;
  }
  return false;
}

// A token of a known issuer by its prefix, at the start of a word, with at
// least `min` characters of its alphabet after it.
struct TokenShape {
  std::string_view prefix;
  std::size_t min;
  std::string_view extra;  // characters besides letters and digits
};
constexpr TokenShape kTokenShapes[] = {
    {"ghp_", 30, ""},      {"gho_", 30, ""},   {"ghu_", 30, ""},   {"ghs_", 30, ""},     {"ghr_", 30, ""},
    {"github_pat_", 30, "_"}, {"glpat-", 20, "_-"}, {"xoxb-", 20, "-"}, {"xoxp-", 20, "-"}, {"xoxa-", 20, "-"},
    {"xoxs-", 20, "-"},    {"xapp-", 20, "-"},  {"sk-", 20, "_-"},  {"sk_live_", 20, ""}, {"rk_live_", 20, ""},
    {"AKIA", 16, ""},      {"ASIA", 16, ""},    {"AIza", 30, "_-"}, {"hf_", 30, ""},      {"npm_", 30, ""},
    {"pypi-", 50, "_-"},   {"glrt-", 20, "_-"}, {"dop_v1_", 40, ""}, {"shpat_", 30, ""},  {"SG.", 40, "_-."},
};

bool holds_known_token(std::string_view value) {
  for (const TokenShape& shape : kTokenShapes) {
    for (std::size_t at = value.find(shape.prefix); at != std::string_view::npos;
         at = value.find(shape.prefix, at + 1)) {
      // Only at the start of a word, so that no run of token characters is
      // looked through twice (linear time, whatever the value).
      const char before = at > 0 ? value[at - 1] : ' ';
      if (is_alnum(before) || before == '_' || before == '-' || shape.extra.find(before) != std::string_view::npos)
        continue;
      std::size_t n = 0;
      for (std::size_t i = at + shape.prefix.size(); i < value.size(); ++i, ++n) {
        const char c = value[i];
        if (!is_alnum(c) && shape.extra.find(c) == std::string_view::npos) break;
      }
      if (n >= shape.min) return true;
    }
  }
  return false;
}

bool is_harmless_name(std::string_view name) {
  return std::find(std::begin(kHarmlessNames), std::end(kHarmlessNames), name) != std::end(kHarmlessNames);
}

}  // namespace

bool is_secret_name(std::string_view name) {
  if (is_harmless_name(name)) return false;
  return has_secret_word(name) || has_secret_part(name);
}

bool is_secret_value(std::string_view value) {
  return holds_url_password(value) || holds_bare_credentials(value) || is_authorization(value) ||
         holds_secret_parameter(value) || holds_known_token(value);
}

bool is_secret(std::string_view name, std::string_view value) { return is_secret_value(value) || is_secret_name(name); }

Vars without_secrets(const Vars& vars) {
  Vars out;
  for (const auto& [name, value] : vars) {
    if (!is_secret(name, value)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

}  // namespace fennowl::env
