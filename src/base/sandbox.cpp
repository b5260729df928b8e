#include "base/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"

namespace fennowl::sandbox {

namespace fs = std::filesystem;

namespace {

// --- the kernel interface -------------------------------------------------------
// <linux/landlock.h> of older systems lacks what later ABIs added; the
// values are the kernel's and never change.

constexpr long kSysCreateRuleset = 444;  // the same number on every architecture
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute ... make_sym
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

// Rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate;
constexpr std::uint64_t kReadRights = kFsExecute | kFsReadFile | kFsReadDir;

// The attribute of landlock_create_ruleset, as of ABI 6; older kernels take
// a prefix of it.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};

int landlock_abi() {
  const long v = ::syscall(kSysCreateRuleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// What the child needs; read-only once built.
struct Confinement::Plan {
  int ruleset = -1;
  NetworkMode network = NetworkMode::shared;
  // The shared sandbox network (see `support`).
  int user_ns = -1;
  int net_ns = -1;

  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    if (ruleset >= 0) ::close(ruleset);
  }
};

struct Confinement::Child {
  const Plan* plan = nullptr;
  const mount_cover::Prepared* covers = nullptr;
  // The sandbox's user namespace, entered for the covers when the network
  // does not enter it; -1: none (we hold CAP_SYS_ADMIN).
  int user_ns = -1;
};

namespace {

// --- in the child: system calls only ----------------------------------------------

int write_text(const char* path, const char* text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::size_t n = std::strlen(text);
  const ssize_t w = ::write(fd, text, n);
  const int err = errno;
  ::close(fd);
  if (w < 0) return err;
  return static_cast<std::size_t>(w) == n ? 0 : EIO;
}

int loopback_up() noexcept {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  int err = 0;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = errno;
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
  }
  ::close(s);
  return err;
}

int enter_network(const Confinement::Plan& plan) noexcept {
  switch (plan.network) {
    case NetworkMode::shared:
      return 0;
    case NetworkMode::user_namespace:
      if (::setns(plan.user_ns, CLONE_NEWUSER) != 0) return errno;
      if (::setns(plan.net_ns, CLONE_NEWNET) != 0) return errno;
      return 0;
    case NetworkMode::namespace_only:
      if (::setns(plan.net_ns, CLONE_NEWNET) != 0) return errno;
      return 0;
  }
  return EINVAL;
}

// Creates the sandbox network once, in a child that shares our descriptor
// table: the namespaces stay alive through the descriptors it leaves here.
struct NetworkSetup {
  NetworkMode mode = NetworkMode::shared;
  // user_namespace: the namespaces, made already (make_user_network);
  // namespace_only: the network namespace, written by the child.
  int user_ns = -1;
  int net_ns = -1;
};

int create_network(const void* raw) noexcept {
  // The caller's own object, read back once the child has ended.
  auto& setup = *const_cast<NetworkSetup*>(static_cast<const NetworkSetup*>(raw));
  if (setup.mode == NetworkMode::user_namespace) {
    // Entered to bring up their loopback, which takes the namespace's own
    // capability.
    if (::setns(setup.user_ns, CLONE_NEWUSER) != 0) return errno;
    if (::setns(setup.net_ns, CLONE_NEWNET) != 0) return errno;
    return loopback_up();
  }
  if (::unshare(CLONE_NEWNET) != 0) return errno;
  if (int e = loopback_up()) return e;
  setup.net_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return setup.net_ns < 0 ? errno : 0;
}

// In the holder of make_user_network, before its exec: new user and
// network namespaces.
int enter_new_namespaces(const void*) noexcept {
  return ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 ? errno : 0;
}

// Gives up every capability, for good (the bounding set, the ambient set,
// then the rest); what we may not drop we never had.
void drop_capabilities() noexcept {
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  (void)::syscall(SYS_capset, &header, data);
}

int confine_child(const void* raw) noexcept {
  const auto& child = *static_cast<const Confinement::Child*>(raw);
  const auto& plan = *child.plan;
  if (child.covers && child.user_ns >= 0 && plan.network != NetworkMode::user_namespace &&
      ::setns(child.user_ns, CLONE_NEWUSER) != 0)
    return errno;
  if (int e = enter_network(plan)) return e;
  // Before the capabilities go: they are what lays the covers.
  if (child.covers)
    if (int e = mount_cover::apply(*child.covers)) return e;
  drop_capabilities();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (plan.ruleset >= 0 && ::syscall(kSysRestrictSelf, plan.ruleset, 0) != 0) return errno;
  return 0;
}

// The sandbox network of this process, made on first use.
struct SharedNetwork {
  NetworkMode mode = NetworkMode::shared;
  int user_ns = -1;
  int net_ns = -1;
};

// Waits, at most three seconds, for the process whose /proc folder is `proc`
// to become ours: its files are owned by our user once its exec has made
// it dumpable (a program that is not ours, or set-id, never does).
bool wait_until_ours(const std::string& proc) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0) return false;
    if (st.st_uid == ::geteuid()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The user namespace's way, without ever making this process readable to
// others (it holds keys, and its threads run): a child made in new user
// and network namespaces runs a program that only waits (sleep), so that
// it holds none of our memory and, as any program we start, is open to us;
// we write its id maps from outside, as the owner of its namespaces may,
// and keep them open through /proc/PID/ns. A second child, sharing our
// descriptors, enters them to bring their loopback up.
bool make_user_network(SharedNetwork& out) {
  const char* sleep_program = nullptr;
  for (const char* p : {"/usr/bin/sleep", "/bin/sleep"}) {
    if (::access(p, X_OK) == 0) {
      sleep_program = p;
      break;
    }
  }
  if (!sleep_program) return false;
  process::Command holder_command;
  holder_command.program = sleep_program;
  holder_command.args = {"30"};
  holder_command.env = process::Environment::exactly({});
  holder_command.out = process::Output::null();
  holder_command.err = process::Output::null();
  holder_command.hook = process::ChildHook{enter_new_namespaces, nullptr, "namespaces"};
  auto holder = process::Child::spawn(holder_command);
  if (!holder) return false;
  const std::string proc = fmt::format("/proc/{}/", holder->pid());
  // The spawn returns as soon as the holder has left our memory, a moment
  // before its exec makes it dumpable: until then its /proc files are
  // root's, as ours are, and only root could write its id maps.
  if (!wait_until_ours(proc)) {
    holder->kill(SIGKILL);
    (void)holder->wait_blocking();
    return false;
  }
  // Our own ids, mapped to themselves: files keep their owners.
  const std::string uid_map = fmt::format("{} {} 1\n", ::geteuid(), ::geteuid());
  const std::string gid_map = fmt::format("{} {} 1\n", ::getegid(), ::getegid());
  int user_ns = -1;
  int net_ns = -1;
  bool ok = true;
  if (int e = write_text((proc + "setgroups").c_str(), "deny"); e != 0 && e != ENOENT) ok = false;
  if (ok) ok = write_text((proc + "uid_map").c_str(), uid_map.c_str()) == 0;
  if (ok) ok = write_text((proc + "gid_map").c_str(), gid_map.c_str()) == 0;
  if (ok) ok = (user_ns = ::open((proc + "ns/user").c_str(), O_RDONLY | O_CLOEXEC)) >= 0;
  if (ok) ok = (net_ns = ::open((proc + "ns/net").c_str(), O_RDONLY | O_CLOEXEC)) >= 0;
  holder->kill(SIGKILL);
  (void)holder->wait_blocking();
  if (ok) {
    NetworkSetup setup;
    setup.mode = NetworkMode::user_namespace;
    setup.user_ns = user_ns;
    setup.net_ns = net_ns;
    static constexpr auto run = +[](const void* data) noexcept -> int { return create_network(data); };
    ok = process::probe_in_child(process::ChildHook{run, &setup, "network"}, /*share_descriptors=*/true) == 0;
  }
  if (!ok) {
    for (int fd : {user_ns, net_ns})
      if (fd >= 0) ::close(fd);
    return false;
  }
  out = SharedNetwork{NetworkMode::user_namespace, user_ns, net_ns};
  return true;
}

// Tries `mode`; on success the namespaces are open here for good. This
// process stays unreadable to others throughout: it is never made
// dumpable, not even for a moment.
bool make_network(NetworkMode mode, SharedNetwork& out) {
  if (mode == NetworkMode::user_namespace) return make_user_network(out);
  NetworkSetup setup;
  setup.mode = mode;
  static constexpr auto run = +[](const void* data) noexcept -> int { return create_network(data); };
  const int err = process::probe_in_child(process::ChildHook{run, &setup, "network"}, /*share_descriptors=*/true);
  if (err != 0) {
    if (setup.net_ns >= 0) ::close(setup.net_ns);
    return false;
  }
  out = SharedNetwork{mode, -1, setup.net_ns};
  return true;
}

const SharedNetwork& shared_network() {
  static const SharedNetwork net = [] {
    SharedNetwork n;
    // The user namespace's way may lose a race with a busy machine (the
    // holder's exec not yet done with its id files): tried three times.
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) made = make_network(NetworkMode::user_namespace, n);
    if (!made) (void)make_network(NetworkMode::namespace_only, n);
    return n;
  }();
  return net;
}

// --- building the rules (in the parent) --------------------------------------------

bool is_inside(const std::string& path, const std::string& root) {
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::optional<std::string> canonical_text(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c.string();
}

// What a folder looked like when rules were derived from it: the same
// object, unchanged entries (a creation, removal or rename inside changes
// its times).
struct Stamp {
  std::string path;
  bool identity_only = false;  // the same object is enough (a writable root)
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};

  static Stamp of(const std::string& path, bool identity_only = false) {
    Stamp s;
    s.path = path;
    s.identity_only = identity_only;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      s.exists = true;
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.mtime = st.st_mtim;
      s.ctime = st.st_ctim;
    }
    return s;
  }
  bool unchanged() const {
    const Stamp now = of(path);
    if (now.exists != exists || now.dev != dev || now.ino != ino) return false;
    return identity_only || (now.mtime.tv_sec == mtime.tv_sec &&
           now.mtime.tv_nsec == mtime.tv_nsec && now.ctime.tv_sec == ctime.tv_sec &&
           now.ctime.tv_nsec == ctime.tv_nsec);
  }
  // Changed so recently that a further change could keep the same times
  // (file times advance in clock ticks).
  bool fresh() const {
    const auto changed = std::chrono::seconds(ctime.tv_sec) + std::chrono::nanoseconds(ctime.tv_nsec);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return exists && !identity_only && now - changed < std::chrono::milliseconds(100);
  }
};

// What a new name cannot change: the device and inode of a file or folder.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
  static Identity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

// The closed places this process has seen, by identity, each with a handle
// (O_PATH) that follows it through renames and keeps its inode number from
// being reused: a closed place renamed or moved, by anyone, stays closed
// under its new name in every later rule set of the process.
class ClosedMemory {
 public:
  // Remembers the file or folder at `path` (canonical), once per identity.
  void remember(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    std::lock_guard lock(mu_);
    const Identity id = Identity::of(st);
    for (const auto& place : places_)
      if (place.id == id) return;
    if (places_.size() >= kMaxPlaces) return;
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !(Identity::of(now) == id)) {
      ::close(fd);
      return;
    }
    places_.push_back({id, fd});
  }

