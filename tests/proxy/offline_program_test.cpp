// The programs that run the embedding model write nothing outside their own
// files and reach nothing beyond loopback: fennowl-classify and fennowl-proxy
// with its classifier loaded, each run with a scratch HOME and TMPDIR inside
// a network namespace of its own (only loopback), under a preloaded library
// that logs every connection, datagram and name lookup the process tries.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "net/http_client.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kEncoderCache = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
const fs::path kHead = kEncoderCache / "heads" / "classifier_head.onnx";

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Enters a new user namespace (same ids) with a new network namespace and
// brings its loopback up; the reason when that is not allowed here.
std::string enter_offline_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return fmt::format("unshare: {}", std::strerror(errno));
  if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
      !write_text("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
    return fmt::format("id maps: {}", std::strerror(errno));
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  const int err = errno;
  if (s >= 0) ::close(s);
  return up ? std::string() : fmt::format("loopback up: {}", std::strerror(err));
}

struct Contained {
  bool skipped = false;
  std::string report;  // the skip reason, or the problems found
  bool ok = false;
};

// Runs `body` in a child process inside an offline namespace, so that
// nothing it starts can leave the machine even when a check fails. `body`
// returns the problems it found (empty: none). Waits at most `limit`.
Contained run_offline(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, "pipe failed", false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string why = enter_offline_namespace();
    const std::string text = why.empty() ? body() : why;
    (void)!::write(p[1], text.data(), std::min<std::size_t>(text.size(), 60000));
    ::_exit(!why.empty() ? 77 : text.empty() ? 0 : 1);
  }
  ::close(p[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      text += "\n(the offline run did not finish in time)";
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    if (text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return {status == 77, text, status == 0};
}

// Every entry under `dir`, one a line.
std::string entries_under(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out += "  " + it->path().string() + "\n";
  }
  return out;
}

bool loopback_destination(const std::string& line) {
  for (const char* ok : {"connect inet 127.", "sendto inet 127.", "sendmsg inet 127.", "connect inet6 [::1]:",
                         "sendto inet6 [::1]:", "sendmsg inet6 [::1]:", "connect unix ", "sendto unix ",
                         "sendmsg unix ", "lookup 127.", "lookup localhost", "lookup ::1", "loaded "}) {
    if (line.rfind(ok, 0) == 0) return true;
  }
  return false;
}

// What a program run left behind: files under its HOME and TMPDIR (both
// scratch folders, empty at the start), its own log in /tmp, and every
// destination or lookup beyond loopback in the network log. `pid` is the
// program's process id, of which the log must show the preloaded library.
std::string leftovers(const fs::path& home, const fs::path& tmp, const fs::path& net_log, pid_t pid) {
  std::string problems;
  for (const auto& dir : {home, tmp}) {
    if (auto found = entries_under(dir); !found.empty()) problems += fmt::format("created under {}:\n{}", dir.string(), found);
  }
  std::error_code ec;
  const fs::path stray = fmt::format("/tmp/mat-debug-{}.log", pid);
  if (fs::exists(stray, ec)) {
    problems += "created " + stray.string() + "\n";
    fs::remove(stray, ec);
  }
  const std::string log = test::read_file(net_log);
  if (log.find(fmt::format("loaded {}\n", pid)) == std::string::npos) {
    problems += "the network log does not show the program (preload not applied):\n" + log;
  }
  for (const auto& line : test::lines_of(log)) {
    if (!line.empty() && !loopback_destination(line)) problems += "tried beyond loopback: " + line + "\n";
  }
  return problems;
}

std::map<std::string, std::string> offline_env(const fs::path& home, const fs::path& tmp, const fs::path& net_log) {
  return {{"HOME", home.string()},
          {"TMPDIR", tmp.string()},
          {"PATH", "/usr/bin:/bin"},
          {"FENNOWL_CLASSIFIER_HEAD", kHead.string()},
          {"FENNOWL_EMBEDDING_CACHE_DIR", kEncoderCache.string()},
          {"LD_PRELOAD", FENNOWL_NET_LOG_PRELOAD},
          {"FENNOWL_NET_LOG", net_log.string()}};
}

struct Scratch {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path tmp = dir / "tmp";
  fs::path net_log = dir / "net.log";
  fs::path work = dir / "work";
  Scratch() {
    fs::create_directories(home);
    fs::create_directories(tmp);
    fs::create_directories(work);
  }
};

TEST(OfflineProgramTest, ClassifyWritesNothingAndReachesNothing) {
  Scratch s;
  const auto result = run_offline(
      [&]() -> std::string {
        const std::string in = (s.work / "in").string();
        const std::string out = (s.work / "out").string();
        const std::string err = (s.work / "err").string();
        test::write_file(in, "Refactor the parser module and add tests for every error path");
        const test::ExecArgs exec(FENNOWL_CLASSIFY_PATH, {}, offline_env(s.home, s.tmp, s.net_log));
        const pid_t pid = ::fork();
        if (pid == 0) {
          const int i = ::open(in.c_str(), O_RDONLY);
          const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          if (i < 0 || o < 0 || e < 0) _exit(126);
          ::dup2(i, 0);
          ::dup2(o, 1);
          ::dup2(e, 2);
          ::execve(exec.argv()[0], exec.argv(), exec.envp());
          _exit(127);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        std::string problems;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) problems += "classify failed: " + test::read_file(err) + "\n";
        const std::string verdict = test::read_file(out);
        if (!nlohmann::json::accept(verdict) || !nlohmann::json::parse(verdict).contains("label")) {
          problems += "no verdict: " + verdict + "\n";
        }
        return problems + leftovers(s.home, s.tmp, s.net_log, pid);
      },
      60s);
  if (result.skipped) GTEST_SKIP() << "no network namespace here: " << result.report;
  EXPECT_TRUE(result.ok) << result.report;
}

// The runtime's own uploads would start seconds after it is loaded: the
// proxy is kept running for a while after the classified request (25 s,
// cut short by the first attempt beyond loopback).
TEST(OfflineProgramTest, ProxyWithClassifierWritesNothingAndReachesNothing) {
  Scratch s;
  const auto result = run_offline(
      [&]() -> std::string {
        fakes::FakeChatServer local;
        local.push_sse({"data: {}", "data: [DONE]"});
        std::uint16_t port = 0;
        auto proc = testing::start_listening(FENNOWL_PROXY_PATH,
                                             {"--local-url", local.base_url(), "--local-model", "local-model",
                                              "--classifier-mode", "v2"},
                                             offline_env(s.home, s.tmp, s.net_log), s.work, port);
        if (!proc->wait_listening()) return "the proxy did not start: " + proc->err();
        rt::Runtime rt(1, 1);
        http::Request req;
        req.method = "POST";
        req.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
        req.headers = {{"content-type", "application/json"}};
        req.body = R"({"model":"any","stream":true,"messages":[{"role":"user","content":"Refactor the parser module"}]})";
        req.timeout = 60s;
        auto answer = rt.block_on(http::fetch(std::move(req)));
        std::string problems;
        if (!answer || answer->status != 200) {
          problems += "request failed: " + (answer ? answer->body : answer.error().chain()) + "\n";
        }
        if (proc->err().find("loading AllMiniLM-L6-V2") == std::string::npos) {
          problems += "the classifier was not loaded: " + proc->err() + "\n";
        }
        const auto deadline = std::chrono::steady_clock::now() + 25s;
        while (std::chrono::steady_clock::now() < deadline && !proc->exited()) {
          bool beyond = false;
          for (const auto& line : test::lines_of(test::read_file(s.net_log))) {
            beyond = beyond || (!line.empty() && !loopback_destination(line));
          }
          if (beyond) break;
          std::this_thread::sleep_for(200ms);
        }
        if (proc->exited()) problems += "the proxy ended: " + proc->err() + "\n";
        const pid_t pid = proc->pid();
        proc.reset();  // stopped
        return problems + leftovers(s.home, s.tmp, s.net_log, pid);
      },
      120s);
  if (result.skipped) GTEST_SKIP() << "no network namespace here: " << result.report;
  EXPECT_TRUE(result.ok) << result.report;
}

}  // namespace
}  // namespace fennowl::proxy
