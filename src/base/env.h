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

// --- what a command run for a model may see ---------------------------------
//
// The commands a model asks for (the agent's bash tool, fennowl-mcp's
// local_summarize) get the program's environment without its secrets, so
// that a command cannot hand a key back to the model. A variable is secret
// when:
// - its name contains, letter case ignored, KEY, SECRET, TOKEN, PASSWORD,
//   PASSWD, PASSPHRASE, CREDENTIAL, PRIVATE, COOKIE, WEBHOOK or SESSION, or
//   ends in _PWD, _PAT, _SK or _DSN (MYSQL_PWD, GH_PAT, STRIPE_SK,
//   SENTRY_DSN), unless it is exactly one of the harmless names in
//   kHarmlessNames;
// - or its value holds a URL with a password (scheme://user:password@...,
//   the password possibly empty, the user too);
// - or its value is an HTTP authorization: it starts, letter case ignored
//   and after any white space, with "Bearer " or "Basic ", or with an
//   "Authorization:" or "Proxy-Authorization:" header line.
// PWD and OLDPWD are not caught.

// Names the rule would catch that hold no secret: Hugging Face tokenizers'
// thread switch, zsh's key-sequence wait, less's key-binding files, the
// folder of pass's encrypted store, and the desktop session's and the
// terminal's descriptions and addresses (the D-Bus session bus, the X
// session manager, the desktop's name, a terminal tab's id).
inline constexpr std::string_view kHarmlessNames[] = {
    "TOKENIZERS_PARALLELISM", "KEYTIMEOUT",        "LESSKEY",        "LESSKEYIN",
    "PASSWORD_STORE_DIR",     "DESKTOP_SESSION",   "GDMSESSION",     "SESSION_MANAGER",
    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SESSION_BUS_PID", "DBUS_SESSION_BUS_WINDOWID", "KDE_SESSION_VERSION",
    "KDE_SESSION_UID",        "GNOME_DESKTOP_SESSION_ID", "TERM_SESSION_ID", "ITERM_SESSION_ID",
    "WT_SESSION",             "XDG_SESSION_ID",    "XDG_SESSION_TYPE", "XDG_SESSION_CLASS",
    "XDG_SESSION_DESKTOP",    "XDG_SESSION_PATH"};

// Whether `value` holds a URL with a password in its authority.
bool holds_url_password(std::string_view value);

// Whether the variable is kept from model-run commands (rule above).
bool is_secret(std::string_view name, std::string_view value);

// `vars` without the secret variables.
Vars without_secrets(const Vars& vars);

}  // namespace fennowl::env
