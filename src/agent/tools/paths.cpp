#include "agent/tools/paths.h"

#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

std::string os_message(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

Result<fs::path> resolve_path(std::string_view given, const fs::path& project) {
  const fs::path p{std::string(given)};
  const fs::path joined = p.is_absolute() ? p : project / p;
  auto candidate = resolve_real(joined, 0);
  FENNOWL_TRY(candidate);
  auto root = canonical_of(project);
  FENNOWL_TRY(root);
  if (!path_within(*candidate, *root)) return Error(fmt::format("Path {} is outside project directory", given));
  return std::move(*candidate);
}

Result<std::string> read_whole_file(const fs::path& path) { return file_io::read_file(path, /*no_follow=*/true); }

Status write_whole_file(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Error(os_message(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Error(os_message(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error(os_message(errno));
  return {};
}

}  // namespace fennowl::tools
