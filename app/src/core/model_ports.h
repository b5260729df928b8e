// The model servers' ports: the probe, allocation with lock files (so two
// copies of the app never test the same port at once), the port files that
// announce a running server to fennowl-agent and fennowl-mcp, and the sweep
// of stale servers and files at start.
//
// Only llama-servers this app launched are ever signalled: a process is
// one when its command is llama-server and its command line carries
// "--log-file" with this app's own log of that port
// (~/Library/Logs/Fennowl/llama-server-P.log). fennowl-agent's server and
// the user's own are left alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::app {

// Prints one console line ("Fennowl: ..."); the app's goes to standard error.
using ConsoleLine = std::function<void(const std::string& line)>;
void printConsoleLine(const std::string& line);

// A server could listen on 127.0.0.1:port now (a live listener makes it
// false, connections of a stopped server in TIME_WAIT do not).
bool isPortAvailable(std::uint16_t port);

// The last path component of `command` is exactly "llama-server".
bool isLlamaServerCommand(std::string_view command);

// The bytes of server-P.json: {"app_pid", "pid", "port"} pretty-printed with
// sorted keys, no final newline.
std::string portFileBytes(std::uint16_t port, std::int64_t pid, std::int64_t appPid);

// The pids of lsof's output, in order (blank and unparsable lines skipped).
std::vector<pid_t> parseLsofPids(std::string_view output);

// The processes other than this one whose executable is `executable`
// (/proc/PID/exe); unreadable entries are skipped.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);

class ModelServerPorts {
 public:
  struct Config {
    // ~/Library/Application Support/Fennowl: port files and lock files.
    std::filesystem::path portDir;
    // ~/Library/Logs/Fennowl: where the app's llama-servers log.
    std::filesystem::path logDir;
    // Other processes running this program are other copies of the app.
    std::filesystem::path appExecutable = "/proc/self/exe";
    std::int64_t appPid = 0;  // 0: this process
    ConsoleLine console = printConsoleLine;
    std::function<void(std::chrono::milliseconds)> sleep;  // default: the thread sleeps
    // The ports the sweep looks at: 8787 to 8796.
    std::vector<std::uint16_t> sweepPorts = {8787, 8788, 8789, 8790, 8791, 8792, 8793, 8794, 8795, 8796};
    // Where lsof and ps are looked for, in order.
    std::vector<std::string> lsofPaths = {"/usr/sbin/lsof", "/usr/bin/lsof"};
    std::vector<std::string> psPaths = {"/bin/ps", "/usr/bin/ps"};
  };

  explicit ModelServerPorts(Config config);
  // Under `home`.
  static ModelServerPorts forHome(const std::string& home);

  const Config& config() const { return config_; }

  // The first of start … start+9 (never above 65535) whose lock file can be
  // created and locked and which isPortAvailable; the lock file is removed
  // again. None when no candidate qualifies (also without the folder).
  std::optional<std::uint16_t> allocatePort(std::uint16_t startingFrom) const;

  // Writes server-P.json for the server `pid` on `port`; without a pid only
  // logs "Fennowl: cannot write port file ...".
  void writePortFile(std::uint16_t port, std::optional<std::int64_t> pid) const;
  // Removes server-P.json (a missing file is no error) and logs it.
  void deletePortFile(std::uint16_t port) const;

  // `pid` is a llama-server this app launched on `port` (its command and its
  // command line; see above).
  bool isOwnLlamaServer(pid_t pid, std::uint16_t port) const;

  // Answers true once the work that asks has been given up: a sweep that a
  // newer start has replaced must not touch what that start brings up.
  using Superseded = std::function<bool()>;

  // Sends `signal` to this app's llama-servers listening on `port` (lsof,
  // then ps for each pid), none once `superseded` answers true. True when
  // one was signalled.
  bool terminateLlamaServerOnPort(std::uint16_t port, int signal, const Superseded& superseded = {}) const;

  // The stale sweep, unless another copy of the app runs: SIGTERM to the
  // app's llama-servers on 8787-8796 (then, when one was signalled, a
  // second, SIGKILL for ports still bound), removes every server-*.json and
  // server-ports.json and the lock files nobody holds. Once `superseded`
  // answers true it stops: nothing more is signalled or removed.
  void cleanupOnStartup(const Superseded& superseded = {}) const;

 private:
  std::string command(pid_t pid) const;
  void say(const std::string& line) const;
  void pause(std::chrono::milliseconds d) const;

  Config config_;
};

}  // namespace fennowl::app
