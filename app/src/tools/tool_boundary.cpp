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

#include <tolk/secrets.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/sandbox.h"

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

// The path the descriptor's file has now, as the kernel names it.
std::string realPathOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool isProcessFile(std::string_view path) {
  // Repeated and trailing slashes and "." do not change the place.
  std::string clean;
  for (std::size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      clean += '/';
      clean.append(part);
    }
    i = end;
  }
  if (!clean.starts_with("/proc/")) return false;
  std::string_view rest = std::string_view(clean).substr(6);
  const std::string_view first = rest.substr(0, rest.find('/'));
  if (first == "self" || first == "thread-self") return true;
  if (first.empty()) return false;
  for (const char c : first)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

bool isSecretPath(const std::string& path, const std::string& cwd) {
  // The system stops at the first NUL: so does the rule.
  const std::string_view given = std::string_view(path).substr(0, path.find('\0'));
  if (isProcessFile(given)) return true;
  tolk::Context ctx;
  ctx.cwd = cwd;
  ctx.repo_root = cwd;
  ctx.home = paths::home().value_or("/tmp");
  if (tolk::is_secret_path(given, ctx)) return true;
  // A link in the folder (or /proc/self/cwd, say) may lead to one.
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::path(given), ec);
  return !ec && target.string() != given && (isProcessFile(target.string()) || tolk::is_secret_path(target.string(), ctx));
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
  if (checks == CommandChecks::on || refuses) {
    const std::string real = realPathOf(named.fd);
    if (checks == CommandChecks::on && (real.empty() || isSecretPath(real, cwd))) {
      out = secretRefusal(path);
      return false;
    }
    if (refuses && (real.empty() || refuses(real))) {
      out = "Error: cannot open file: " + path;
      return false;
    }
  }
  struct stat st {};
  if (::fstat(named.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    out = "Error: cannot open file: " + path;
    return false;
  }
  if (checks == CommandChecks::on && sandbox::is_other_name_of_closed_file(st)) {
    out = secretRefusal(path);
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
