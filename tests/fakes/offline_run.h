// Programs under test run offline: in a child process with a user and a
// network namespace of its own (only loopback), under a preloaded library
// that logs every connection, datagram and name lookup they try
// (FENNOWL_NET_LOG_PRELOAD), with a scratch HOME and TMPDIR; then what they
// left behind is listed.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.h"

namespace fennowl::test::offline {

namespace fs = std::filesystem;

inline bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// Enters a new user namespace (same ids) with a new network namespace and
// brings its loopback up; the reason when that is not allowed here.
inline std::string enter_offline_namespace() {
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
inline Contained run_offline(const std::function<std::string()>& body, std::chrono::seconds limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {false, "pipe failed", false};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string why = enter_offline_namespace();
    std::string text = why;
    if (why.empty()) {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
    }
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
inline std::string entries_under(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out += "  " + it->path().string() + "\n";
  }
  return out;
}

inline bool loopback_destination(const std::string& line) {
  for (const char* ok : {"connect inet 127.", "sendto inet 127.", "sendmsg inet 127.", "connect inet6 [::1]:",
                         "sendto inet6 [::1]:", "sendmsg inet6 [::1]:", "connect unix ", "sendto unix ",
                         "sendmsg unix ", "lookup 127.", "lookup localhost", "lookup ::1", "loaded "}) {
    if (line.rfind(ok, 0) == 0) return true;
  }
  return false;
}

// What a program run left behind: files under its HOME (outside the folders
// of `owned`, relative to HOME) and TMPDIR (both scratch folders, empty at
// the start), the runtime's log in /tmp, and every destination or lookup
// beyond loopback in the network log. `pid` is the program's process id, of
// which the log must show the preloaded library.
inline std::string leftovers(const fs::path& home, const fs::path& tmp, const fs::path& net_log, pid_t pid,
                             const std::vector<std::string>& owned = {}) {
  std::string problems;
  std::string found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(home).string();
    bool ours = false;
    for (const auto& o : owned) {
      ours = ours || rel == o || rel.rfind(o + "/", 0) == 0 || o.rfind(rel + "/", 0) == 0;
    }
    if (!ours) found += "  " + it->path().string() + "\n";
  }
  found += entries_under(tmp);
  if (!found.empty()) problems += "created outside its own files:\n" + found;
  const fs::path stray = fmt::format("/tmp/mat-debug-{}.log", pid);
  if (fs::exists(stray, ec)) {
    problems += "created " + stray.string() + "\n";
    fs::remove(stray, ec);
  }
  const std::string log = read_file(net_log);
  if (log.find(fmt::format("loaded {}\n", pid)) == std::string::npos) {
    problems += "the network log does not show the program (preload not applied):\n" + log;
  }
  for (const auto& line : lines_of(log)) {
    if (!line.empty() && !loopback_destination(line)) problems += "tried beyond loopback: " + line + "\n";
  }
  return problems;
}

// The environment of a program run offline, with the fixture models.
inline std::map<std::string, std::string> offline_env(const fs::path& home, const fs::path& tmp, const fs::path& net_log) {
  const fs::path models = fs::path(FENNOWL_TEST_FIXTURES) / "embeddings";
  return {{"HOME", home.string()},
          {"TMPDIR", tmp.string()},
          {"PATH", "/usr/bin:/bin"},
          {"FENNOWL_CLASSIFIER_HEAD", (models / "heads" / "classifier_head.onnx").string()},
          {"FENNOWL_EMBEDDING_CACHE_DIR", models.string()},
          {"LD_PRELOAD", FENNOWL_NET_LOG_PRELOAD},
          {"FENNOWL_NET_LOG", net_log.string()}};
}

// The scratch folders of one offline run.
struct Scratch {
  TempDir dir;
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

}  // namespace fennowl::test::offline
