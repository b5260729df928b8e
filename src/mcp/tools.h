// The tool table that "tools/list" returns and the dispatcher of
// "tools/call".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "mcp/handlers.h"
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

// The most context_tokens a call may give: far above the context window of
// any model, so only a wrong count is refused; it keeps the cost estimate of
// the activity log within reason.
inline constexpr std::uint64_t kMaxContextTokens = 100'000'000;

// Runs one tool call; every failure is a ToolResult with the error flag. A
// command holding a NUL character (which no program's argument can carry)
// is refused, as is a context_tokens above kMaxContextTokens; nothing runs
// then. When `cancellation` (which outlives the call) is cancelled, the
// running command is killed with its process group and the call ends
// without asking the model (further) or writing an activity line.
rt::Task<ToolResult> dispatch(std::string name, nlohmann::json arguments, const McpLlmClient& client,
                              ActivityLogger& logger, const Settings& settings,
                              handlers::Cancellation* cancellation = nullptr);

}  // namespace fennowl::mcp::tools
