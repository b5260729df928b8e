// The activity log: one JSON line per answered tool call in
// $HOME/Library/Application Support/Fennowl/mcp-activity.jsonl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fennowl::mcp {

struct ActivityEntry {
  std::string ts;
  std::string tool;
  std::string detail;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t context_tokens = 0;
  std::uint64_t latency_ms = 0;
  double estimated_cloud_cost_usd = 0.0;
  bool cache_hit = false;
  std::string model;
  // The whole command a tool ran (bounded), when it ran one: "detail" is
  // only its label. Written last, and only when there is one.
  std::string command;

  // The compact JSON object, keys in the order above, without a line feed.
  std::string to_json() const;
};

// Dollars a cloud model would have charged, rounded half away from zero to
// three decimals.
double estimated_cost(std::uint64_t output_tokens, std::uint64_t context_tokens, bool cache_hit);

class ActivityLogger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ActivityLogger(std::filesystem::path path) : path_(std::move(path)) {}
  // The logger of the user's activity file; fails with "$HOME must be set".
  static Result<ActivityLogger> for_home(const std::optional<std::string>& home);

  ActivityLogger(ActivityLogger&& other) noexcept
      : path_(std::move(other.path_)), previous_(other.previous_), warned_(other.warned_.load()) {}

  const std::filesystem::path& path() const { return path_; }

  // Appends one line, on a line of its own; every failure only loses that
  // line. The folders are created 0700, the file 0600 and kept so; a
  // symbolic link at its path is not followed and a file with more than one
  // link is not written (the line is lost, and the first time one line on
  // standard error says why).
  void log(std::string_view tool, std::string_view detail, std::uint64_t input_tokens,
           std::uint64_t output_tokens, Clock::time_point start, std::uint64_t context_tokens,
           std::string_view model, std::string_view command = {});

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<Clock::time_point> previous_;
  std::atomic<bool> warned_{false};

  void warn_once(const std::string& line);
};

}  // namespace fennowl::mcp
