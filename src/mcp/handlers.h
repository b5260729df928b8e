// The local_summarize work: the command label, the command runner, the
// output compaction and the model request with its activity line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// What a cancelled call ends with (the loop does not send it).
inline constexpr std::string_view kCancelledText = "Cancelled by the client.";

// A tool call's cancellation, shared by the request loop and the call: it
// stops the call's command, and it settles once whether the call is
// cancelled or has completed (written its activity line), so that a
// cancelled call leaves no line and a call that left one is answered.
class Cancellation {
 public:
  // The loop: true when the call is cancelled now (its command is told to
  // stop); false when it had completed, or was cancelled before.
  bool cancel();
  // The call, right before its activity line: true when it may complete;
  // false when it was cancelled (the line is not written).
  bool complete();
  bool cancelled() const;
  const process::RunStop& stop() const { return stop_; }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  bool completed_ = false;
  process::RunStop stop_;
};

// The command label of the activity log: "(empty)", one word, the first two
// words, or for "bash X" / "sh X" the base name of X.
std::string slug_command(std::string_view command);

// Characters of head and tail that compaction keeps for `limit` bytes.
std::size_t tail_chars(std::size_t limit);
std::size_t head_chars(std::size_t limit);

// One output stream as compaction needs it. While the text is short enough
// that compaction could keep it whole, all of it; otherwise its first
// head_chars and last tail_chars characters and the number of characters
// between them.
struct OutputPiece {
  bool complete = true;
  std::string text;  // the whole text when complete
  std::string head;  // when not complete
  std::string tail;
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
};

// Reads a stream piece by piece in bounded memory (about 4 × limit bytes):
// bytes that are not UTF-8 become U+FFFD, as they would in the whole text.
class StreamCapture {
 public:
  explicit StreamCapture(std::size_t limit);
  void feed(std::string_view data);
  // `bytes` of the stream that were dropped unread, between what was fed
  // before and what is fed after: counted (one character per byte), never
  // kept, and the stream is no longer whole.
  void skip(std::uint64_t bytes);
  OutputPiece finish() &&;
  // Bytes held now (for the memory bound).
  std::size_t held_bytes() const { return pending_.size() + full_.size() + head_.size() + tail_.size(); }

 private:
  void take_text(std::string_view text);

  std::size_t head_max_;
  std::size_t tail_max_;
  std::size_t limit_;
  std::string pending_;  // an unfinished character at the end of the input so far
  bool keep_full_ = true;
  std::string full_;
  std::string head_;
  std::size_t head_count_ = 0;
  std::string tail_;
  std::size_t tail_count_ = 0;
  std::uint64_t chars_ = 0;
  std::uint64_t bytes_ = 0;
};

// A command's output: standard output, separator, error output and
// exit-code line.
struct CommandOutput {
  std::vector<OutputPiece> pieces;
  // The time limit passed: the command's group was killed, and the pieces
  // hold what it printed until then (without an exit-code line).
  bool timed_out = false;
  // Stopped on request: the group was killed (the pieces as for a time-out).
  bool cancelled = false;
  bool empty() const;
};

// Runs `sh -c command` in a process group of its own with an empty standard
// input; both output streams are read at once, each in bounded memory for
// compaction at `limit`, until `sh` has exited (and process::kOutputGraceAfterExit after).
// When `timeout` passes first, or `stop` (which outlives the run) is
// requested, the whole group is killed. A background job the command left
// runs on (process::keep_background_jobs: what it prints is read and
// dropped) until it ends or the server ends. The environment is the server's
// without its secrets (env::without_secrets). The error text is
// "Failed to execute: " and the system's reason.
rt::Task<Result<CommandOutput>> run_command(std::string command, std::size_t limit = 90000,
                                            std::chrono::milliseconds timeout = std::chrono::minutes(10),
                                            const process::RunStop* stop = nullptr);

// The text unchanged when it has at most `limit` bytes or when nothing of it
// would be left out; else its head and tail around the omission marker, the
// number counting the characters left out. `limit` is at least 400.
std::string compact_output(std::string_view text, std::size_t limit);
std::string compact_output(const CommandOutput& output, std::size_t limit);

// Asks the model and, when it answered, writes the activity line (unless
// `cancellation`, which outlives the call, was cancelled first). The line
// counts at most `max_tokens` output tokens: the request allowed no more,
// and a larger count from the server is not believed.
rt::Task<ToolResult> complete_and_log(const McpLlmClient& client, ActivityLogger& logger, std::string tool,
                                      std::string detail, std::string system, std::string user,
                                      std::uint64_t context_tokens, std::uint32_t max_tokens,
                                      ActivityLogger::Clock::time_point start,
                                      Cancellation* cancellation = nullptr, std::string command = {});

// The command as the activity log keeps it: trimmed, cut at a character
// boundary to at most kLoggedCommandBytes bytes with "…" when longer.
inline constexpr std::size_t kLoggedCommandBytes = 2000;
std::string logged_command(std::string_view command);

}  // namespace fennowl::mcp::handlers