  // Where the remembered places are now (those that still have a name) in
  // `paths`, and the identities of all that still exist in `ids`. A place
  // whose last name is gone is forgotten.
  void recall(std::vector<std::string>& paths, std::vector<Identity>& ids) {
    std::lock_guard lock(mu_);
    std::erase_if(places_, [&](const Place& place) {
      struct stat st {};
      if (::fstat(place.fd, &st) != 0 || st.st_nlink == 0) {
        ::close(place.fd);
        return true;
      }
      ids.push_back(place.id);
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", place.fd);
      char target[4096];
      const ssize_t n = ::readlink(link, target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') return false;
      std::string now(target, static_cast<std::size_t>(n));
      // The name it was opened by may be gone while another one remains
      // (the kernel then shows the old name, marked deleted).
      struct stat there {};
      if (::lstat(now.c_str(), &there) == 0 && Identity::of(there) == place.id) paths.push_back(std::move(now));
      return false;
    });
  }

 private:
  static constexpr std::size_t kMaxPlaces = 256;
  struct Place {
    Identity id;
    int fd = -1;
  };
  std::mutex mu_;
  std::vector<Place> places_;
};

ClosedMemory& closed_memory() {
  static auto* memory = new ClosedMemory;  // its handles stay open for the life of the process
  return *memory;
}

// The places that get no rule: by path (canonical, and the link that named
// one) and by identity, so that no other name of one (a hard link, a bind
// mount, a folder renamed since) is granted either. The folders on the way
// to them, by path and by identity too, are granted entry by entry.
class Exclusions {
 public:
  // A closed place at `p` (nothing when it does not exist).
  void add(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    // The link itself, and what it leads to.
    paths_.push_back(fs::absolute(p, ec).lexically_normal().string());
    if (auto c = canonical_text(p)) {
      paths_.push_back(*c);
      struct stat st {};
      if (::stat(c->c_str(), &st) == 0) add_identity(Identity::of(st));
    }
  }
  void add_identity(Identity id) {
    if (std::find(closed_.begin(), closed_.end(), id) == closed_.end()) closed_.push_back(id);
  }
  // Once every place is in: the identities of the folders on the way.
  void finish() {
    for (const auto& p : paths_) {
      for (fs::path dir = fs::path(p).parent_path();; dir = dir.parent_path()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0) {
          const Identity id = Identity::of(st);
          if (std::find(way_.begin(), way_.end(), id) == way_.end()) way_.push_back(id);
        }
        if (dir == dir.root_path() || dir.empty()) break;
      }
    }
  }

