// fennowl-proxy against stuck upstreams and hostile clients: the built
// program as a child process, upstreams of our own that stay silent, stall,
// close or send too much, and clients that trickle their bytes, leave early
// or pile up idle connections. The proxy's sockets and memory are read from
// /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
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
namespace hostile_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeChatServer;
using fakes::ScriptedResponse;
using proxy::testing::ProxyProcess;
using proxy::testing::start_listening;

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{20, 0};  // a read that should get bytes never hangs the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `marker` has arrived or the peer closes (or the time bound).
std::string recv_until(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// ---- what the proxy holds, from /proc --------------------------------------------------

// The TCP states ("ESTABLISHED", "CLOSE_WAIT", "LISTEN", ...) of the sockets
// the process holds open.
std::multiset<std::string> tcp_states(pid_t pid) {
  static const std::map<std::string, std::string> kNames = {
      {"01", "ESTABLISHED"}, {"02", "SYN_SENT"}, {"03", "SYN_RECV"},   {"04", "FIN_WAIT1"},
      {"05", "FIN_WAIT2"},   {"06", "TIME_WAIT"}, {"07", "CLOSE"},     {"08", "CLOSE_WAIT"},
      {"09", "LAST_ACK"},    {"0A", "LISTEN"},    {"0B", "CLOSING"}};
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multiset<std::string> states;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x && f.size() < 10;) f.push_back(x);
      if (f.size() == 10 && inodes.count(f[9])) {
        auto name = kNames.find(f[3]);
        states.insert(name == kNames.end() ? f[3] : name->second);
      }
    }
  }
  return states;
}

std::string describe(const std::multiset<std::string>& states) {
  std::string out;
  for (const auto& s : states) out += s + " ";
  return out;
}

// Whether the process holds no TCP socket but its listener.
bool only_listening(pid_t pid) {
  const auto states = tcp_states(pid);
  return states.size() == states.count("LISTEN");
}

// A "VmRSS"-style line of /proc/<pid>/status, in MB.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// ---- an upstream that misbehaves on purpose ---------------------------------------------

// A model server on 127.0.0.1 with a thread per connection. GET /health is
// answered 200 and the connection closed; any other request is read whole
// and answered as the current mode says. It counts the requests it read
// and the connections whose client (the proxy) went away afterwards.
class RawUpstream {
 public:
  enum class Mode {
    silent,        // never answers
    stall_whole,   // a 200 head with a Content-Length and a first few bytes, then nothing
    stall_stream,  // a 200 event-stream head and one chunk, then nothing
    huge_error,    // a 500 whose plain-text body is 30 MB long
    huge_line,     // a 200 event stream whose first line is 50 MB long
    huge_whole,    // a 200 JSON answer of 200 MB
  };

  RawUpstream() : listener_(test::loopback_listener(0)) {
    if (listener_ < 0) throw std::runtime_error("cannot listen");
    port_ = test::bound_port(listener_);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~RawUpstream() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (;;) {
      std::vector<std::thread> joining;
      {
        std::lock_guard lock(mu_);
        joining.swap(threads_);
      }
      if (joining.empty()) break;
      for (auto& t : joining) t.join();
    }
    ::close(listener_);
  }

  void set_mode(Mode m) { mode_ = m; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::size_t requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t peers_closed() const {
    std::lock_guard lock(mu_);
    return peers_closed_;
  }
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const { return wait([&] { return requests_ >= n; }, limit); }
  bool wait_peers_closed(std::size_t n, std::chrono::milliseconds limit) const {
    return wait([&] { return peers_closed_ >= n; }, limit);
  }

 private:
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }

  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard done(mu_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  // Reads one request: its head and its Content-Length of body. The head,
  // or nothing when the peer went away.
  static std::optional<std::string> read_request(int fd) {
    std::string got;
    char buf[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = got.substr(0, head_end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 15));
    std::size_t body = got.size() - head_end - 4;
    while (body < length) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      body += static_cast<std::size_t>(n);
    }
    return head;
  }

  // Sends `count` bytes of 'x'; false when the peer stopped taking them.
  static bool send_filler(int fd, std::size_t count) {
    const std::string block(64 * 1024, 'x');
    while (count > 0) {
      const std::size_t n = std::min(count, block.size());
      if (!send_all(fd, std::string_view(block).substr(0, n))) return false;
      count -= n;
    }
    return true;
  }

