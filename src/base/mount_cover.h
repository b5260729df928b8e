// Covers laid over files, folders and Unix sockets in a confined command's
// own mount namespace, so that no reader of any kind gets at what lies
// below them.
//
// A cover is a bind mount of the shield: a file or an empty folder with no
// permission bits (owned by the user nobody when we run as root, else by
// us), on a read-only mount, so that
//   - opening it for reading or writing fails with EACCES (a command holds
//     no capability), listing a covered folder too; it is never an empty
//     file to its readers;
//   - chmod, chown, truncate and writes fail (EPERM or EROFS);
//   - rename, link and delete of the covered name fail (EBUSY, EXDEV);
//   - connecting to a covered socket fails (EACCES).
// The mounts are made in the child between clone and exec, in a mount
// namespace of its own inside the boundary's user namespace (or, holding
// CAP_SYS_ADMIN, on its own), and go away with the command. A command
// cannot take them off: it holds no capability, and in a namespace it makes
// itself the kernel keeps mounts that came from ours locked together.
//
// The shield lives in a folder of its own in /tmp (made once per process,
// removed at exit), which every command sees covered by the shield folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::mount_cover {

// The places of one command.
struct Covers {
  struct Place {
    std::string path;  // absolute, no link followed (the caller resolved it)
    bool folder = false;
  };
  std::vector<Place> places;
};

// Whether a command can get a mount namespace with covers: needs a child
// that can create one (`enter_user_ns` >= 0: after entering that user
// namespace). Probed once per process with the first answer kept; also
// makes the shield.
bool available(int enter_user_ns);

// Ready to be applied in a child; read-only once built, kept where it
// stays put (the child reads its strings in place).
class Prepared {
 public:
  explicit Prepared(Covers covers);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const Covers& covers() const { return covers_; }

 private:
  friend int apply(const Prepared& prepared) noexcept;
  Covers covers_;
  std::vector<const char*> paths_;
  std::vector<unsigned char> folders_;
  std::string shield_folder_, shield_file_, shield_dir_;
};

// In the child, after it entered the user namespace: makes a mount namespace
// of its own and lays every cover. Returns 0 or an errno value. A place
// gone since it was listed is skipped.
int apply(const Prepared& prepared) noexcept;

// The Unix sockets bound by processes of this network namespace (outside
// the boundary's) under an absolute name, that are socket files now: read
// from /proc/net/unix (at most `max_bytes` of it).
std::vector<std::string> outside_socket_paths(std::size_t max_bytes = 4u << 20);

// The absolute names in a text of /proc/net/unix's layout ("Num RefCount
// Protocol Flags Type St Inode Path", a heading line first), in order; an
// unnamed or abstract socket has none, and a last line without its end
// (cut by the bound) is dropped. Linear in the text.
std::vector<std::string> socket_names_in(std::string_view text);

}  // namespace fennowl::mount_cover
