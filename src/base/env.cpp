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

bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
  return text.size() >= lower_prefix.size() && utf8_text::ascii_lower(text.substr(0, lower_prefix.size())) == lower_prefix;
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// "Bearer x", "basic dXM6cHc=", "Authorization: Bearer x".
bool is_authorization(std::string_view value) {
  value = skip_blanks(value);
  for (std::string_view header : {"authorization:", "proxy-authorization:"}) {
    if (starts_with_lower(value, header)) return true;
  }
  return starts_with_lower(value, "bearer ") || starts_with_lower(value, "basic ");
}

bool is_harmless_name(std::string_view name) {
  return std::find(std::begin(kHarmlessNames), std::end(kHarmlessNames), name) != std::end(kHarmlessNames);
}

}  // namespace

bool is_secret(std::string_view name, std::string_view value) {
  if (holds_url_password(value) || is_authorization(value)) return true;
  if (is_harmless_name(name)) return false;
  const std::string lower = utf8_text::ascii_lower(name);
  for (std::string_view word : {"key", "secret", "token", "password", "passwd", "passphrase", "credential", "private",
                                "cookie", "webhook", "session"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (std::string_view end : {"_pwd", "_pat", "_sk", "_dsn"}) {
    if (lower.ends_with(end)) return true;
  }
  return false;
}

Vars without_secrets(const Vars& vars) {
  Vars out;
  for (const auto& [name, value] : vars) {
    if (!is_secret(name, value)) out.emplace_hint(out.end(), name, value);
  }
  return out;
}

}  // namespace fennowl::env
