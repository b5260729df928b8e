#include "base/env.h"

#include <mutex>
#include <shared_mutex>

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

}  // namespace fennowl::env
