// The chat tools the model may call: read, write, edit, bash, grep and
// headless_browser. `ChatToolExecutor::execute` parses the call's arguments,
// picks the tool and returns its result; it never throws, and every failure
// text begins "Error: " unless a tool says otherwise. Tools run on a worker
// thread, one call at a time, and block it until they are done.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennowl::app {

struct ToolResult {
  std::string output;
  bool success = false;
  bool operator==(const ToolResult&) const = default;
};

// The six tool definitions sent with every tool-loop request, in the order
// read, write, edit, bash, grep, headless_browser.
const nlohmann::json& agentTools();

// Whether the tools hold to the boundary the agent's commands run in
// (command_boundary.h), or run as the user could without it (the Cloud &
// Routing setting "Let chat tools run commands without checks").
enum class CommandChecks {
  // bash passes the command classifier's check first (a refused command is
  // an error result with the agent's refusal text, and nothing runs); bash,
  // rg and grep run under the kernel boundary with the working folder as
  // the project (where the kernel has Landlock; the app log says once how
  // they are confined) and the app's environment without its secrets; the
  // file tools and grep refuse a secret by name (tool_boundary.h).
  on,
  // None of that: the app's whole environment, no check, no boundary.
  off,
};

// Ends one tool call from another thread (Stop): its command is killed with
// everything it started, its wait for the browser's page ends, and the call
// returns at once with an error result. Any thread, any number of times,
// also before the call starts. Outlives the call.
class ToolCallStop {
 public:
  ToolCallStop();
  ~ToolCallStop();
  ToolCallStop(const ToolCallStop&) = delete;
  ToolCallStop& operator=(const ToolCallStop&) = delete;

  void request();
  bool requested() const;
  // `hook` runs once the stop is requested, on the requesting thread (at
  // once, on this one, when it was requested already).
  void onRequest(std::function<void()> hook) const;

  struct State;  // shell_tools.cpp
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

class ChatToolExecutor {
 public:
  ChatToolExecutor() = delete;

  // `stop`, when given, ends the call early (ToolCallStop).
  // A bash call without a time-out of its own ends after this long.
  static constexpr int defaultBashTimeoutSeconds = 120;
  static ToolResult execute(std::string_view name, std::string_view argumentsJSON, const std::string& workingDirectory,
                            CommandChecks checks = CommandChecks::on, const ToolCallStop* stop = nullptr);

  // An absolute path as given; any other joined to `cwd`. No "~" expansion,
  // no ".." removal, no confinement to `cwd`.
  static std::string resolvePath(std::string_view path, const std::string& cwd);

  // The last `maxLines` lines, then the last `maxBytes` bytes (from a whole
  // character), with a note of the lines dropped. `droppedBefore` lines were
  // already cut off the front by the caller.
  static std::string truncateOutput(std::string_view text, std::size_t maxLines, std::size_t maxBytes,
                                    std::uint64_t droppedBefore = 0);

  static ToolResult executeRead(const nlohmann::json& args, const std::string& cwd,
                                 CommandChecks checks = CommandChecks::on);
  static ToolResult executeWrite(const nlohmann::json& args, const std::string& cwd,
                                 CommandChecks checks = CommandChecks::on);
  static ToolResult executeEdit(const nlohmann::json& args, const std::string& cwd,
                                 CommandChecks checks = CommandChecks::on);
  static ToolResult executeBash(const nlohmann::json& args, const std::string& cwd,
                                 CommandChecks checks = CommandChecks::on, const ToolCallStop* stop = nullptr);
  // The path searched must be a folder or a regular file: anything else (a
  // FIFO, a socket, a device, /dev/stdin) is refused before rg starts, and
  // the search of a folder skips such files.
  static ToolResult executeGrep(const nlohmann::json& args, const std::string& cwd,
                                 CommandChecks checks = CommandChecks::on, const ToolCallStop* stop = nullptr);
  static ToolResult executeGrepFallback(const std::string& pattern, const std::string& path, bool ignoreCase,
                                        const std::string& cwd, long long limit,
                                        CommandChecks checks = CommandChecks::on, const ToolCallStop* stop = nullptr);

  // Kills (SIGKILL, with its process group and everything below it) every
  // bash, rg or grep command of the tools that runs now, and the background
  // jobs earlier bash
  // commands left running; each call returns soon after. For the chat
  // window's end: a command left running would outlive it and hold up the
  // app's exit until its own time-out.
  static void killRunningCommands();

  // The headless browser lives in a library above this one and plugs itself
  // in here; without it the tool reports that it is not available.
  // `endCalls` ends the browser's calls still waiting (each returns soon
  // after with an error result); `stop`, when given, ends the one call.
  using BrowserHandler = std::function<ToolResult(const nlohmann::json& args, const std::string& cwd,
                                                  CommandChecks checks, const ToolCallStop* stop)>;
  // Makes the folders `path` is to be written in, as the write tool does
  // (the caller has applied its rules to the path). The error text ("cannot
  // create directory " and why) when it cannot.
  static std::optional<std::string> makeParentFolders(const std::string& path);
  // Writes `content` over `path` through a new file in the same folder
  // renamed over it: a link there is replaced, never written through. An
  // existing file keeps its permission bits.
  // `refuses`, when given, is asked again about the real path of the folder
  // actually opened (joined with the file's name): a folder swapped for a
  // link after the caller's check cannot take the file elsewhere.
  static bool writeAtomically(const std::string& path, std::string_view content, std::error_code& ec,
                              const std::function<bool(const std::string&)>& refuses = {});
  static void setBrowserHandler(BrowserHandler handler, std::function<void()> endCalls = {});
  // Ends every tool call that runs now without waiting for it: kills the
  // commands (killRunningCommands) and ends the browser's waits.
  static void endRunningCalls();

  // The environment bash, rg and grep start from ("NAME=value" each; its
  // secrets are dropped while checks are on); none: this process's own.
  // For tests.
  static void setChildEnvironmentForTesting(std::optional<std::vector<std::string>> env);
};

}  // namespace fennowl::app
