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

// Reads to the end of the connection; `clean` tells whether it ended with
// the peer's regular close (not a reset or the time bound).
std::string recv_to_end(int fd, bool& clean) {
  std::string got;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    clean = n == 0;
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether `answer` (a whole answer on the wire) is the proxy's refusal for
// want of room: 503 with Retry-After: 1, in the error shape of `path`.
::testing::AssertionResult is_overload_refusal(const std::string& answer, std::string_view path) {
  auto fail = [&](std::string_view what) { return ::testing::AssertionFailure() << what << ": " << answer; };
  if (!answer.starts_with("HTTP/1.1 503 ")) return fail("not a 503");
  std::string lower = answer.substr(0, answer.find("\r\n\r\n") + 2);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower.find("\r\nretry-after: 1\r\n") == std::string::npos) return fail("no Retry-After: 1");
  if (lower.find("\r\ncontent-type: application/json\r\n") == std::string::npos) return fail("not JSON");
  const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  if (!body.is_object()) return fail("a body that is not a JSON object");
  if (path == "/v1/messages") {
    if (body["type"] != "error" || body["error"]["type"] != "overloaded_error") return fail("not the messages shape");
  } else if (body["error"]["type"] != "api_error" || body["error"]["code"] != "proxy_overloaded") {
    return fail("not the proxy's shape");
  }
  return ::testing::AssertionSuccess();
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
    huge_whole_chunked,  // the same without a Content-Length, in chunks
    slow_ok,       // after 300 ms, a short complete answer: a stream when the request asks for one
    done_stall,    // a 200 event stream: one chunk, the end marker, a chunk more, then nothing
  };

  RawUpstream() : listener_(test::loopback_listener(0)) {
    if (listener_ < 0) throw std::runtime_error("cannot listen");
    ::listen(listener_, 1024);  // room for many connections at once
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

  // Reads one request: its head and its Content-Length of body. The head
  // (with the body after it), or nothing when the peer went away.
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
    while (got.size() - head_end - 4 < length) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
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
      case Mode::done_stall: {
        const std::string rest = "data: [DONE]\n\n" + chunk;
        send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "{:x}\r\n{}\r\n{:x}\r\n{}\r\n",
                                 chunk.size(), chunk, rest.size(), rest));
        break;
      }
      case Mode::huge_whole_chunked: {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string block(64 * 1024, 'x');
        const std::string framed = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
        for (std::size_t sent = 0; sent < 200 * 1000 * 1000; sent += block.size())
          if (!send_all(fd, framed)) break;
        break;
      }
      case Mode::slow_ok: {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (head->find("\"stream\":true") != std::string::npos) {
          const std::string done = "data: [DONE]\n\n";
          send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                   chunk.size(), chunk, done.size(), done));
        } else {
          const std::string answer =
              R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})";
          send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   answer.size(), answer));
        }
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
  std::size_t log_lines_with(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : test::lines_of(proc_->out()))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  static std::string body_for(std::string_view path, std::string_view model, bool stream) {
    nlohmann::json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
    if (path == "/v1/messages") body["max_tokens"] = 16;
    return body.dump();
  }
  // The proxy with `up` as its local server, whose streams stay open
  // (silent after their first chunk), under a limit of `open_files` it
  // cannot raise; this process gets room for the clients of many streams.
  void start_short_of_descriptors(RawUpstream& up, rlim_t open_files) {
    if (rlimit own{}; ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < own.rlim_max) {
      own.rlim_cur = own.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &own);
    }
    up.set_mode(Mode::stall_stream);
    start({"--local-url", up.base_url(), "--local-model", "local-model", "--classifier-mode", "disabled",
           "--stream-idle-timeout-ms", "3600000"},
          rlimit{open_files, open_files});
  }

  // A request whose conversation chose the local server (so no health
  // probe is made for it), on the wire.
  static std::string pinned_request(std::string_view path, std::string_view conversation, bool stream,
                                    bool close = false) {
    nlohmann::json body = nlohmann::json::parse(body_for(path, "local", stream));
    body["routing"] = "local";
    body["metadata"] = {{"user_id", conversation}};
    const std::string text = body.dump();
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "x-conversation-id: {}\r\n{}Content-Length: {}\r\n\r\n{}",
                       path, conversation, close ? "Connection: close\r\n" : "", text.size(), text);
  }
  // `n` clients, each on a connection of its own with a pinned streamed
  // request sent at once, half on each model path; then each one's answer
  // up to its stream's first event, or its whole refusal.
  struct Client {
    int fd = -1;
    std::string path;
    std::string answer;
  };
  std::vector<Client> pinned_streams(int n, std::string_view conversation) {
    std::vector<Client> clients(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Client& c = clients[static_cast<std::size_t>(i)];
      c.path = i % 2 ? "/v1/messages" : "/v1/chat/completions";
      c.fd = connect_loopback(port_);
      EXPECT_GE(c.fd, 0) << "client " << i;
      EXPECT_TRUE(send_all(c.fd, pinned_request(c.path, conversation, true))) << "client " << i;
    }
    for (auto& c : clients) c.answer = recv_until(c.fd, "data: ");
    return clients;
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
  // With `own_connection`, on a connection of its own (the proxy's event
  // loops take new connections in turn).
  Answer post(std::string_view path, std::string body, bool own_connection = false) {
    http::Request req;
    req.method = "POST";
    req.url = url(path);
    req.body = std::move(body);
    req.headers = {{"content-type", "application/json"}};
    if (own_connection) req.headers.emplace_back("connection", "close");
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

// An upstream that keeps its event stream open after the end marker does
// not hold the chat answer: it ends at the marker, complete, long before
// the idle time-out, and the upstream connection is closed, not pooled.
TEST_F(ProxyHostile, ChatAnswerEndsAtTheMarkerWhileTheUpstreamStaysOpen) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "3600000"});
  up.set_mode(Mode::done_stall);
  const Answer a = post("/v1/chat/completions", body_for("/v1/chat/completions", "local", true));
  EXPECT_EQ(a.status, 200u);
  EXPECT_TRUE(a.complete) << "the answer was cut off: " << a.body;
  EXPECT_EQ(a.body,
            "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hel\"},\"finish_reason\":null}]}"
            "\n\ndata: [DONE]\n\n");
  EXPECT_LT(a.took, 20s);  // the client's own limit is 30 s
  EXPECT_TRUE(up.wait_peers_closed(1, 20s)) << "the upstream connection was kept";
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
  std::size_t heads = 0;  // upstream answers whose head the proxy has read
  std::chrono::steady_clock::duration slowest{};  // from a client's close to its upstream's end
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} stream={} mode={}", c.path, c.model, c.stream, static_cast<int>(c.mode)));
    up.set_mode(c.mode);
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, raw_post(c.path, body_for(c.path, c.model, c.stream))));
    ++n;
    ASSERT_TRUE(up.wait_requests(n, 20s));
    // A stall's rows leave in the middle of the answer: once its first
    // bytes reached the client (a stream) or the proxy logged the
    // upstream's head (a whole answer, which is sent at its end).
    if (c.mode == Mode::stall_stream) {
      const std::string got = recv_until(fd, "Hel");
      ASSERT_NE(got.find("Hel"), std::string::npos) << got;
    }
    if (c.mode != Mode::silent) {
      ++heads;
      ASSERT_TRUE(eventually([&] { return log_lines_with("upstream_status=200") >= heads; }, 20s)) << proc_->out();
    }
    const auto closed_at = std::chrono::steady_clock::now();
    ::close(fd);
    // Without the mend the upstream is held for the hour-long time-out; the
    // limit only bounds a failing run.
    EXPECT_TRUE(up.wait_peers_closed(n, 20s)) << "the upstream request outlived its client";
    slowest = std::max(slowest, std::chrono::steady_clock::now() - closed_at);
    EXPECT_TRUE(eventually([&] { return only_listening(pid()); }, 10s)) << describe(tcp_states(pid()));
  }
  RecordProperty("slowest_upstream_end_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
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
    // In the error shape of its path: the messages form once the head (and
    // so the path) is known, the proxy's own before.
    const auto j = nlohmann::json::parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)),
                                         nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer;
    if (c.name == "body") {
      EXPECT_EQ(j["type"], "error") << answer;
      EXPECT_EQ(j["error"]["type"], "invalid_request_error") << answer;
    } else {
      EXPECT_EQ(j["error"]["type"], "invalid_request_error") << answer;
      EXPECT_EQ(j["error"]["code"], "request_timeout") << answer;
    }
  }
  EXPECT_TRUE(local.chat_requests().empty());

  // The defaults, as --help shows them.
  ProxyProcess help(FENNOWL_PROXY_PATH, {"--help"}, env_, tmp_.path());
  ASSERT_EQ(help.wait_exit(), 0);
  const std::string text = help.out();
  // Each on its option's own line (the stream idle time-out's default is
  // 30000 too).
  auto line_of = [&](std::string_view option) {
    for (const auto& l : test::lines_of(text))
      if (l.find(option) != std::string::npos) return l;
    return std::string();
  };
  const std::string head_line = line_of("--request-head-timeout-ms ");
  const std::string body_line = line_of("--request-body-timeout-ms ");
  EXPECT_NE(head_line.find("=30000 (Env:FENNOWL_PROXY_REQUEST_HEAD_TIMEOUT_MS)"), std::string::npos) << text;
  EXPECT_NE(body_line.find("=60000 (Env:FENNOWL_PROXY_REQUEST_BODY_TIMEOUT_MS)"), std::string::npos) << text;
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
    // Every road quotes the cut text in its JSON error form (the remote
    // messages road, which relays error bodies as they are, too: a cut
    // body is no longer JSON).
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << a.body.substr(0, 200);
    if (c.path == "/v1/messages") {
      EXPECT_EQ(j["type"], "error");
    }
    EXPECT_EQ(j["error"]["type"], "api_error");
    const std::string message = j["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.ends_with("x\n...(truncated)")) << message.substr(message.size() - std::min<std::size_t>(40, message.size()));
  }

  // The stream ends with an error event once the line goes past its bound.
  up.set_mode(Mode::huge_line);
  const Answer cut = post("/v1/messages", body_for("/v1/messages", "local", true));
  EXPECT_EQ(cut.status, 200u);
  EXPECT_TRUE(cut.complete);
  EXPECT_NE(cut.body.find("event: message_start"), std::string::npos) << cut.body;
  EXPECT_EQ(cut.body.find("message_stop"), std::string::npos);
  EXPECT_NE(cut.body.find("event: error\n"), std::string::npos) << cut.body;
  EXPECT_NE(cut.body.find("event-stream line longer than"), std::string::npos) << cut.body;
  EXPECT_TRUE(proc_->out().find("event-stream line longer than") != std::string::npos) << proc_->out();
  // The roads that relay the stream as it comes cut it off there: the
  // client has the bytes before the line's bound, and no end of the answer.
  for (const auto& [path, model] : {std::pair<std::string, std::string>{"/v1/chat/completions", "local"},
                                    std::pair<std::string, std::string>{"/v1/messages", "cloud"}}) {
    SCOPED_TRACE(path + " " + model);
    const Answer relayed = post(path, body_for(path, model, true));
    EXPECT_EQ(relayed.status, 200u);
    EXPECT_FALSE(relayed.complete);
    EXPECT_LT(relayed.body.size(), 4u * 1024 * 1024 + 256 * 1024);
  }
  EXPECT_GE(log_lines_with("an event-stream line longer than 4194304 bytes"), 2u) << proc_->out();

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
// 502 on every road that reads answers whole, announced or not, and the
// proxy stays up. What the refused answers took is given back: after a run
// of them (spread over the event loops), the resident memory falls back
// under 50 MB.
TEST_F(ProxyHostile, HugeWholeAnswersAreRefusedNotHeld) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "10000"});
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    for (const Mode mode : {Mode::huge_whole, Mode::huge_whole_chunked}) {
      up.set_mode(mode);
      for (const std::string model : {"local", "cloud"}) {
        SCOPED_TRACE(fmt::format("{} mode={} round {}", model, static_cast<int>(mode), round));
        const Answer a = post("/v1/messages", body_for("/v1/messages", model, false), true);
        EXPECT_EQ(a.status, 502u) << a.body.substr(0, 200);
        EXPECT_TRUE(a.complete);
        EXPECT_NE(a.body.find("longer than"), std::string::npos) << a.body.substr(0, 200);
        // The translated road refuses in the messages form.
        if (model == "local") {
          EXPECT_NE(a.body.find(R"("type":"error")"), std::string::npos) << a.body.substr(0, 200);
        }
      }
    }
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
    // Given back soon after the last request; the limit only bounds a failing run.
    EXPECT_TRUE(eventually([&] { return status_mb(pid(), "VmRSS") < 50.0; }, 20s))
        << "resident " << status_mb(pid(), "VmRSS") << " MB";
  }
}

