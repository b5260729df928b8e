// fennowl-proxy as its users run it: the built program as a child process,
// model servers faked on 127.0.0.1, requests sent over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "fakes/fake_chat_server.h"
#include "fakes/held_stream_server.h"
#include "net/http_client.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace program_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeChatServer;
using fakes::ScriptedResponse;
using proxy::testing::ProxyProcess;
using proxy::testing::start_listening;

// Sends `text` on a fresh connection and reads until the server closes it.
std::string raw_exchange(std::uint16_t port, const std::string& text) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

const std::string kChatBody = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

class ProxyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    env_["HOME"] = home_.string();
  }

  // Starts the proxy with `args` and waits until it listens.
  // A free port may be taken by another test program before the proxy binds
  // it: then the proxy starts again on another one.
  ProxyProcess& start(const std::vector<std::string>& args) {
    proc_ = start_listening(FENNOWL_PROXY_PATH, args, env_, tmp_.path(), port_);
    EXPECT_TRUE(proc_->wait_listening()) << proc_->out() << proc_->err();
    return *proc_;
  }
  ProxyProcess& start_local(const FakeChatServer& local, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--local-url", local.base_url(), "--local-model", "local-model"};
    args.insert(args.end(), more.begin(), more.end());
    return start(args);
  }

  // Runs the proxy to its end.
  struct Ended {
    int status;
    std::string out, err;
  };
  Ended run_to_end(std::vector<std::string> args) {
    ProxyProcess p(FENNOWL_PROXY_PATH, args, env_, tmp_.path());
    const int status = p.wait_exit();
    return {status, p.out(), p.err()};
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  http::Response fetch(std::string method, std::string_view path, std::string body = {}, http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.url = url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = 30s;
    auto r = rt_.block_on(http::fetch(std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? std::move(*r) : http::Response{};
  }
  http::Response chat(std::string body = kChatBody, http::Headers headers = {}) {
    return fetch("POST", "/v1/chat/completions", std::move(body), std::move(headers));
  }

  // Lines of the proxy's log holding `text`.
  std::vector<std::string> log_lines(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : test::lines_of(proc_->out()))
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void write_env_file(const std::string& text) {
    const auto dir = home_ / "Library" / "Application Support" / "Fennowl";
    fs::create_directories(dir);
    test::write_file(dir / ".env", text);
  }

  rt::Runtime rt_{2, 2};
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> proc_;
};

// --- start-up ----------------------------------------------------------------

TEST_F(ProxyProgram, StartupFailuresAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error, or a prefix when it ends with "…"
  };
  const std::vector<Case> cases = {
      {{}, 1, "Error: proxy requires at least one configured backend\n"},
      {{"--local-url", "http://127.0.0.1:1"}, 1, "Error: local proxy config requires both local_url and local_model\n"},
      {{"--remote-provider", "foo"}, 1, "Error: Unknown provider 'foo'. Available: local, openai, anthropic\n"},
      {{"--remote-provider", "openai"}, 1,
       "Error: remote proxy config requires remote_url, remote_model, and remote_provider\n"},
      {{"--classifier-mode", "v3", "--local-url", "u", "--local-model", "m"}, 1,
       "Error: unknown classifier mode 'v3'; available: v2, disabled\n"},
      {{"--bind", "localhost:8800"}, 2, "error: --bind: …"},
      {{"--health-timeout-ms", "-5"}, 2, "error: --health-timeout-ms: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto r = run_to_end(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");  // nothing logged before the configuration holds
  }
  auto v = run_to_end({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "fennowl-proxy 0.1.0\n");
}

TEST_F(ProxyProgram, EnvironmentConfiguresAndTheFileComesTooLate) {
  // Only in the .env file: read after the options, so it does not count.
  write_env_file("FENNOWL_LOCAL_MODEL=from-file\nOPENAI_API_KEY=from-file\n");
  env_["FENNOWL_LOCAL_URL"] = "http://127.0.0.1:1";
  auto r = run_to_end({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: local proxy config requires both local_url and local_model\n");

  env_["FENNOWL_LOCAL_MODEL"] = "from-env";
  env_["FENNOWL_PROXY_CLASSIFIER_MODE"] = "DISABLED";
  auto& p = start({});
  const auto lines = test::lines_of(p.out());
  ASSERT_GE(lines.size(), 7u);
  // The file is read first, then the start-up block is written.
  EXPECT_NE(lines[0].find("INFO fennowl::proxy::env_file: loaded variables from App Support .env"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("INFO fennowl::proxy: fennowl-proxy starting")) << lines[1];
  EXPECT_TRUE(lines[3].ends_with("INFO fennowl::proxy:   local: http://127.0.0.1:1 (model: from-env)")) << lines[3];
  EXPECT_TRUE(lines[5].ends_with("INFO fennowl::proxy:   classifier: Disabled")) << lines[5];
  // The file's FENNOWL_LOCAL_MODEL finds the variable set; only its key is
  // loaded.
  EXPECT_EQ(log_lines("loaded variables from App Support .env").size(), 1u);
}

TEST_F(ProxyProgram, SecondCopyReportsTheBindFailureAfterItsStartupBlock) {
  FakeChatServer local;
  start_local(local);
  auto r = run_to_end({"--bind", fmt::format("127.0.0.1:{}", port_), "--local-url", local.base_url(), "--local-model",
                       "m"});
  EXPECT_EQ(r.status, 1);
  const std::string head = fmt::format("Error: failed to bind proxy to 127.0.0.1:{}\n\nCaused by:\n    ", port_);
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  const auto lines = test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_TRUE(lines[0].ends_with("fennowl-proxy starting"));
  EXPECT_TRUE(lines[3].ends_with("  remote: not configured"));
  EXPECT_TRUE(lines[4].ends_with("  classifier: V2"));
}

TEST_F(ProxyProgram, NonLoopbackBindWarns) {
  FakeChatServer local;
  port_ = test::free_port();
  proc_ = std::make_unique<ProxyProcess>(
      FENNOWL_PROXY_PATH,
      std::vector<std::string>{"--bind", fmt::format("0.0.0.0:{}", port_), "--local-url", local.base_url(),
                               "--local-model", "m"},
      env_, tmp_.path());
  ASSERT_TRUE(proc_->wait_listening()) << proc_->err();
  const auto warn = log_lines("WARN fennowl::proxy: listening on an address other machines can reach");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].ends_with(fmt::format("bind=0.0.0.0:{}", port_)));
}

// --- routes, request ids, health -----------------------------------------------

TEST_F(ProxyProgram, RequestIdsOnEveryAnswer) {
  FakeChatServer local;
  start_local(local);
  struct Case {
    std::string method, path, body;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "", 200},
      {"POST", "/v1/models", "", 404},
      {"GET", "/v1/messages", "", 405},
      {"GET", "/v1/chat/completions", "", 405},
      {"POST", "/v1/chat/completions", "not json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto with = fetch(c.method, c.path, c.body, {{"x-request-id", "abc"}});
    EXPECT_EQ(with.status, c.status);
    EXPECT_EQ(http::find_header(with.headers, "x-request-id"), "abc");
    auto without = fetch(c.method, c.path, c.body);
    EXPECT_EQ(without.status, c.status);
    const auto id = http::find_header(without.headers, "x-request-id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(with.body, "");
    }
  }
  auto empty = fetch("GET", "/health", "", {{"x-request-id", ""}});
  EXPECT_EQ(http::find_header(empty.headers, "x-request-id"), "");
}

TEST_F(ProxyProgram, HealthAnswers) {
  {
    FakeChatServer remote;
    start({"--remote-url", remote.base_url(), "--remote-model", "r"});
    auto h = fetch("GET", "/health");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(http::find_header(h.headers, "content-type"), "application/json");
    EXPECT_EQ(h.body,
              R"({"status":"ok","proxy":"ok","local_backend":{"configured":false,"healthy":null,"error":null},"remote_backend":{"configured":true}})");
    EXPECT_TRUE(remote.requests().empty());  // no probe of anything
  }
  FakeChatServer local;
  local.set_health(503, "down");
  start_local(local, {"--health-cache-ttl-ms", "600000"});
  auto first = fetch("GET", "/health");
  EXPECT_EQ(first.body,
            R"({"status":"degraded","proxy":"ok","local_backend":{"configured":true,"healthy":false,"error":"local backend returned 503 Service Unavailable"},"remote_backend":{"configured":false}})");
  local.set_health(200);
  auto second = fetch("GET", "/health");
  EXPECT_EQ(second.body, first.body);  // within the cache lifetime
  auto head = fetch("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(local.requests().size(), 1u);  // one probe for all three
}

TEST_F(ProxyProgram, HealthProbesAfterTheLifetimeWithoutTrailingSlashes) {
  FakeChatServer local;
  port_ = test::free_port();
  start({"--local-url", local.base_url() + "//", "--local-model", "m", "--health-cache-ttl-ms", "0"});
  auto h = fetch("GET", "/health");
  EXPECT_NE(h.body.find(R"("status":"ok")"), std::string::npos) << h.body;
  std::this_thread::sleep_for(2ms);  // let the 0 ms lifetime pass
  (void)fetch("GET", "/health");
  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/health");
}

// Event batches are answered without a look inside, up to the same limit
// as every other body, whether its length is announced or chunked.
TEST_F(ProxyProgram, EventLoggingTakesAnyBodyUpToTwoMebibytes) {
  FakeChatServer local;
  start_local(local);
  for (const std::string& body : {std::string("not json"), std::string(2097152, 'x'), std::string()}) {
    auto r = fetch("POST", "/api/event_logging/batch", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(http::find_header(r.headers, "content-type"), "application/json");
  }
  for (const std::size_t size : {2097153u, 3000000u}) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(fmt::format("{} bytes, chunked {}", size, chunked));
      std::string request = "POST /api/event_logging/batch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      if (chunked) {
        request += "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t left = size; left > 0;) {
          const std::size_t n = std::min<std::size_t>(left, 65536);
          request += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'x'));
          left -= n;
        }
        request += "0\r\n\r\n";
      } else {
        request += fmt::format("Content-Length: {}\r\n\r\n{}", size, std::string(size, 'x'));
      }
      const std::string answer = raw_exchange(port_, request);
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 200);
      const auto j = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
      EXPECT_EQ(j["error"]["code"], "request_too_large") << answer;
      EXPECT_EQ(j["error"]["message"], "Failed to buffer the request body: length limit exceeded");
    }
  }
}

