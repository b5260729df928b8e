#include "setup/mcp_installer.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/file_io.h"
#include "core/bundle.h"
#include "core/file_replace.h"

namespace fennowl::app {

namespace {

namespace fs = std::filesystem;
// Objects keep the order of their keys as the file has them.
using json = nlohmann::ordered_json;

struct Missing {};
struct Unreadable {};
using ReadResult = std::variant<json, Missing, Unreadable>;

bool isJsonBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The top-level object of the file, {} for a missing or blank file.
// `endsWithNewline` tells whether its text ends with a line feed.
ReadResult readConfig(const fs::path& path, bool* endsWithNewline = nullptr) {
  auto text = file_io::read_file(path);
  if (!text) return text.error().is(ErrorKind::not_found) ? ReadResult(Missing{}) : ReadResult(Unreadable{});
  if (endsWithNewline) *endsWithNewline = text->ends_with('\n') || isJsonBlank(*text);
  if (isJsonBlank(*text)) return json::object();
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Unreadable{};
  return parsed;
}

std::string failedToWrite(const fs::path& path, int err) {
  return "Failed to write " + path.string() + ": " + std::strerror(err);
}

}  // namespace

MCPInstaller::MCPInstaller(std::filesystem::path configPath, std::string binaryPath)
    : configPath_(std::move(configPath)), binaryPath_(std::move(binaryPath)) {}

MCPInstaller MCPInstaller::forUser(const std::string& home, const Bundle& bundle) {
  return MCPInstaller(claudeConfigPath(home), mcpBinaryPath(bundle));
}

std::string MCPInstaller::mcpBinaryPath(const Bundle& bundle) { return bundle.program("fennowl-mcp").string(); }

std::string MCPInstaller::claudeConfigPath(const std::string& home) { return home + "/.claude.json"; }

bool MCPInstaller::isInstalled() const {
  const ReadResult read = readConfig(configPath_);
  const json* top = std::get_if<json>(&read);
  if (top == nullptr) return false;
  const auto servers = top->find("mcpServers");
  return servers != top->end() && servers->is_object() && servers->contains("fennowl");
}

std::optional<std::string> MCPInstaller::missingRegisteredProgram() const {
  const ReadResult read = readConfig(configPath_);
  const json* top = std::get_if<json>(&read);
  if (top == nullptr) return std::nullopt;
  const auto servers = top->find("mcpServers");
  if (servers == top->end() || !servers->is_object()) return std::nullopt;
  const auto entry = servers->find("fennowl");
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  const auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  const std::string path = command->get<std::string>();
  // A bare name is looked up on PATH by the client: not ours to judge.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return std::nullopt;
  return path;
}

MCPRegistration MCPInstaller::registration() const {
  if (!isInstalled()) return {};
  if (auto missing = missingRegisteredProgram()) return {MCPRegistration::Kind::programMissing, std::move(*missing)};
  return {MCPRegistration::Kind::configured, {}};
}

std::optional<std::string> MCPInstaller::install() const {
  // A new file ends with a line feed, as most editors leave one.
  bool endsWithNewline = true;
  ReadResult read = readConfig(configPath_, &endsWithNewline);
  if (std::holds_alternative<Unreadable>(read))
    return "Could not read " + configPath_.string() + " as a JSON object. The file was left unchanged.";
  json top = std::holds_alternative<json>(read) ? std::move(std::get<json>(read)) : json::object();

  json servers = json::object();
  if (const auto it = top.find("mcpServers"); it != top.end() && it->is_object()) servers = std::move(*it);
  servers["fennowl"] = json{{"command", binaryPath_}};
  top["mcpServers"] = std::move(servers);

  // Keys stay in the file's order (ours goes last in a list that lacked
  // it); the text was valid UTF-8 when read; the file's last line feed stays.
  std::string bytes;
  try {
    bytes = top.dump(2);
  } catch (const json::exception&) {
    return failedToWrite(configPath_, EINVAL);
  }
  if (endsWithNewline) bytes += '\n';
  if (const int err = replaceFile(configPath_, bytes); err != 0) return failedToWrite(configPath_, err);
  return std::nullopt;
}

}  // namespace fennowl::app