// ---- clients that end their side, descriptors that run out ------------------------------

// A client whose input ends after its request (it shut down its sending
// side, as HTTP/1.0-style tools do) has gone, on every path and road,
// whole and streamed: the upstream request ends at once (sparing the local
// model's one slot) and the connection closes cleanly with nothing on it,
// not even a byte of urgent data for a client that reads those in line.
// An answer the proxy gives without waiting still reaches such a client.
TEST_F(ProxyHostile, AClientThatHalfClosesHasGoneOnEveryPath) {
  RawUpstream up;
  start_both(up, {"--stream-idle-timeout-ms", "3600000"});
  up.set_mode(Mode::silent);  // an upstream request would be held for the hour-long time-out
  struct Case {
    std::string path, model;
    bool stream;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "local", true, "1.1"}, {"/v1/chat/completions", "local", true, "1.0"},
      {"/v1/messages", "local", false, "1.1"},        {"/v1/messages", "local", true, "1.1"},
      {"/v1/messages", "cloud", false, "1.1"},        {"/v1/messages", "cloud", true, "1.0"},
  };
  auto exchange = [&](const std::string& request) {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    EXPECT_TRUE(send_all(fd, request));
    EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
    bool clean = false;
    std::string answer = recv_to_end(fd, clean);
    EXPECT_TRUE(clean) << "the connection did not end with a regular close";
    ::close(fd);
    return answer;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} stream={} HTTP/{}", c.path, c.model, c.stream, c.version));
    const std::string body = body_for(c.path, c.model, c.stream);
    const std::string answer =
        exchange(fmt::format("POST {} HTTP/{}\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Content-Length: {}\r\n\r\n{}",
                             c.path, c.version, body.size(), body));
    EXPECT_EQ(answer, "");
    // Every upstream request made for it has ended (a request cancelled
    // before it was sent made none); the limit only bounds a failing run.
    EXPECT_TRUE(eventually([&] { return up.peers_closed() == up.requests(); }, 20s))
        << up.requests() << " upstream requests, " << up.peers_closed() << " ended";
    EXPECT_TRUE(eventually([&] { return only_listening(pid()); }, 10s)) << describe(tcp_states(pid()));
  }
  const std::string health = exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with("}")) << health;
}