TEST_F(ProxyProgram, BodiesOverTwoMebibytesAreRefusedBeforeTheHandler) {
  FakeChatServer local;
  local.push_sse({"data: ok"});
  start_local(local, {"--classifier-mode", "disabled"});
  for (const char* path : {"/v1/chat/completions", "/v1/messages"}) {
    const std::string answer = raw_exchange(
        port_, fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097153\r\nx-request-id: big\r\n\r\n",
                           path));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_NE(answer.find("x-request-id: big\r\n"), std::string::npos);
    // In the path's error shape, like every other error.
    EXPECT_NE(answer.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << answer;
    const auto j = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(j.is_object()) << answer;
    EXPECT_EQ(j["error"]["message"], "Failed to buffer the request body: length limit exceeded") << answer;
    if (std::string_view(path) == "/v1/messages") {
      EXPECT_EQ(j["type"], "error") << answer;
      EXPECT_EQ(j["error"]["type"], "request_too_large") << answer;
    } else {
      EXPECT_EQ(j["error"]["type"], "invalid_request_error") << answer;
      EXPECT_EQ(j["error"]["code"], "request_too_large") << answer;
    }
  }
  // Exactly the limit is read.
  std::string body = kChatBody;
  body.append(2097152 - body.size(), ' ');
  auto r = chat(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(log_lines("openai /v1/chat/completions").size() == 1u);
  EXPECT_EQ(local.chat_requests().size(), 1u);
}

// --- chat completions ------------------------------------------------------------

TEST_F(ProxyProgram, RefusedRequests) {
  FakeChatServer local;
  start_local(local, {"--classifier-mode", "disabled"});
  struct Case {
    std::string body;
    std::string message_prefix;
    std::string param;  // "null" for none
  };
  const std::vector<Case> cases = {
      {"{", "invalid request JSON: EOF while parsing", "null"},
      {R"({"messages":[{"role":"user"}],"stream":null})", "invalid request JSON: invalid type: null, expected a boolean",
       "null"},
      {R"({"messages":[],"stream":false})", "messages must contain at least one item", "\"messages\""},
      {R"({"messages":[{"role":"user"}]})", "stream=true is required by the proxy MVP", "\"stream\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = chat(c.body);
    EXPECT_EQ(r.status, 400);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.message_prefix)) << r.body;
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    EXPECT_EQ(j["error"]["code"], "invalid_request");
    EXPECT_EQ(j["error"]["param"].dump(), c.param);
  }
  // Only the bodies that parsed were logged.
  EXPECT_EQ(log_lines("openai /v1/chat/completions").size(), 2u);
  EXPECT_TRUE(local.chat_requests().empty());
}

