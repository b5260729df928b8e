/*
 * Creates folder chains and lists folder entries through the POSIX calls, handing back a Status
 * from the first and a plain list from the second.
 */
#include "base/folders.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fennowl::folders {

namespace fs = std::filesystem;

Status create(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return Error(ErrorKind::invalid_input, "empty folder path");
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error(ErrorKind::io, std::strerror(ENOTDIR));
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this test an absolute path would loop here if the
    // root could not be examined.
    if (p == p.parent_path()) break;
  }
  // `missing` holds the deepest folder first; going backwards makes each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return Error(ErrorKind::io, std::strerror(errno));
    }
  }
  return {};
}

std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only the error sets errno.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // EOVERFLOW and the like concern one entry: the stream goes on.
      if (errno == EOVERFLOW || errno == ENOENT || errno == EILSEQ) continue;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

}  // namespace fennowl::folders
