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
// local_summarize, the desktop app's chat tools) get the program's
// environment without its secrets, so that a command cannot hand a key back
// to the model. A variable is secret by its name or by its value.
//
// By name, unless it is exactly one of kHarmlessNames:
// - it contains, letter case ignored, one of kSecretNameWords (KEY, SECRET,
//   TOKEN, PASSWORD, ...) or ends in one of kSecretNameEnds (_PWD, _PAT,
//   _SK, _DSN);
// - or one of its parts is one of kSecretNameParts (PASS, PW, AUTH, JWT,
//   ...): the name split at "_", "-", ".", digits and changes of letter case
//   (DB_PASS, SMTP_PASS, ROOT_PW, CI_JOB_JWT, DOCKER_AUTH_CONFIG,
//   NPM_CONFIG__AUTH, SENTRY_AUTH, dbPass).
// By value, whatever the name:
// - a URL with a password (scheme://user:password@..., the password
//   possibly empty, the user too), or credentials without a scheme
//   ("user:pw@host:3128": a user, a colon and a password before "@" and a
//   host, starting the value or after a blank, a quote, "=", "," or ";");
// - an HTTP authorization: it starts, letter case ignored and after any
//   white space, with "Bearer ", "Basic ", "Digest ", "AWS4-HMAC-SHA256 ",
//   an "Authorization:" or "Proxy-Authorization:" header line, or "Token ",
//   "Negotiate " or "NTLM " and one word;
// - a parameter whose name is secret by the words and parts above (AUTH
//   aside): "password=x", "pwd=x", "api_key=x", at the value's start or
//   after a blank, "?", "&", ";" or "," (jdbc:...?user=a&password=b,
//   Server=db;Pwd=x);
// - a token of a known issuer by its prefix and length (ghp_..., glpat-...,
//   xoxb-..., sk-..., AKIA..., AIza..., hf_..., npm_...).

// Names the rule would catch that hold no secret: the working folders,
// Hugging Face tokenizers' thread switch, zsh's key-sequence wait, the
// console's keyboard map, less's key-binding files, the folder of pass's
// encrypted store, the SSH agent's socket (a path; what it grants is the
// socket's, which the boundary closes), and the desktop session's and the
// terminal's descriptions and addresses (the D-Bus session bus, the X
// session manager, the desktop's name, a terminal tab's id).
inline constexpr std::string_view kHarmlessNames[] = {
    "PWD", "OLDPWD", "TOKENIZERS_PARALLELISM", "KEYTIMEOUT", "KEYMAP", "LESSKEY", "LESSKEYIN",
    "PASSWORD_STORE_DIR", "SSH_AUTH_SOCK", "DESKTOP_SESSION", "GDMSESSION", "SESSION_MANAGER",
    "DBUS_SESSION_BUS_ADDRESS", "DBUS_SESSION_BUS_PID", "DBUS_SESSION_BUS_WINDOWID", "KDE_SESSION_VERSION",
    "KDE_SESSION_UID", "GNOME_DESKTOP_SESSION_ID", "TERM_SESSION_ID", "ITERM_SESSION_ID",
    "WT_SESSION", "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_SESSION_CLASS",
    "XDG_SESSION_DESKTOP", "XDG_SESSION_PATH"};

// Words anywhere in a secret name (lower case).
inline constexpr std::string_view kSecretNameWords[] = {
    "key", "secret", "token", "password", "passwd", "passphrase", "credential", "private", "cookie", "webhook",
    "session"};
// Ends of a secret name.
inline constexpr std::string_view kSecretNameEnds[] = {"_pwd", "_pat", "_sk", "_dsn"};
// Whole parts of a secret name (see above).
inline constexpr std::string_view kSecretNameParts[] = {"pass", "pw", "pwd", "auth", "jwt", "cred", "creds"};

// Whether `value` holds a URL with a password in its authority.
bool holds_url_password(std::string_view value);

// The two halves of the rule.
bool is_secret_name(std::string_view name);
bool is_secret_value(std::string_view value);

// Whether the variable is kept from model-run commands (rule above).
bool is_secret(std::string_view name, std::string_view value);

// `vars` without the secret variables.
Vars without_secrets(const Vars& vars);

}  // namespace fennowl::env
