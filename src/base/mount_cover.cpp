#include "base/mount_cover.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/process.h"

namespace fennowl::mount_cover {

namespace {

// The file and folder every cover is a bind mount of.
struct Shield {
  std::string folder;
  std::string file;
  std::string dir;
  pid_t owner = 0;
  bool ok = false;

  Shield() {
    char name[] = "/tmp/fennowl-shield-XXXXXX";
    if (!::mkdtemp(name)) return;
    folder = name;
    file = folder + "/file";
    dir = folder + "/dir";
    owner = ::getpid();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) return;
    ::close(fd);
    if (::mkdir(dir.c_str(), 0) != 0) return;
    // Running as root: the user nobody owns them, whose id the boundary's
    // user namespace does not map, so that no command (nor a user namespace
    // a command makes) can change their modes.
    if (::geteuid() == 0 &&
        (::chown(file.c_str(), 65534, 65534) != 0 || ::chown(dir.c_str(), 65534, 65534) != 0))
      return;
    // Our own: the mode cannot change either, the mount being read-only.
    if (::chmod(file.c_str(), 0) != 0 || ::chmod(dir.c_str(), 0) != 0) return;
    ok = true;
  }
  ~Shield() {
    if (owner != ::getpid() || folder.empty()) return;
    (void)::unlink(file.c_str());
    (void)::rmdir(dir.c_str());
    (void)::rmdir(folder.c_str());
  }
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

const Shield& shield() {
  static const Shield s;
  return s;
}

int bind(const char* source, const char* target) noexcept {
  return ::mount(source, target, nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
}

struct Probe {
  int user_ns = -1;
  const Prepared* prepared = nullptr;
};

int probe_child(const void* raw) noexcept {
  const auto& probe = *static_cast<const Probe*>(raw);
  if (probe.user_ns >= 0 && ::setns(probe.user_ns, CLONE_NEWUSER) != 0) return errno;
  return apply(*probe.prepared);
}

}  // namespace

Prepared::Prepared(Covers covers) : covers_(std::move(covers)) {
  const Shield& s = shield();
  shield_folder_ = s.folder;
  shield_file_ = s.file;
  shield_dir_ = s.dir;
  paths_.reserve(covers_.places.size());
  folders_.reserve(covers_.places.size());
  for (const auto& place : covers_.places) {
    paths_.push_back(place.path.c_str());
    folders_.push_back(place.folder ? 1 : 0);
  }
}

int apply(const Prepared& p) noexcept {
  if (p.shield_folder_.empty()) return ENOENT;
  if (::unshare(CLONE_NEWNS) != 0) return errno;
  // Nothing laid here reaches another namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  // The shield's folder on a read-only mount of its own: every cover taken
  // from it is read-only too.
  const char* folder = p.shield_folder_.c_str();
  if (int e = bind(folder, folder)) return e;
  if (::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0)
    return errno;
  const char* file = p.shield_file_.c_str();
  const char* dir = p.shield_dir_.c_str();
  for (std::size_t i = 0; i < p.paths_.size(); ++i) {
    const bool as_folder = p.folders_[i] != 0;
    int e = bind(as_folder ? dir : file, p.paths_[i]);
    // Replaced by the other kind since it was listed.
    if (e == ENOTDIR || e == EISDIR) e = bind(as_folder ? file : dir, p.paths_[i]);
    // Gone since it was listed: nothing to cover.
    if (e == ENOENT || e == ENOTDIR || e == EISDIR) continue;
    if (e != 0) return e;
  }
  // The shield itself is out of reach too.
  return bind(dir, folder);
}

bool available(int enter_user_ns) {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [&] {
    if (!shield().ok) return;
    static const Prepared empty{Covers{}};
    Probe probe{enter_user_ns, &empty};
    static constexpr auto run = +[](const void* data) noexcept -> int { return probe_child(data); };
    answer = process::probe_in_child(process::ChildHook{run, &probe, "mount namespace"}) == 0;
  });
  return answer;
}

std::vector<std::string> socket_names_in(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = text.find('\n');
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    const std::size_t start = pos + 1;
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    pos = end;
    // The name follows the seventh field and one space.
    std::size_t i = start;
    int field = 0;
    while (i < end && field < 7) {
      while (i < end && text[i] == ' ') ++i;
      if (i == end) break;
      while (i < end && text[i] != ' ') ++i;
      ++field;
    }
    if (field < 7 || i + 1 >= end || text[i + 1] != '/') continue;
    out.emplace_back(text.substr(i + 1, end - i - 1));
  }
  return out;
}

std::vector<std::string> outside_socket_paths(std::size_t max_bytes) {
  std::vector<std::string> out;
  const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::string text;
  char buf[65536];
  while (text.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (auto& path : socket_names_in(text)) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace fennowl::mount_cover