TEST_F(ProxyProgram, StreamIsRelayedByteForByte) {
  FakeChatServer local;
  const std::vector<std::string> pieces = {"data: {\"a\":1}\n\n", "data: {\"b\":", "2}\n\n: comment\n\n",
                                           "data: [DONE]\n\n"};
  local.push_sse_raw(pieces);
  start_local(local, {"--classifier-mode", "disabled"});
  auto r = chat(
      R"({"model":"Whatever","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]}],)"
      R"("stream":true,"temperature":0.7,"max_tokens":5,"routing":"local"})",
      {{"x-request-id", "rid-1"},
       {"authorization", "Bearer client-secret"},
       {"cookie", "c=1"},
       {"user-agent", "tester/1"},
       {"accept", "text/event-stream"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, fmt::format("{}", fmt::join(pieces, "")));
  EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(http::find_header(r.headers, "cache-control"), "no-cache");
  EXPECT_EQ(http::find_header(r.headers, "x-request-id"), "rid-1");

  const auto sent = local.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].body,
            R"({"model":"local-model","messages":[{"role":"user","content":"a\nb"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.7,"max_tokens":5})");
  EXPECT_EQ(sent[0].header("x-request-id"), "rid-1");
  EXPECT_EQ(sent[0].header("user-agent"), "tester/1");
  EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_FALSE(sent[0].header("cookie"));

  EXPECT_EQ(log_lines("openai /v1/chat/completions request_id=rid-1 model=Whatever").size(), 1u);
  EXPECT_EQ(log_lines("proxy routing decision request_id=rid-1 target=local reason=classifier").size(), 1u);
  EXPECT_EQ(log_lines("openai upstream stream completed request_id=rid-1").size(), 1u);
  EXPECT_TRUE(log_lines("routing=local").empty());  // no conversation id: nothing remembered
}

// The answer ends at the end marker, relayed byte for byte up to it (and
// the blank line after it when that came with it): what the upstream sends
// after it never reaches the client, and an upstream that breaks off
// afterwards leaves a complete answer.
TEST_F(ProxyProgram, ChatStreamEndsAtTheEndMarker) {
  FakeChatServer local;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
    std::chrono::milliseconds pause = 50ms;  // before each piece after the first
  };
  const std::vector<Case> cases = {
      {"marker in a piece of its own", {"data: {\"a\":1}\n\n", "data: [DONE]\n\n", "data: {\"late\":1}\n\n"},
       "data: {\"a\":1}\n\ndata: [DONE]\n\n"},
      {"more in the marker's piece", {"data: {\"a\":1}\n\ndata: [DONE]\n\ndata: {\"late\":1}\n\n"},
       "data: {\"a\":1}\n\ndata: [DONE]\n\n"},
      {"marker split across pieces", {"data: {\"a\":1}\n\ndata: [DO", "NE]", "\n\ndata: {\"late\":1}\n\n"},
       "data: {\"a\":1}\n\ndata: [DONE]\n\n"},
      {"blank line not yet come", {"data: [DONE]\n", "\ndata: {\"late\":1}\n\n"}, "data: [DONE]\n", 600s},
      {"carriage returns and blanks", {"data: {\"a\":1}\r\n\r\n data:  [DONE] \r\n\r\ndata: {\"late\":1}\r\n\r\n"},
       "data: {\"a\":1}\r\n\r\n data:  [DONE] \r\n\r\n"},
      {"look-alikes are relayed", {"data: [DONE] x\n\ndata:[DONE]\n\n: data: [DONE]\n\ndata: [DONE]\n\nlate\n"},
       "data: [DONE] x\n\ndata:[DONE]\n\n: data: [DONE]\n\ndata: [DONE]\n\n"},
  };
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = c.pieces;
    r.pause = c.pause;
    r.cut_off = true;  // the upstream breaks off after its pieces
    local.push(r);
  }
  start_local(local, {"--classifier-mode", "disabled"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chat();  // a body cut off, not complete, fails here
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }
  EXPECT_EQ(log_lines("openai upstream stream completed").size(), cases.size());
  EXPECT_TRUE(log_lines("openai upstream stream error").empty()) << proc_->out();
}

