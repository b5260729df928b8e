/*
 * Turns the text of a .env file into variables the proxy sees, where one that is already set wins
 * over the file. The file is read whole, split into pairs and added pair by pair. A missing file
 * travels as an empty optional and ends as a count of zero, while an unreadable one travels as an
 * error up to the app-support load, which logs it and carries on.
 */
#include "proxy/env_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/env.h"
#include "base/utf8_text.h"
#include "proxy/log.h"

namespace fennowl::proxy::env_file {

namespace {

constexpr std::string_view kTarget = "fennowl::proxy::env_file";

// Reads the whole file. nullopt with `missing` set when it does not exist.
Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error(ErrorKind::io, ec.message());
  if (!std::filesystem::exists(st)) return std::optional<std::string>();
  // Opening a directory as an input stream can succeed on POSIX and fail only at the first read,
  // so it is turned away here.
  if (std::filesystem::is_directory(st)) return Error(ErrorKind::io, std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int saved = errno;
    // The file can vanish between the status check and the open; that still counts as missing.
    if (saved == ENOENT) return std::optional<std::string>();
    return Error(ErrorKind::io, std::strerror(saved != 0 ? saved : EIO));
  }
  // An empty file sets the fail bit on `buf`, not on `in`, so it comes back as empty text and not
  // as an error.
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error(ErrorKind::io, std::strerror(EIO));
  return std::optional<std::string>(std::move(buf).str());
}

}  // namespace

std::optional<std::filesystem::path> default_env_path() {
  auto home = env::get("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "Library" / "Application Support" / "Fennowl" / ".env";
}

std::vector<std::pair<std::string, std::string>> parse_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    line = utf8_text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    // The first '=' splits, so `A=b=c` gives the value `b=c`.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = utf8_text::trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = utf8_text::trim(line.substr(eq + 1));
    // One matching pair of quotes comes off after the trim, so blanks inside them stay; the size
    // check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // `A=` and `A=""` give no pair, so a later `A=1` can still set the variable.
    if (value.empty()) continue;
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

Result<std::size_t> load_env_file(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  FENNOWL_TRY(bytes);
  if (!*bytes) return std::size_t{0};
  const std::string text = utf8_text::to_lossy(**bytes);
  std::size_t count = 0;
  for (const auto& [key, value] : parse_env(text)) {
    // A NUL cannot be part of an environment variable; such a pair is left
    // out rather than cut short.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      plog::warn(kTarget, "skipped a pair holding a NUL character in App Support .env",
                 {{"path", path.string()}, {"key", key}});
      continue;
    }
    // Asked again for each pair, as an earlier pair may have set the same key.
    if (env::contains(key)) continue;
    env::set_overlay(key, value);
    ++count;
  }
  return count;
}

std::size_t load_app_support_env() {
  auto path = default_env_path();
  if (!path) return 0;
  auto count = load_env_file(*path);
  if (!count) {
    plog::warn(kTarget, "failed to read App Support .env; continuing without it",
               {{"path", path->string()}, {"error", count.error().chain()}});
    return 0;
  }
  if (*count > 0) {
    plog::info(kTarget, "loaded variables from App Support .env",
               {{"path", path->string()}, {"vars_loaded", std::to_string(*count)}});
  }
  return *count;
}

}  // namespace fennowl::proxy::env_file
