/*
 * Finds free ports for llama-server, publishes each running server in a port file and clears away
 * what earlier runs left behind. allocatePort and the startup sweep meet on the same per-port lock
 * files: the first holds a lock while it probes, the second leaves held locks alone. Before a
 * process is signalled, lsof must list it as listening on the port, ps must name it llama-server,
 * and its command line must carry this app's log path. The sweep asks its Superseded callback
 * again between stages, so that a newer start can stop it.
 */
#include "core/model_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/folders.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/utf8_text.h"
#include "core/launch_arguments.h"
#include "core/owner_only.h"
#include "port_discovery.h"

namespace fennowl::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string_view trimBlanksAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Runs the first of `paths` that exists with `args`; its standard output, or
// none when none could be run.
std::optional<std::string> runTool(const std::vector<std::string>& paths, std::vector<std::string> args) {
  for (const auto& p : paths) {
    // The test is for execute permission, so a file that exists but cannot be run is passed over
    // as well.
    if (::access(p.c_str(), X_OK) != 0) continue;
    process::Command c;
    c.program = p;
    // Moving the arguments inside the loop works because this round returns whatever happens; no
    // later path needs them.
    c.args = std::move(args);
    c.out = process::Output::pipe();
    c.err = process::Output::pipe();
    c.new_session = true;
    auto ran = process::run_blocking(c, process::RunLimits{.grace_after_exit = 200ms, .deadline = 10s});
    if (!ran) return std::nullopt;
    // The exit status is not looked at. An lsof that finds no listener thus gives empty text,
    // which parses to no pids.
    return ran->finished.out.joined();
  }
  return std::nullopt;
}

// Gives the number as text, not a symbolic name: 13 becomes "13".
std::string errnoName(int e) { return std::to_string(e); }

}  // namespace

void printConsoleLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool isPortAvailable(std::uint16_t port) { return port_discovery::is_port_free(port); }

// The last path component must match in full: "/opt/bin/llama-server" passes, "llama-server-old"
// does not.
bool isLlamaServerCommand(std::string_view command) {
  const auto slash = command.rfind('/');
  const auto last = slash == std::string_view::npos ? command : command.substr(slash + 1);
  return last == "llama-server";
}

std::string portFileBytes(std::uint16_t port, std::int64_t pid, std::int64_t appPid) {
  nlohmann::json doc = {{"port", port}, {"pid", pid}, {"app_pid", appPid}};  // std::map: sorted keys
  return doc.dump(2);
}

// Reads one pid per line and drops lines that are not wholly a number that fits: "+12\n
// 34\t\nx9\n" gives 12 and 34. Negative numbers do come through, so the caller has to check the
// sign.
std::vector<pid_t> parseLsofPids(std::string_view output) {
  std::vector<pid_t> pids;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto nl = output.find('\n', start);
    std::string_view piece = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Going one past the end stops the loop after a last line that has no newline.
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    piece = trimBlanksAndTabs(piece);
    if (piece.empty()) continue;
    // from_chars accepts no leading plus sign, so it is removed first.
    if (piece.front() == '+') piece.remove_prefix(1);
    std::int32_t v = 0;
    const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) continue;
    pids.push_back(static_cast<pid_t>(v));
  }
  return pids;
}

std::vector<pid_t> processesRunning(const fs::path& executable) {
  std::error_code ec;
  // /proc/PID/exe shows a path with its links resolved, so the executable has to be put in the
  // same form before the two are compared.
  const fs::path target = fs::canonical(executable, ec);
  if (ec) return {};
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Skips entries of /proc that are not processes, such as "self", and this process, so the
    // result holds other instances only.
    if (perr != std::errc() || p != name.data() + name.size() || pid == self) continue;
    std::error_code lec;
    const fs::path exe = fs::read_symlink(it->path() / "exe", lec);
    // A process whose exe link cannot be read is left out without an error.
    if (!lec && exe == target) out.push_back(pid);
  }
  return out;
}

ModelServerPorts::ModelServerPorts(Config config) : config_(std::move(config)) {
  // A pid of 0 stands for "not given" and becomes this process's own. An empty console goes to
  // stderr, so say can call it without a test.
  if (config_.appPid == 0) config_.appPid = ::getpid();
  if (!config_.console) config_.console = printConsoleLine;
}