  bool is_closed(Identity id) const { return std::find(closed_.begin(), closed_.end(), id) != closed_.end(); }
  bool is_on_the_way(Identity id) const { return std::find(way_.begin(), way_.end(), id) != way_.end(); }

  // `st`: the object at `p`, not followed.
  bool excludes(const std::string& p, const struct stat& st) const {
    if (is_closed(Identity::of(st))) return true;
    return std::find(paths_.begin(), paths_.end(), p) != paths_.end();
  }
  bool has_inside(const std::string& p, const struct stat& st) const {
    if (S_ISDIR(st.st_mode) && is_on_the_way(Identity::of(st))) return true;
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& e) { return is_inside(e, p); });
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  std::vector<Identity> closed_;
  std::vector<Identity> way_;
};

// Which objects a rule may not be put on, checked on the object itself once
// opened (a name swapped after the walk looked at it gets no rule).
enum class Guard {
  none,              // the project: the user chose it
  closed,            // no closed place
  closed_or_on_way,  // nor a folder on the way (a rule there reaches a closed place)
};

class RuleBuilder {
 public:
  RuleBuilder(int ruleset, std::uint64_t handled, const Exclusions& ex)
      : ruleset_(ruleset), handled_(handled), ex_(ex) {}

  // Grants `access` on the tree at `path` (following a symbolic link when
  // `follow`). A path that is missing, cannot be opened or is refused by
  // `guard` gets no rule.
  Status grant(const std::string& path, std::uint64_t access, bool follow, Guard guard = Guard::closed_or_on_way) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return Error(ErrorKind::io, errno_message(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    const Identity id = Identity::of(st);
    const bool refused = rc == 0 && guard != Guard::none &&
                         (ex_.is_closed(id) || (guard == Guard::closed_or_on_way && S_ISDIR(st.st_mode) &&
                                                ex_.is_on_the_way(id)));
    if (rc == 0 && (S_ISLNK(st.st_mode) || refused)) {
      ::close(fd);
      return {};
    }
    landlock_path_beneath_attr attr{};
    attr.allowed_access = access & handled_ & (S_ISDIR(st.st_mode) ? ~0ULL : kFileRights);
    attr.parent_fd = fd;
    if (rc == 0) rc = static_cast<int>(::syscall(kSysAddRule, ruleset_, LANDLOCK_RULE_PATH_BENEATH, &attr, 0));
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Error(ErrorKind::io, errno_message(err));
    ++rules_;
    return {};
  }

  // Grants `access` on the tree at `path` except the excluded places inside
  // it: where one lies below, the entries are granted one by one (and the
  // folder itself gets no rule). True when a closed folder was left out
  // somewhere below.
  bool grant_except(const std::string& path, std::uint64_t access) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return grant_except(path, st, access);
  }

