/*
 * Lists the direct entries of one project folder, one per line in sorted order. The path is
 * resolved, probed for its type through the project handle, then opened again for reading. Entries
 * are gathered as raw names with a type mark, and turned into text only after sorting.
 */
#include "agent/tools/ls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/args.h"
#include "agent/tools/paths.h"
#include "agent/tools/text.h"
#include "base/utf8_text.h"

namespace fennowl::tools::ls {

namespace {

struct Entry {
  std::string name;  // raw bytes
  char suffix = 0;   // '/', '@' or none
};

}  // namespace

ToolOutput execute(const nlohmann::json& args, const std::filesystem::path& project) {
  const std::string* given = string_arg(args, "path");
  // Without a path argument the project folder itself is listed.
  const std::string path = given ? *given : std::string(".");
  auto resolved = resolve_path(path, project);
  if (!resolved) return {fmt::format("Error: {}", resolved.error()), false};

  auto project_dir = ProjectDir::open(project);
  if (!project_dir) return {fmt::format("Error: {}", project_dir.error()), false};
  {
    // O_PATH needs no read permission on the folder itself, so a missing path, a non-folder and an
    // unreadable folder get different messages.
    auto probe = project_dir->open(*resolved, O_PATH);
    if (!probe && leads_outside(probe.error())) return {access_error_text(probe.error(), path, ""), false};
    struct stat st {};
    if (!probe || ::fstat(probe->get(), &st) != 0) return {fmt::format("Directory not found: {}", path), false};
    if (!S_ISDIR(st.st_mode)) return {fmt::format("{} is not a directory", path), false};
  }

  // An O_PATH descriptor cannot be used to read entries, hence the second open; O_DIRECTORY makes
  // it fail if the folder was swapped for something else since the probe.
  auto fd = project_dir->open(*resolved, O_RDONLY | O_DIRECTORY);
  if (!fd) return {access_error_text(fd.error(), path, fmt::format("Error reading directory {}", path)), false};
  // On failure fdopendir leaves the descriptor with `fd`, which closes it on return.
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return {fmt::format("Error reading directory {}: {}", path, os_message(errno)), false};
  fd->release();  // now owned by `dir`
  std::vector<Entry> entries;
  while (const dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::move(name), 0};
    struct stat est {};
    // Links are not followed, so a link to a folder gets '@' rather than '/'. An entry that cannot
    // be examined, such as one just deleted, is still listed, without a mark.
    if (::fstatat(::dirfd(dir), d->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(est.st_mode))
        e.suffix = '@';
      else if (S_ISDIR(est.st_mode))
        e.suffix = '/';
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);

  if (entries.empty()) return {"(empty directory)", true};
  // Byte order puts "B" before "a"; the mark plays no part.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += utf8_text::to_lossy(e.name);
    if (e.suffix) out += e.suffix;
  }
  return {std::move(out), true};
}

}  // namespace fennowl::tools::ls
