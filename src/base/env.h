// The process environment as the programs see it: a copy taken once, on first
// use (an entry point touches it before any thread starts), and an overlay of
// values the program sets itself (a loaded .env file, say).
//
// Nothing here writes the real environment: setenv while other threads run is
// not safe. Child processes inherit the real environment; a spawner that must
// pass the overlay on takes the variables from `all()`.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fennowl::env {

// Variable name -> value.
using Vars = std::map<std::string, std::string, std::less<>>;

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A fixed set of variables: a copy of the process environment, or one a test
// builds.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  explicit Snapshot(Vars vars) : vars_(std::move(vars)) {}

  // The process environment as it is now (`environ`; entries without "="
  // are skipped).
  static Snapshot capture();

  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return vars_.find(name) != vars_.end(); }
  const Vars& vars() const { return vars_; }

 private:
  Vars vars_;
};

// The copy of the process environment, taken on the first call.
const Snapshot& snapshot();

// The variable as the program sees it: the overlay's value when the program
// set one, else the snapshot's. Safe from any thread.
std::optional<std::string> get(std::string_view name);
bool contains(std::string_view name);

// Sets `name` for every later `get` of this process; nullopt hides the
// snapshot's value (the variable reads as unset). Safe from any thread.
void set_overlay(std::string name, std::optional<std::string> value);

// Forgets every overlay value (tests).
void clear_overlay_for_testing();

// Every variable `get` sees: the snapshot with the overlay applied.
Vars all();

// `get` as an `EnvLookup`.
const EnvLookup& process();

}  // namespace fennowl::env