// With descriptors running low and no idle connection left, busy streams
// are never closed to make room: every client gets an answer, a started
// stream or a 503 with Retry-After in its path's error shape, each 503 is
// logged as a warning, and the streams that started are still open.
TEST_F(ProxyHostile, BusyStreamsAreNeverClosedToMakeRoom) {
  RawUpstream up;
  start_short_of_descriptors(up, 512);
  constexpr int kClients = 400;  // each served stream takes two descriptors: far more than 512 allow
  // The conversation's own choice of the local server: no health probe
  // competes for the descriptors.
  auto clients = pinned_streams(kClients, "busy");
  int streaming = 0, refused = 0;
  for (auto& c : clients) {
    // A stream's first event, or a whole refusal (up to the end of the connection).
    if (c.answer.starts_with("HTTP/1.1 200 OK\r\n")) {
      ++streaming;
      continue;
    }
    ASSERT_TRUE(c.answer.starts_with("HTTP/1.1 503 "))
        << c.path << " after " << streaming << " streams, " << refused << " refused: " << (c.answer.empty() ? "no answer" : c.answer);
    ++refused;
    EXPECT_TRUE(is_overload_refusal(c.answer, c.path));
  }
  EXPECT_GT(streaming, 100);
  EXPECT_GT(refused, 0) << "the descriptors never ran low";
  // Every started stream is still open: nothing more has come, not even its end.
  for (const auto& c : clients) {
    if (!c.answer.starts_with("HTTP/1.1 200 ")) continue;
    char byte;
    EXPECT_LT(::recv(c.fd, &byte, 1, MSG_DONTWAIT), 0) << "a busy stream was closed";
  }
  const std::string log = proc_->out();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find("too many open connections", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, static_cast<std::size_t>(refused)) << log.substr(0, 2000);
  for (const auto& c : clients) ::close(c.fd);
}

