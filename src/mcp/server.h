// fennowl-mcp's start-up and its request loop.
#pragma once

#include <cstdio>
#include <istream>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/runtime.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"

namespace fennowl::mcp {

// Handles one line; returns the reply line (with its "\n"), or the empty
// text when nothing is to be written.
std::string handle_line(std::string_view line, rt::Runtime& runtime, const McpLlmClient& client,
                        ActivityLogger& logger);

// Reads requests from `in` until its end and writes each reply to `out`.
void serve(std::istream& in, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client,
           ActivityLogger& logger);

// The program: environment, discovery, then the loop on standard input and
// output. Returns the exit status.
int run_main();

}  // namespace fennowl::mcp