  int rules() const { return rules_; }
  std::vector<Stamp>& stamps() { return stamps_; }

 private:
  bool grant_except(const std::string& path, const struct stat& st, std::uint64_t access) {
    if (ex_.excludes(path, st)) return S_ISDIR(st.st_mode);
    if (!S_ISDIR(st.st_mode) || !ex_.has_inside(path, st)) {
      (void)grant(path, access, false);
      return false;
    }
    stamps_.push_back(Stamp::of(path));
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool left_out = false;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      // Every entry by what it is (a folder mounted here shows the
      // underlying inode in d_ino).
      struct stat child_st {};
      if (::fstatat(::dirfd(dir), e->d_name, &child_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A link is followed when used, to a target that has rules of its own.
      if (S_ISLNK(child_st.st_mode)) continue;
      const std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
      left_out = grant_except(child, child_st, access) || left_out;
    }
    ::closedir(dir);
    return left_out;
  }

  int ruleset_;
  std::uint64_t handled_;
  const Exclusions& ex_;
  int rules_ = 0;
  std::vector<Stamp> stamps_;
};

// The folders above `path` up to `top` (or the root), nearest first.
void add_parents(const std::string& path, const std::string& top, std::vector<std::string>& out) {
  for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::find(out.begin(), out.end(), dir.string()) == out.end()) out.push_back(dir.string());
    if (dir.string() == top || dir == dir.root_path()) break;
  }
}