// GET /health probes a hanging local server once for a crowd of clients
// asking at the same time: the others wait for that probe's result.
TEST_F(ProxyProgram, HealthProbesAreSharedWhileTheLocalServerHangs) {
  FakeChatServer local;
  local.set_health(200, R"({"status":"ok"})", 600s);  // answers long after the probe's time-out
  start_local(local, {"--health-timeout-ms", "3000", "--health-cache-ttl-ms", "600000"});
  constexpr int kClients = 100;
  std::vector<std::thread> clients;
  std::atomic<int> degraded{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      http::Request req;
      req.url = url("/health");
      req.timeout = 30s;
      auto r = rt_.block_on(http::fetch(std::move(req)));
      if (r && r->status == 200 && r->body.find(R"("error":"local backend probe timed out")") != std::string::npos)
        ++degraded;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(degraded, kClients);
  EXPECT_EQ(local.connections(), 1u);
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(ProxyProgram, RemoteTargetGetsTheKeyFromTheEnvFile) {
  FakeChatServer local;
  FakeChatServer remote;
  write_env_file("OPENAI_API_KEY=sk-from-file\n");
  remote.push_sse({"data: {}"});
  remote.push_sse({"data: {}"});
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url() + "/",
         "--remote-model", "r", "--remote-provider", "openai"});
  auto r = chat(R"({"model":" CLOUD ","messages":[{"role":"user","content":"x"}],"stream":true})");
  EXPECT_EQ(r.status, 200);
  // An empty tools list is no tools: the API refuses "tools":[].
  r = chat(R"({"model":" CLOUD ","messages":[{"role":"user","content":"x"}],"tools":[],"stream":true})");
  EXPECT_EQ(r.status, 200);
  const auto sent = remote.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-from-file");
  EXPECT_EQ(sent[0].body_json()["model"], "r");
  for (const auto& s : sent) EXPECT_FALSE(s.body_json().contains("tools")) << s.body;
  EXPECT_EQ(log_lines("reason=model_hint").size(), 2u);
}

// The keys the proxy holds (its environment, the app's .env file) are
// closed to the user's other processes: a process without privileges reads
// neither its environment nor its memory.
TEST_F(ProxyProgram, TheProxyIsUnreadableToOtherProcesses) {
  FakeChatServer local;
  env_["OPENAI_API_KEY"] = "sk-marker-of-the-proxy";
  ProxyProcess& proxy = start_local(local);
  const std::string dir = "/proc/" + std::to_string(proxy.pid());
  EXPECT_EQ(test::read_without_capabilities(dir + "/environ"), std::nullopt);
  EXPECT_EQ(test::read_without_capabilities(dir + "/maps"), std::nullopt);
  EXPECT_TRUE(test::read_without_capabilities(dir + "/cmdline").has_value());
}

TEST_F(ProxyProgram, MissingKeyIs401) {
  FakeChatServer local;
  FakeChatServer remote;
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url(), "--remote-model",
         "r", "--remote-provider", "anthropic"});
  auto r = chat(R"({"model":"remote","messages":[{"role":"user","content":"x"}],"stream":true})");
  EXPECT_EQ(r.status, 401);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(
      "ANTHROPIC_API_KEY environment variable is required for Anthropic provider.\n"));
  EXPECT_EQ(j["error"]["type"], "authentication_error");
  EXPECT_TRUE(j["error"]["code"].is_null());
  EXPECT_TRUE(remote.requests().empty());
}

TEST_F(ProxyProgram, UpstreamErrorsKeepTheirStatus) {
  FakeChatServer local;
  struct Case {
    unsigned status;
    std::string body, content_type;
    unsigned want_status;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {201, "data: x\n\n", "text/event-stream", 200, ""},
      {429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "application/json", 429, "slow down"},
      {500, R"({"error":{"type":"server_error"}})", "application/json", 500, "server_error"},
      {503, "Service down\n", "text/plain", 503, "Service down\n"},
      {502, "  \n", "text/plain", 502, "upstream backend returned an empty error response"},
      {400, "caf\xe9", "text/plain; charset=ISO-8859-1", 400, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) local.push_status(c.status, c.body, c.content_type);
  start_local(local, {"--classifier-mode", "disabled"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = chat();
    EXPECT_EQ(r.status, c.want_status);
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["error"]["message"], c.want_message);
    EXPECT_EQ(j["error"]["type"], "api_error");
    EXPECT_EQ(j["error"]["code"], "upstream_error");
  }
  // Every 5xx answer is an error event.
  EXPECT_EQ(log_lines("ERROR fennowl::proxy::trace: response failed").size(), 3u);
}

TEST_F(ProxyProgram, UnreachableUpstreamIs502) {
  FakeChatServer local;
  start({"--local-url", fmt::format("http://127.0.0.1:{}", test::free_port()), "--local-model", "l",
         "--classifier-mode", "disabled"});
  // The local server is down and there is no remote API: the probe's error.
  auto r = chat();
  EXPECT_EQ(r.status, 502);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("local backend probe failed: ")) << r.body;
  EXPECT_EQ(j["error"]["code"], "proxy_routing_error");
}

