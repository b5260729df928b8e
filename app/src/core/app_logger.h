// The app's structured event log: one compact JSON object per line,
// appended to ~/Library/Logs/Fennowl/fennowl-app.jsonl and synchronised to
// disk after every line. Each line holds "ts" (UTC, to the second, with
// "Z"), "event" and the caller's fields, which replace "ts" or "event" when
// they carry those keys.
//
// One writer thread does all file work, in the order of the calls. Nothing
// is written before `start`, and entries logged before it are dropped. The
// file is opened for appending and each line goes out in one write, so two
// copies of the app logging at once never overwrite each other's lines. The
// logger never reports an error: a file it cannot open leaves it silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace fennowl::app {

class AppLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Logs into `file` (none: never writes).
  explicit AppLogger(std::optional<std::filesystem::path> file, Clock clock = {});
  // Writes what is queued, then ends the thread.
  ~AppLogger();
  AppLogger(const AppLogger&) = delete;
  AppLogger& operator=(const AppLogger&) = delete;

  // The app's logger, on HOME's log file.
  static AppLogger& shared();
  // ~/Library/Logs/Fennowl/fennowl-app.jsonl for `home`.
  static std::filesystem::path pathFor(const std::string& home);

  // Creates the folder and the file when missing and opens it for
  // appending; returns once that is done. Again: reopens.
  void start();
  // Queues one line and returns at once; from any thread. `fields` other
  // than an object add nothing.
  void log(const std::string& event);
  void log(const std::string& event, const nlohmann::json& fields);
  // Returns once every line queued before it is written (tests, quitting).
  void flush();

  // "2025-01-31T09:05:07Z"
  static std::string timestamp(std::chrono::system_clock::time_point t);

 private:
  using Task = std::function<void()>;
  void post(Task task);
  void runUntilStopped();
  void open();
  void write(const std::string& event, const nlohmann::json* fields);

  std::optional<std::filesystem::path> file_;
  Clock clock_;
  int fd_ = -1;  // only the writer thread touches it

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fennowl::app
