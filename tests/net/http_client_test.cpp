#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_chat_server.h"

namespace fennowl::http {
namespace {

using fakes::FakeChatServer;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;

// Runs a task returning Result<T> to completion (Result has no empty state,
// so it travels in an optional).
template <class T>
Result<T> run(rt::Runtime& rt, rt::Task<Result<T>> task) {
  auto wrapped = [](rt::Task<Result<T>> t) -> rt::Task<std::optional<Result<T>>> { co_return co_await std::move(t); };
  return std::move(*rt.block_on(wrapped(std::move(task))));
}

std::string closed_port_url() {
  FakeChatServer probe;
  return probe.base_url();
}

TEST(HttpClient, GetHealthAndModels) {
  rt::Runtime rt(2, 1);
  FakeChatServer srv;
  auto health = run(rt, http_get(srv.base_url() + "/health", {}, 2000ms));
  ASSERT_TRUE(health.ok()) << health.error().chain();
  EXPECT_TRUE(health->success());
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_EQ(find_header(health->headers, "CONTENT-TYPE"), "application/json");

  srv.set_health(503, R"({"status":"loading"})");
  srv.set_models(200, R"({"data":[{"id":"m1"}]})");
  health = run(rt, http_get(srv.base_url() + "/health", {}, 2000ms));
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 503u);
  EXPECT_FALSE(health->success());
  EXPECT_EQ(health->reason, "Service Unavailable");
  auto models = run(rt, http_get(srv.base_url() + "/v1/models"));
  ASSERT_TRUE(models.ok());
  EXPECT_EQ(models->body, R"({"data":[{"id":"m1"}]})");
}

TEST(HttpClient, PostSendsHeadersAndBody) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  srv.push_status(201, "made", "text/plain");
  auto r = run(rt, http_post(srv.base_url() + "/v1/things?x=1", {{"Authorization", "Bearer t"}}, R"({"a":1})"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, "made");
  auto req = srv.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/things?x=1");
  EXPECT_EQ(req.header("authorization"), "Bearer t");
  EXPECT_EQ(req.header("host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(req.body, R"({"a":1})");
}

TEST(HttpClient, FailureKinds) {
  rt::Runtime rt(2, 1);
  FakeChatServer srv;
  srv.set_health(200, "{}", 3000ms);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    FailureKind kind;
    std::string message_prefix;
  };
  std::vector<Case> cases = {
      {"refused", closed_port_url() + "/health", std::nullopt, FailureKind::connect, "error trying to connect to 127.0.0.1:"},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1/models", 2000ms,
       FailureKind::connect, "error trying to connect to 127.0.0.1:"},
      {"time-out", srv.base_url() + "/health", 200ms, FailureKind::timeout, "request to "},
      {"bad URL", "not a url", std::nullopt, FailureKind::other, "invalid URL"},
      {"bad scheme", "ftp://127.0.0.1/x", std::nullopt, FailureKind::other, "invalid URL"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.timeout = c.timeout;
    FailureKind kind = FailureKind::other;
    auto start = std::chrono::steady_clock::now();
    auto r = run(rt, fetch(req, &kind));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name << ": " << r.error().chain();
    EXPECT_THAT(r.error().message(), testing::StartsWith(c.message_prefix)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.name;
  }
}

TEST(HttpClient, HeadersWithLineBreaksAreRefused) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  Request req;
  req.url = srv.base_url() + "/health";
  req.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
  FailureKind kind = FailureKind::connect;
  auto r = run(rt, fetch(req, &kind));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid header 'Authorization'");
  EXPECT_EQ(kind, FailureKind::other);
  EXPECT_TRUE(srv.requests().empty());
}

TEST(HttpClient, BodyArrivesPieceByPiece) {
  using Framing = ScriptedResponse::Framing;
  rt::Runtime rt(2, 1);
  for (auto framing : {Framing::chunked, Framing::content_length, Framing::until_close}) {
    FakeChatServer srv;
    ScriptedResponse s;
    s.pieces = {"first ", "second ", "third"};
    s.pause = 30ms;
    s.framing = framing;
    srv.push(s);
    auto task = [](std::string url) -> rt::Task<std::optional<Result<std::vector<std::string>>>> {
      Request req;
      req.method = "POST";
      req.url = std::move(url);
      auto resp = co_await send(req);
      if (!resp) co_return Result<std::vector<std::string>>(std::move(resp).error());
      std::vector<std::string> pieces;
      for (;;) {
        auto p = co_await resp->next_piece();
        if (!p) co_return Result<std::vector<std::string>>(std::move(p).error());
        if (!*p) break;
        pieces.push_back(**p);
      }
      co_return Result<std::vector<std::string>>(std::move(pieces));
    };
    auto r = std::move(*rt.block_on(task(srv.base_url() + "/stream")));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, (std::vector<std::string>{"first ", "second ", "third"})) << static_cast<int>(framing);
  }
}

TEST(HttpClient, CutOffChunkedBodyIsAnError) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  ScriptedResponse s;
  s.pieces = {"partial"};
  s.cut_off = true;
  srv.push(s);
  Request req;
  req.url = srv.base_url() + "/x";
  auto r = run(rt, fetch(req));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error decoding response body");
}

TEST(HttpClient, ManyConcurrentRequestsOnAMultiThreadRuntime) {
  rt::Runtime rt(4, 1);
  FakeChatServer srv;
  srv.set_health(200, "{}", 20ms);
  auto get = [](std::string u, std::optional<std::chrono::milliseconds> to) -> rt::Task<std::optional<Result<Response>>> {
    co_return co_await http_get(u, {}, to);
  };
  std::vector<std::future<std::optional<Result<Response>>>> futures;
  for (int i = 0; i < 40; ++i) {
    // Half of them time out while the server waits.
    auto timeout = i % 2 ? std::optional(5ms) : std::optional(5000ms);
    futures.push_back(boost::asio::co_spawn(rt.executor(), get(srv.base_url() + "/health", timeout),
                                            boost::asio::use_future));
  }
  int ok = 0, timed_out = 0;
  for (auto& f : futures) {
    auto r = f.get();
    ok += r->ok() && (*r)->success();
    timed_out += !r->ok();
  }
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(timed_out, 20);
}

}  // namespace
}  // namespace fennowl::http
