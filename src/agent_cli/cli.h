// Command line of fennowl-agent: parsing the arguments into `Cli` and the
// start-up checks that turn it into the settings the modes run with.
//
// Both steps are pure: they print nothing and never exit. `parse_cli` returns
// either the parsed `Cli` or the text to print with its stream and exit
// status; `check_startup` returns either the run settings or the message of
// the first failed check (exit status 1). The caller prints and exits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/llm.h"
#include "base/env.h"
#include "provider.h"

namespace fennowl {

inline constexpr std::string_view kCommandName = "fennowl";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAbout = "Local AI coding agent.";

// One field per option, in the order of the help text.
struct Cli {
  std::filesystem::path project;
  std::optional<std::string> prompt;
  std::optional<std::filesystem::path> model;
  std::uint16_t port = 8787;
  std::optional<std::filesystem::path> llama_server;
  std::optional<std::string> api_url;
  std::string model_name = "local";
  std::string format = "text";
  std::optional<std::uint32_t> max_tool_failures;  // the agent uses 3 when absent
  std::uint64_t bash_timeout = 60;                  // seconds
  std::optional<std::uint32_t> ctx_size;
  bool dangerously_skip_permissions = false;
  bool enable_mtp = false;
  std::optional<std::string> provider;
  bool debug = false;
  std::optional<std::string> system_prompt_append;  // literal text or "@file"
  std::optional<std::filesystem::path> load_session;

  friend bool operator==(const Cli&, const Cli&) = default;
};

enum class OutputStream { Stdout, Stderr };

// What to print instead of running: help, version or a parser error.
struct ParseExit {
  std::string text;  // printed as is (ends with a line feed)
  OutputStream stream = OutputStream::Stderr;
  int exit_status = 2;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the arguments after the program name.
ParseOutcome parse_cli(const std::vector<std::string>& args);
// Convenience for main(): skips argv[0].
ParseOutcome parse_cli(int argc, const char* const* argv);

// The full `--help` text and the `--version` text.
const std::string& help_text();
std::string version_text();

// The environment the start-up checks read (the process's, or a test's).
using EnvSnapshot = env::Snapshot;

// What the modes run with: the checked command line.
struct RunSettings {
  std::filesystem::path project;  // canonical absolute path
  std::optional<std::string> prompt;
  std::optional<std::filesystem::path> model;
  std::uint16_t port = 8787;
  // The `--llama-server` option; the entry point replaces it with the program
  // it found when no API URL is known.
  std::optional<std::filesystem::path> llama_server;
  // The `--api-url` option; the entry point fills in a discovered server.
  std::optional<std::string> api_url;
  std::string model_name = "local";
  bool json = false;
  std::optional<std::uint32_t> max_tool_failures;
  std::uint64_t bash_timeout = 60;
  std::optional<std::uint32_t> ctx_size;
  bool dangerously_skip_permissions = false;
  bool enable_mtp = false;
  // The resolved provider; set only when `--api-url` was given.
  std::optional<provider::Provider> provider;
  // Debug output is on: `--debug` given or FENNOWL_DEBUG present (any value).
  // Child processes get FENNOWL_DEBUG=1 in their environment when set.
  bool debug = false;
  std::optional<std::string> system_prompt_append;  // the resolved text
  std::optional<std::filesystem::path> load_session;
  llm::HeaderMap auth_headers;  // empty unless a cloud provider was resolved

  // The "Provider: ..." line printed on standard output at start-up for a
  // cloud provider (without line feed), or nothing.
  std::optional<std::string> provider_notice() const;
};

struct StartupFailure {
  std::string message;  // printed alone, followed by a line feed, on stderr
  int exit_status = 1;
  friend bool operator==(const StartupFailure&, const StartupFailure&) = default;
};

using StartupOutcome = std::variant<RunSettings, StartupFailure>;

// Runs the start-up checks in order and stops at the first failure. Relative
// paths (the project, an "@file" addition) are taken from `cwd`; an empty
// `cwd` means the process's current directory.
StartupOutcome check_startup(const Cli& cli, const EnvSnapshot& env, const std::filesystem::path& cwd = {});

// Writes the text of a parse exit to its stream and returns its exit status.
int emit(const ParseExit& exit);

}  // namespace fennowl