// The excluded places, and in `stamps` the folders whose entries decided
// them (a credential folder that appears later changes its parent's times;
// a closed place moved away changes its old folder's).
Exclusions exclusions_for(const Policy& policy, std::vector<Stamp>& stamps) {
  Exclusions ex;
  ClosedMemory& memory = closed_memory();
  std::optional<std::string> home;
  if (policy.home) home = canonical_text(*policy.home);
  std::vector<std::string> parents;
  if (home) {
    for (std::string_view rel : credential_paths()) {
      const fs::path p = fs::path(*home) / rel;
      ex.add(p);
      if (auto c = canonical_text(p)) memory.remember(*c);
      add_parents(p.string(), *home, parents);
    }
  }
  // Where the closed places seen before are now, under whatever name.
  std::vector<std::string> moved;
  std::vector<Identity> seen;
  memory.recall(moved, seen);
  for (const auto& p : moved) {
    ex.add(p);
    add_parents(p, home && is_inside(p, *home) ? *home : "/", parents);
  }
  for (Identity id : seen) ex.add_identity(id);
  for (const auto& dir : parents) stamps.push_back(Stamp::of(dir));

  auto is_own_home = [&](const std::string& dir) { return home && (*home == dir || is_inside(*home, dir)); };
  // Other users' home folders.
  stamps.push_back(Stamp::of("/"));
  stamps.push_back(Stamp::of("/home"));
  if (auto homes = canonical_text("/home")) {
    stamps.push_back(Stamp::of(*homes));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*homes, ec)) {
      const std::string p = entry.path().string();
      if (!is_own_home(p)) ex.add(entry.path());
    }
  }
  if (auto root = canonical_text("/root"); root && !is_own_home(*root)) ex.add(*root);
  ex.finish();
  return ex;
}

}  // namespace

