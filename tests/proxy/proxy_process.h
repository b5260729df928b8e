// The fennowl-proxy program as a child process of a test: its own
// environment (nothing of the test's), its own working folder, standard
// output and error in files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_support.h"

namespace fennowl::proxy::testing {

class ProxyProcess {
 public:
  // `open_files`: the child's limit of open descriptors, when given.
  ProxyProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
               std::optional<rlimit> open_files = std::nullopt)
      : out_path_(dir / ("proxy.out." + std::to_string(counter()))),
        err_path_(dir / ("proxy.err." + std::to_string(counter()))) {
    const test::ExecArgs exec_args(program.string(), args, env);
    const std::string cwd = dir.string();
    const std::string out = out_path_.string();
    const std::string err = err_path_.string();
    pid_ = test::spawn(exec_args, out, err, "/dev/null", cwd, open_files);
  }
  ~ProxyProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Waits until the program logged that it listens (true) or ended (false).
  bool wait_listening(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find("proxy listening on") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Waits for the program to end on its own; its exit status (128 + the
  // signal when a signal ended it), or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *status_;
  }

  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_or_empty(out_path_); }
  std::string err() const { return read_or_empty(err_path_); }

 private:
  static int counter() {
    static int n = 0;
    return n++;
  }
  static std::string read_or_empty(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    return test::read_file(p);
  }

  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts `program` with "--bind 127.0.0.1:<a free port>" before `args` and
// waits until it listens; `port` is the port. A free port may be taken by
// another test program before the proxy binds it: then it starts again on
// another one (a few times). The last process, listening or not.
inline std::unique_ptr<ProxyProcess> start_listening(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& dir, std::uint16_t& port,
                                                     std::optional<rlimit> open_files = std::nullopt) {
  for (int attempt = 0;; ++attempt) {
    port = test::free_port();
    std::vector<std::string> full = {"--bind", fmt::format("127.0.0.1:{}", port)};
    full.insert(full.end(), args.begin(), args.end());
    auto proc = std::make_unique<ProxyProcess>(program, full, env, dir, open_files);
    const bool listening = proc->wait_listening();
    if (!listening && attempt < 5 && proc->err().find("Address already in use") != std::string::npos) continue;
    return proc;
  }
}

}  // namespace fennowl::proxy::testing