  void serve(int fd) {
    auto head = read_request(fd);
    if (!head) return;
    if (head->starts_with("GET /health ")) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
                   R"({"status":"ok"})");
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++requests_;
    }
    cv_.notify_all();
    const std::string chunk =
        "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}\n\n";
    switch (mode_.load()) {
      case Mode::silent: break;
      case Mode::stall_whole:
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"id\":\"x\"");
        break;
      case Mode::stall_stream:
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "{:x}\r\n{}\r\n",
                                 chunk.size(), chunk));
        break;
      case Mode::huge_error: {
        constexpr std::size_t kSize = 30 * 1000 * 1000;
        send_all(fd, fmt::format("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: "
                                 "{}\r\n\r\n",
                                 kSize));
        send_filler(fd, kSize);
        break;
      }
      case Mode::huge_whole: {
        constexpr std::size_t kSize = 200 * 1000 * 1000;
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                 kSize));
        send_filler(fd, kSize);
        break;
      }
      case Mode::huge_line:
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + chunk +
                         "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"");
        if (send_filler(fd, 50 * 1000 * 1000)) send_all(fd, "\"}}]}\n\n");
        ::shutdown(fd, SHUT_WR);
        break;
    }
    // Held until the proxy goes away.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    if (stopping_) return;
    {
      std::lock_guard lock(mu_);
      ++peers_closed_;
    }
    cv_.notify_all();
  }

  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::silent};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<int> open_;
  std::vector<std::thread> threads_;
  std::size_t requests_ = 0;
  std::size_t peers_closed_ = 0;
};

using Mode = RawUpstream::Mode;

// ---- the fixture ------------------------------------------------------------------------

class ProxyHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    env_["HOME"] = home_.string();
    env_["ANTHROPIC_API_KEY"] = "sk-ant-test";
  }

  void start(std::vector<std::string> args, std::optional<rlimit> open_files = std::nullopt) {
    proc_ = start_listening(FENNOWL_PROXY_PATH, args, env_, tmp_.path(), port_, open_files);
    ASSERT_TRUE(proc_->wait_listening()) << proc_->out() << proc_->err();
  }
  // The upstream as both backends: model "local" goes to the local road,
  // "cloud" to the remote (Anthropic) one.
  void start_both(const RawUpstream& up, std::vector<std::string> more) {
    std::vector<std::string> args{"--local-url",    up.base_url(), "--local-model",     "local-model",
                                  "--remote-url",   up.base_url(), "--remote-model",    "remote-model",
                                  "--remote-provider", "anthropic", "--classifier-mode", "disabled"};
    args.insert(args.end(), more.begin(), more.end());
    start(args);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  pid_t pid() const { return proc_->pid(); }

  static std::string body_for(std::string_view path, std::string_view model, bool stream) {
    nlohmann::json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
    if (path == "/v1/messages") body["max_tokens"] = 16;
    return body.dump();
  }
  static std::string raw_post(std::string_view path, const std::string& body) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       path, body.size(), body);
  }

  // The answer to one request, its body read as far as it goes: `complete`
  // tells whether it ended regularly.
  struct Answer {
    unsigned status = 0;
    std::string body;
    bool complete = false;
    std::chrono::milliseconds took{};
  };
  Answer post(std::string_view path, std::string body) {
    http::Request req;
    req.method = "POST";
    req.url = url(path);
    req.body = std::move(body);
    req.headers = {{"content-type", "application/json"}};
    req.timeout = 30s;  // only bounds a failing run
    const auto began = std::chrono::steady_clock::now();
    Answer a;
    auto sent = rt_.block_on(http::send(std::move(req)));
    if (sent) {
      a.status = sent->status();
      for (;;) {
        auto piece = rt_.block_on(sent->next_piece());
        if (!piece) break;
        if (!*piece) {
          a.complete = true;
          break;
        }
        a.body += **piece;
      }
    }
    a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return a;
  }

  rt::Runtime rt_{2, 2};
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> proc_;
};

// ---- hangs ------------------------------------------------------------------------------

