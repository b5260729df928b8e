// Registers the bundle's fennowl-mcp with Claude Code: one entry named
// "fennowl" in the "mcpServers" object of ~/.claude.json. Every call reads the
// file afresh; nothing is kept between calls. Called on the main thread, which
// waits for the file work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fennowl::app {

class Bundle;

// Where the registration with Claude Code stands, as every window tells it.
struct MCPRegistration {
  enum class Kind { notConfigured, programMissing, configured };
  Kind kind = Kind::notConfigured;
  std::string missingProgram;  // programMissing: the registered path
};

class MCPInstaller {
 public:
  // `configPath` is the file edited, `binaryPath` the command written.
  MCPInstaller(std::filesystem::path configPath, std::string binaryPath);

  // The installer of the user with home folder `home` for the programs of
  // `bundle`.
  static MCPInstaller forUser(const std::string& home, const Bundle& bundle);
  // `bundle`'s Contents/MacOS/fennowl-mcp; whether it exists is not checked.
  static std::string mcpBinaryPath(const Bundle& bundle);
  // `home` followed by "/.claude.json".
  static std::string claudeConfigPath(const std::string& home);

  const std::filesystem::path& configPath() const { return configPath_; }
  const std::string& binaryPath() const { return binaryPath_; }

  // The file parses as a JSON object whose "mcpServers" is an object with a
  // member "fennowl" (whatever its value).
  bool isInstalled() const;

  // The "command" of the registered entry when it is a path to nothing (a
  // program of a build folder since cleaned, of a copy since removed).
  std::optional<std::string> missingRegisteredProgram() const;

  // The two above together: the one answer the Setup and Companion windows
  // both show.
  MCPRegistration registration() const;

  // Sets mcpServers.fennowl to {"command": binaryPath}, keeps every other
  // member as a value and rewrites the file pretty-printed with sorted keys.
  // A missing or blank file counts as {}. Nothing on success, else a text for
  // display. The new content goes to a temporary file in the same folder that
  // is flushed and then renamed over the old file, so a failure leaves the old
  // file whole; an existing file keeps its mode (a new one gets 0600), and a
  // symbolic link keeps pointing at the replaced target.
  std::optional<std::string> install() const;

 private:
  std::filesystem::path configPath_;
  std::string binaryPath_;
};

}  // namespace fennowl::app