// A proxy short of descriptors (a limit of 256 it cannot raise) with many
// idle kept-alive connections and more streams at once than it has room
// for: the idle connections make room first, and every stream it cannot
// serve is refused as an overload (503 with Retry-After: 1 in its path's
// error shape, and a warning), never as a broken upstream: the room of
// every stream it let in holds its upstream connection too.
TEST_F(ProxyHostile, ADescriptorStarvedProxyRefusesWhatItCannotServeAsOverload) {
  RawUpstream up;
  start_short_of_descriptors(up, 256);
  constexpr int kIdle = 150;
  constexpr int kStreams = 250;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0) << "idle client " << i;
    idle.push_back(fd);
    ASSERT_TRUE(send_all(fd, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(recv_until(fd, "\r\n\r\n").starts_with("HTTP/1.1 404 ")) << "idle client " << i;
  }
  auto clients = pinned_streams(kStreams, "starved");
  int streaming = 0, refused = 0;
  for (auto& c : clients) {
    if (c.answer.starts_with("HTTP/1.1 200 OK\r\n")) {
      ++streaming;
      continue;
    }
    ++refused;
    EXPECT_TRUE(is_overload_refusal(c.answer, c.path)) << "after " << streaming << " streams";
  }
  EXPECT_GT(streaming, 20);
  EXPECT_GT(refused, 0) << "the descriptors never ran low";
  const std::string log = proc_->out();
  EXPECT_EQ(log.find("Status code: 502"), std::string::npos) << log.substr(0, 4000);
  // Each refused when it came in: none let in found no room for its
  // upstream connection later.
  EXPECT_EQ(log_lines_with("connection refused: too many open connections"), static_cast<std::size_t>(refused));
  EXPECT_EQ(log_lines_with("request refused: too many open connections"), 0u) << log.substr(0, 4000);
  // The idle connections made room first: the longest idle one is closed.
  char byte;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);
  for (int fd : idle) ::close(fd);
  for (const auto& c : clients) ::close(c.fd);
}

