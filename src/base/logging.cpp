#include "base/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/folders.h"
#include "base/paths.h"

namespace fennowl::logging {

std::string_view to_string(Level level) { return level == Level::Warn ? "warn" : "info"; }

Result<std::string> to_line(const LogEntry& entry) {
  // Built by hand rather than through an ordered object so that "data"
  // keeps its own (sorted) key order and nothing is copied.
  const auto str = [](std::string_view s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  };
  try {
    std::string line = "{\"timestamp\":";
    line += nlohmann::json(entry.timestamp).dump();
    line += ",\"source\":";
    line += str(entry.source);
    line += ",\"level\":";
    line += str(to_string(entry.level));
    line += ",\"message\":";
    line += str(entry.message);
    if (entry.data) {
      line += ",\"data\":";
      line += entry.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    line += "}\n";
    return line;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

double unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

Result<EngineLogger> EngineLogger::open(const std::filesystem::path& dir) {
  auto made = folders::create(dir, 0700);
  if (!made) return Error(made.error().message());
  const auto file = dir / "fennowl-engine.log";
  // Owner-only, and never through a symbolic link planted at its name.
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(std::strerror(errno));
  return EngineLogger(fd);
}

EngineLogger::EngineLogger(EngineLogger&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

EngineLogger& EngineLogger::operator=(EngineLogger&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

EngineLogger::~EngineLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineLogger::log(std::string_view source, Level level, std::string_view message,
                       const std::optional<nlohmann::json>& data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  LogEntry entry{unix_time_now(), std::string(source), level, std::string(message), data};
  auto line = to_line(entry);
  if (!line) return;
  // One write() for the text and its newline: with O_APPEND the kernel
  // places the whole record at the end of the file at once, so lines of
  // other processes appending to the same file cannot land inside it.
  const std::string& text = *line;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::filesystem::path log_dir() {
  const auto home = paths::home();
  return std::filesystem::path(home ? *home : std::string("/tmp")) / "Library" / "Logs" / "Fennowl";
}

namespace {

// The process-wide slot: filled at most once, never emptied. Read without
// the lock to find out whether a log exists.
std::atomic<EngineLogger*> g_logger{nullptr};
std::mutex g_init_mu;

}  // namespace

Status init(const std::filesystem::path& dir) {
  auto opened = EngineLogger::open(dir);
  FENNOWL_TRY(opened);
  std::lock_guard lock(g_init_mu);
  if (g_logger.load(std::memory_order_acquire) == nullptr) {
    // Lives until the process ends, like the file it holds.
    g_logger.store(new EngineLogger(std::move(opened).value()), std::memory_order_release);
  }
  return {};
}

void log(std::string_view source, Level level, std::string_view message, const std::optional<nlohmann::json>& data) {
  if (auto* logger = g_logger.load(std::memory_order_acquire)) logger->log(source, level, message, data);
}

}  // namespace fennowl::logging