TEST_F(ProxyProgram, AllLocalFromTheEnvFileSkipsTheProbe) {
  // The local server answers chat but would fail its health probe; the
  // switch sends the request there without asking.
  FakeChatServer local;
  local.set_health(503);
  local.push_sse({"data: ok"});
  write_env_file("export FENNOWL_ALL_LOCAL=' Yes '\n");
  start_local(local);  // classifier v2 without its model: never asked here
  auto r = chat(R"({"model":"cloud","messages":[{"role":"user","content":"x"}],"stream":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: ok\n\n");
  EXPECT_EQ(log_lines("reason=all_local_toggle").size(), 1u);
  for (const auto& req : local.requests()) EXPECT_NE(req.target, "/health");
}

TEST_F(ProxyProgram, PerConversationChoiceOutlivesARefusedRequest) {
  FakeChatServer local;
  FakeChatServer remote;
  remote.push_sse({"data: remote"});
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url(), "--remote-model",
         "r", "--remote-provider", "local", "--classifier-mode", "disabled"});
  auto refused = chat(R"({"messages":[{"role":"user","content":"x"}],"routing":"remote","stream":false})",
                      {{"x-conversation-id", "c1"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(log_lines("set per-conversation routing").size(), 1u);
  // The disabled classifier answers local; the conversation's choice does
  // not force remote, it only lifts the all-local switch. A model hint does.
  auto routed = chat(R"({"model":"remote","messages":[{"role":"user","content":"x"}],"stream":true})",
                     {{"x-conversation-id", "c1"}});
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.body, "data: remote\n\n");
  EXPECT_TRUE(remote.chat_requests().at(0).header("authorization") == std::nullopt);  // provider local: no key
}

// Both endpoints share the conversations' choices: a chat request's
// x-conversation-id is a messages request's metadata.user_id. "local"
// forces the local server without a health probe.
TEST_F(ProxyProgram, ConversationChoiceIsSharedByBothEndpoints) {
  FakeChatServer local;
  FakeChatServer remote;
  local.set_health(503);  // a probe would send the request remote
  local.push_status(200, R"({"choices":[{"message":{"content":"from local"},"finish_reason":"stop"}]})");
  env_["ANTHROPIC_API_KEY"] = "sk-ant";
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url(), "--remote-model",
         "r", "--remote-provider", "anthropic", "--classifier-mode", "disabled"});
  auto recorded = chat(R"({"messages":[{"role":"user","content":"x"}],"routing":"local","stream":false})",
                       {{"x-conversation-id", "abc"}});
  EXPECT_EQ(recorded.status, 400);  // refused, yet the choice is remembered
  auto r = fetch("POST", "/v1/messages",
                 R"({"model":"cloud","metadata":{"user_id":"abc"},"messages":[{"role":"user","content":"x"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("from local"), std::string::npos) << r.body;
  EXPECT_EQ(log_lines("reason=all_local_toggle").size(), 1u);
  for (const auto& req : local.requests()) EXPECT_NE(req.target, "/health");
  EXPECT_TRUE(remote.requests().empty());
}

TEST_F(ProxyProgram, IdleUpstreamIsCutOff) {
  FakeChatServer local;
  ScriptedResponse slow;
  slow.pieces = {"data: first\n\n", "data: never\n\n"};
  slow.pause = 600s;
  slow.headers = {{"Content-Type", "text/event-stream"}};
  local.push(slow);
  start_local(local, {"--classifier-mode", "disabled", "--stream-idle-timeout-ms", "200"});
  http::Request req;
  req.method = "POST";
  req.url = url("/v1/chat/completions");
  req.body = kChatBody;
  req.timeout = 30s;
  auto resp = rt_.block_on(http::send(std::move(req)));
  ASSERT_TRUE(resp.ok()) << resp.error().chain();
  EXPECT_EQ(resp->status(), 200u);
  auto body = rt_.block_on(resp->read_to_end());
  ASSERT_FALSE(body.ok());  // interrupted, never a completed body
  EXPECT_FALSE(body.error().is(ErrorKind::timeout)) << body.error().chain();
  EXPECT_EQ(log_lines("WARN fennowl::proxy::egress::openai: openai upstream stream idle timeout").size(), 1u);
}

TEST_F(ProxyProgram, UpstreamThatNeverAnswersIsBoundedByTheIdleTimeout) {
  FakeChatServer local;
  ScriptedResponse hang;
  hang.hang = true;
  local.push(hang);
  start_local(local, {"--classifier-mode", "disabled", "--stream-idle-timeout-ms", "200"});
  auto r = chat();
  EXPECT_EQ(r.status, 502);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("failed to reach upstream backend: ")) << r.body;
  EXPECT_EQ(j["error"]["type"], "api_connection_error");
  EXPECT_EQ(log_lines("openai upstream connection failed").size(), 1u);
}

