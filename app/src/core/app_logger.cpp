/*
 * Turns each call into a closure on a queue that one thread drains in order, so fd_ needs no lock
 * and mu_ guards only the queue and the stop flag. start and flush queue a task that fulfils a
 * promise and wait for it, so they return after everything queued earlier has run. Calling either
 * from inside a task would block forever, since the waiting thread is the one that must fulfil the
 * promise.
 */
#include "core/app_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/folders.h"
#include "base/paths.h"

namespace fennowl::app {

namespace fs = std::filesystem;

AppLogger::AppLogger(std::optional<fs::path> file, Clock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  thread_ = std::thread([this] { runUntilStopped(); });
}

AppLogger::~AppLogger() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The join must come before the close, because tasks still in the queue write through fd_.
  cv_.notify_all();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

AppLogger& AppLogger::shared() {
  static AppLogger logger([]() -> std::optional<fs::path> {
    const auto home = paths::home();
    if (!home || home->empty()) return std::nullopt;
    return pathFor(*home);
  }());
  return logger;
}

fs::path AppLogger::pathFor(const std::string& home) { return paths::logs_dir(home) / "fennowl-app.jsonl"; }

std::string AppLogger::timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void AppLogger::post(Task task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void AppLogger::runUntilStopped() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // With two tasks left at the stop, both still run; the next wait returns at once and ends
      // the loop.
      if (tasks_.empty()) return;  // stopping, and everything is written
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run outside the lock, so a caller of log never waits for the disk.
    task();
  }
}

void AppLogger::start() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([this, done] {
    open();
    done->set_value();
  });
  finished.wait();
}

void AppLogger::flush() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([done] { done->set_value(); });
  finished.wait();
}

void AppLogger::open() {
  if (!file_) return;
  (void)folders::create(file_->parent_path(), 0700);
  const int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;  // an earlier handle stays
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void AppLogger::log(const std::string& event) {
  post([this, event] { write(event, nullptr); });
}

void AppLogger::log(const std::string& event, const nlohmann::json& fields) {
  // The closure owns a copy of the fields, which keeps the pointer given to write valid after the
  // caller's object is gone.
  post([this, event, fields = nlohmann::json(fields)] { write(event, &fields); });
}

void AppLogger::write(const std::string& event, const nlohmann::json* fields) {
  if (fd_ < 0) return;
  // The clock is read when the writer reaches the line, so "ts" can be later than the call to log.
  nlohmann::json line = {{"ts", timestamp(clock_())}, {"event", event}};
  if (fields && fields->is_object())
    for (const auto& [k, v] : fields->items()) line[k] = v;
  std::string text;
  try {
    // Bytes that are not valid UTF-8 become U+FFFD instead of making dump throw.
    text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return;
  }
  text += '\n';
  // One write per line: with O_APPEND the kernel puts it at the end whole.
  std::size_t done = 0;
  while (done < text.size()) {
    // After a short write the loop goes on with the rest: 60 of 100 bytes written leaves 40 from
    // offset 60.
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk: the line is lost, the app goes on
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd_);
}

}  // namespace fennowl::app
