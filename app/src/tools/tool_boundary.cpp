#include "tools/tool_boundary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/file_io.h"
#include "file_rule.h"

namespace fennowl::app::tool_boundary {

namespace {

// Closes the descriptor it holds.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool isProcessFile(std::string_view path) { return file_rule::is_process_file(path); }

bool isSecretPath(const std::string& path, const std::string& cwd) {
  // The system stops at the first NUL: so does the rule.
  const std::string_view given = std::string_view(path).substr(0, path.find('\0'));
  if (file_rule::is_secret_path(given, cwd)) return true;
  // A link in the folder (or /proc/self/cwd, say) may lead to one.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(given), ec);
  return !ec && target.string() != given && file_rule::is_secret_path(target.string(), cwd);
}

bool refusesSecret(CommandChecks checks, const std::string& path, const std::string& cwd) {
  return checks == CommandChecks::on && isSecretPath(path, cwd);
}

std::string secretRefusal(const std::string& path) {
  return "Error: refused: " + path +
         " is a secret (read-secret-path); the chat tools do not read, write or search secrets";
}

bool readFile(const std::string& path, const std::string& cwd, CommandChecks checks, std::string& out,
              const std::function<bool(const std::string& real)>& refuses) {
  if (refusesSecret(checks, path, cwd)) {
    out = secretRefusal(path);
    return false;
  }
  const std::string_view given = std::string_view(path).substr(0, path.find('\0'));
  // A name only: nothing is opened for reading yet, so a FIFO, a terminal or
  // a device is neither waited on nor touched.
  Fd named(::open(std::string(given).c_str(), O_PATH | O_CLOEXEC));
  if (named.fd < 0) {
    out = (errno == ENOENT || errno == ENOTDIR ? "Error: file not found: " : "Error: cannot open file: ") + path;
    return false;
  }
  struct stat st {};
  if (::fstat(named.fd, &st) != 0) {
    out = "Error: cannot open file: " + path;
    return false;
  }
  // The rule every file put into a request passes, judged on the file
  // opened (its real path, /proc/self/fd/N, so a link swapped meanwhile
  // changes nothing): no secret, no other name of a closed file.
  file_rule::Rule rule;
  rule.cwd = cwd;
  rule.refuse_secrets = checks == CommandChecks::on;
  const file_rule::Verdict verdict = file_rule::judge(named.fd, st, given, rule);
  if (verdict == file_rule::Verdict::secret || verdict == file_rule::Verdict::closed_alias) {
    out = secretRefusal(path);
    return false;
  }
  if (refuses) {
    const std::string real = file_rule::real_path_of(named.fd);
    if (real.empty() || refuses(real)) {
      out = "Error: cannot open file: " + path;
      return false;
    }
  }
  if (verdict != file_rule::Verdict::passes) {
    out = "Error: cannot open file: " + path;
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes) {
    out = "Error: file too large (" + std::to_string(st.st_size) + " bytes): " + path;
    return false;
  }
  // The same file, now for reading: the name may lead elsewhere by now, the
  // descriptor cannot.
  Fd file(::open(("/proc/self/fd/" + std::to_string(named.fd)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat again {};
  if (file.fd < 0 || ::fstat(file.fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    out = "Error: cannot open file: " + path;
    return false;
  }
  auto bytes = file_io::read_fd(file.fd, kMaxReadBytes);
  if (!bytes) {
    out = "Error: cannot read file: " + path;
    return false;
  }
  out = std::move(*bytes);
  return true;
}

}  // namespace fennowl::app::tool_boundary
