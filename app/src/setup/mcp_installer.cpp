#include "setup/mcp_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "base/file_io.h"
#include "core/bundle.h"

namespace fennowl::app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Missing {};
struct Unreadable {};
using ReadResult = std::variant<json, Missing, Unreadable>;

bool isJsonBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The top-level object of the file, {} for a missing or blank file.
ReadResult readConfig(const fs::path& path) {
  auto text = file_io::read_file(path);
  if (!text) return text.error().is(ErrorKind::not_found) ? ReadResult(Missing{}) : ReadResult(Unreadable{});
  if (isJsonBlank(*text)) return json::object();
  json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Unreadable{};
  return parsed;
}

// The file a chain of symbolic links ends at (the path itself when it is no
// link). A dangling link gives the path it points at.
fs::path resolveLinks(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::string failedToWrite(const fs::path& path, int err) {
  return "Failed to write " + path.string() + ": " + std::strerror(err);
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces `target` with `bytes` through a temporary file in its folder:
// written, flushed, given the old file's mode (0600 for a new file) and
// renamed over it. 0 on success, else the errno of the failed step.
int replaceFile(const fs::path& target, const std::string& bytes) {
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    // A file the user may not write stays refused, as writing it in place
    // would be.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return errno;
    ::close(probe);
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmpl = (folder / ("." + target.filename().string() + ".fennowl-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errno;
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  const mode_t mode = exists ? (old.st_mode & 07777) : 0600;
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner when allowed (root editing a user's file); otherwise the
    // file simply belongs to whoever wrote it, as a new file would.
    [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  }
  if (!writeAll(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return err;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace

MCPInstaller::MCPInstaller(std::filesystem::path configPath, std::string binaryPath)
    : configPath_(std::move(configPath)), binaryPath_(std::move(binaryPath)) {}

MCPInstaller MCPInstaller::forUser(const std::string& home, const Bundle& bundle) {
  return MCPInstaller(claudeConfigPath(home), mcpBinaryPath(bundle));
}

std::string MCPInstaller::mcpBinaryPath(const Bundle& bundle) { return bundle.program("fennowl-mcp").string(); }

std::string MCPInstaller::claudeConfigPath(const std::string& home) { return home + "/.claude.json"; }

bool MCPInstaller::isInstalled() const {
  const ReadResult read = readConfig(configPath_);
  const json* top = std::get_if<json>(&read);
  if (top == nullptr) return false;
  const auto servers = top->find("mcpServers");
  return servers != top->end() && servers->is_object() && servers->contains("fennowl");
}

std::optional<std::string> MCPInstaller::install() const {
  ReadResult read = readConfig(configPath_);
  if (std::holds_alternative<Unreadable>(read))
    return "Could not read " + configPath_.string() + " as a JSON object. The file was left unchanged.";
  json top = std::holds_alternative<json>(read) ? std::move(std::get<json>(read)) : json::object();

  json servers = json::object();
  if (const auto it = top.find("mcpServers"); it != top.end() && it->is_object()) servers = std::move(*it);
  servers["fennowl"] = json{{"command", binaryPath_}};
  top["mcpServers"] = std::move(servers);

  // Objects are kept sorted by key; the text was valid UTF-8 when read.
  std::string bytes;
  try {
    bytes = top.dump(2);
  } catch (const json::exception&) {
    return failedToWrite(configPath_, EINVAL);
  }
  if (const int err = replaceFile(resolveLinks(configPath_), bytes); err != 0) return failedToWrite(configPath_, err);
  return std::nullopt;
}

}  // namespace fennowl::app
