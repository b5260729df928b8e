#include "agent/tools/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "base/paths.h"
#include "file_rule.h"

namespace fennowl::tools {

namespace fs = std::filesystem;

namespace {

// Symbolic links followed while resolving one path before giving up.
constexpr int kMaxLinkDepth = 40;

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return Error(ec.message());
  return c;
}

// Where `joined` (absolute, or relative to the working folder) really leads.
Result<fs::path> resolve_real(const fs::path& joined, int depth) {
  if (depth > kMaxLinkDepth) return Error(os_message(ELOOP));
  if (exists_following(joined)) return canonical_of(joined);

  // Walk up to the nearest ancestor that is there (a dangling symbolic link
  // counts as there), remembering the missing names innermost first.
  std::vector<fs::path> missing;
  fs::path cur = joined;
  bool found = false;
  for (;;) {
    if (exists_no_follow(cur)) {
      found = true;
      break;
    }
    if (!cur.has_filename() && !cur.has_parent_path()) break;
    missing.push_back(cur.filename());
    if (!cur.has_parent_path() || cur.parent_path() == cur) break;
    cur = cur.parent_path();
  }
  if (!found) return joined;

  fs::path base;
  if (exists_following(cur)) {
    auto c = canonical_of(cur);
    FENNOWL_TRY(c);
    base = std::move(*c);
  } else {
    // A dangling symbolic link: continue from where it points.
    std::error_code ec;
    fs::path target = fs::read_symlink(cur, ec);
    if (ec) {
      auto c = canonical_of(cur);  // reports the system's reason
      FENNOWL_TRY(c);
      base = std::move(*c);
    } else {
      if (target.is_relative()) target = cur.parent_path() / target;
      auto r = resolve_real(target, depth + 1);
      FENNOWL_TRY(r);
      base = std::move(*r);
    }
  }

  bool climbed = false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      base = base.parent_path();
      climbed = true;
    } else {
      base /= *it;
    }
  }
  // After a "..", the path may lead through folders or links that exist:
  // resolve the clean path once more.
  if (climbed) return resolve_real(base, depth + 1);
  return base;
}

}  // namespace

tolk::Context check_context(const fs::path& project) {
  tolk::Context context;
  context.cwd = project;
  context.repo_root = project;
  context.home = paths::home().value_or("/tmp");
  return context;
}

std::optional<std::string> secret_refusal(std::string_view given, const fs::path& resolved, const fs::path& project) {
  const tolk::Context context = check_context(project);
  if (tolk::is_secret_path(given, context) || tolk::is_secret_path(resolved.native(), context))
    return tolk::secret_read_refusal();
  return std::nullopt;
}

