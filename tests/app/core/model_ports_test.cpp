// Ports, port files and the stale sweep, against real sockets and processes.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "core/model_ports.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A listener on `port` (0: any) that binds over connections of other
// programs lingering in TIME_WAIT on it, as the app's own check does: the
// ports next to an ephemeral one are those outgoing connections use, and
// under a busy test run many of them are in TIME_WAIT.
int rangeListener(std::uint16_t port) {
  const int fd = test::loopback_socket(port, /*reuse=*/true);
  if (fd < 0) return -1;
  if (::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listeners on `count` consecutive ports (the first one returned).
std::pair<std::uint16_t, std::vector<int>> listenOnRange(int count) {
  // The first ports of failed attempts stay bound until the end, so that
  // each attempt starts from another one.
  std::vector<int> tried;
  std::pair<std::uint16_t, std::vector<int>> found{0, {}};
  for (int attempt = 0; attempt < 200 && found.first == 0; ++attempt) {
    const int first = test::loopback_listener(0);
    if (first < 0) continue;
    tried.push_back(first);
    const std::uint16_t base = test::bound_port(first);
    if (base > 65535 - count) continue;
    std::vector<int> fds = {first};
    for (int i = 1; i < count; ++i) {
      const int fd = rangeListener(static_cast<std::uint16_t>(base + i));
      if (fd < 0) break;
      fds.push_back(fd);
    }
    if (static_cast<int>(fds.size()) == count) {
      tried.pop_back();
      found = {base, fds};
    } else {
      for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
    }
  }
  for (int fd : tried) ::close(fd);
  return found;
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A child holding an flock on `lock` until it is dropped.
process::Child holdLock(const fs::path& lock, const fs::path& ready) {
  process::Command c;
  c.program = "flock";
  c.args = {"-n", lock.string(), "-c", "touch '" + ready.string() + "'; exec sleep 60"};
  c.out = process::Output::null();
  c.err = process::Output::null();
  c.new_session = true;
  auto child = process::Child::spawn(c);
  EXPECT_TRUE(child.ok());
  EXPECT_TRUE(waitFor([&] { return fs::exists(ready); }));
  return std::move(*child);
}

class ModelPorts : public ::testing::Test {
 protected:
  ModelPorts() {
    fs::create_directories(portDir());
    config_.portDir = portDir();
    config_.logDir = tmp_.path() / "Logs";
    config_.appExecutable = tmp_.path() / "no-such-program";
    config_.appPid = 500;
    config_.console = [this](const std::string& line) { lines_.push_back(line); };
    config_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
  }
  ~ModelPorts() override {
    for (int fd : fds_) ::close(fd);
  }
  fs::path portDir() const { return tmp_.path() / "Fennowl"; }
  ModelServerPorts ports() const { return ModelServerPorts(config_); }
  bool logged(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lockFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(portDir()))
      if (e.path().filename().string().ends_with(".lock")) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir tmp_;
  ModelServerPorts::Config config_;
  std::vector<std::string> lines_;
  std::vector<long> sleeps_;
  std::vector<int> fds_;
};

TEST(PortFiles, BytesAreSortedPrettyWithoutFinalNewline) {
  EXPECT_EQ(portFileBytes(8787, 4321, 500), "{\n  \"app_pid\": 500,\n  \"pid\": 4321,\n  \"port\": 8787\n}");
}

TEST(PortParsing, LsofPidsAndCommands) {
  EXPECT_EQ(parseLsofPids("123\n\n 456\t\n+7\nabc\n-9\n99999999999\n12x\n"), (std::vector<pid_t>{123, 456, 7, -9}));
  EXPECT_TRUE(parseLsofPids("").empty());
  for (const char* yes : {"llama-server", "/opt/homebrew/bin/llama-server", "./llama-server"})
    EXPECT_TRUE(isLlamaServerCommand(yes)) << yes;
  for (const char* no : {"", "llama-server2", "llama-server/", "/usr/bin/python3", "llama"})
    EXPECT_FALSE(isLlamaServerCommand(no)) << no;
}

TEST_F(ModelPorts, AllocateSkipsABoundPortAndLeavesNoLock) {
  const int taken = test::loopback_listener(0);
  fds_.push_back(taken);
  const std::uint16_t port = test::bound_port(taken);
  EXPECT_FALSE(isPortAvailable(port));
  const auto got = ports().allocatePort(port);
  ASSERT_TRUE(got);
  EXPECT_GT(*got, port);
  EXPECT_LE(*got, port + 9);
  EXPECT_TRUE(lockFiles().empty());
}

TEST_F(ModelPorts, AllocateWithAllTenTakenOrNoFolder) {
  auto [base, fds] = listenOnRange(10);
  ASSERT_NE(base, 0);
  fds_ = fds;
  EXPECT_FALSE(ports().allocatePort(base));
  EXPECT_TRUE(lockFiles().empty());

  // No folder: no lock file can be made, so no port, free or not.
  auto noFolder = config_;
  noFolder.portDir = tmp_.path() / "missing";
  const std::uint16_t free = test::free_port();
  EXPECT_FALSE(ModelServerPorts(noFolder).allocatePort(free));
  EXPECT_FALSE(fs::exists(noFolder.portDir));
}

TEST_F(ModelPorts, AllocateSkipsAPortAnotherProcessIsTesting) {
  const std::uint16_t free = test::free_port();
  const fs::path lock = portDir() / ("server-" + std::to_string(free) + ".json.lock");
  auto holder = holdLock(lock, tmp_.path() / "ready");
  const auto got = ports().allocatePort(free);
  ASSERT_TRUE(got);
  EXPECT_NE(*got, free);
  EXPECT_TRUE(fs::exists(lock));  // the other copy's file is left in place
}

TEST_F(ModelPorts, WriteAndDeletePortFiles) {
  ports().writePortFile(8787, std::nullopt);
  EXPECT_FALSE(fs::exists(portDir() / "server-8787.json"));
  EXPECT_TRUE(logged("Fennowl: cannot write port file server-8787.json; no llama-server pid"));

  test::write_file(portDir() / "server-8787.json", "old");
  ports().writePortFile(8787, 4321);
  EXPECT_EQ(test::read_file(portDir() / "server-8787.json"), portFileBytes(8787, 4321, 500));
  EXPECT_TRUE(logged("Fennowl: wrote port file server-8787.json pid=4321"));
  EXPECT_EQ(std::distance(fs::directory_iterator(portDir()), fs::directory_iterator()), 1);

  ports().deletePortFile(8787);
  EXPECT_FALSE(fs::exists(portDir() / "server-8787.json"));
  lines_.clear();
  ports().deletePortFile(8787);  // missing: logged all the same
  EXPECT_EQ(lines_, std::vector<std::string>{"Fennowl: deleted port file server-8787.json"});
}

// Fake llama-servers (and another program) listening on real ports.
class Sweep : public ModelPorts {
 protected:
  Sweep() {
    fs::create_directories(tmp_.path() / "bin");
    fs::copy_file(FAKE_LLAMA_SERVER_PATH, llamaServer());
    fs::copy_file(FAKE_LLAMA_SERVER_PATH, tmp_.path() / "bin/other-server");
  }
  fs::path llamaServer() const { return tmp_.path() / "bin/llama-server"; }
  // Starts `program` on a free port with the --log-file `logFor` gives for
  // that port (none: without the argument) and waits until it listens.
  using LogFor = std::function<std::optional<fs::path>(std::uint16_t)>;
  std::pair<std::uint16_t, pid_t> serve(const fs::path& program, const LogFor& logFor) {
    const std::uint16_t port = test::free_port();
    const auto logFile = logFor(port);
    process::Command c;
    c.program = program.string();
    c.args = {"--port", std::to_string(port), "--model", "m.gguf"};
    if (logFile) c.args.insert(c.args.end(), {"--log-file", logFile->string()});
    c.out = process::Output::null();
    c.err = process::Output::null();
    auto child = process::Child::spawn(c);
    EXPECT_TRUE(child.ok());
    const pid_t pid = child->pid();
    EXPECT_TRUE(waitFor([&] { return !isPortAvailable(port); }));
    children_.push_back(std::move(*child));
    return {port, pid};
  }
  // True once the process has ended (reaped by its Child).
  bool ended(pid_t pid) {
    for (auto& c : children_)
      if (c.pid() == pid) return waitFor([&] { return c.try_wait().has_value() || !c.running(); });
    return false;
  }
  bool stillRunning(pid_t pid) {
    for (auto& c : children_)
      if (c.pid() == pid) return c.running() && !c.try_wait();
    return false;
  }
  fs::path ownLog(std::uint16_t port) const { return config_.logDir / ("llama-server-" + std::to_string(port) + ".log"); }

  std::vector<process::Child> children_;
};

TEST_F(Sweep, SignalsOnlyTheAppsOwnLlamaServers) {
  fs::create_directories(config_.logDir);
  fs::create_directories(tmp_.path() / "elsewhere");
  const auto [p1, ownServer] = serve(llamaServer(), [&](std::uint16_t p) { return ownLog(p); });
  // fennowl-agent's server logs elsewhere under another name; the user's
  // own may have no log argument at all.
  const auto [agentPort, agentPid] =
      serve(llamaServer(), [&](std::uint16_t) { return tmp_.path() / "elsewhere/llama-server-2026-01-01.log"; });
  const auto [barePort, barePid] = serve(llamaServer(), [](std::uint16_t) { return std::nullopt; });
  // A server with the app's log argument under another program name.
  const auto [p4, otherPid] = serve(tmp_.path() / "bin/other-server", [&](std::uint16_t p) { return ownLog(p); });

  config_.sweepPorts = {p1, agentPort, barePort, p4};
  test::write_file(portDir() / "server-9000.json", "{}");
  test::write_file(portDir() / "server-ports.json", "{}");
  test::write_file(portDir() / "notes.json", "{}");
  test::write_file(portDir() / "server-8787.txt", "");
  test::write_file(portDir() / "server-8790.json.lock", "");
  auto holder = holdLock(portDir() / "server-8791.json.lock", tmp_.path() / "ready");

  ports().cleanupOnStartup();

  EXPECT_TRUE(logged("Fennowl: sole instance, cleaning stale port files"));
  EXPECT_TRUE(ended(ownServer));
  EXPECT_TRUE(logged(fmt::format("Fennowl: sending signal 15 to stale llama-server pid {} on port {}", ownServer, p1)));
  for (pid_t kept : {agentPid, barePid, otherPid}) EXPECT_TRUE(stillRunning(kept)) << kept;
  EXPECT_TRUE(logged(fmt::format("Fennowl: pid {} on port {} is a llama-server this app did not launch -- skipping",
                                 agentPid, agentPort)));
  EXPECT_TRUE(logged(fmt::format("pid {} on port {} is a llama-server this app did not launch -- skipping", barePid,
                                 barePort)));
  EXPECT_TRUE(logged(fmt::format("Fennowl: pid {} on port {} is 'other-server', not llama-server -- skipping",
                                 otherPid, p4)));
  EXPECT_EQ(sleeps_, (std::vector<long>{1000, 200}));

  EXPECT_FALSE(fs::exists(portDir() / "server-9000.json"));
  EXPECT_FALSE(fs::exists(portDir() / "server-ports.json"));
  EXPECT_FALSE(fs::exists(portDir() / "server-8790.json.lock"));
  EXPECT_TRUE(fs::exists(portDir() / "server-8791.json.lock"));
  EXPECT_TRUE(fs::exists(portDir() / "notes.json"));
  EXPECT_TRUE(fs::exists(portDir() / "server-8787.txt"));
  EXPECT_TRUE(logged("Fennowl: deleting stale lock file server-8790.json.lock"));
  EXPECT_TRUE(logged("Fennowl: preserving active lock file server-8791.json.lock (flock failed errno="));
}

TEST_F(Sweep, ASupersededSweepSignalsAndRemovesNothingMore) {
  fs::create_directories(config_.logDir);
  // A stale server of ours that ignores SIGTERM: the sweep would go on to
  // SIGKILL it after its pause.
  ::setenv("FAKE_LLAMA_TERM", "ignore", 1);
  const auto [port, pid] = serve(llamaServer(), [&](std::uint16_t p) { return ownLog(p); });
  ::unsetenv("FAKE_LLAMA_TERM");
  config_.sweepPorts = {port};
  test::write_file(portDir() / "server-9000.json", "{}");

  // Replaced before it began: nothing at all.
  ports().cleanupOnStartup([] { return true; });
  EXPECT_FALSE(logged("sending signal"));
  EXPECT_TRUE(stillRunning(pid));
  EXPECT_TRUE(fs::exists(portDir() / "server-9000.json"));
  EXPECT_TRUE(logged("Fennowl: stale sweep superseded by a newer start; stopping it"));

  // Replaced during its pause after SIGTERM: no SIGKILL, no files removed.
  bool superseded = false;
  config_.sleep = [&](std::chrono::milliseconds d) {
    sleeps_.push_back(d.count());
    superseded = true;
  };
  ports().cleanupOnStartup([&] { return superseded; });
  EXPECT_TRUE(logged(fmt::format("Fennowl: sending signal 15 to stale llama-server pid {} on port {}", pid, port)));
  EXPECT_FALSE(logged("sending signal 9"));
  EXPECT_TRUE(stillRunning(pid));
  EXPECT_TRUE(fs::exists(portDir() / "server-9000.json"));

  // Not replaced: the same sweep kills it and removes the file.
  config_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
  ports().cleanupOnStartup([] { return false; });
  EXPECT_TRUE(logged(fmt::format("Fennowl: sending signal 9 to stale llama-server pid {} on port {}", pid, port)));
  EXPECT_TRUE(ended(pid));
  EXPECT_FALSE(fs::exists(portDir() / "server-9000.json"));
}

TEST_F(Sweep, NothingSignalledMeansNoPauses) {
  const auto [port, pid] = serve(llamaServer(), [](std::uint16_t) { return std::nullopt; });
  config_.sweepPorts = {port, test::free_port()};
  ports().cleanupOnStartup();
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(stillRunning(pid));
  EXPECT_FALSE(ports().terminateLlamaServerOnPort(port, SIGTERM));
}

TEST_F(Sweep, ASecondCopyOfTheAppDoesNothing) {
  // Another process runs "this app's" program: a copy of sleep under a
  // name nothing else uses.
  const fs::path app = tmp_.path() / "bin/fennowl-app-copy";
  fs::copy_file("/bin/sleep", app);
  process::Command c;
  c.program = app.string();
  c.args = {"60"};
  auto copy = process::Child::spawn(c);
  ASSERT_TRUE(copy.ok());
  config_.appExecutable = app;
  ASSERT_TRUE(waitFor([&] { return processesRunning(app).size() == 1; }));

  fs::create_directories(config_.logDir);
  const auto [p, serverPid] = serve(llamaServer(), [&](std::uint16_t port) { return ownLog(port); });
  config_.sweepPorts = {p};
  test::write_file(portDir() / "server-9000.json", "{}");

  ports().cleanupOnStartup();
  EXPECT_EQ(lines_, std::vector<std::string>{"Fennowl: 1 other instance(s) running, skipping cleanup"});
  EXPECT_TRUE(fs::exists(portDir() / "server-9000.json"));
  EXPECT_TRUE(stillRunning(serverPid));
  EXPECT_TRUE(processesRunning(tmp_.path() / "bin/no-such").empty());
}

}  // namespace
}  // namespace fennowl::app
