// Small helpers shared by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace fennowl::test {

// Built with the sanitizers (./dev sanitize defines FENNOWL_SANITIZERS).
// AddressSanitizer keeps shadow memory and a quarantine of freed blocks
// (hundreds of MB), so a program's resident size says nothing about its own
// use of memory: tests check memory bounds only when kMemoryMeasurable.
#ifdef FENNOWL_SANITIZERS
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
inline constexpr bool kMemoryMeasurable = !kSanitized;

// A fresh directory under the system temp folder, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// The lines of `text` (split at "\n"; no empty last line after a final one).
std::vector<std::string> lines_of(const std::string& text);

// A loopback port nothing listens on (bound once by the kernel, then released).
std::uint16_t free_port();

// A TCP socket bound to 127.0.0.1:`port` (0: any), with SO_REUSEADDR when
// `reuse`, not listening yet; -1 when the port cannot be bound.
int loopback_socket(std::uint16_t port, bool reuse = false);
// A TCP socket listening on 127.0.0.1:`port` (0: any); -1 when the port is
// taken.
int loopback_listener(std::uint16_t port);
// A connection to 127.0.0.1:<port> (-1 when refused); with a `limit`, reads
// and writes on it give up after that long.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
// The local port a socket is bound to.
std::uint16_t bound_port(int fd);
void write_file(const std::filesystem::path& p, const std::string& content);

// A fresh folder (mkdtemp of `prefix`-XXXXXX) outside every folder the
// command sandbox lets commands write to (/tmp, /var/tmp, /dev/shm, the cache
// folder) and outside the build tree: under /var/lib/fennowl-tests, the
// tests' own. The caller removes it.
std::filesystem::path make_dir_outside_scratch(const std::string& prefix);

// Whether the process `pid` is gone or a zombie within ten seconds.
bool process_ends_soon(pid_t pid);

// The sanitizer run-time's variables of this process's environment
// (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS), for a child
// that a test starts with an environment of its own: in ./dev sanitize the
// child then runs with the run's options (its report folder among them). Empty otherwise.
std::vector<std::pair<std::string, std::string>> sanitizer_variables();
// `vars` and the sanitizer_variables() it does not set.
std::vector<std::pair<std::string, std::string>> with_sanitizer_variables(
    std::vector<std::pair<std::string, std::string>> vars);

// For a child's start hook (system calls only): gives up every capability
// for good (the bounding set too, so the program it runs gets none either).
// A test run as root then starts a program as a user's would run: without
// CAP_SYS_PTRACE, which reads any process. Returns 0.
int drop_all_capabilities() noexcept;

// What a process of this user holding no capability reads of `path` (a file
// in another process's /proc folder, say): its bytes, or nothing when it is
// refused.
std::optional<std::string> read_without_capabilities(const std::filesystem::path& path);

// argv and envp for execve of `program` with `args` and exactly `env` (plus
// the sanitizer_variables() it does not set), built before a fork so that
// the child only calls async-signal-safe functions.
class ExecArgs {
 public:
  ExecArgs(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_s_, env_s_;
  std::vector<char*> argv_, envp_;
};

// fork + execve of `exec` with its standard output and error written to the
// files `out` and `err`, its input read from `in`, in the folder `cwd` (empty:
// the caller's) and with `open_files` as its limit of open descriptors (none:
// the caller's); only async-signal-safe calls run in the child. The child's
// pid (the caller reaps it).
pid_t spawn(const ExecArgs& exec, const std::string& out, const std::string& err, const std::string& in = "/dev/null",
            const std::string& cwd = {}, const std::optional<rlimit>& open_files = std::nullopt);

// What a program run by run_program did.
struct ProgramResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the limit
};

// Runs `exec` in the folder `cwd` with its input from the file `in` and waits
// for its end, killing it after `limit`. Its output goes through the files
// `out_file` and `err_file`.
ProgramResult run_program(const ExecArgs& exec, const std::string& cwd, const std::filesystem::path& out_file,
                          const std::filesystem::path& err_file, std::chrono::milliseconds limit,
                          const std::string& in = "/dev/null");

// A temporary FILE whose content can be read back.
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(f_); }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  std::FILE* get() { return f_; }
  // Everything written so far; later writes go on at the end.
  std::string text() {
    std::fflush(f_);
    std::string out(static_cast<std::size_t>(std::ftell(f_)), '\0');
    std::rewind(f_);
    out.resize(std::fread(out.data(), 1, out.size(), f_));
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace fennowl::test
