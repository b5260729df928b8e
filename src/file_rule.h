// The one rule for a file whose contents a program puts into a model's
// request: what the file tools read (the agent's and the desktop app's), the
// agent's skills, the images attached in the desktop app. Every reader of
// such a file asks here, so that no other spelling of a path (a symbolic
// link, a hard link, a name swapped after a check) gets around it.
//
// A file passes when the file actually opened (not its name):
//   - is not a secret (tolk::is_secret_path, by the name given and by the
//     real path of the opened file, or a file of a process under /proc);
//   - is not another name (a hard link) of a closed file
//     (sandbox::is_other_name_of_closed_file);
//   - lies, by its real path, at or below one of the rule's roots (the
//     project, the program's own folder), when the rule names any;
//   - is a regular file of at most the rule's size.
// The file is opened without reading first (a FIFO or a device is neither
// waited on nor touched), judged through its descriptor, and read through
// that same descriptor, so a link swapped meanwhile changes nothing.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::file_rule {

// The largest file read by default: more is of no use as context and would
// only fill memory.
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

struct Rule {
  // Where a relative path starts, and the working folder of the secret rule.
  std::filesystem::path cwd;
  // The folders the file's real path must lie in (at or below one of them);
  // none: anywhere the other conditions allow.
  std::vector<std::filesystem::path> roots;
  // Secrets and other names of closed files are refused; false only where
  // the user waived the checks (--dangerously-skip-permissions).
  bool refuse_secrets = true;
  std::uint64_t max_bytes = kMaxBytes;
};

enum class Verdict {
  passes,
  missing,       // no such file (or a file used as a folder on the way)
  outside,       // its real path lies outside every root
  secret,        // a secret by its name or real path
  closed_alias,  // another name of a closed file
  not_regular,   // a folder, FIFO, device or socket
  too_large,     // over the rule's size
  unreadable,    // any other failure
};

// The outcome of `read`: the bytes when it passes, otherwise why not: for a
// refusal of the rule a sentence naming the path as given, otherwise the
// system's message ("No such file or directory", "Is a directory", ...).
struct Outcome {
  Verdict verdict = Verdict::unreadable;
  std::string text;
  bool ok() const { return verdict == Verdict::passes; }
  // Refused by the rule itself (not merely missing or unreadable).
  bool refused() const {
    return verdict == Verdict::outside || verdict == Verdict::secret || verdict == Verdict::closed_alias;
  }
};

// Whether `path` lies in a process's folder of /proc (/proc/PID, /proc/self,
// /proc/thread-self): its environ, mem, fd, cwd and root lead to what the
// process holds.
bool is_process_file(std::string_view path);

// Whether `path` names a secret: tolk::is_secret_path with `cwd` as working
// folder and the home folder from HOME (/tmp without one), or a process
// file. Cut at a NUL character, as the system would.
bool is_secret_path(std::string_view path, const std::filesystem::path& cwd);

// The path the open descriptor's file has now, as the kernel names it;
// empty when it has none.
std::string real_path_of(int fd);

// True when `path` is `root` or below it, compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Judges the file open at `fd` (any mode, O_PATH too; `st` is its fstat),
// named `given` by the caller: every condition above but the size.
Verdict judge(int fd, const struct stat& st, std::string_view given, const Rule& rule);

// Reads the file at `path` (relative ones from `rule.cwd`) under the rule.
Outcome read(const std::filesystem::path& path, const Rule& rule);

// The text `read` gives for `verdict` about `given` (for `Verdict::outside`,
// `real` is where it leads and `rule` names the roots).
std::string refusal_text(Verdict verdict, std::string_view given, const std::string& real = {},
                         const Rule& rule = {});

}  // namespace fennowl::file_rule