TEST_F(ProxyProgram, ClientThatLeavesEndsTheUpstreamRequest) {
  fakes::HeldStreamServer upstream("data: first\n\n");
  start({"--local-url", upstream.base_url(), "--local-model", "m", "--classifier-mode", "disabled",
         "--stream-idle-timeout-ms", "3600000"});
  {
    http::Request req;
    req.method = "POST";
    req.url = url("/v1/chat/completions");
    req.body = kChatBody;
    auto resp = rt_.block_on(http::send(std::move(req)));
    ASSERT_TRUE(resp.ok()) << resp.error().chain();
    auto piece = rt_.block_on(resp->next_piece());
    ASSERT_TRUE(piece.ok() && *piece);
    EXPECT_EQ(**piece, "data: first\n\n");
  }  // the client drops its half-read answer: its connection closes
  // Without the mend the upstream would be held for the hour-long idle
  // time-out; the limit here only bounds a failing run.
  EXPECT_TRUE(upstream.wait_client_left(60s));
  EXPECT_EQ(upstream.streams_started(), 1u);
}

// --- the official OpenAI SDK ----------------------------------------------------------

TEST_F(ProxyProgram, OpenAiSdkStreamsThroughTheProxy) {
  std::string modules = FENNOWL_NODE_MODULES_DIR;
  if (const char* over = std::getenv("FENNOWL_TEST_NODE_MODULES")) modules = over;
  if (!fs::exists(fs::path(modules) / "openai" / "package.json")) GTEST_SKIP() << "no openai package in " << modules;
  std::string node;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin"}) {
    if (fs::exists(fs::path(dir) / "node")) {
      node = (fs::path(dir) / "node").string();
      break;
    }
  }
  if (node.empty()) GTEST_SKIP() << "node not found";

  FakeChatServer local;
  local.push_sse({
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"local-model","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"},"finish_reason":null}]})",
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"local-model","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})",
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"local-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"local-model","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
      "data: [DONE]",
  });
  start_local(local, {"--classifier-mode", "disabled"});
  std::map<std::string, std::string> node_env{{"NODE_PATH", modules},
                                              {"HOME", home_.string()},
                                              {"PROXY_BASE_URL", url("/v1")}};
  ProxyProcess client(node, {FENNOWL_PROXY_SDK_SCRIPT}, node_env, tmp_.path());
  ASSERT_EQ(client.wait_exit(), 0) << client.err();
  auto result = nlohmann::json::parse(client.out());
  EXPECT_EQ(result["content"], "Hello");
  EXPECT_EQ(result["finish_reason"], "stop");
  EXPECT_EQ(result["total_tokens"], 5);
  const auto sent = local.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body_json()["model"], "local-model");
  EXPECT_TRUE(sent[0].header("x-request-id"));
}

// --- what reaches the backend --------------------------------------------------

// The client's standard generation settings reach the backend as given, on
// both endpoints and both kinds of backend: top_k only where the backend
// takes it (llama-server), stop_sequences as stop.
TEST_F(ProxyProgram, GenerationSettingsReachTheBackend) {
  FakeChatServer local;
  FakeChatServer remote;
  const std::string whole = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";
  local.push_sse({"data: [DONE]"});
  remote.push_sse({"data: [DONE]"});
  env_["OPENAI_API_KEY"] = "sk-test";
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url(), "--remote-model",
         "r", "--remote-provider", "openai", "--classifier-mode", "disabled"});
  const nlohmann::json settings = nlohmann::json::parse(
      R"({"max_tokens":64,"max_completion_tokens":80,"stop":["\n\n","END"],"seed":-7,)"
      R"("response_format":{"type":"json_object"},"n":1,"presence_penalty":0.25,"frequency_penalty":-0.5,"user":"u-1",)"
      R"("tool_choice":{"type":"function","function":{"name":"bash"}},"parallel_tool_calls":false,)"
      R"("logit_bias":{"50256":-100,"13":2.5},"logprobs":true,"top_logprobs":3})");
  for (const char* model : {"local", "cloud"}) {
    SCOPED_TRACE(model);
    nlohmann::json body = settings;
    body["model"] = model;
    body["stream"] = true;
    body["messages"] = nlohmann::json::parse(R"([{"role":"user","content":"hi"}])");
    EXPECT_EQ(chat(body.dump()).status, 200);
    const auto sent = (std::string_view(model) == "local" ? local : remote).chat_requests();
    ASSERT_FALSE(sent.empty());
    const auto upstream = sent.back().body_json();
    for (const auto& [key, value] : settings.items()) EXPECT_EQ(upstream[key], value) << key;
    EXPECT_EQ(upstream["model"], std::string_view(model) == "local" ? "l" : "r");
  }
  // A single stop text stays one text.
  local.push_sse({"data: [DONE]"});
  EXPECT_EQ(chat(R"({"model":"local","stop":"END","stream":true,"messages":[{"role":"user","content":"hi"}]})").status,
            200);
  EXPECT_EQ(local.chat_requests().back().body_json()["stop"], "END");

  local.push_status(200, whole);
  remote.push_status(200, whole);
  for (const char* model : {"local", "cloud"}) {
    SCOPED_TRACE(fmt::format("messages, {}", model));
    const auto r = fetch("POST", "/v1/messages",
                         fmt::format(R"({{"model":"{}","max_tokens":32,"stop_sequences":["STOP"],"top_k":5,)"
                                     R"("temperature":0.5,"tool_choice":{{"type":"any","disable_parallel_tool_use":true}},)"
                                     R"("messages":[{{"role":"user","content":"hi"}}]}})",
                                     model));
    EXPECT_EQ(r.status, 200) << r.body;
    const auto upstream = (std::string_view(model) == "local" ? local : remote).chat_requests().back().body_json();
    EXPECT_EQ(upstream["max_tokens"], 32);
    EXPECT_EQ(upstream["stop"], nlohmann::json::parse(R"(["STOP"])"));
    EXPECT_EQ(upstream["temperature"], 0.5);
    EXPECT_EQ(upstream["tool_choice"], "required");
    EXPECT_EQ(upstream["parallel_tool_calls"], false);
    if (std::string_view(model) == "local") {
      EXPECT_EQ(upstream["top_k"], 5);
    } else {
      EXPECT_FALSE(upstream.contains("top_k"));  // a chat-completions API refuses it
    }
  }
}

