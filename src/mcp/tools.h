// The tool table that "tools/list" returns and the dispatcher of
// "tools/call".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/runtime.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"
#include "mcp/protocol.h"

namespace fennowl::mcp::tools {

// Overrides the command time limit, in whole seconds.
inline constexpr std::string_view kCommandTimeoutVariable = "FENNOWL_MCP_COMMAND_TIMEOUT_S";

struct Settings {
  // How long a command may run before its process group is killed.
  std::chrono::milliseconds command_timeout = std::chrono::minutes(10);
};

// {"tools": [local_summarize]}
nlohmann::json tool_definitions();

// The usage text of "initialize": what the server is for, with an example
// for each tool that tool_definitions lists (and no other tool's name).
std::string instructions();

// The text of a call that its client cancelled.
inline constexpr std::string_view kCancelledText = "Cancelled by the client.";

// Runs one tool call; every failure is a ToolResult with the error flag.
// A request of `stop` (which outlives the call) kills the running command
// with its process group; the call then ends with kCancelledText, without
// asking the model or writing an activity line.
rt::Task<ToolResult> dispatch(std::string name, nlohmann::json arguments, const McpLlmClient& client,
                              ActivityLogger& logger, const Settings& settings,
                              const process::RunStop* stop = nullptr);

}  // namespace fennowl::mcp::tools