// An upstream that never sends its head, or stops in the middle of its
// answer, is given up after the stream idle time-out on every road, whole
// and streamed: a 502 in the proxy's connection-error shape before the head
// (or in the middle of a whole answer), an interrupted stream after it. The
// upstream connection is closed either way.
TEST_F(ProxyHostile, SilentAndStallingUpstreamsAreGivenUpAfterTheIdleTimeout) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "300"});
  struct Case {
    std::string path, model;
    bool stream;
    Mode mode;
    unsigned want_status;
    std::string want_message;  // the beginning of the error message of a 502
  };
  const std::vector<Case> cases = {
      {"/v1/messages", "local", false, Mode::silent, 502, "failed to reach local llama-server: "},
      {"/v1/messages", "local", true, Mode::silent, 502, "failed to reach local llama-server: "},
      {"/v1/messages", "local", false, Mode::stall_whole, 502, "failed to read local response: "},
      {"/v1/messages", "local", true, Mode::stall_stream, 200, ""},
      {"/v1/messages", "cloud", false, Mode::silent, 502, "failed to reach upstream Anthropic API: "},
      {"/v1/messages", "cloud", true, Mode::silent, 502, "failed to reach upstream Anthropic API: "},
      {"/v1/messages", "cloud", false, Mode::stall_whole, 502, "failed to read upstream response: "},
      {"/v1/messages", "cloud", true, Mode::stall_stream, 200, ""},
      {"/v1/chat/completions", "local", true, Mode::silent, 502, "failed to reach upstream backend: "},
      {"/v1/chat/completions", "local", true, Mode::stall_stream, 200, ""},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} stream={} mode={}", c.path, c.model, c.stream, static_cast<int>(c.mode)));
    up.set_mode(c.mode);
    const Answer a = post(c.path, body_for(c.path, c.model, c.stream));
    ++n;
    EXPECT_EQ(a.status, c.want_status) << a.body;
    // The upstream waits for ever; the client's own limit is 30 s.
    EXPECT_LT(a.took, 20s);
    if (c.want_status == 502) {
      EXPECT_TRUE(a.complete);
      auto j = nlohmann::json::parse(a.body, nullptr, false);
      EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.want_message)) << a.body;
      EXPECT_EQ(j["error"]["type"], "api_connection_error");
      EXPECT_EQ(j["error"]["code"], "upstream_connection_error");
    } else {
      EXPECT_FALSE(a.complete) << "a stream cut off by the time-out must not look finished";
      EXPECT_FALSE(a.body.empty());
    }
    EXPECT_TRUE(up.wait_peers_closed(n, 20s)) << "the upstream connection was kept";
  }
  EXPECT_TRUE(eventually([&] { return only_listening(pid()); }, 10s)) << describe(tcp_states(pid()));
}

// A client that leaves while the upstream has not answered, or is in the
// middle of its answer, ends the upstream request at once on every path,
// however long the idle time-out: the proxy keeps no socket of it.
TEST_F(ProxyHostile, ClientThatLeavesEndsTheUpstreamRequestOnEveryPath) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "3600000"});
  struct Case {
    std::string path, model;
    bool stream;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "local", true, Mode::silent},
      {"/v1/chat/completions", "local", true, Mode::stall_stream},
      {"/v1/messages", "local", false, Mode::silent},
      {"/v1/messages", "local", true, Mode::silent},
      {"/v1/messages", "local", false, Mode::stall_whole},
      {"/v1/messages", "local", true, Mode::stall_stream},
      {"/v1/messages", "cloud", false, Mode::silent},
      {"/v1/messages", "cloud", true, Mode::silent},
      {"/v1/messages", "cloud", false, Mode::stall_whole},
      {"/v1/messages", "cloud", true, Mode::stall_stream},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} stream={} mode={}", c.path, c.model, c.stream, static_cast<int>(c.mode)));
    up.set_mode(c.mode);
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, raw_post(c.path, body_for(c.path, c.model, c.stream))));
    ++n;
    ASSERT_TRUE(up.wait_requests(n, 20s));
    // After a stall's first bytes, the proxy is in the middle of the answer.
    if (c.mode != Mode::silent) std::this_thread::sleep_for(300ms);
    ::close(fd);
    // Without the mend the upstream is held for the hour-long time-out; the
    // limit only bounds a failing run.
    EXPECT_TRUE(up.wait_peers_closed(n, 20s)) << "the upstream request outlived its client";
    EXPECT_TRUE(eventually([&] { return only_listening(pid()); }, 10s)) << describe(tcp_states(pid()));
  }
}

