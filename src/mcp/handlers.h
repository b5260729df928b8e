// The local_summarize work: the command label, the command runner, the
// output compaction and the model request with its activity line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/runtime.h"
#include "mcp/llm_client.h"
#include "mcp/logger.h"
#include "mcp/protocol.h"

namespace fennowl::mcp::handlers {

// The command label of the activity log: "(empty)", one word, the first two
// words, or for "bash X" / "sh X" the base name of X.
std::string slug_command(std::string_view command);

// Output known in part: `head`, then `omitted_bytes` bytes that were only
// counted, then `tail`. A complete piece has everything in `head`.
struct OutputPiece {
  std::string head;
  std::uint64_t omitted_bytes = 0;
  std::string tail;
  bool complete() const { return omitted_bytes == 0 && tail.empty(); }
  std::uint64_t total_bytes() const { return head.size() + omitted_bytes + tail.size(); }
};

// A command's output as read: standard output, separator, error output and
// exit-code line, each possibly shortened in the middle.
struct CommandOutput {
  std::vector<OutputPiece> pieces;
  bool empty() const;
};

// A captured stream as text (invalid bytes replaced); a cut that fell
// inside a character moves that character's bytes into the counted middle.
OutputPiece piece_from_capture(process::Captured captured);

// Characters of head and tail that compaction keeps for `limit` bytes.
std::size_t tail_chars(std::size_t limit);
std::size_t head_chars(std::size_t limit);

// Runs `sh -c command` with an empty standard input, both output streams
// captured in bounded memory (enough of each end to compact at `limit`).
// The error text is "Failed to execute: " and the system's reason.
rt::Task<Result<CommandOutput>> run_command(std::string command, std::size_t limit = 90000);

// The text unchanged when it has at most `limit` bytes, else its head and
// tail around the omission marker. `limit` is at least 400.
std::string compact_output(std::string_view text, std::size_t limit);
// The same for output kept in pieces; identical to compacting the joined
// text whenever the shortened pieces keep enough of their ends.
std::string compact_output(const CommandOutput& output, std::size_t limit);

// Asks the model and, when it answered, writes the activity line.
rt::Task<ToolResult> complete_and_log(const McpLlmClient& client, ActivityLogger& logger, std::string tool,
                                      std::string detail, std::string system, std::string user,
                                      std::uint64_t context_tokens, std::uint32_t max_tokens,
                                      ActivityLogger::Clock::time_point start);

}  // namespace fennowl::mcp::handlers