std::string os_message(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

bool path_within(const fs::path& path, const fs::path& root) { return file_rule::path_within(path, root); }

Result<fs::path> resolve_path(std::string_view given, const fs::path& project) {
  if (given.find('\0') != std::string_view::npos) return Error("Path contains a NUL character");
  const fs::path p{std::string(given)};
  const fs::path joined = p.is_absolute() ? p : project / p;
  auto candidate = resolve_real(joined, 0);
  FENNOWL_TRY(candidate);
  auto root = canonical_of(project);
  FENNOWL_TRY(root);
  if (!path_within(*candidate, *root)) return Error(fmt::format("Path {} is outside project directory", given));
  return std::move(*candidate);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Whether openat2 can be used: unknown until first probed, then yes or no.
enum class Openat2 : int { unknown, available, missing };
std::atomic<Openat2> g_openat2{Openat2::unknown};
std::atomic<bool> g_openat2_disabled{false};

// Symbolic links and races with renames elsewhere can make openat2 with
// RESOLVE_BENEATH give up with EAGAIN; it is tried this often.
constexpr int kOpenat2Attempts = 16;

// Attempts to find a free name for the new file written beside the target.
constexpr int kTempNameAttempts = 16;

bool use_openat2() {
  if (g_openat2_disabled.load(std::memory_order_relaxed)) return false;
  Openat2 state = g_openat2.load(std::memory_order_relaxed);
  if (state == Openat2::unknown) {
    // Missing in the kernel (ENOSYS), or refused by a system-call filter
    // that predates it (EPERM).
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    state = fd < 0 && (errno == ENOSYS || errno == EPERM) ? Openat2::missing : Openat2::available;
    g_openat2.store(state, std::memory_order_relaxed);
  }
  return state == Openat2::available;
}

Error outside_error() { return Error(ErrorKind::invalid_input, "Path leads outside the project directory"); }

Error sys_error(int errnum) {
  const bool missing = errnum == ENOENT || errnum == ENOTDIR;
  return Error(missing ? ErrorKind::not_found : ErrorKind::io, os_message(errnum));
}

bool is_symlink_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The components of a path relative to the project, or the outside error
// when one of them climbs out.
Result<std::vector<std::string>> components_of(const fs::path& rel) {
  if (rel.empty() || rel.is_absolute()) return outside_error();
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return outside_error();
    parts.push_back(std::move(s));
  }
  return parts;
}

// Without openat2: each folder on the way is opened on its own, refusing
// symbolic links. The paths the tools open have all links resolved already,
// so a link met here was put there after the path was checked.
Result<UniqueFd> open_stepwise(int root, const fs::path& rel, int flags) {
  auto parts = components_of(rel);
  FENNOWL_TRY(parts);
  if (parts->empty()) {
    const int fd = ::openat(root, ".", flags);
    if (fd < 0) return sys_error(errno);
    return UniqueFd(fd);
  }
  UniqueFd cur;
  int dir = root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const char* name = (*parts)[i].c_str();
    const int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (is_symlink_at(dir, name)) return outside_error();
      return sys_error(e);
    }
    cur = UniqueFd(fd);
    dir = fd;
  }
  const char* last = parts->back().c_str();
  int fd = -1;
  do {
    fd = ::openat(dir, last, flags | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (is_symlink_at(dir, last)) return outside_error();
    return sys_error(e);
  }
  UniqueFd file(fd);
  if (flags & O_PATH) {  // O_PATH | O_NOFOLLOW opens a link itself
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) return outside_error();
  }
  return file;
}

Result<UniqueFd> open_beneath(int root, const fs::path& rel, int flags) {
  flags |= O_CLOEXEC;
  if (use_openat2()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return UniqueFd(static_cast<int>(fd));
      const int e = errno;
      if (e == EINTR || (e == EAGAIN && attempt < kOpenat2Attempts)) continue;
      if (e == EXDEV) return outside_error();
      if (e != ENOSYS) return sys_error(e);
      g_openat2.store(Openat2::missing, std::memory_order_relaxed);
      break;
    }
  }
  return open_stepwise(root, rel, flags);
}

const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

// Only regular files are read or written; a folder gives the system's
// EISDIR message as reading or writing it would.
Status check_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return Error(ErrorKind::io, os_message(EISDIR));
  return Error(ErrorKind::io, fmt::format("Not a regular file ({})", file_type_name(st.st_mode)));
}

Error too_large(std::uint64_t size) {
  return Error(ErrorKind::io,
               fmt::format("File too large ({} bytes; files over {} MiB are not read)", size, kMaxToolFileBytes >> 20));
}

Status check_size(const struct stat& st) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxToolFileBytes) return too_large(size);
  return {};
}

Status write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string temp_name() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".fennowl-{:016x}.tmp", rng());
}

}  // namespace

Result<ProjectDir> ProjectDir::open(const fs::path& project) {
  auto root = canonical_of(project);
  FENNOWL_TRY(root);
  const int fd = ::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error(errno);
  return ProjectDir(std::move(*root), UniqueFd(fd));
}

Result<UniqueFd> ProjectDir::open(const fs::path& path, int flags) const {
  return open_beneath(fd_.get(), path.lexically_normal().lexically_relative(root_), flags);
}

namespace {
constexpr std::string_view kClosedFile = "another name of a closed credential file";
}  // namespace

bool is_closed_file_error(const Error& e) { return e.kind() == ErrorKind::invalid_input && e.message() == kClosedFile; }

