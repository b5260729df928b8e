#include "core/env_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/folders.h"
#include "base/paths.h"
#include "base/utf8_text.h"
#include "core/file_replace.h"

namespace fennowl::app {

namespace fs = std::filesystem;

namespace {

// Byte length of the blank (space, tab or Unicode space separator) that
// starts at s[i], or 0.
std::size_t blankAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (left == 0) return 0;
  if (b(0) == ' ' || b(0) == '\t') return 1;
  if (left >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;  // U+00A0
  if (left < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                  // U+3000
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (std::size_t n = blankAt(s, 0)) s.remove_prefix(n);
  for (;;) {
    std::size_t cut = 0;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (blankAt(s, s.size() - n) == n) {
        cut = n;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// A line's key and raw value (before trimming and quotes), whatever the
// value; none for blank lines, comments and lines without "=".
struct LineParts {
  bool exported = false;
  std::string_view key;
  std::string_view rest;
};

std::optional<LineParts> splitLine(std::string_view line) {
  line = trimBlanks(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  LineParts parts;
  if (line.starts_with("export ")) {
    line.remove_prefix(7);
    parts.exported = true;
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  parts.key = trimBlanks(line.substr(0, eq));
  parts.rest = line.substr(eq + 1);
  return parts;
}

std::optional<EnvPair> parseLine(std::string_view line) {
  const auto parts = splitLine(line);
  if (!parts) return std::nullopt;
  const std::string_view key = parts->key;
  std::string_view value = trimBlanks(parts->rest);
  if (key.empty()) return std::nullopt;
  if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                            (value.front() == '\'' && value.back() == '\''))) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return EnvPair{std::string(key), std::string(value)};
}

bool readsBackAs(const std::string& line, std::string_view key, std::string_view value) {
  const auto pairs = parseEnv(line);
  return pairs.size() == 1 && pairs[0].first == key && pairs[0].second == value;
}

bool hasWhiteSpaceAtEnds(std::string_view s) {
  return !s.empty() && utf8_text::trim(s).size() != s.size();
}

// Whether a shell reads `value` written bare as itself: only characters
// that no shell gives a meaning to.
bool shellReadsBare(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u)) continue;
    if (std::string_view("_-.,/:@%+=^").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The line that reads back as (key, value) with this reader and the proxy's
// (which trims all white space), or none. The value is written bare when a
// shell that sources the file reads it the same way, else in single quotes
// (which a shell takes literally), else in double quotes when nothing in it
// means anything to a shell there.
std::optional<std::string> lineFor(std::string_view key, std::string_view value) {
  // A file that is not UTF-8 is not read at all.
  if (!utf8_text::is_valid(key) || !utf8_text::is_valid(value)) return std::nullopt;
  if (key.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  if (hasWhiteSpaceAtEnds(key)) return std::nullopt;
  std::string bare = fmt::format("{}={}", key, value);
  if (shellReadsBare(value) && readsBackAs(bare, key, value)) return bare;
  std::vector<std::string> quoted;
  if (value.find('\'') == std::string_view::npos) quoted.push_back(fmt::format("{}='{}'", key, value));
  if (value.find_first_of("\"$`\\!") == std::string_view::npos) quoted.push_back(fmt::format("{}=\"{}\"", key, value));
  quoted.push_back(fmt::format("{}=\"{}\"", key, value));
  for (auto& line : quoted)
    if (readsBackAs(line, key, value)) return std::move(line);
  if (!hasWhiteSpaceAtEnds(value) && readsBackAs(bare, key, value)) return bare;
  return std::nullopt;
}

void reportWriteFailure(std::string_view reason) {
  std::fprintf(stderr, "Fennowl: failed to write App Support .env: %.*s\n", static_cast<int>(reason.size()),
               reason.data());
}

std::string errnoText(int e) { return std::generic_category().message(e); }

// Replaces the file with `text` (through a symbolic link, onto its target).
// The file holds API keys: its folder is made private, and the file keeps
// only its owner's mode bits (a new one is 0600).
bool replaceEnvFile(const fs::path& file, const std::string& text, std::string& reason) {
  const fs::path dir = file.parent_path();
  if (auto made = folders::create(dir, 0700); !made) {
    reason = made.error().message();
    return false;
  }
  // Nobody else may list or enter the folder.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
  if (const int err = replaceFile(file, text, 0600, 0700); err != 0) {
    reason = errnoText(err);
    return false;
  }
  return true;
}

}  // namespace

EnvPairs parseEnv(std::string_view text) {
  EnvPairs out;
  file_io::for_each_line(
      text,
      [&](std::string_view line) {
        if (auto pair = parseLine(line)) out.push_back(std::move(*pair));
      },
      file_io::CarriageReturn::BeforeLineFeed);
  return out;
}

bool isTruthy(std::string_view text) {
  const std::string t = utf8_text::to_lower(trimBlanks(text));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

std::optional<std::string> firstEnvValue(const EnvPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key && !v.empty()) return v;
  return std::nullopt;
}

std::optional<fs::path> AppSupportEnv::defaultLocation() {
  const auto home = paths::home();
  if (!home || home->empty()) return std::nullopt;
  return paths::app_support_dir(*home) / ".env";
}

std::optional<fs::path> AppSupportEnv::proxyLogLocation() {
  auto env = defaultLocation();
  if (!env) return std::nullopt;
  return env->parent_path() / "proxy.log";
}

AppSupportEnv AppSupportEnv::atHome() { return AppSupportEnv(defaultLocation()); }

EnvPairs AppSupportEnv::load() const {
  if (!file_) return {};
  auto text = file_io::read_file(*file_);
  if (!text || !utf8_text::is_valid(*text)) return {};
  return parseEnv(*text);
}

bool AppSupportEnv::setValue(std::string_view key, std::optional<std::string_view> value) const {
  if (!file_) return false;
  const bool adding = value && !value->empty();
  std::optional<std::string> newLine;
  if (adding) newLine = lineFor(key, *value);
  if (key.empty() || (adding && !newLine)) return false;

  std::string old;
  // A link is read, and written, through; a dangling one leads to a file
  // still to be made.
  if (auto text = file_io::read_file(*file_); !text) {
    if (!text.error().is(ErrorKind::not_found)) {
      reportWriteFailure(text.error().message());
      return false;
    }
  } else {
    if (!utf8_text::is_valid(*text)) {
      reportWriteFailure("the file is not valid UTF-8 text; it was left as it is");
      return false;
    }
    old = std::move(*text);
  }

  // Only the lines of `key` change: the first one takes the new value where
  // it stands (keeping its "export "), later ones go; every other line,
  // comments and blank lines included, is copied byte for byte. A key the
  // file does not hold yet is added at the end.
  std::string text;
  text.reserve(old.size() + (newLine ? newLine->size() + 2 : 0));
  std::string_view rest = old;
  std::string_view lineEnd = "\n";
  bool firstLine = true;
  bool placed = !adding;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view raw = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(raw.size());
    std::string_view ending = nl == std::string_view::npos ? std::string_view() : std::string_view("\n");
    std::string_view body = raw.substr(0, raw.size() - ending.size());
    if (!ending.empty() && body.ends_with('\r')) {
      body.remove_suffix(1);
      ending = raw.substr(body.size());
    }
    if (firstLine && !ending.empty()) lineEnd = ending;
    firstLine = false;
    const auto parts = splitLine(body);
    if (!parts || parts->key != key) {
      text += raw;
      continue;
    }
    if (placed) continue;
    placed = true;
    // A value that does not change keeps its line as the user wrote it.
    if (const auto pair = parseLine(body); pair && value && pair->second == *value) {
      text += raw;
      continue;
    }
    if (parts->exported) text += "export ";
    text += *newLine;
    text += ending.empty() ? lineEnd : ending;
  }
  if (!placed) {
    if (!text.empty() && text.back() != '\n') text += lineEnd;
    text += *newLine;
    text += lineEnd;
  }
  std::string reason;
  if (!replaceEnvFile(*file_, text, reason)) {
    reportWriteFailure(reason);
    return false;
  }
  return true;
}

bool AppSupportEnv::setCloudAPIKey(std::optional<std::string_view> value) const {
  std::optional<std::string> trimmed;
  if (value) trimmed = std::string(utf8_text::trim(trimBlanks(*value)));
  if (trimmed) return setValue(kCloudKeyEnvName, std::string_view(*trimmed));
  return setValue(kCloudKeyEnvName, std::nullopt);
}

std::optional<std::string> AppSupportEnv::currentCloudAPIKey() const {
  for (const auto& [k, v] : load()) {
    if (k == kCloudKeyEnvName) {
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

bool AppSupportEnv::isAllLocalEnabled(UserDefaults& defaults) const {
  const bool stored = defaults.boolean(kAllLocalDefaultsKey).value_or(false);
  if (!file_) return stored;
  std::error_code ec;
  if (!fs::exists(*file_, ec)) {
    if (stored) defaults.setBoolean(kAllLocalDefaultsKey, false);
    return false;
  }
  bool on = false;
  for (const auto& [k, v] : load())
    if (k == kAllLocalEnvName) on = isTruthy(v);
  if (on != stored) defaults.setBoolean(kAllLocalDefaultsKey, on);
  return on;
}

bool AppSupportEnv::setAllLocalEnabled(bool on, UserDefaults& defaults) const {
  defaults.setBoolean(kAllLocalDefaultsKey, on);
  if (on) return setValue(kAllLocalEnvName, std::string_view("1"));
  return setValue(kAllLocalEnvName, std::nullopt);
}

bool chatToolsUnchecked(const EnvPairs& pairs) {
  bool on = false;
  for (const auto& [k, v] : pairs)
    if (k == kChatToolsUncheckedEnvName) on = isTruthy(v);
  return on;
}

bool AppSupportEnv::setChatToolsUnchecked(bool on) const {
  if (on) return setValue(kChatToolsUncheckedEnvName, std::string_view("1"));
  return setValue(kChatToolsUncheckedEnvName, std::nullopt);
}

EnvPairs loadAppSupportEnv() { return AppSupportEnv::atHome().load(); }

}  // namespace fennowl::app