// --- the public side ------------------------------------------------------------------

const std::vector<std::string_view>& credential_paths() {
  // The rule: every place where a tool of the field keeps credentials or
  // what was typed into it, and every record of ours that holds what a
  // model or a user saw or ran. The command classifier's secret places
  // (tolk) hold the same list.
  static const std::vector<std::string_view> paths = {
      // Keys, tokens and passwords of other programs.
      ".ssh", ".aws", ".gnupg", ".config/gcloud", ".config/gh", ".kube", ".password-store",
      ".local/share/keyrings", ".config/rclone", ".azure", ".docker/config.json", ".netrc", ".npmrc", ".pypirc",
      ".gem/credentials", ".vault-token", ".git-credentials", ".config/git/credentials", ".gitcookies", ".pgpass",
      ".my.cnf", ".cargo/credentials", ".cargo/credentials.toml", ".terraform.d/credentials.tfrc.json",
      ".cache/huggingface/token", ".s3cfg", ".config/containers/auth.json", ".m2/settings.xml",
      ".m2/settings-security.xml",
      // Histories, which hold what was typed (passwords included).
      ".bash_history", ".zsh_history", ".python_history", ".psql_history", ".mysql_history",
      ".local/share/fish/fish_history", ".node_repl_history", ".sqlite_history", ".lesshst", ".irb_history",
      ".rediscli_history", ".dbshell", ".mongosh", ".ipython/profile_default/history.sqlite", ".viminfo",
      // Our own: the keys the desktop app keeps, earlier conversations (and
      // what they showed), the engine log.
      "Library/Application Support/Fennowl/.env", ".fennowl/agent/sessions", "Library/Logs/Fennowl",
      // The desktop app's chat histories, the MCP server's activity log
      // (every client's commands), and the client settings that hold the
      // keys of the MCP servers it starts.
      "Library/Application Support/Fennowl/Sessions", "Library/Application Support/Fennowl/proxy.log",
      "Library/Application Support/Fennowl/mcp-activity.jsonl", ".claude.json",
  };
  return paths;
}

namespace {
std::atomic<std::size_t> g_alias_search_budget{kAliasSearchBudget};
}  // namespace

void set_alias_search_budget_for_testing(std::size_t entries) {
  g_alias_search_budget.store(entries == 0 ? kAliasSearchBudget : entries, std::memory_order_relaxed);
}

