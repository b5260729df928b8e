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

#include "agent/agent_settings.h"
#include "agent/llm.h"
#include "base/env.h"
#include "provider.h"

namespace fennowl {

inline constexpr std::string_view kCommandName = "fennowl";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAbout = "Local AI coding agent.";

// One field per option, in the order of the help text; the options that go
// to the agent unchanged are gathered in `agent`.
struct Cli {
  std::filesystem::path project;
  std::optional<std::string> prompt;
  std::optional<std::filesystem::path> model;
  std::uint16_t port = 8787;
  std::optional<std::filesystem::path> llama_server;
  std::optional<std::string> api_url;
  std::string format = "text";
  std::optional<std::uint32_t> ctx_size;
  bool enable_mtp = false;
  std::optional<std::string> provider;
  bool debug = false;
  std::optional<std::string> system_prompt_append;  // literal text or "@file"
  std::optional<std::filesystem::path> load_session;
  // --model-name, --max-tool-failures, --bash-timeout and
  // --dangerously-skip-permissions.
  agent::AgentSettings agent;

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
  // The command line after the checks:
  // - `project` is the canonical absolute path;
  // - `system_prompt_append` is the text to append (an "@file" was read);
  // - `debug` is also on when FENNOWL_DEBUG is present (any value); child
  //   processes then get FENNOWL_DEBUG=1 in their environment;
  // - `format` is "text" or "json".
  // The entry point fills in `api_url` with a discovered server, and
  // `llama_server` with the program it found when no API URL is known.
  Cli cli;
  // The resolved provider; set only when `--api-url` was given.
  std::optional<provider::Provider> provider;
  llm::HeaderMap auth_headers;  // empty unless a cloud provider was resolved

  // JSON-lines output (`--format json`).
  bool json() const { return cli.format == "json"; }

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
