// Containment of tool paths in the project folder, and the file access the
// file tools share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tolk/context.h>

#include "base/error.h"

namespace fennowl::tools {

// Whether the file tools keep secrets back (the files whose contents a
// command may not read either). They do unless the user waived the command
// checks, as --dangerously-skip-permissions does for the bash tool.
enum class SecretFiles { refused, allowed };

// The project as the command check sees it: the project folder as working
// folder and repository root, and the home folder (HOME, or /tmp without
// one) where the credential places lie.
tolk::Context check_context(const std::filesystem::path& project);

// The refusal of a file tool asked for `given` (the path as the model gave
// it), which leads to `resolved`: when either names a secret
// (tolk::is_secret_path), the text the bash tool gives a command reading a
// secret; nothing otherwise.
std::optional<std::string> secret_refusal(std::string_view given, const std::filesystem::path& resolved,
                                          const std::filesystem::path& project);

// Resolves a path as the model gave it against the project folder and
// returns where it really leads: absolute, with symbolic links followed
// (also a dangling one, to where a write through it would land) and "." and
// ".." applied, also in the part that does not exist yet. Fails with
// "Path {} is outside project directory" (the path as given) when that place
// is not at or below the project folder, with "Path contains a NUL
// character" when it does, or with the operating system's message when a
// path cannot be canonicalised.
Result<std::filesystem::path> resolve_path(std::string_view given, const std::filesystem::path& project);

// True when `path` is `root` or below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The operating system's message for an errno value.
std::string os_message(int errnum);

// Files larger than this are not read by the tools: they are of no use as
// context and would only fill memory.
inline constexpr std::uint64_t kMaxToolFileBytes = std::uint64_t{64} << 20;

// A file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The project folder, held open, through which the file tools reach their
// files. A path `resolve_path` accepted is checked once more while it is
// opened: it is looked up beneath this handle with openat2(RESOLVE_BENEATH)
// where the kernel offers it, otherwise one component at a time without
// following symbolic links. So a folder on the way that is replaced by a
// link out of the project after the check cannot lead the access outside.
//
// Errors carry the operating system's message, with these kinds:
//   - invalid_input: the path leads out of the project (`leads_outside`);
//     the tools refuse it as `resolve_path` would;
//   - not_found: the path or a folder on the way does not exist (also
//     "Not a directory" for a file used as a folder on the way);
//   - io: any other failure, also "Not a regular file (…)" for a FIFO,
//     device or socket and "File too large (…)" for a file over
//     `kMaxToolFileBytes`.
class ProjectDir {
 public:
  // Opens the canonical form of `project`.
  static Result<ProjectDir> open(const std::filesystem::path& project);

  // The canonical project folder.
  const std::filesystem::path& path() const { return root_; }

  // Opens `path` (absolute, at or below the project, as `resolve_path`
  // returns it) with open(2) `flags`; O_CLOEXEC is always added. Symbolic
  // links met on the way are followed only while they stay in the project.
  Result<UniqueFd> open(const std::filesystem::path& path, int flags) const;

  // The whole content of the regular file at `path`. FIFOs, devices and
  // sockets are refused without opening them for reading, and so is a file
  // over `kMaxToolFileBytes`. A folder gives "Is a directory".
  // With `refuse_closed`, the file actually opened passes the rule of every
  // file put into a request (file_rule::judge): a secret by its real path or
  // another name of a closed file (sandbox::is_other_name_of_closed_file)
  // is refused with `closed_file_error`.
  Result<std::string> read_file(const std::filesystem::path& path, bool refuse_closed = false) const;

  // Creates the folder `dir` and every missing one above it, one level at a
  // time beneath the project, without following symbolic links.
  Status make_dirs(const std::filesystem::path& dir) const;

  // Replaces the content of the file at `path` (its folder must exist): the
  // content goes to a new file in the same folder, which is then renamed
  // over `path`. An existing file keeps its permission bits (and, where
  // allowed, its owner); a new one gets 0666 less the umask. Whatever the
  // name pointed to before (a hard link shared with another file, a symbolic
  // link) is replaced, never written through. A folder gives "Is a
  // directory"; a FIFO, device or socket is refused.
  Status replace_file(const std::filesystem::path& path, std::string_view content) const;

 private:
  ProjectDir(std::filesystem::path root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  std::filesystem::path root_;
  UniqueFd fd_;
};

// True for an error of `ProjectDir` that refused a path leading out of the
// project.
bool leads_outside(const Error& e);

// True for the error of `ProjectDir::read_file` that refused another name of
// a closed file.
bool is_closed_file_error(const Error& e);

// The text a tool shows when access to `given` (the path as the model gave
// it) failed with `e`: a path leading out of the project is refused as
// `resolve_path` refuses it ("Error: Path {} is outside project directory");
// any other failure is `what` (such as "Error reading x.txt"), ": " and the
// error's message.
std::string access_error_text(const Error& e, std::string_view given, std::string_view what);

// Turns off openat2 so that the component-by-component lookup is used, as on
// kernels without it; `false` goes back to probing the kernel.
void disable_openat2_for_testing(bool disabled);

}  // namespace fennowl::tools
