// The app-support environment file, ~/Library/Application Support/Fennowl/.env:
// the cloud API keys, the all-local switch and the chat tools' switch for
// commands without checks, shared by the app, its chat engine and the proxy
// (which gets every pair in its environment).
//
// Reading rules: UTF-8 text split at line feeds (a carriage return right
// before one belongs to the line end); each line trimmed of blanks (space,
// tab and every Unicode space separator; line breaks are not blanks); empty
// and "#" lines skipped; a leading "export " dropped; the line split at its
// first "="; key and value trimmed; one pair of matching quotes around the
// value removed; pairs with an empty key or value skipped. Pairs come in file
// order, duplicates kept.
//
// The writer changes only the lines of the key it sets; the user's other
// lines stay as written. The file holds API keys: the writer keeps it
// owner-only (a new one 0600, its folder made 0700) and replaces it
// atomically; a symbolic link is written through to its target and stays a
// link. It never rewrites a file it could not read as UTF-8, and it refuses
// a key or value that would not read back as itself (a line break would
// inject further pairs into the proxy's environment).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/user_defaults.h"

namespace fennowl::app {

using EnvPair = std::pair<std::string, std::string>;
using EnvPairs = std::vector<EnvPair>;

inline constexpr std::string_view kCloudKeyEnvName = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kCloudChatKeyEnvName = "CLOUD_CHAT_API_KEY";
inline constexpr std::string_view kQwenKeyEnvName = "QWEN_API_KEY";
inline constexpr std::string_view kAllLocalEnvName = "FENNOWL_ALL_LOCAL";
inline constexpr std::string_view kAllLocalDefaultsKey = "FennowlAllLocalOverride";
// "Let chat tools run commands without checks" (off unless set).
inline constexpr std::string_view kChatToolsUncheckedEnvName = "FENNOWL_CHAT_TOOLS_UNCHECKED";

// The pairs of an environment file's text.
EnvPairs parseEnv(std::string_view text);

// The text trimmed of blanks and lower-cased is "1", "true", "yes" or "on".
bool isTruthy(std::string_view text);

// The value of the first pair with `key` whose value is not empty.
std::optional<std::string> firstEnvValue(const EnvPairs& pairs, std::string_view key);

// Whether the chat tools run commands without checks: the last
// FENNOWL_CHAT_TOOLS_UNCHECKED pair decides (isTruthy); off without one.
bool chatToolsUnchecked(const EnvPairs& pairs);

// One .env file. Every operation reads or writes the file afresh.
class AppSupportEnv {
 public:
  // `file` absent: no location could be formed (every read gives nothing,
  // every write fails).
  explicit AppSupportEnv(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  // The file under HOME (paths::home()); absent location without a HOME.
  static AppSupportEnv atHome();
  static std::optional<std::filesystem::path> defaultLocation();
  // proxy.log in the same folder (the proxy's output), formed the same way.
  static std::optional<std::filesystem::path> proxyLogLocation();

  const std::optional<std::filesystem::path>& location() const { return file_; }

  // The file's pairs; empty when the location is absent, the file missing,
  // unreadable or not valid UTF-8.
  EnvPairs load() const;

  // Sets `key` in place: its first line takes the new value where it
  // stands, later lines of the key go, and a key the file lacks is added at
  // the end; an absent or empty value removes every line of the key. Every
  // other line (comments, blank lines, lines of no pair) is kept as it was,
  // in its order.
  // False (and the file unchanged) when the location is absent, the file
  // exists but cannot be read as UTF-8, the key or value cannot be written
  // so that it reads back unchanged (a line break in either, an "=" in the
  // key, ...) or the write fails; a failed write also prints "Fennowl: failed
  // to write App Support .env: <reason>" to standard error.
  bool setValue(std::string_view key, std::optional<std::string_view> value) const;

  // The cloud key, trimmed of blanks and line breaks; empty removes it.
  bool setCloudAPIKey(std::optional<std::string_view> value) const;
  // The first non-empty ANTHROPIC_API_KEY.
  std::optional<std::string> currentCloudAPIKey() const;

  // The last FENNOWL_ALL_LOCAL pair decides (false without one or without a
  // file); the user default "FennowlAllLocalOverride" is brought in line
  // with the file, and answers alone when the location is absent.
  bool isAllLocalEnabled(UserDefaults& defaults) const;
  // Stores the user default first, then writes "1" or removes the key.
  bool setAllLocalEnabled(bool on, UserDefaults& defaults) const;

  // chatToolsUnchecked of the file's pairs.
  bool isChatToolsUnchecked() const { return chatToolsUnchecked(load()); }
  // Writes "1" or removes the key.
  bool setChatToolsUnchecked(bool on) const;

 private:
  std::optional<std::filesystem::path> file_;
};

// The pairs of the .env file under HOME, read afresh.
EnvPairs loadAppSupportEnv();

}  // namespace fennowl::app