// A client that sends its request head or body a byte at a time is answered
// 408 when the whole head or body has not arrived within its deadline (each
// byte alone comes well within the per-read limit); other clients are
// served meanwhile. The defaults are 30 and 60 seconds.
TEST_F(ProxyHostile, TricklingClientsGet408WhileOthersAreServed) {
  FakeChatServer local;
  start({"--local-url", local.base_url(), "--local-model", "m", "--classifier-mode", "disabled",
         "--request-head-timeout-ms", "2500", "--request-body-timeout-ms", "2500"});
  const std::string body = body_for("/v1/messages", "local", false);
  const std::string head = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      body.size());
  struct Case {
    std::string name, at_once, trickled;
  };
  const std::vector<Case> cases = {{"head", "", head + body}, {"body", head, body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.at_once));
    std::string answer;
    std::size_t sent = 0;
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
      // One byte every 250 ms until an answer arrives.
      while (sent < c.trickled.size()) {
        if (!send_all(fd, c.trickled.substr(sent, 1))) break;
        ++sent;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) > 0) break;
      }
      char buf[4096];
      for (;;) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      trickling = false;
    });
    std::this_thread::sleep_for(300ms);
    // Another client meanwhile.
    http::Request health;
    health.url = url("/health");
    health.timeout = 10s;
    auto h = rt_.block_on(http::fetch(std::move(health)));
    ASSERT_TRUE(h.ok()) << h.error().chain();
    EXPECT_EQ(h->status, 200u);
    EXPECT_TRUE(trickling) << "the trickle ended before the other client was served";
    trickler.join();
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_LT(sent, c.trickled.size() / 2) << "the deadline did not cut the trickle short";
  }
  EXPECT_TRUE(local.chat_requests().empty());

  // The defaults, as --help shows them.
  ProxyProcess help(FENNOWL_PROXY_PATH, {"--help"}, env_, tmp_.path());
  ASSERT_EQ(help.wait_exit(), 0);
  const std::string text = help.out();
  EXPECT_NE(text.find("FENNOWL_PROXY_REQUEST_HEAD_TIMEOUT_MS"), std::string::npos) << text;
  EXPECT_NE(text.find("FENNOWL_PROXY_REQUEST_BODY_TIMEOUT_MS"), std::string::npos) << text;
  EXPECT_NE(text.find("30000"), std::string::npos);
  EXPECT_NE(text.find("60000"), std::string::npos);
}

// With descriptors running low, the connections idle longest are closed to
// make room, and new clients are still served; the soft limit of open
// files was raised to the hard one at start-up.
TEST_F(ProxyHostile, IdleConnectionsMakeRoomWhenDescriptorsRunLow) {
  // Enough descriptors of our own for every client connection.
  if (rlimit own{}; ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  constexpr rlim_t kHard = 512;
  constexpr int kClients = 700;
  start({"--local-url", "http://127.0.0.1:9", "--local-model", "m", "--classifier-mode", "disabled"},
        rlimit{256, kHard});
  const std::string limits = test::read_file(fmt::format("/proc/{}/limits", pid()));
  EXPECT_NE(limits.find("Max open files            512                  512"), std::string::npos) << limits;

  // Idle keep-alive clients, each after one answered request.
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0) << "client " << i;
    clients.push_back(fd);
    ASSERT_TRUE(send_all(fd, request));
    const std::string answer = recv_until(fd, "\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << "client " << i << ": " << answer;
  }
  http::Request health;
  health.url = url("/health");
  health.timeout = 10s;
  auto h = rt_.block_on(http::fetch(std::move(health)));
  ASSERT_TRUE(h.ok()) << h.error().chain();
  EXPECT_EQ(h->status, 200u);

  // The first clients were closed by the proxy; the last ones still work.
  char c;
  EXPECT_EQ(::recv(clients.front(), &c, 1, 0), 0) << "the longest idle connection is still open";
  ASSERT_TRUE(send_all(clients.back(), request));
  EXPECT_TRUE(recv_until(clients.back(), "\r\n\r\n").starts_with("HTTP/1.1 404 "));
  for (int fd : clients) ::close(fd);
}

