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

// Reads request lines from the descriptor `in_fd` until its end (or a read
// error) and writes each reply to `out`. A line longer than kMaxLineBytes
// gets a parse error as soon as it passes the limit; the rest of it is
// read and dropped.
//
// One tools/call runs at a time, beside the reading: while it runs, a ping
// is answered at once and a notifications/cancelled naming it (by
// params.requestId) kills its command's process group (or drops its model
// request); a cancelled call is not answered and leaves no activity line.
// Every other request waits and is answered in the order it came once the
// call has ended; one that is cancelled while it waits is neither carried
// out nor answered. Past 1024 waiting lines or 2 × kMaxLineBytes of them,
// reading waits too. At the end of the input the calls under way and
// waiting are carried out and answered.
void serve(int in_fd, std::FILE* out, rt::Runtime& runtime, const McpLlmClient& client, ActivityLogger& logger,
           const tools::Settings& settings);

// The program: environment, discovery, then the loop on standard input and
// output. Returns the exit status.
int run_main();

}  // namespace fennowl::mcp
