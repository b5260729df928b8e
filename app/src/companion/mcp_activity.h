// The MCP tool server's activity log as the dashboard reads it: one JSON
// object per line of mcp-activity.jsonl, today's totals and the cloud price
// the same tokens would have cost. No Qt: MCPActivityLog adds the timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::app {

// One log line. A key that is missing or holds another JSON type gives the
// field's default.
struct MCPActivityEntry {
  std::string timestamp;  // "ts", whole seconds since 1970 as text
  std::string tool;
  std::string detail;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t contextTokens = 0;
  std::int64_t latencyMs = 0;
  double estimatedCloudCostUSD = 0;
  bool cacheHit = false;
  std::string model;
  // "command": the whole command a tool ran, when the line has it ("detail"
  // is only its label).
  std::string command;
  bool operator==(const MCPActivityEntry&) const = default;
};

struct MCPSavingsSummary {
  std::int64_t tasksToday = 0;
  std::int64_t localInputTokens = 0;
  std::int64_t localOutputTokens = 0;
  std::int64_t totalLatencyMs = 0;
  // The sum of the lines' own estimates ("estimated_cloud_cost_usd").
  double estimatedCloudCostUSD = 0;
  bool operator==(const MCPSavingsSummary&) const = default;
};

// The cloud model whose prices the savings are measured against.
enum class BaselineModel { opus47 };
std::string_view displayName(BaselineModel model);
double inputUSDPerMillion(BaselineModel model);
double outputUSDPerMillion(BaselineModel model);
double equivalentCostUSD(BaselineModel model, std::int64_t inputTokens, std::int64_t outputTokens);

// One line (without its line feed) as an entry; none when it is not valid
// UTF-8, not JSON or not a JSON object. A carriage return counts as white
// space.
std::optional<MCPActivityEntry> parseActivityLine(std::string_view line);

// A timestamp text read as C's strtod in the C locale would, where the whole
// text must form the number (no leading white space); none for NaN.
std::optional<double> parseTimestamp(std::string_view text);

// Seconds since 1970 of the local midnight that starts the day holding `now`.
double localStartOfDay(std::chrono::system_clock::time_point now);

// The totals of the entries stamped at or after the local start of `now`'s
// day.
MCPSavingsSummary summaryForToday(const std::vector<MCPActivityEntry>& entries,
                                  std::chrono::system_clock::time_point now);

// summaryForToday of a list that only grows, kept up to date by adding the
// entries that are new since the last call while the day stays the same;
// a new day (or a shorter list) counts everything again.
class TodayTotals {
 public:
  MCPSavingsSummary update(const std::vector<MCPActivityEntry>& entries, std::chrono::system_clock::time_point now);

 private:
  std::optional<double> dayStart_;
  std::size_t counted_ = 0;
  MCPSavingsSummary sum_;
};

// $HOME/Library/Application Support/Fennowl/mcp-activity.jsonl
std::filesystem::path activityLogPath(const std::string& home);

// Follows the log file: each poll reads the complete lines appended since the
// previous one. A last line without its line feed waits for the next poll; a
// file that became shorter than what was read, was replaced by another file
// or no longer starts with the bytes it started with (trimmed to its last
// lines, say) is read again from byte 0, and what it holds now replaces the
// entries read before.
class ActivityLogTail {
 public:
  explicit ActivityLogTail(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends the new entries; returns how many there were. A missing or
  // unreadable file gives 0 and changes nothing.
  std::size_t poll();
  // How many times the entries read so far were dropped for a file read
  // again from its start.
  std::uint64_t restarts() const { return restarts_; }

  const std::filesystem::path& path() const { return path_; }
  const std::vector<MCPActivityEntry>& entries() const { return entries_; }
  // The offset of the first byte not yet consumed.
  std::uint64_t offset() const { return offset_; }

 private:
  std::filesystem::path path_;
  std::vector<MCPActivityEntry> entries_;
  std::uint64_t offset_ = 0;
  std::uint64_t restarts_ = 0;
  // The file's first bytes as read (at most kHeadBytes, whole lines): an
  // appending writer never changes them.
  static constexpr std::size_t kHeadBytes = 256;
  std::string head_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace fennowl::app
