/*
 * Hands out a file's bytes only after the opened file has been judged against a Rule, and words
 * the refusals. The reading function checks the name, opens it with O_PATH, lets judge decide on
 * that descriptor and its fstat, then reopens the same descriptor through /proc/self/fd for the
 * content. judge gets the real path from the kernel and compares it with the roots component by
 * component. No state is kept between calls, but the order of name, descriptor, size and content
 * matters, because each step relies on the one before.
 */
#include "file_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <tolk/secrets.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "base/sandbox.h"

namespace fennowl::file_rule {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor it holds.
struct Fd {
  // A negative value means nothing is held, so the result of a failed open can be wrapped
  // directly. Copying is deleted because two holders would close the same number twice.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_message(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

Outcome refused(Verdict v, std::string text) { return Outcome{v, std::move(text)}; }

}  // namespace

bool is_process_file(std::string_view path) {
  // Repeated and trailing slashes and "." do not change the place.
  std::string clean;
  // Rebuilds the path with one slash before each kept component, so //proc/./42/environ becomes
  // /proc/42/environ. Trailing slashes give an empty last part, which is dropped.
  for (std::size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      clean += '/';
      clean.append(part);
    }
    i = end;
  }
  if (!clean.starts_with("/proc/")) return false;
  // Six is the length of "/proc/". For /proc/42/environ the first component is 42, all digits, so
  // the answer is true; for /proc/meminfo the first letter already gives false.
  std::string_view rest = std::string_view(clean).substr(6);
  const std::string_view first = rest.substr(0, rest.find('/'));
  if (first == "self" || first == "thread-self") return true;
  if (first.empty()) return false;
  for (const char c : first)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

bool is_secret_path(std::string_view path, const fs::path& cwd) {
  // Cut before both checks, so that neither of them judges characters an open would ignore.
  path = path.substr(0, path.find('\0'));
  if (is_process_file(path)) return true;
  tolk::Context ctx;
  ctx.cwd = cwd.string();
  ctx.repo_root = cwd.string();
  ctx.home = paths::home().value_or("/tmp");
  return tolk::is_secret_path(path, ctx);
}

std::string real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  // readlink cuts a long target silently and adds no terminator, so a result that fills the whole
  // buffer may be incomplete and counts as no path. Targets such as pipe:[123] do not start with a
  // slash and give an empty string too.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size() || out[0] != '/') return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Comparing components rather than characters keeps /srv/app2 from passing as below /srv/app.
bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

// The secret checks come first, so a secret outside the roots is reported as secret, not as
// outside. Both names are asked: the given one may be a secret's name, and a harmless one may be a
// link to a secret.
Verdict judge(int fd, const struct stat& st, std::string_view given, const Rule& rule) {
  const std::string real = real_path_of(fd);
  if (rule.refuse_secrets) {
    // A file the kernel gives no path for cannot be judged by its name:
    // refused.
    if (is_secret_path(given, rule.cwd) || real.empty() || is_secret_path(real, rule.cwd)) return Verdict::secret;
    if (sandbox::is_other_name_of_closed_file(st)) return Verdict::closed_alias;
  }
  if (!rule.roots.empty()) {
    if (real.empty()) return Verdict::outside;
    const bool inside = std::any_of(rule.roots.begin(), rule.roots.end(), [&](const fs::path& root) {
      std::error_code ec;
      // The kernel's path has its links resolved, so the root must be resolved as well: a root
      // that is a link to /data/app would otherwise never match /data/app/a.txt. A root that
      // cannot be resolved contains nothing.
      const fs::path canonical = fs::canonical(root, ec);
      return !ec && path_within(fs::path(real), canonical);
    });
    if (!inside) return Verdict::outside;
  }
  if (!S_ISREG(st.st_mode)) return Verdict::not_regular;
  return Verdict::passes;
}

std::string refusal_text(Verdict verdict, std::string_view given, const std::string& real, const Rule& rule) {
  switch (verdict) {
    case Verdict::passes:
      return {};
    case Verdict::missing:
      return os_message(ENOENT);
    case Verdict::outside: {
      std::string roots;
      for (const auto& r : rule.roots) roots += (roots.empty() ? "" : " or ") + r.string();
      return fmt::format("{} leads outside {} (to {})", given, roots.empty() ? "the allowed folders" : roots,
                         real.empty() ? "a file without a name" : real);
    }
    case Verdict::secret:
      return fmt::format("{} is a secret or leads to one (read-secret-path)", given);
    case Verdict::closed_alias:
      return fmt::format("{} is another name of a closed credential file", given);
    case Verdict::not_regular:
      return "Not a regular file";
    case Verdict::too_large:
      return "File too large";
    case Verdict::unreadable:
      return "Cannot be read";
  }
  return {};
}

Outcome read(const fs::path& path, const Rule& rule) {
  const std::string& native = path.native();
  const std::string_view given = std::string_view(native).substr(0, native.find('\0'));
  // The system would open only the part before the NUL, a different name from the one passed in,
  // so such a path is reported as missing.
  if (given.size() != native.size()) return refused(Verdict::missing, refusal_text(Verdict::missing, given));
  // Asked before the path is looked at, so that the answer does not even
  // tell whether a secret exists.
  if (rule.refuse_secrets && is_secret_path(given, rule.cwd))
    return refused(Verdict::secret, refusal_text(Verdict::secret, given));
  const fs::path full = path.is_absolute() || rule.cwd.empty() ? path : rule.cwd / path;
  // A name only: nothing is opened for reading yet.
  Fd named(::open(full.c_str(), O_PATH | O_CLOEXEC));
  if (named.fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int e = errno;
    return refused(e == ENOENT || e == ENOTDIR ? Verdict::missing : Verdict::unreadable, os_message(e));
  }
  struct stat st {};
  if (::fstat(named.fd, &st) != 0) return refused(Verdict::unreadable, os_message(errno));
  const Verdict v = judge(named.fd, st, given, rule);
  // A folder gets the system's own message; other irregular files get the general sentence. A
  // folder that is secret or outside the roots has already received that verdict.
  if (v == Verdict::not_regular && S_ISDIR(st.st_mode)) return refused(v, os_message(EISDIR));
  if (v != Verdict::passes) return refused(v, refusal_text(v, given, real_path_of(named.fd), rule));
  if (static_cast<std::uint64_t>(st.st_size) > rule.max_bytes)
    return refused(Verdict::too_large,
                   fmt::format("File too large ({} bytes; at most {})", st.st_size, rule.max_bytes));
  // The same file, now for reading: the name may lead elsewhere by now, the
  // descriptor cannot.
  Fd file(::open(("/proc/self/fd/" + std::to_string(named.fd)).c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat again {};
  // Device and inode together identify a file, so a mismatch means the second open did not reach
  // the file that was judged.
  if (file.fd < 0 || ::fstat(file.fd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino)
    return refused(Verdict::unreadable, refusal_text(Verdict::unreadable, given));
  // The bound is passed again because the file can grow after the size check above.
  auto bytes = file_io::read_fd(file.fd, static_cast<std::size_t>(rule.max_bytes));
  if (!bytes) {
    if (bytes.error().is(ErrorKind::invalid_input))  // grew past the bound meanwhile
      return refused(Verdict::too_large, refusal_text(Verdict::too_large, given));
    return refused(Verdict::unreadable, bytes.error().message());
  }
  return Outcome{Verdict::passes, std::move(*bytes)};
}

}  // namespace fennowl::file_rule