// A proxy that has no descriptor left for an upstream connection (every
// new TCP socket fails with EMFILE, through a preloaded library) answers
// that as an overload on every road (503 with Retry-After: 1 in the path's
// error shape, a warning), never 502; its health probe then tells nothing
// of the local server and is not kept: once descriptors are free again,
// the same requests are served.
TEST_F(ProxyHostile, NoDescriptorForTheUpstreamIsOverloadNotABadGateway) {
  RawUpstream up;
  up.set_mode(Mode::slow_ok);
  const fs::path flag = tmp_.path() / "no-sockets";
  env_["LD_PRELOAD"] = FENNOWL_NET_LOG_PRELOAD;
  env_["FENNOWL_NET_FAIL_SOCKETS"] = flag.string();
  start({"--local-url", up.base_url(), "--local-model", "local-model", "--classifier-mode", "disabled"});
  struct Case {
    std::string path;
    bool stream;
    bool pinned;  // the conversation chose the local server: no health probe
  };
  const std::vector<Case> cases = {{"/v1/chat/completions", true, true},
                                   {"/v1/chat/completions", true, false},
                                   {"/v1/messages", false, true},
                                   {"/v1/messages", true, false}};
  auto request = [&](const Case& c) {
    const std::string body = body_for(c.path, "local", c.stream);
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, c.pinned ? pinned_request(c.path, "pinned", c.stream, true)
                                      : fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                                    "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
                                                    c.path, body.size(), body)));
    const std::string answer = recv_until(fd, "\x01never");  // to the end of the connection
    ::close(fd);
    return answer;
  };
  { std::ofstream(flag).put('x'); }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} stream={} pinned={}", c.path, c.stream, c.pinned));
    EXPECT_TRUE(is_overload_refusal(request(c), c.path));
  }
  EXPECT_EQ(up.requests(), 0u);
  EXPECT_EQ(log_lines_with("too many open connections"), cases.size()) << proc_->out();
  EXPECT_EQ(log_lines_with("Status code: 502"), 0u) << proc_->out();
  fs::remove(flag);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("again: {} stream={} pinned={}", c.path, c.stream, c.pinned));
    EXPECT_TRUE(request(c).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// ---- limits of what a client sends ---------------------------------------------------

// A request head of exactly `size` bytes: its request line, a Host, a
// Content-Length of 2 and as many filler fields as it takes.
std::string head_of(std::size_t size, std::string_view path, std::size_t target_padding = 0) {
  std::string head = fmt::format("POST {}?{} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n", path,
                                 std::string(target_padding, 'q'));
  for (int i = 0; head.size() + 2 < size; ++i) {
    const std::size_t room = size - 2 - head.size();  // before the blank line
    const std::string name = fmt::format("x-fill-{}: ", i);
    if (room < name.size() + 3) {
      // Too little for a field of its own: the last filler gets longer.
      head.insert(head.size() - 2, std::string(room, 'v'));
      break;
    }
    head += name + std::string(std::min<std::size_t>(1000, room - name.size() - 2), 'v') + "\r\n";
  }
  return head + "\r\n";
}

// Every byte a client sends counts against a bound: the head against its
// 64 KiB however its fields are spread (431), a chunked body's extensions
// and trailers with its data against the body's 2 MiB, and a piece of
// framing the proxy must hold whole (a chunk's size line, the trailers)
// against the head's 64 KiB (413). Either way the connection closes, and
// the proxy never holds more than a bound of any of it.
TEST_F(ProxyHostile, EveryByteOfARequestCountsAgainstALimit) {
  FakeChatServer local;
  start({"--local-url", local.base_url(), "--local-model", "local-model", "--classifier-mode", "disabled"});
  constexpr std::size_t kHeadLimit = 64 * 1024;
  constexpr std::size_t kHuge = 150 * 1000 * 1000;  // sent until the proxy stops taking it
  const std::string batch = "/api/event_logging/batch";
  const std::string chunked_head =
      fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", batch);
  struct Case {
    std::string name;
    std::string start;       // sent first
    char fill = 0;           // then `fill_size` bytes of this (none when 0)
    std::size_t fill_size = 0;
    std::string end;         // then this
    std::string status;      // the answer's status line begins with this
  };
  const std::vector<Case> cases = {
      {"a head of exactly the limit, many fields", head_of(kHeadLimit, batch), 0, 0, "{}", "HTTP/1.1 200 "},
      {"a head one byte over, many fields", head_of(kHeadLimit + 1, batch), 0, 0, "{}", "HTTP/1.1 431 "},
      {"a head of 130,529 bytes, half of it the request line", head_of(130'529, batch, 64 * 1024), 0, 0, "{}",
       "HTTP/1.1 431 "},
      {"a head of exactly the limit, a long request line", head_of(kHeadLimit, batch, 60 * 1024), 0, 0, "{}",
       "HTTP/1.1 200 "},
      {"a chunk extension of 150 MB", chunked_head + "2;ext=", 'e', kHuge, "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a trailer field of 150 MB", chunked_head + "2\r\n{}\r\n0\r\nx-trailer: ", 't', kHuge, "\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a chunk size of 150 MB of zeros", chunked_head, '0', kHuge, "2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 413 "},
      // One piece of a chunked body's framing, the bytes held until it ends,
      // is bounded like a head: 64 KiB for a size line with its extensions
      // and line break, or for the last chunk's line with the trailers.
      {"a size line with extensions of exactly 64 KiB", chunked_head + "2;", 'e', kHeadLimit - 4,
       "\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 200 "},
      {"a size line with extensions one byte over", chunked_head + "2;", 'e', kHeadLimit - 3,
       "\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 413 "},
      {"a chunk extension of 100,000 bytes", chunked_head + "2;", 'e', 100'000, "\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"a size line of leading zeros of exactly 64 KiB", chunked_head, '0', kHeadLimit - 3, "2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      {"a size line of leading zeros one byte over", chunked_head, '0', kHeadLimit - 2, "2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"70,000 leading zeros", chunked_head, '0', 70'000, "2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 413 "},
      {"the last chunk with trailers of exactly 64 KiB", chunked_head + "2\r\n{}\r\n0\r\nx-trailer: ", 't',
       kHeadLimit - 18, "\r\n\r\n", "HTTP/1.1 200 "},
      {"the last chunk with trailers one byte over", chunked_head + "2\r\n{}\r\n0\r\nx-trailer: ", 't',
       kHeadLimit - 17, "\r\n\r\n", "HTTP/1.1 413 "},
      {"a hundred trailer fields of 1,000 bytes", chunked_head + "2\r\n{}\r\n0\r\n", 0, 0,
       [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += "X-T: " + std::string(1000, 'a') + "\r\n";
         return t + "\r\n";
       }(),
       "HTTP/1.1 413 "},
      {"short extensions and trailers within the limits", chunked_head + "1;a=b\r\n{\r\n1;c=\"d\"\r\n}\r\n0\r\n",
       0, 0, "x-t: 1\r\nx-u: 2\r\n\r\n", "HTTP/1.1 200 "},
  };
  // Extensions each short enough, 3 MiB of them in all: over the body's limit.
  std::string many;
  const std::string ext_chunk = "1;" + std::string(30 * 1024, 'e') + "\r\nx\r\n";
  while (many.size() < 3 * 1024 * 1024) many += ext_chunk;
  std::vector<Case> all = cases;
  all.push_back({"many chunks with 30 KiB extensions, 3 MiB in all", chunked_head + many, 0, 0, "0\r\n\r\n",
                 "HTTP/1.1 413 "});
  // The huge ones three at once, as the memory bound is per connection.
  auto run = [&](const Case& c) {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    std::thread sender([&c, fd] {
      if (!send_all(fd, c.start)) return;
      const std::string block(64 * 1024, c.fill);
      for (std::size_t sent = 0; c.fill && sent < c.fill_size; sent += block.size())
        if (!send_all(fd, std::string_view(block).substr(0, std::min(block.size(), c.fill_size - sent)))) return;
      send_all(fd, c.end);
    });
    bool clean = false;
    const std::string answer = c.status.find(" 200 ") != std::string::npos ? recv_until(fd, "{\"status\":\"ok\"}")
                                                                         : recv_to_end(fd, clean);
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    return answer;
  };
  std::vector<std::string> answers(all.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < all.size(); ++i) clients.emplace_back([&, i] { answers[i] = run(all[i]); });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    EXPECT_TRUE(answers[i].starts_with(all[i].status)) << answers[i].substr(0, 300);
    if (all[i].status != "HTTP/1.1 200 ") {
      EXPECT_NE(answers[i].find("\r\nConnection: close\r\n"), std::string::npos);
    }
  }
  // The messages path refuses alike, in its own shape.
  {
    const Case c{"a chunk extension on /v1/messages",
                 "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2;e=",
                 'e', kHuge, "\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 413 "};
    const std::string answer = run(c);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 300);
    EXPECT_NE(answer.find(R"("type":"request_too_large")"), std::string::npos) << answer;
  }
  EXPECT_TRUE(local.chat_requests().empty());
  const double peak = status_mb(pid(), "VmHWM");
  RecordProperty("peak_rss_mb", std::to_string(peak));
  if (test::kMemoryMeasurable) {
    EXPECT_LT(peak, 40.0);
  }
}


