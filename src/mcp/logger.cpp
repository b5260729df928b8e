#include "mcp/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/folders.h"
#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::mcp {

namespace {

// The lock every writer of the log holds while it looks at the file's end
// and appends. Held for one small write, so a wait longer than the bound
// means a process that keeps it: the line is given up.
constexpr auto kLockWait = std::chrono::seconds(2);

bool lock_for_append(int fd) {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

std::string ActivityEntry::to_json() const {
  nlohmann::ordered_json j;
  j["ts"] = ts;
  j["tool"] = utf8_text::to_lossy(tool);
  j["detail"] = utf8_text::to_lossy(detail);
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["context_tokens"] = context_tokens;
  j["latency_ms"] = latency_ms;
  j["estimated_cloud_cost_usd"] = estimated_cloud_cost_usd;
  j["cache_hit"] = cache_hit;
  j["model"] = utf8_text::to_lossy(model);
  if (!command.empty()) j["command"] = utf8_text::to_lossy(command);
  return json_text::dump(j);
}

double estimated_cost(std::uint64_t output_tokens, std::uint64_t context_tokens, bool cache_hit) {
  const double rate = cache_hit ? 0.000001875 : 0.000015;
  const double raw = static_cast<double>(output_tokens) * 0.000075 + static_cast<double>(context_tokens) * rate;
  return std::round(raw * 1000.0) / 1000.0;
}

Result<ActivityLogger> ActivityLogger::for_home(const std::optional<std::string>& home) {
  if (!home || home->empty() || !utf8_text::is_valid(*home)) return Error(ErrorKind::invalid_input, "$HOME must be set");
  return ActivityLogger(std::filesystem::path(*home) / "Library/Application Support/Fennowl/mcp-activity.jsonl");
}

void ActivityLogger::warn_once(const std::string& line) {
  if (warned_.exchange(true)) return;
  const std::string text = line + "\n";
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

void ActivityLogger::log(std::string_view tool, std::string_view detail, std::uint64_t input_tokens,
                         std::uint64_t output_tokens, Clock::time_point start, std::uint64_t context_tokens,
                         std::string_view model, std::string_view command) {
  const auto now = Clock::now();
  ActivityEntry entry;
  entry.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  {
    std::lock_guard lock(mutex_);
    entry.cache_hit =
        previous_ && std::chrono::duration_cast<std::chrono::seconds>(now - *previous_).count() < 300;
    previous_ = now;
  }
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
  entry.ts = std::to_string(secs < 0 ? 0 : secs);
  entry.tool = tool;
  entry.detail = detail;
  entry.input_tokens = input_tokens;
  entry.output_tokens = output_tokens;
  entry.context_tokens = context_tokens;
  entry.estimated_cloud_cost_usd = estimated_cost(output_tokens, context_tokens, entry.cache_hit);
  entry.model = model;
  entry.command = command;

  // Folders made here are owner-only, like the rest of the user's data.
  (void)folders::create(path_.parent_path());
  std::string line;
  try {
    line = entry.to_json();
  } catch (...) {
    return;
  }
  line += '\n';
  // One write of the whole line on an append descriptor: lines of several
  // server processes never interleave.
  // Never through a link (a link planted at the path would send the line
  // elsewhere), never blocking on something that is not a file, and owner-only
  // whatever mode an existing file had.
  // Read as well, for the last byte; a file that cannot be read is still
  // written.
  constexpr int kFlags = O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path_.c_str(), O_RDWR | kFlags, 0600);
  if (fd < 0 && errno == EACCES) fd = ::open(path_.c_str(), O_WRONLY | kFlags, 0600);
  if (fd < 0) {
    if (errno == ELOOP) warn_once(fmt::format("fennowl-mcp: the activity log {} is a symbolic link; not written to it",
                                              path_.string()));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // A second name for the file (a hard link planted at the path) would have
  // the line, and the mode, land in a file elsewhere.
  if (st.st_nlink > 1) {
    ::close(fd);
    warn_once(fmt::format("fennowl-mcp: the activity log {} has more than one link; not written to it",
                          path_.string()));
    return;
  }
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  // Other server processes append to the same file. Under their common
  // lock the end of the file is a whole record (never one being written),
  // so a last line cut short is told from another writer's line in flight.
  if (!lock_for_append(fd)) {
    ::close(fd);
    warn_once(fmt::format("fennowl-mcp: the activity log {} stayed locked by another process; a line was lost",
                          path_.string()));
    return;
  }
  // A file whose last line was cut short gets the new line on a line of its
  // own.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    ssize_t r;
    do {
      r = ::pread(fd, &last, 1, st.st_size - 1);
    } while (r < 0 && errno == EINTR);
    if (r == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  // One write of the whole line; the rest of a short write follows at once,
  // still under the lock.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace fennowl::mcp
