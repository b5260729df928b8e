// The tool table that "tools/list" returns and the dispatcher of
// "tools/call".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"
#include "mcp/protocol.h"

namespace fennowl::mcp::tools {

// {"tools": [local_summarize]}
nlohmann::json tool_definitions();

// Runs one tool call; every failure is a ToolResult with the error flag.
rt::Task<ToolResult> dispatch(std::string name, nlohmann::json arguments, const McpLlmClient& client,
                              ActivityLogger& logger);

}  // namespace fennowl::mcp::tools