// Every answer carries x-request-id, the refusals of a head the proxy
// cannot read too: the client's when the head was read whole, else a new
// UUID v4. Each refusal closes the connection.
TEST_F(ProxyHostile, EveryEarlyRefusalCarriesARequestId) {
  start({"--local-url", "http://127.0.0.1:9", "--local-model", "m", "--classifier-mode", "disabled"});
  const std::string batch = "/api/event_logging/batch";
  struct Case {
    std::string name;
    std::string raw;
    std::string status;  // the answer's status line begins with this
    std::string id;      // the x-request-id expected; empty: a new UUID v4
  };
  const std::vector<Case> cases = {
      {"no Host, with an id", "POST /api/event_logging/batch HTTP/1.1\r\nx-request-id: client-1\r\n"
                              "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 400 ", "client-1"},
      {"no Host, without an id", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Request-Id: client-2\r\n\r\n",
       "HTTP/1.1 400 ", "client-2"},
      {"a transfer coding other than chunked, with an id",
       "POST /api/event_logging/batch HTTP/1.1\r\nHost: x\r\nx-request-id: client-3\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 400 ", "client-3"},
      {"a transfer coding other than chunked, without an id",
       "POST /api/event_logging/batch HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 ",
       ""},
      {"a garbage request line", "\x01\x02 nonsense\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"a malformed header field", "GET /health HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", "HTTP/1.1 400 ",
       ""},
      {"a head over 64 KiB", head_of(64 * 1024 + 1, batch), "HTTP/1.1 431 ", ""},
  };
  // 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
  const auto uuid_v4 = [](const std::string& t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
    }
    return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
  };
  std::set<std::string> fresh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, c.raw);
    bool clean = false;
    const std::string answer = recv_to_end(fd, clean);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 300);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    const auto at = head.find("\r\nx-request-id: ");
    ASSERT_NE(at, std::string::npos) << head;
    const auto value_at = at + std::string_view("\r\nx-request-id: ").size();
    const std::string id = head.substr(value_at, head.find("\r\n", value_at) - value_at);
    if (c.id.empty()) {
      EXPECT_TRUE(uuid_v4(id)) << id;
      EXPECT_TRUE(fresh.insert(id).second) << "the same id twice: " << id;
    } else {
      EXPECT_EQ(id, c.id);
    }
  }
}

}  // namespace hostile_tests
}  // namespace fennowl::proxy
