/*
 * Answers lookups from two maps behind one reader-writer lock: the overlay first, then the copy of
 * the process environment. The copy is filled when the store is first used and not changed
 * afterwards, so writes go to the overlay alone.
 */
#include "proxy/environment.h"

#include <map>
#include <mutex>
#include <shared_mutex>

extern char** environ;  // NOLINT: POSIX

namespace fennowl::proxy::environment {

namespace {

using VarMap = std::map<std::string, std::optional<std::string>, std::less<>>;

struct EnvStore {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> process;  // the copy taken at start
  VarMap overlay;                                           // set by the proxy; nullopt hides

  EnvStore() {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // `emplace` keeps the first entry when a name occurs twice.
      process.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }

  // Caller holds `mu`.
  std::optional<std::string> lookup_locked(std::string_view name) const {
    // An overlay entry settles the lookup even when it holds nullopt, which is how a process
    // variable is hidden.
    if (auto it = overlay.find(name); it != overlay.end()) return it->second;
    if (auto it = process.find(name); it != process.end()) return it->second;
    return std::nullopt;
  }
};

EnvStore& store() {
  static EnvStore s;
  return s;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  auto& s = store();
  std::shared_lock lock(s.mu);
  return s.lookup_locked(name);
}

bool contains(std::string_view name) { return get(name).has_value(); }

bool set_if_absent(const std::string& name, const std::string& value) {
  auto& s = store();
  std::unique_lock lock(s.mu);
  // The check and the write share one exclusive lock, so of two callers with the same name one
  // wins. Calling `get` here would lock `mu` a second time, which it does not allow. A hidden name
  // counts as absent.
  if (s.lookup_locked(name)) return false;
  s.overlay[name] = value;
  return true;
}

const provider::EnvLookup& lookup() {
  static const provider::EnvLookup fn = [](std::string_view name) { return get(name); };
  return fn;
}

void clear_for_testing() {
  auto& s = store();
  std::unique_lock lock(s.mu);
  s.overlay.clear();
}

void set_for_testing(const std::string& name, std::optional<std::string> value) {
  auto& s = store();
  std::unique_lock lock(s.mu);
  s.overlay[name] = std::move(value);
}

}  // namespace fennowl::proxy::environment