ModelServerPorts ModelServerPorts::forHome(const std::string& home) {
  Config c;
  c.portDir = paths::app_support_dir(home);
  c.logDir = logDirectory(home);
  return ModelServerPorts(std::move(c));
}

void ModelServerPorts::say(const std::string& line) const { config_.console(line); }

void ModelServerPorts::pause(std::chrono::milliseconds d) const {
  if (config_.sleep) {
    config_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

std::optional<std::uint16_t> ModelServerPorts::allocatePort(std::uint16_t startingFrom) const {
  // Counting in unsigned lets p pass 65535 and end the loop, where a 16-bit counter would wrap to
  // 0. From 8080 it tries 8080 to 8089; from 65530 only the six ports up to 65535.
  for (unsigned p = startingFrom; p < static_cast<unsigned>(startingFrom) + 10 && p <= 65535; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    const fs::path lock = config_.portDir / fmt::format("server-{}.json.lock", port);
    const int fd = openOwnerOnly(lock, O_WRONLY | O_CREAT);
    if (fd < 0) continue;
    // A held lock means someone else is probing this port, so the search moves on to the next one
    // instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // The lock covers this probe only. The caller gets a port that was free at this moment, not a
    // reservation.
    const bool free = isPortAvailable(port);
    ::unlink(lock.c_str());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    if (free) return port;
  }
  return std::nullopt;
}

void ModelServerPorts::writePortFile(std::uint16_t port, std::optional<std::int64_t> pid) const {
  // Without a pid no file is written, since a reader could not tell which process the port belongs
  // to.
  if (!pid) {
    say(fmt::format("Fennowl: cannot write port file server-{}.json; no llama-server pid", port));
    return;
  }
  const std::string bytes = portFileBytes(port, *pid, config_.appPid);
  const fs::path file = config_.portDir / fmt::format("server-{}.json", port);
  // Written beside and renamed over, so a reader never sees half a file; the
  // temporary name is not a port-file name.
  const fs::path tmp = config_.portDir / fmt::format(".server-{}.json.{}.tmp", port, ::getpid());
  const int fd = openOwnerOnly(tmp, O_WRONLY | O_CREAT | O_TRUNC);
  if (std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr) {
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the stream is closed even after a short write.
    // It also flushes, so an error that shows up only there still prevents the rename.
    if (std::fclose(f) == 0 && ok) {
      std::error_code ec;
      fs::rename(tmp, file, ec);
    }
    std::error_code ec;
    // After a successful rename the temporary name is gone and this does nothing; otherwise it
    // clears the leftover.
    fs::remove(tmp, ec);
  }
  say(fmt::format("Fennowl: wrote port file server-{}.json pid={}", port, *pid));
}

void ModelServerPorts::deletePortFile(std::uint16_t port) const {
  std::error_code ec;
  fs::remove(config_.portDir / fmt::format("server-{}.json", port), ec);
  say(fmt::format("Fennowl: deleted port file server-{}.json", port));
}

// "comm=" asks ps for the command name without a header line. Every failure gives an empty string,
// which isLlamaServerCommand rejects, so a process that cannot be identified is not signalled.
std::string ModelServerPorts::command(pid_t pid) const {
  auto out = runTool(config_.psPaths, {"-p", std::to_string(pid), "-o", "comm="});
  if (!out || !utf8_text::is_valid(*out)) return {};
  return std::string(utf8_text::trim(*out));
}

// Tells this app's servers from a llama-server the user started by hand, going by the log path
// that buildArguments passes. If the log's name changes in llamaLogPath, it has to change here
// too, or the app no longer recognises its own servers.
bool ModelServerPorts::isOwnLlamaServer(pid_t pid, std::uint16_t port) const {
  if (pid <= 0) return false;
  const auto cmdline = file_io::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  if (!cmdline) return false;
  std::vector<std::string_view> args;
  std::string_view rest = *cmdline;
  // The kernel ends each argument with a NUL, so "llama-server\0--port\08080\0" splits into three
  // arguments.
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (args.empty() || !isLlamaServerCommand(args.front())) return false;
  const std::string ownLog = (config_.logDir / fmt::format("llama-server-{}.log", port)).lexically_normal().string();
  // Stopping one short of the end makes sure that --log-file has a value after it.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--log-file" && fs::path(args[i + 1]).lexically_normal().string() == ownLog) return true;
  return false;
}

// True means that a signal was issued to at least one process, not that the process has ended;
// cleanupOnStartup waits and probes the port itself.
bool ModelServerPorts::terminateLlamaServerOnPort(std::uint16_t port, int signal,
                                                  const Superseded& superseded) const {
  const auto given = [&] { return superseded && superseded(); };
  if (given()) return false;
  const auto out = runTool(config_.lsofPaths, {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"});
  if (!out || !utf8_text::is_valid(*out)) return false;
  bool sent = false;
  for (const pid_t pid : parseLsofPids(*out)) {
    if (pid <= 0) continue;  // never a process group or every process
    const std::string cmd = command(pid);
    if (!isLlamaServerCommand(cmd)) {
      say(fmt::format("Fennowl: pid {} on port {} is '{}', not llama-server -- skipping", pid, port, cmd));
      continue;
    }
    if (!isOwnLlamaServer(pid, port)) {
      say(fmt::format("Fennowl: pid {} on port {} is a llama-server this app did not launch -- skipping", pid,
                      port));
      continue;
    }
    // Asked again for each process, because running lsof and ps takes time in which a newer start
    // may have begun.
    if (given()) break;
    say(fmt::format("Fennowl: sending signal {} to stale llama-server pid {} on port {}", signal, pid, port));
    ::kill(pid, signal);
    sent = true;
  }
  return sent;
}

void ModelServerPorts::cleanupOnStartup(const Superseded& superseded) const {
  const auto given = [&] {
    if (!superseded || !superseded()) return false;
    say("Fennowl: stale sweep superseded by a newer start; stopping it");
    return true;
  };
  // Another running instance may still be using its servers and port files, so then nothing is
  // touched at all.
  const auto others = processesRunning(config_.appExecutable);
  if (!others.empty()) {
    say(fmt::format("Fennowl: {} other instance(s) running, skipping cleanup", others.size()));
    return;
  }
  if (given()) return;
  say("Fennowl: sole instance, cleaning stale port files");
  bool signalled = false;
  // The call stands to the left of || so that it runs for every port. The other way round, the
  // first success would skip the remaining ports.
  for (const auto port : config_.sweepPorts)
    signalled = terminateLlamaServerOnPort(port, SIGTERM, superseded) || signalled;
  if (signalled) {
    // SIGTERM gets a second to work. Only ports still in use then get SIGKILL, and the pids are
    // looked up and checked afresh, as a different process may be listening by now.
    pause(1000ms);
    for (const auto port : config_.sweepPorts)
      if (!isPortAvailable(port)) terminateLlamaServerOnPort(port, SIGKILL, superseded);
    pause(200ms);
  }

  // A newer start may already have written its own port file, which the loop below would delete.
  if (given()) return;
  for (const auto& name : folders::entry_names(config_.portDir)) {
    // Temporary files of writePortFile begin with a dot and so are not matched.
    if (!name.starts_with("server-")) continue;
    const fs::path path = config_.portDir / name;
    if (name.ends_with(".json")) {
      std::error_code ec;
      fs::remove(path, ec);
    } else if (name.ends_with(".json.lock")) {
      // There is no O_CREAT, so a lock file that vanished after the listing is reported and
      // skipped, not made anew.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        say(fmt::format("Fennowl: skipping lock file {} (open failed errno={})", name, errnoName(errno)));
        continue;
      }
      // A lock that cannot be taken belongs to a running allocatePort, so its file stays.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        say(fmt::format("Fennowl: preserving active lock file {} (flock failed errno={})", name, errnoName(errno)));
        ::close(fd);
        continue;
      }
      say(fmt::format("Fennowl: deleting stale lock file {}", name));
      std::error_code ec;
      fs::remove(path, ec);
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  }
  std::error_code ec;
  fs::remove(config_.portDir / "server-ports.json", ec);
}

}  // namespace fennowl::app