// On the road to an Anthropic remote, the chat path's tool settings go
// along; the token settings, which that API has nothing like, do not.
TEST_F(ProxyProgram, ToolSettingsReachAnAnthropicRemoteAndTokenSettingsDoNot) {
  FakeChatServer local;
  FakeChatServer remote;
  remote.push_sse({"data: [DONE]"});
  env_["ANTHROPIC_API_KEY"] = "sk-ant-test";
  start({"--local-url", local.base_url(), "--local-model", "l", "--remote-url", remote.base_url(), "--remote-model",
         "r", "--remote-provider", "anthropic", "--classifier-mode", "disabled"});
  const auto r = chat(R"({"model":"cloud","stream":true,"messages":[{"role":"user","content":"hi"}],)"
                      R"("tool_choice":"required","parallel_tool_calls":false,"logit_bias":{"5":1},)"
                      R"("logprobs":true,"top_logprobs":2,"max_tokens":9})");
  EXPECT_EQ(r.status, 200) << r.body;
  const auto sent = remote.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto upstream = sent[0].body_json();
  EXPECT_EQ(upstream["tool_choice"], "required");
  EXPECT_EQ(upstream["parallel_tool_calls"], false);
  EXPECT_EQ(upstream["max_tokens"], 9);
  for (const char* dropped : {"logit_bias", "logprobs", "top_logprobs"}) EXPECT_FALSE(upstream.contains(dropped)) << dropped;
  EXPECT_TRUE(local.chat_requests().empty());
}

// Settings of the wrong type are refused like every other field of the
// request, before anything is sent.
TEST_F(ProxyProgram, GenerationSettingsOfTheWrongTypeAreRefused) {
  FakeChatServer local;
  start_local(local, {"--classifier-mode", "disabled"});
  for (const char* fields : {R"("max_tokens":-1)", R"("max_tokens":"5")", R"("max_completion_tokens":1.5)",
                             R"("stop":5)", R"("stop":["a",1])", R"("seed":"x")", R"("response_format":"json")",
                             R"("n":-2)", R"("presence_penalty":"high")", R"("user":7)",
                             R"("tool_choice":"sometimes")", R"("tool_choice":{"type":"function"})",
                             R"("tool_choice":{"type":"tool","name":"bash"})", R"("parallel_tool_calls":"yes")",
                             R"("logit_bias":{"abc":1})", R"("logit_bias":{"5":101})", R"("logit_bias":[1])",
                             R"("logprobs":1)", R"("top_logprobs":21)"}) {
    SCOPED_TRACE(fields);
    const auto r = chat(fmt::format(R"({{"stream":true,"messages":[{{"role":"user","content":"hi"}}],{}}})", fields));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("invalid request JSON"), std::string::npos) << r.body;
  }
  for (const char* fields : {R"("stop_sequences":"STOP")", R"("stop_sequences":[1])", R"("top_k":-1)",
                             R"("top_k":"5")"}) {
    SCOPED_TRACE(fields);
    const auto r =
        fetch("POST", "/v1/messages", fmt::format(R"({{"messages":[{{"role":"user","content":"hi"}}],{}}})", fields));
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_TRUE(local.chat_requests().empty());
}

