#include "project_secrets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <tolk/secrets.h>

namespace fennowl::project_secrets {

namespace fs = std::filesystem;

namespace {

// A folder as last read.
struct Folder {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  bool complete = false;
  // Its times were older than the clock's step when it was read: a change
  // made within the same tick of a coarse clock would not show in them.
  bool settled = false;
  std::vector<std::string> subfolders;  // names
  std::vector<std::string> files;       // secret names
  std::vector<std::string> folders;     // secret names
  std::vector<std::string> links;       // secret names

  bool same(const struct stat& st) const { return settled && unchanged(st); }
  bool unchanged(const struct stat& st) const {
    return complete && dev == st.st_dev && ino == st.st_ino && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

struct Project {
  std::unordered_map<std::string, Folder> folders;
  std::set<std::string> reported;
  std::uint64_t last_use = 0;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, Project> projects;
  std::uint64_t uses = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

constexpr std::size_t kProjectsKept = 4;

bool is_inside_or_same(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (folder == "/" || path[folder.size()] == '/');
}

}  // namespace

Found find(const fs::path& project_path, const Limits& limits) {
  Found found;
  char* real = ::realpath(project_path.c_str(), nullptr);
  if (!real) return found;
  const std::string root(real);
  std::free(real);

  tolk::Context ctx;
  ctx.cwd = root;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') ctx.home = home;
  auto secret = [&ctx](const std::string& path) { return tolk::is_secret_path(path, ctx); };

  Cache& c = cache();
  std::lock_guard lock(c.mu);
  c.projects[root].last_use = ++c.uses;
  if (c.projects.size() > kProjectsKept) {
    auto oldest = c.projects.begin();
    for (auto it = c.projects.begin(); it != c.projects.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    c.projects.erase(oldest);
  }
  Project& p = c.projects[root];

  const auto start = std::chrono::steady_clock::now();
  std::size_t entries_read = 0;
  bool out_of_budget = false;
  std::vector<std::string> unwalked;
  std::unordered_map<std::string, Folder> now;
  std::vector<std::pair<std::string, std::size_t>> stack = {{root, 0}};

  while (!stack.empty()) {
    auto [path, depth] = std::move(stack.back());
    stack.pop_back();
    // The kernel's own trees (a project of "/") hold no secret of the
    // project's and are never covered.
    if (path == "/proc" || path == "/sys" || path == "/dev") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string prefix = path == "/" ? std::string() : path;
    Folder folder;
    auto cached = p.folders.find(path);
    const bool known = cached != p.folders.end();
    const bool same = known && cached->second.same(st);
    const bool unchanged = known && cached->second.unchanged(st);
    if (!same && !out_of_budget &&
        (entries_read >= limits.entries || now.size() >= limits.folders ||
         std::chrono::steady_clock::now() - start > limits.time))
      out_of_budget = true;
    if (same || (unchanged && out_of_budget)) {
      // Unchanged since it was read (without time left to read it again
      // only as far as its times tell).
      folder = std::move(cached->second);
    } else {
      DIR* dir = out_of_budget || depth > limits.depth ? nullptr : ::opendir(path.c_str());
      if (!dir) {
        unwalked.push_back(path);
        // What it held when last read still counts.
        if (known) {
          folder = std::move(cached->second);
          folder.complete = false;
        } else {
          continue;
        }
      } else {
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
        folder.mtime = st.st_mtim;
        folder.ctime = st.st_ctim;
        folder.complete = true;
        timespec wall{};
        ::clock_gettime(CLOCK_REALTIME, &wall);
        folder.settled = wall.tv_sec - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) > 2;
        // Read again only for a change a coarse clock might hide: not
        // counted against the call's entries (the time bound still holds),
        // so that the folders never read yet get their turn.
        const bool again = unchanged;
        std::size_t in_folder = 0;
        while (const dirent* e = ::readdir(dir)) {
          const std::string_view name(e->d_name);
          if (name == "." || name == "..") continue;
          if (!again) ++entries_read;
          if (++in_folder > limits.folder_entries) {
            folder.complete = false;
            unwalked.push_back(path);
            break;
          }
          unsigned char type = e->d_type;
          if (type == DT_UNKNOWN) {
            struct stat est {};
            if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISLNK(est.st_mode) ? DT_LNK : DT_REG;
          }
          const std::string full = prefix + "/" + std::string(name);
          if (type == DT_DIR) {
            if (secret(full))
              folder.folders.emplace_back(name);
            else
              folder.subfolders.emplace_back(name);
          } else if (secret(full)) {
            (type == DT_LNK ? folder.links : folder.files).emplace_back(name);
          }
        }
        ::closedir(dir);
      }
    }
    for (const auto& name : folder.files) found.places.push_back({prefix + "/" + name, false});
    for (const auto& name : folder.folders) found.places.push_back({prefix + "/" + name, true});
    for (const auto& name : folder.links) {
      // A link named as a secret: what it leads to in the project.
      char* to = ::realpath((prefix + "/" + name).c_str(), nullptr);
      if (!to) continue;
      const std::string target(to);
      std::free(to);
      struct stat tst {};
      if (is_inside_or_same(target, root) && target != root && ::stat(target.c_str(), &tst) == 0)
        found.places.push_back({target, S_ISDIR(tst.st_mode)});
    }
    for (const auto& name : folder.subfolders) stack.emplace_back(prefix + "/" + name, depth + 1);
    now.emplace(path, std::move(folder));
  }
  p.folders = std::move(now);
  for (auto& path : unwalked)
    if (p.reported.size() < 10000 && p.reported.insert(path).second) found.newly_unwalked.push_back(std::move(path));
  return found;
}

}  // namespace fennowl::project_secrets