// Pooled upstream connections that the upstream closes are closed by the
// proxy at once, not left half-closed until a request happens to take them.
TEST_F(ProxyHostile, PooledConnectionsTheUpstreamClosesAreReaped) {
  FakeChatServer local;
  constexpr int kStreams = 20;
  for (int i = 0; i < kStreams; ++i) {
    ScriptedResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = {"data: a\n\n", "data: b\n\n"};
    r.pause = 200ms;  // the streams overlap: each holds a connection of its own
    r.close_after = true;
    local.push(r);
  }
  start({"--local-url", local.base_url(), "--local-model", "m", "--classifier-mode", "disabled"});
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kStreams; ++i) {
    clients.emplace_back([&] {
      const Answer a = post("/v1/chat/completions", body_for("/v1/chat/completions", "local", true));
      if (a.status == 200 && a.complete && a.body == "data: a\n\ndata: b\n\n") ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, kStreams);
  EXPECT_GT(local.connections(), 1u);
  EXPECT_TRUE(eventually([&] { return tcp_states(pid()).count("CLOSE_WAIT") == 0; }, 10s))
      << describe(tcp_states(pid()));
}

// ---- memory -----------------------------------------------------------------------------

// Error bodies of 30 MB are read up to 64 KiB, cut and marked, on every
// road; a 50 MB line of a local event stream ends that stream. The proxy's
// memory never holds either.
TEST_F(ProxyHostile, HugeUpstreamBodiesAreNeverHeldInMemory) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "5000"});
  const std::size_t kMaxAnswer = 64 * 1024 + 512;
  up.set_mode(Mode::huge_error);
  struct Case {
    std::string path, model;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "local"}, {"/v1/messages", "local"}, {"/v1/messages", "cloud"},
      {"/v1/chat/completions", "local"}, {"/v1/messages", "local"}, {"/v1/messages", "cloud"},
      {"/v1/chat/completions", "local"}, {"/v1/messages", "local"}, {"/v1/messages", "cloud"},
      {"/v1/chat/completions", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.model);
    const Answer a = post(c.path, body_for(c.path, c.model, c.path == "/v1/chat/completions"));
    EXPECT_EQ(a.status, 500u);
    EXPECT_TRUE(a.complete);
    EXPECT_LE(a.body.size(), kMaxAnswer);
    EXPECT_GT(a.body.size(), 60u * 1024);
    // The remote messages road relays the text itself; the others quote it.
    std::string message = a.body;
    if (c.model == "local") message = nlohmann::json::parse(a.body)["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.ends_with("x\n...(truncated)")) << message.substr(message.size() - std::min<std::size_t>(40, message.size()));
  }

  up.set_mode(Mode::huge_line);
  const Answer cut = post("/v1/messages", body_for("/v1/messages", "local", true));
  EXPECT_EQ(cut.status, 200u);
  EXPECT_FALSE(cut.complete);
  EXPECT_NE(cut.body.find("event: message_start"), std::string::npos) << cut.body;
  EXPECT_EQ(cut.body.find("message_stop"), std::string::npos);
  EXPECT_TRUE(proc_->out().find("event-stream line longer than") != std::string::npos) << proc_->out();

  // Still serving, and the memory of it all is given back or was never taken.
  http::Request health;
  health.url = url("/health");
  health.timeout = 10s;
  auto h = rt_.block_on(http::fetch(std::move(health)));
  ASSERT_TRUE(h.ok()) << h.error().chain();
  EXPECT_EQ(h->status, 200u);
  const double peak = status_mb(pid(), "VmHWM"), now = status_mb(pid(), "VmRSS");
  RecordProperty("peak_rss_mb", std::to_string(peak));
  if (test::kMemoryMeasurable) {
    EXPECT_LT(peak, 30.0);
    EXPECT_LT(now, 30.0);
  }
}

// A whole answer is read only up to a bound: a 200 MB one is refused with
// 502 on every road that reads answers whole, and the proxy stays up.
TEST_F(ProxyHostile, HugeWholeAnswersAreRefusedNotHeld) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "10000"});
  up.set_mode(Mode::huge_whole);
  for (const std::string model : {"local", "cloud"}) {
    SCOPED_TRACE(model);
    const Answer a = post("/v1/messages", body_for("/v1/messages", model, false));
    EXPECT_EQ(a.status, 502u) << a.body.substr(0, 200);
    EXPECT_TRUE(a.complete);
    EXPECT_NE(a.body.find("longer than"), std::string::npos) << a.body.substr(0, 200);
  }
  http::Request health;
  health.url = url("/health");
  health.timeout = 10s;
  auto h = rt_.block_on(http::fetch(std::move(health)));
  ASSERT_TRUE(h.ok()) << h.error().chain();
  EXPECT_EQ(h->status, 200u);
  const double peak = status_mb(pid(), "VmHWM");
  RecordProperty("peak_rss_mb", std::to_string(peak));
  if (test::kMemoryMeasurable) {
    EXPECT_LT(peak, 80.0);
  }
}

}  // namespace hostile_tests
}  // namespace fennowl::proxy
