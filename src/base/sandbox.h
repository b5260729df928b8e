// The project boundary enforced by the kernel for a child process (Linux):
// Landlock file-system rules, a network of its own, no new privileges.
//
// What a confined child (and everything it starts) may do:
//   - read and execute everywhere, except the credential files and folders
//     of the home folder and the agent's own records there
//     (`credential_paths`) and other users' home folders (the other entries
//     of /home, and /root when it is not the home folder). A folder on the
//     way to one (the home folder, ~/.config, ~/.cache, ...) is granted entry
//     by entry, so it cannot be listed itself. The closed places and the
//     folders on the way are known by identity (device and inode) as well
//     as by path: no other name of one (a hard link, a bind mount such as
//     another path to the home folder, a folder renamed since) gets a rule,
//     and a closed place seen once stays closed under any name it is given
//     later, for the rest of the process (a handle follows it);
//   - create, write, truncate, rename, link and delete only under the
//     writable roots: the project folder, /tmp, /var/tmp, /dev/shm and the
//     user's cache folder ($XDG_CACHE_HOME or ~/.cache), plus writing to the
//     terminal and null devices (/dev/null, /dev/zero, /dev/full,
//     /dev/random, /dev/urandom, /dev/tty, /dev/ptmx, /dev/pts/*). A link or
//     rename that would carry a file from read-only ground into a writable
//     root is refused (Landlock's REFER rule; before ABI 2 the kernel
//     refuses every rename or link into another folder). A writable root
//     holding a closed place (the cache folder holding the Hugging Face
//     token; /tmp when the home folder lies in it) is granted entry by
//     entry around the way to it (a project holding one, the home folder
//     say, gets no rule of its own at all), and since a
//     rule on the root reaches every folder below it, the folders on the
//     way included, the root itself may only take new folders (which are
//     granted whole from the next command on) and, when no closed folder
//     lies below, be listed: nothing can be linked, renamed, moved,
//     replaced or written there, so a closed place keeps its name;
//   - use the sandbox network: a network namespace in which only loopback
//     is up, made once per process and shared by all confined children (a
//     server one command leaves running is reachable from the next, none of
//     ours or the machine's is), when the kernel lets us create one (through
//     an unprivileged user namespace mapping our own ids to themselves, or
//     directly when we hold CAP_SYS_ADMIN). Otherwise the network is left
//     open: Landlock's TCP rules go by port and cannot tell loopback from the
//     outside, and a command's own loopback server must keep working;
//   - from ABI 6 on, signal only processes of its own sandbox and connect
//     only to abstract Unix sockets of its own sandbox;
//   - never gain privileges (no_new_privs: setuid programs run without
//     them), and hold no capability (which matters when we run as root).
//   - with covers (`Confinement::prepare`, where `Support::covers`), find
//     the given places covered in a mount namespace of its own
//     (base/mount_cover): the project's secrets, the closed places, the
//     Unix sockets of servers outside that existed when it started.
// Not confined: changing metadata (chmod, chown, utimes, extended
// attributes) of files one owns; connecting to Unix-domain sockets of
// other programs that are not covered (made after the command started);
// ioctl on devices (GPUs stay usable; faking terminal input needs a
// capability or a controlling terminal, which a confined command lacks);
// before ABI 3, truncate(2) of a file by name.
//
// The rules are built in the parent (`Confinement::prepare`); the child runs
// only the system calls that apply them (`Confinement::hook`), between clone
// and exec.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mount_cover.h"
#include "base/process.h"

namespace fennowl::sandbox {

// How a confined child gets the sandbox network.
enum class NetworkMode {
  shared,          // it cannot: the child shares ours
  user_namespace,  // a user namespace (mapped to our own ids) owning a network namespace
  namespace_only,  // a network namespace alone (we hold CAP_SYS_ADMIN)
};

// What the kernel offers, probed once per process (which also makes the
// sandbox network).
struct Support {
  int landlock_abi = 0;  // 0: no Landlock
  NetworkMode network = NetworkMode::shared;
  // A mount namespace of its own for each command, with covers
  // (base/mount_cover): needs the sandbox's user namespace, or
  // CAP_SYS_ADMIN.
  bool covers = false;

  bool available() const { return landlock_abi > 0; }
  // For the engine log, e.g. "Landlock ABI 7, own network namespace (loopback only)".
  std::string describe() const;
};
const Support& support();

// The credential files and folders under the home folder, and the agent's
// own records there (session traces, engine log), that a confined child may
// not read (the same places the command classifier treats as secret).
const std::vector<std::string_view>& credential_paths();

// True for a regular file (`st`, from stat or fstat) with more than one
// name that is one of the closed files of the home folder (HOME) or lies in
// one of its closed folders (looked through to kAliasSearchBudget entries in
// all), or a closed place seen earlier under a name it was given since:
// another name (a hard link) of a closed file. A search cut short (the
// closed folders hold more entries than that, or one cannot be listed to
// its end) counts as finding one. The file tools refuse such a file as they
// refuse a secret. A file with a single name is never one (no allocation
// then).
bool is_other_name_of_closed_file(const struct stat& st);
inline constexpr std::size_t kAliasSearchBudget = 20000;
// Lowers the bound of the search (0: back to kAliasSearchBudget).
void set_alias_search_budget_for_testing(std::size_t entries);

// The boundary of one confined command.
struct Policy {
  std::filesystem::path project;
  // Its credential files and folders are unreadable; none: every home
  // folder is treated as another user's.
  std::optional<std::filesystem::path> home;
  // Writable besides the project (missing ones are skipped).
  std::vector<std::filesystem::path> writable;
  // The sandbox network (loopback only), where the kernel allows it.
  bool own_network = true;
  // The project's secrets stay readable (a command the user allowed to read
  // one); the home folder's closed places and the outside sockets stay
  // covered.
  bool project_secrets_open = false;

  // The bash tool's boundary: the home folder from HOME, and /tmp,
  // /var/tmp, /dev/shm and the cache folder ($XDG_CACHE_HOME when it is an
  // absolute path, else ~/.cache, created when missing) as writable roots.
  static Policy for_project(const std::filesystem::path& project);
};

// The rules of one policy, ready to be applied in a child.
class Confinement {
 public:
  // Builds the Landlock ruleset, or reuses the one built for the same
  // policy last time when none of the folders whose entries decided its
  // rules has changed since (their identity and times are compared). Fails
  // with ErrorKind::not_found when the kernel has no Landlock, or with the
  // system's reason when the project folder cannot be opened.
  // With `covers` (where support().covers), the child also gets a mount
  // namespace of its own with those places covered.
  static Result<Confinement> prepare(const Policy& policy,
                                     std::shared_ptr<const mount_cover::Prepared> covers = nullptr);

  Confinement();
  ~Confinement();
  Confinement(Confinement&&) noexcept;
  Confinement& operator=(Confinement&&) noexcept;

  // Applies the rules in the child; valid while this object lives.
  process::ChildHook hook() const;
  // The network the child gets.
  NetworkMode network() const;

  struct Plan;   // defined in sandbox.cpp
  struct Child;  // what the hook reads

 private:
  std::shared_ptr<const Plan> plan_;
  std::shared_ptr<const mount_cover::Prepared> covers_;
  std::unique_ptr<Child> child_;
};

}  // namespace fennowl::sandbox