Result<std::string> ProjectDir::read_file(const fs::path& path, bool refuse_closed) const {
  // Look at what is there before opening it for reading: opening a FIFO
  // waits for a writer, and opening a device can have effects of its own.
  {
    auto probe = open(path, O_PATH);
    FENNOWL_TRY(probe);
    struct stat st {};
    if (::fstat(probe->get(), &st) != 0) return sys_error(errno);
    auto regular = check_regular(st);
    FENNOWL_TRY(regular);
    auto size = check_size(st);
    FENNOWL_TRY(size);
  }
  // It may have been swapped since: check the file actually opened, too.
  auto fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  FENNOWL_TRY(fd);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return sys_error(errno);
  auto regular = check_regular(st);
  FENNOWL_TRY(regular);
  auto size = check_size(st);
  FENNOWL_TRY(size);
  if (refuse_closed) {
    // The rule every file put into a request passes, on the file opened:
    // a secret by its real path, or another name of a closed file.
    file_rule::Rule rule;
    rule.cwd = root_;
    const file_rule::Verdict v = file_rule::judge(fd->get(), st, path.native(), rule);
    if (v == file_rule::Verdict::secret || v == file_rule::Verdict::closed_alias)
      return Error(ErrorKind::invalid_input, std::string(kClosedFile));
  }

  // Read at most one byte past the limit, in case the file grows meanwhile.
  std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > kMaxToolFileBytes) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(2 * got, kMaxToolFileBytes + 1)));
    }
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxToolFileBytes) {
    if (::fstat(fd->get(), &st) != 0) return too_large(got);
    return too_large(std::max<std::uint64_t>(got, static_cast<std::uint64_t>(st.st_size)));
  }
  out.resize(got);
  return out;
}

Status ProjectDir::make_dirs(const fs::path& dir) const {
  auto parts = components_of(dir.lexically_normal().lexically_relative(root_));
  FENNOWL_TRY(parts);
  UniqueFd cur;
  int at = fd_.get();
  for (const auto& part : *parts) {
    if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return sys_error(errno);
    const int fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (is_symlink_at(at, part.c_str())) return outside_error();
      return sys_error(e);
    }
    cur = UniqueFd(fd);
    at = fd;
  }
  return {};
}

Status ProjectDir::replace_file(const fs::path& path, std::string_view content) const {
  const fs::path normal = path.lexically_normal();
  if (normal.lexically_relative(root_) == ".") return Error(ErrorKind::io, os_message(EISDIR));
  auto parent = open(normal.parent_path(), O_PATH | O_DIRECTORY);
  FENNOWL_TRY(parent);
  const int dir = parent->get();
  const std::string name = normal.filename().string();

  struct stat old {};
  bool keep_mode = false;
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // A symbolic link here appeared after the path was resolved; the
    // rename replaces the link itself.
    if (!S_ISLNK(old.st_mode)) {
      auto regular = check_regular(old);
      FENNOWL_TRY(regular);
      keep_mode = true;
    }
  } else if (errno != ENOENT) {
    return sys_error(errno);
  }

  std::string tmp;
  int fd = -1;
  for (int attempt = 1; fd < 0; ++attempt) {
    tmp = temp_name();
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0 && (errno != EEXIST || attempt == kTempNameAttempts)) return sys_error(errno);
  }
  UniqueFd file(fd);
  Status done = [&]() -> Status {
    auto w = write_all(fd, content);
    FENNOWL_TRY(w);
    if (keep_mode) {
      // The owner only where allowed (it fails quietly for other users'
      // files), before the mode, since a change of owner clears set-id bits.
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd, old.st_uid, old.st_gid);
      if (::fchmod(fd, old.st_mode & 07777) != 0) return sys_error(errno);
    }
    if (::fsync(fd) != 0) return sys_error(errno);
    if (::close(file.release()) != 0) return sys_error(errno);
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return sys_error(errno);
    return {};
  }();
  if (!done) ::unlinkat(dir, tmp.c_str(), 0);
  return done;
}

bool leads_outside(const Error& e) { return e.is(ErrorKind::invalid_input); }

std::string access_error_text(const Error& e, std::string_view given, std::string_view what) {
  if (leads_outside(e)) return fmt::format("Error: Path {} is outside project directory", given);
  return fmt::format("{}: {}", what, e.message());
}

void disable_openat2_for_testing(bool disabled) { g_openat2_disabled.store(disabled, std::memory_order_relaxed); }

}  // namespace fennowl::tools
