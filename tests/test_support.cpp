/*
 * Gives tests temporary folders, whole-file reads and writes, loopback sockets and child
 * processes. Running a program takes three steps: ExecArgs builds the argument and environment
 * arrays before the fork, spawn forks and connects the child to its files, and run_program polls
 * for the end and reads the output files back. ExecArgs also passes on the sanitizer variables
 * that the test did not set itself. Where a socket helper returns a descriptor, closing it is up
 * to the caller.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/process.h"
#include "embeddings.h"

namespace fennowl::test {

namespace {

// Test programs that open ONNX Runtime in-process switch its telemetry off
// as the programs do (it is not opened otherwise): before main, while the
// program has one thread.
[[maybe_unused]] const bool runtime_telemetry_off = ::setenv(embeddings::kRuntimeTelemetryVariable, "1", 1) == 0;

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fennowl-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so tmpl has to be a writable buffer
  // and holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // With symlinks in the temp path resolved, path_ equals what getcwd reports for a process
  // started in the folder.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing, since an exception
  // that leaves a destructor ends the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then overwrites addr with the port it chose.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int loopback_socket(std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // The option has to be set before bind, which is the call it affects.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, the send timeout bounds the connect on Linux as well.
  if (limit.count() > 0) {
    timeval tv{};
    // 1500 ms becomes tv_sec 1 and tv_usec 500000, because tv_usec has to stay below one second.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int loopback_listener(std::uint16_t port) {
  const int fd = loopback_socket(port);
  if (fd < 0) return -1;
  if (::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::vector<std::pair<std::string, std::string>> sanitizer_variables() {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) vars.emplace_back(name, v);
  }
  return vars;
}

std::vector<std::pair<std::string, std::string>> with_sanitizer_variables(
    std::vector<std::pair<std::string, std::string>> vars) {
  for (auto& var : sanitizer_variables()) {
    // A value already in vars wins, so no name appears twice because of this process's
    // environment.
    if (std::none_of(vars.begin(), vars.end(), [&](const auto& v) { return v.first == var.first; })) {
      vars.push_back(std::move(var));
    }
  }
  return vars;
}

ExecArgs::ExecArgs(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  argv_s_.push_back(program);
  argv_s_.insert(argv_s_.end(), args.begin(), args.end());
  for (const auto& [k, v] : with_sanitizer_variables({env.begin(), env.end()})) env_s_.push_back(k + "=" + v);
  // The pointers are taken only once both string vectors are complete: a later push_back could
  // move the strings and leave the pointers dangling. A copied object would point into the
  // original's strings, which is why copying is deleted.
  for (auto& a : argv_s_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_s_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

pid_t spawn(const ExecArgs& exec, const std::string& out, const std::string& err, const std::string& in,
            const std::string& cwd, const std::optional<rlimit>& open_files) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The files are opened before chdir, so relative names for them start from the caller's folder
  // and not from cwd.
  const int i = ::open(in.c_str(), O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // As in shells, 126 means that the setup failed and 127 that execve did. _exit skips the exit
  // handlers and stdio buffers inherited from the parent.
  if (i < 0 || o < 0 || e < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) _exit(126);
  // Lowering the limit after the opens keeps it from making them fail.
  if (open_files && ::setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(126);
  ::dup2(i, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execve(exec.argv()[0], exec.argv(), exec.envp());
  _exit(127);
}

ProgramResult run_program(const ExecArgs& exec, const std::string& cwd, const std::filesystem::path& out_file,
                          const std::filesystem::path& err_file, std::chrono::milliseconds limit,
                          const std::string& in) {
  const pid_t pid = spawn(exec, out_file.string(), err_file.string(), in, cwd);
  ProgramResult r;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, so its end is noticed within about 10 ms.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child killed at the limit normally gives 128 + 9 = 137, with timed_out set too.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

bool process_ends_soon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, comm, state;
    // A zombie still answers kill until its parent reaps it, so the state has to be read too. In
    // "42 (cat) Z ..." it is the third word.
    if (stat >> skip >> comm >> state && state == "Z") return true;
    ::usleep(10000);
  }
  return false;
}

int drop_all_capabilities() noexcept {
  // The bounding set goes first, because dropping from it needs CAP_SETPCAP, which the capset
  // below takes away. Numbers the kernel does not know fail without harm.
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface takes two elements of 32 bits each; all zero means no effective,
  // permitted or inheritable capability.
  __user_cap_data_struct data[2] = {};
  (void)::syscall(SYS_capset, &header, data);
  return 0;
}

std::optional<std::string> read_without_capabilities(const std::filesystem::path& path) {
  process::Command c;
  c.program = "/bin/cat";
  c.args = {path.string()};
  c.err = process::Output::null();
  c.hook = process::ChildHook{+[](const void*) noexcept { return drop_all_capabilities(); }, nullptr,
                              "drop capabilities"};
  auto ran = process::run_blocking(c, process::RunLimits{.grace_after_exit = std::nullopt,
                                                         .deadline = std::chrono::seconds(60)});
  // cat exits with an error for a missing file as well as a refused one, so both give nullopt; an
  // empty readable file gives an empty string.
  if (!ran || !ran->finished.status.success()) return std::nullopt;
  return ran->finished.out.joined();
}

std::filesystem::path make_dir_outside_scratch(const std::string& prefix) {
  namespace fs = std::filesystem;
  // One folder of the tests' own, outside the build tree and every folder
  // commands may write to; each test removes what it made there.
  const fs::path base = "/var/lib/fennowl-tests";
  std::error_code ec;
  // A failure here is not reported at once: mkdtemp then fails, and its exception names the base
  // folder.
  fs::create_directories(base, ec);
  ::chmod(base.c_str(), 0755);
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
  return fs::canonical(tmpl);
}

}  // namespace fennowl::test
