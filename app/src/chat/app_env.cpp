/*
 * Reads KEY=value text whole into memory and walks it once, cutting each line as a view into that
 * buffer and copying key and value only when a pair is stored.
 */
#include "chat/app_env.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/utf8_text.h"

namespace fennowl::app {

namespace {

std::string_view trimEnvBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> loadEnvPairsFrom(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ifstream in(file, std::ios::binary);
  if (!in) return pairs;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!utf8_text::is_valid(text)) return pairs;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Goes before the trim, which strips only spaces and tabs: a carriage return left here would
    // hide a closing quote.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimEnvBlanks(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trimEnvBlanks(line.substr(7));
    // Splits at the first equals sign, so A=b=c gives key A and value b=c.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimEnvBlanks(line.substr(0, eq));
    std::string_view value = trimEnvBlanks(line.substr(eq + 1));
    // The size check keeps a lone quote from matching itself. Blanks inside the quotes survive, as
    // trimming came earlier.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Drops A= and A="" alike.
    if (key.empty() || value.empty()) continue;
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

std::vector<std::pair<std::string, std::string>> loadAppSupportEnvPairs() {
  const char* home = std::getenv("HOME");
  // An empty HOME would make the path relative to the working directory.
  if (!home || !*home) return {};
  return loadEnvPairsFrom(std::filesystem::path(home) / "Library" / "Application Support" / "Fennowl" / ".env");
}

}  // namespace fennowl::app
