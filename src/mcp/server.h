// fennowl-mcp's start-up and its request loop.
#pragma once

#include <cstdio>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/runtime.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"
#include "mcp/tools.h"

namespace fennowl::mcp {

// Handles one line; returns the reply line (with its "\n"), or the empty
// text when nothing is to be written.
std::string handle_line(std::string_view line, rt::Runtime& runtime, const McpLlmClient& client,
                        ActivityLogger& logger, const tools::Settings& settings);

// Reads request lines from the descriptor `in_fd` until its end (or a read
// error) and writes each reply to `out`. A line longer than kMaxLineBytes
// gets a parse error as soon as it passes the limit; the rest of it is
// read and dropped.
void serve(int in_fd, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client, ActivityLogger& logger,
           const tools::Settings& settings);

// The program: environment, discovery, then the loop on standard input and
// output. Returns the exit status.
int run_main();

}  // namespace fennowl::mcp