bool is_other_name_of_closed_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return false;
  const Identity id = Identity::of(st);
  std::vector<std::string> places;
  if (auto home = paths::home())
    for (std::string_view rel : credential_paths()) places.push_back((fs::path(*home) / rel).string());
  std::vector<Identity> seen;
  closed_memory().recall(places, seen);
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
  // Bounded: the closed folders are small. A search cut short (past the
  // bound, or by an error while listing) cannot tell: the file counts as
  // one, and is refused.
  std::size_t budget = g_alias_search_budget.load(std::memory_order_relaxed);
  for (const auto& place : places) {
    struct stat pst {};
    if (::stat(place.c_str(), &pst) != 0) continue;
    if (Identity::of(pst) == id) return true;
    if (!S_ISDIR(pst.st_mode)) continue;
    std::error_code ec;
    fs::recursive_directory_iterator it(place, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (budget == 0) return true;
      --budget;
      struct stat fst {};
      if (::lstat(it->path().c_str(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_nlink < 2) continue;
      if (Identity::of(fst) == id) return true;
    }
    if (ec) return true;
  }
  return false;
}

std::string Support::describe() const {
  if (!available()) return "no Landlock";
  const char* net = network == NetworkMode::user_namespace   ? "own network namespace (loopback only)"
                    : network == NetworkMode::namespace_only ? "own network namespace (loopback only, privileged)"
                                                             : "network not confined";
  return fmt::format("Landlock ABI {}, {}, {}", landlock_abi, net,
                     covers ? "own mount namespace per command (project secrets and outside sockets covered)"
                            : "no mount namespace (project secrets closed by the command check alone)");
}

const Support& support() {
  static const Support probed = [] {
    Support s;
    s.landlock_abi = landlock_abi();
    if (s.landlock_abi > 0) {
      const SharedNetwork& net = shared_network();
      s.network = net.mode;
      if (net.mode != NetworkMode::shared)
        s.covers = mount_cover::available(net.mode == NetworkMode::user_namespace ? net.user_ns : -1);
    }
    return s;
  }();
  return probed;
}

Policy Policy::for_project(const fs::path& project) {
  Policy p;
  p.project = project;
  if (auto home = paths::home()) p.home = fs::path(*home);
  fs::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
    cache = xdg;
  else if (p.home)
    cache = *p.home / ".cache";
  // Tools expect to create their caches there; the folder above is not
  // writable for them.
  if (!cache.empty()) (void)::mkdir(cache.c_str(), 0700);
  p.writable = {"/tmp", "/var/tmp", "/dev/shm"};
  if (!cache.empty()) p.writable.push_back(cache);
  return p;
}

namespace {

// The rules built last, and what they were built from.
struct RuleCache {
  std::mutex mu;
  std::string key;
  std::vector<Stamp> stamps;
  std::shared_ptr<const Confinement::Plan> plan;
};

RuleCache& rule_cache() {
  static RuleCache cache;
  return cache;
}

std::string key_of(const Policy& policy) {
  std::string key = policy.project.string();
  key += '\0';
  key += policy.home ? policy.home->string() : std::string("-");
  for (const auto& w : policy.writable) {
    key += '\0';
    key += w.string();
  }
  key += policy.own_network ? "\0net" : "\0shared";
  return key;
}

}  // namespace

Confinement::Confinement() = default;
Confinement::~Confinement() = default;
Confinement::Confinement(Confinement&&) noexcept = default;
Confinement& Confinement::operator=(Confinement&&) noexcept = default;

NetworkMode Confinement::network() const { return plan_ ? plan_->network : NetworkMode::shared; }

process::ChildHook Confinement::hook() const { return process::ChildHook{confine_child, child_.get(), "sandbox"}; }

Result<Confinement> Confinement::prepare(const Policy& policy, std::shared_ptr<const mount_cover::Prepared> covers) {
  const Support& kernel = support();
  if (!kernel.available()) return Error(ErrorKind::not_found, "Landlock is not available");
  if (!kernel.covers) covers.reset();
  auto finish = [&covers](std::shared_ptr<const Plan> plan) {
    Confinement c;
    c.plan_ = std::move(plan);
    c.covers_ = std::move(covers);
    c.child_ = std::make_unique<Child>();
    c.child_->plan = c.plan_.get();
    c.child_->covers = c.covers_.get();
    if (c.covers_ && support().network == NetworkMode::user_namespace) c.child_->user_ns = shared_network().user_ns;
    return c;
  };

  RuleCache& cache = rule_cache();
  const std::string key = key_of(policy);
  {
    std::lock_guard lock(cache.mu);
    if (cache.plan && cache.key == key &&
        std::all_of(cache.stamps.begin(), cache.stamps.end(), [](const Stamp& s) { return s.unchanged(); })) {
      return finish(cache.plan);
    }
  }

  const auto project = canonical_text(policy.project);
  if (!project) {
    std::error_code ec;
    (void)fs::canonical(policy.project, ec);
    return Error(ErrorKind::not_found, ec.message());
  }

  std::uint64_t handled = kFsAbi1;
  if (kernel.landlock_abi >= 2) handled |= kFsRefer;
  if (kernel.landlock_abi >= 3) handled |= kFsTruncate;
  RulesetAttr attr;
  attr.handled_access_fs = handled;
  std::size_t size = sizeof attr.handled_access_fs;
  if (kernel.landlock_abi >= 4) size += sizeof attr.handled_access_net;  // network left open: see the header
  if (kernel.landlock_abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size += sizeof attr.scoped;
  }

  auto plan = std::make_unique<Plan>();
  plan->ruleset = static_cast<int>(::syscall(kSysCreateRuleset, &attr, size, 0));
  if (plan->ruleset < 0) return Error("landlock_create_ruleset", errno_message(errno));
  if (policy.own_network) {
    const SharedNetwork& net = shared_network();
    plan->network = net.mode;
    plan->user_ns = net.user_ns;
    plan->net_ns = net.net_ns;
  }

  std::vector<Stamp> way_stamps;
  const Exclusions ex = exclusions_for(policy, way_stamps);
  RuleBuilder rules(plan->ruleset, handled, ex);
  rules.stamps() = std::move(way_stamps);
  rules.grant_except("/", kReadRights);

  // A project holding closed places (the home folder, say) is granted
  // entry by entry around them: nothing can then be created or deleted at
  // its top level, but they stay out of reach.
  const std::uint64_t all = handled;
  rules.stamps().push_back(Stamp::of(*project, /*identity_only=*/true));
  struct stat project_st {};
  if (::stat(project->c_str(), &project_st) == 0 && ex.has_inside(*project, project_st)) {
    rules.grant_except(*project, all);
  } else if (auto s = rules.grant(*project, all, true, Guard::none); !s) {
    return std::move(s).error().context("project folder");
  }
  for (const auto& root : policy.writable) {
    rules.stamps().push_back(Stamp::of(root.string(), /*identity_only=*/true));
    const auto c = canonical_text(root);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0 || ex.excludes(*c, st)) continue;
    if (!ex.has_inside(*c, st)) {
      (void)rules.grant(*c, all, true);
      continue;
    }
    // A closed place below it (~/.cache/huggingface/token): its entries
    // are granted one by one around the way to it. A rule on the root
    // itself reaches every folder below it, the ones on the way included,
    // so it may only add folders there (a new one is granted whole from the
    // next command on) and list them when no closed folder lies below:
    // making a file would let a closed file be linked beside itself,
    // removing would let it (or a folder on the way) be renamed, REFER
    // would let it be linked or moved elsewhere, writing would let it be
    // replaced.
    const bool closed_folder_below = rules.grant_except(*c, all);
    (void)rules.grant(*c, kFsMakeDir | (closed_folder_below ? 0 : kFsReadDir), true, Guard::closed);
  }
  const std::uint64_t device = kFsReadFile | kFsWriteFile | kFsTruncate;
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty", "/dev/ptmx"})
    (void)rules.grant(dev, device, true);
  (void)rules.grant("/dev/pts", device | kFsReadDir, true);

  std::shared_ptr<const Plan> shared = std::move(plan);
  {
    std::lock_guard lock(cache.mu);
    std::vector<Stamp>& stamps = rules.stamps();
    const bool settled = std::none_of(stamps.begin(), stamps.end(), [](const Stamp& s) { return s.fresh(); });
    cache.key = settled ? key : std::string();
    cache.stamps = std::move(stamps);
    cache.plan = shared;
  }
  return finish(std::move(shared));
}

}  // namespace fennowl::sandbox
