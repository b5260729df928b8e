/*
 * Swaps a file's content by way of a temporary sibling. replaceFile follows links through
 * resolveLinks, checks that the old file may be written, then puts mode, owner and bytes on the
 * temporary file's descriptor. The rename comes last, because it is the one step that other
 * programs can see.
 */
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace fennowl::app {

namespace fs = std::filesystem;

namespace {

// write may take fewer bytes than it was given, so the loop goes on from `done`. After false,
// errno is still the one write set, and replaceFile returns it.
bool writeAll(int fd, std::string_view bytes) {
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

}  // namespace

fs::path resolveLinks(fs::path path) {
  // The bound ends a cycle such as a -> b -> a.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative target counts from the link's own folder: /home/u/.env -> dots/env gives
    // /home/u/dots/env.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

int replaceFile(const fs::path& path, std::string_view bytes, mode_t newFileMode, mode_t keptModeBits) {
  const fs::path target = resolveLinks(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    if (!S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
    // rename needs write permission on the folder only, so the file's own permission is tested
    // here. Without O_TRUNC the open leaves the content alone.
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return errno;
    ::close(probe);
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // mkstemp overwrites the X's in place, so from then on tmpl holds the real name that unlink and
  // rename use.
  std::string tmpl = (folder / ("." + target.filename().string() + ".fennowl-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return errno;
  // The error is passed by value, so it is read before close and unlink can change errno.
  const auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  // An old mode of 0644 with keptModeBits 0700 gives 0600.
  const mode_t mode = exists ? (old.st_mode & 07777 & keptModeBits) : newFileMode;
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner when allowed (root editing a user's file); otherwise the
    // file simply belongs to whoever wrote it, as a new file would.
    [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
  }
  if (!writeAll(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // close can report a write error that came late, so the rename waits for it.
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
  // A failure here is not reported, as the new file is already in place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace fennowl::app
