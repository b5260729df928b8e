/*
 * Creates or opens with owner-only modes, then narrows what already existed, after checking its
 * type, owner and mode.
 */
#include "core/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/folders.h"

namespace fennowl::app {

namespace {

// Whether `st` is ours and gives group or others any right.
bool openToOthers(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) != 0; }

}  // namespace

Status ensureOwnerOnlyFolder(const std::filesystem::path& dir) {
  auto made = folders::create(dir, 0700);
  struct stat st {};
  // lstat keeps a link from being followed to its target. A failed chmod isn't reported: the
  // Status tells only of the creation.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && openToOthers(st)) ::chmod(dir.c_str(), 0700);
  return made;
}

void makeOwnerOnly(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && openToOthers(st)) ::chmod(file.c_str(), 0600);
}

int openOwnerOnly(const std::filesystem::path& file, int flags) {
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  // Works on the open descriptor, so the file checked is the file changed, even if its path is
  // replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && openToOthers(st)) ::fchmod(fd, 0600);
  return fd;
}

}  // namespace fennowl::app
