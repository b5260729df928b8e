// The engine log: a diagnostic log with one JSON record per line in
// ~/Library/Logs/Fennowl/fennowl-engine.log.
//
// The log is opened once per process with `init`; until then, and when that
// fails, records are dropped. Any thread may log. Each record reaches the
// file in a single write on a descriptor opened for appending, so records
// written by several processes to the same file never mix inside a line.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace fennowl::logging {

enum class Level { Info, Warn };

std::string_view to_string(Level level);

// One record. Written with the keys "timestamp", "source", "level",
// "message" and, only when present, "data", in this order.
struct LogEntry {
  double timestamp = 0;  // seconds since the Unix epoch
  std::string source;
  Level level = Level::Info;
  std::string message;
  std::optional<nlohmann::json> data;
};

// The record's line: compact JSON followed by "\n". Fails when a string is
// not valid UTF-8.
Result<std::string> to_line(const LogEntry& entry);

// Seconds since the Unix epoch as a float (0 before 1970).
double unix_time_now();

// An open log file.
class EngineLogger {
 public:
  // Creates `dir` with its missing parents and opens "fennowl-engine.log"
  // in it for appending (never truncating).
  static Result<EngineLogger> open(const std::filesystem::path& dir);

  EngineLogger(EngineLogger&& other) noexcept;
  EngineLogger& operator=(EngineLogger&& other) noexcept;
  EngineLogger(const EngineLogger&) = delete;
  EngineLogger& operator=(const EngineLogger&) = delete;
  ~EngineLogger();

  // Stamps and appends one record; failures are ignored. Thread-safe.
  void log(std::string_view source, Level level, std::string_view message,
           const std::optional<nlohmann::json>& data = std::nullopt);

 private:
  explicit EngineLogger(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::mutex mu_;
};

// The log folder: HOME joined with "Library/Logs/Fennowl", "/tmp" standing
// in for an unset or non-UTF-8 HOME. Only computes the path.
std::filesystem::path log_dir();

// Opens the process-wide log in `dir`. The first successful call wins: a
// later call still creates its folder and file but leaves the first log in
// use. Returns the operating system's error on failure.
Status init(const std::filesystem::path& dir);

// Appends a record to the process-wide log; dropped when no log is open.
// Never fails towards the caller.
void log(std::string_view source, Level level, std::string_view message,
         const std::optional<nlohmann::json>& data = std::nullopt);

}  // namespace fennowl::logging