// Conversation ids of any length cost a small, fixed amount to remember,
// and a long one still finds its choice.
TEST_F(ProxyProgram, LongConversationIdsAreRememberedInLittleMemory) {
  FakeChatServer local;
  local.set_health(503);  // a probe would send the request elsewhere
  local.push_status(200, R"({"choices":[{"message":{"content":"from local"},"finish_reason":"stop"}]})");
  start({"--local-url", local.base_url(), "--local-model", "l", "--classifier-mode", "disabled"});
  const auto rss_mb = [this] {
    std::ifstream in(fmt::format("/proc/{}/status", proc_->pid()));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1.0;
  };
  EXPECT_EQ(chat("{}").status, 400);  // the first request's allocations are not counted
  const double before = rss_mb();
  // 60 ids of 1 MiB in the body; a refused request (no "messages") is still remembered.
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("{:04}", i) + std::string(1 << 20, 'u');
    const auto r = fetch("POST", "/v1/messages",
                         fmt::format(R"({{"metadata":{{"user_id":"{}"}},"routing":"local"}})", id));
    EXPECT_EQ(r.status, 400);
  }
  // 500 ids of 60 KB in the header.
  for (int i = 0; i < 500; ++i) {
    const auto r = chat(R"({"messages":[{"role":"user","content":"x"}],"routing":"local","stream":false})",
                        {{"x-conversation-id", fmt::format("{:04}", i) + std::string(60'000, 'c')}});
    EXPECT_EQ(r.status, 400);
  }
  const double grown = rss_mb() - before;
  RecordProperty("rss_growth_mb", std::to_string(grown));
  if (test::kMemoryMeasurable) {
    EXPECT_LT(grown, 20.0) << "resident memory grew by " << grown << " MB";
  }
  // The log names a long id by its digest.
  for (const auto& line : log_lines("set per-conversation routing")) EXPECT_LT(line.size(), 600u);
  // The first long id is still known: its request goes local without a probe.
  const auto r = fetch("POST", "/v1/messages",
                       fmt::format(R"({{"model":"cloud","metadata":{{"user_id":"0000{}"}},)"
                                   R"("messages":[{{"role":"user","content":"x"}}]}})",
                                   std::string(1 << 20, 'u')));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("from local"), std::string::npos);
  for (const auto& req : local.requests()) EXPECT_NE(req.target, "/health");
}

// The remote Anthropic road ends the client's answer after the
// message_stop event, whatever the upstream sends later or however long it
// stays open.
TEST_F(ProxyProgram, AnthropicStreamEndsAtMessageStop) {
  FakeChatServer remote;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want;
  };
  const std::string start_event = "event: message_start\ndata: {\"type\":\"message_start\"}\n\n";
  const std::string stop_event = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::vector<Case> cases = {
      {"stop in a piece of its own", {start_event, stop_event, "event: ping\ndata: {}\n\n"}, start_event + stop_event},
      {"more in the stop's piece", {start_event + stop_event + "event: late\ndata: {}\n\n"}, start_event + stop_event},
      {"stop split across pieces",
       {start_event + "event: message_st", "op\ndata: {\"type\":\"mess", "age_stop\"}\n", "\nevent: late\n\n"},
       start_event + stop_event},
      {"carriage returns, no blank after the colon",
       {"event:message_stop\r\ndata: {}\r\n\r\nevent: late\r\n\r\n"},
       "event:message_stop\r\ndata: {}\r\n\r\n"},
      {"look-alikes are relayed", {"data: event: message_stop\n\nevent: message_stopped\n\n" + stop_event + "x"},
       "data: event: message_stop\n\nevent: message_stopped\n\n" + stop_event},
  };
  for (const auto& c : cases) {
    ScriptedResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.pieces = c.pieces;
    r.pause = 600s;  // after its first piece the upstream stays open for good
    if (c.pieces.size() > 1) r.pause = 50ms;
    r.cut_off = true;
    remote.push(r);
  }
  env_["ANTHROPIC_API_KEY"] = "sk-ant";
  start({"--remote-url", remote.base_url(), "--remote-model", "r", "--remote-provider", "anthropic",
         "--classifier-mode", "disabled"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto r = fetch("POST", "/v1/messages",
                         R"({"model":"cloud","stream":true,"messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  EXPECT_EQ(log_lines("anthropic upstream stream completed").size(), cases.size());
}

// A configured URL's query stays a query: the paths go before it.
TEST_F(ProxyProgram, ABaseUrlWithAQueryKeepsItAfterThePath) {
  FakeChatServer local;
  local.push_sse({"data: [DONE]"});
  local.push_sse({"data: [DONE]"});
  start({"--local-url", local.base_url() + "/?token=t1", "--local-model", "l", "--classifier-mode", "disabled"});
  EXPECT_EQ(chat(R"({"model":"local","stream":true,"messages":[{"role":"user","content":"x"}]})").status, 200);
  (void)fetch("POST", "/v1/messages", R"({"model":"local","stream":true,"messages":[{"role":"user","content":"x"}]})");
  (void)fetch("GET", "/health");
  std::vector<std::string> targets;
  for (const auto& r : local.requests()) targets.push_back(r.target);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/v1/chat/completions?token=t1"), targets.end())
      << fmt::format("{}", fmt::join(targets, " "));
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/health?token=t1"), targets.end())
      << fmt::format("{}", fmt::join(targets, " "));
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/v1/chat/completions?token=t1"), 2);
}

// Secrets in the query of a configured URL never show: not in the log, an
// error answer or /health.
TEST_F(ProxyProgram, SecretsInUrlQueriesAreMasked) {
  const std::uint16_t dead = test::free_port();
  start({"--local-url", fmt::format("http://u:pw-1@127.0.0.1:{}/?token=tok-2&api_key=key-3&page=2", dead),
         "--local-model", "l", "--remote-url", fmt::format("http://127.0.0.1:{}/v?sig=sig-4#access_token=at-5", dead),
         "--remote-model", "r", "--remote-provider", "local", "--classifier-mode", "disabled"});
  std::string seen = fetch("GET", "/health").body;
  seen += chat(R"({"model":"local","stream":true,"messages":[{"role":"user","content":"x"}]})").body;
  seen += chat(R"({"model":"cloud","stream":true,"messages":[{"role":"user","content":"x"}]})").body;
  seen += proc_->out() + proc_->err();
  for (const char* secret : {"pw-1", "tok-2", "key-3", "sig-4", "at-5"}) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  EXPECT_NE(seen.find("token=***"), std::string::npos) << seen;
  EXPECT_NE(seen.find("page=2"), std::string::npos);
}

}  // namespace program_tests
}  // namespace fennowl::proxy
