#include "net/http_client.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "fakes/fake_chat_server.h"
#include "net/http_server.h"
#include "test_support.h"

namespace fennowl::http::client_test {
namespace {

namespace asio = boost::asio;
using fakes::FakeChatServer;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;
using Framing = ScriptedResponse::Framing;
using testing::HasSubstr;

// Polls `done` until it holds or `limit` has passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

// "http://host:port" with "user:hunter2@" before the host.
std::string with_password(std::string url) { return url.insert(url.find("://") + 3, "user:hunter2@"); }

Request post(std::string url) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  return req;
}

// Reads the first piece of a POST to `url`, then waits for the next one
// until a timer of `wait` wins the `||`; a later read must fail. The
// result is that failure (an error when the read was not cancelled).
rt::Task<Result<std::string>> read_cancelled_by_timer(std::string url, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto resp = co_await send(post(std::move(url)));
  FENNOWL_CO_TRY(resp);
  auto first = co_await resp->next_piece();
  FENNOWL_CO_TRY(first);
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto which = co_await (resp->next_piece() || timer.async_wait(asio::use_awaitable));
  if (which.index() != 1) co_return Error("the read was not cancelled");
  auto after = co_await resp->next_piece();
  if (after) co_return Error("a piece after the cancellation");
  co_return std::move(after).error();
}

// A server with one streaming route whose pieces are released one by one:
// piece i is written only once the test has let i pieces through.
struct GatedServer {
  rt::Runtime rt{1, 1};
  Server server{rt.executor()};
  std::atomic<int> released{1};
  std::atomic<bool> all_written{false};
  unsigned short port = 0;
  std::vector<std::string> pieces = {"first ", "second ", "third"};

  explicit GatedServer(BodyFraming framing) {
    server.route("GET", "/stream", [this, framing](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
      ResponseHead head;
      std::uint64_t total = 0;
      for (const auto& p : pieces) total += p.size();
      BodyFraming f = framing;
      if (f.kind == BodyFraming::Kind::length) f.length = total;
      if (!co_await w.start(std::move(head), f)) co_return;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        while (released.load() <= static_cast<int>(i)) co_await rt::sleep_for(1ms);
        if (!co_await w.write(pieces[i])) co_return;
      }
      (void)co_await w.finish();
      all_written = true;
    });
    port = *server.listen("127.0.0.1", 0);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/stream", port); }
};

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

// A whole-body read stops at its bound (16 MiB by default, for the
// convenience forms too): a body announced longer is refused before it is
// read, one of unknown length once it passes the bound; the server sees its
// client go. Bodies within the bound arrive whole.
TEST(HttpClient, FetchReadsBodiesOnlyUpToItsLimit) {
  rt::Runtime rt(2, 1);
  Server server(rt.executor());
  std::atomic<int> gave_up{0};
  // `total` bytes of 'x' in 64 KiB pieces, framed as the path says.
  auto huge = [&](BodyFraming framing, std::uint64_t total) {
    return [&gave_up, framing, total](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
      if (!co_await w.start(ResponseHead(200), framing)) co_return;
      const std::string piece(64 * 1024, 'x');
      for (std::uint64_t sent = 0; sent < total; sent += piece.size()) {
        if (!co_await w.write(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), total - sent)))) {
          ++gave_up;
          co_return;
        }
      }
      (void)co_await w.finish();
    };
  };
  constexpr std::uint64_t kTooMuch = std::uint64_t{1} << 30;  // never sent whole: the client leaves first
  server.route("GET", "/announced", huge(BodyFraming::with_length(kTooMuch), kTooMuch));
  server.route("GET", "/chunked", huge(BodyFraming::chunked(), kTooMuch));
  server.route("GET", "/small", huge(BodyFraming::chunked(), 3000));
  const auto port = *server.listen("127.0.0.1", 0);
  const auto url = [port](std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };

  for (const char* path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = run(rt, http_get(url(path), {}, 60s));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(ErrorKind::io)) << r.error().chain();
    EXPECT_THAT(r.error().chain(), HasSubstr("longer than 16777216 bytes"));
  }
  EXPECT_TRUE(wait_until([&] { return gave_up.load() == 2; }, 10s)) << "the server still sends";

  auto small = run(rt, http_get(url("/small")));
  ASSERT_TRUE(small.ok()) << small.error().chain();
  EXPECT_EQ(small->body, std::string(3000, 'x'));
  Request req;
  req.url = url("/small");
  auto bounded = run(rt, fetch(std::move(req), 1000));
  ASSERT_FALSE(bounded.ok());
  EXPECT_THAT(bounded.error().chain(), HasSubstr("longer than 1000 bytes"));
}

// The resident size of this process and its peak since the peak was last
// reset (`reset_peak_rss`), in MiB; -1 when unknown.
double own_rss_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return -1;
}
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// A body of unknown length refused at the limit of a whole read has held
// the limit at most (and a small room besides), never a copy of half of it
// beside the whole.
TEST(HttpClient, AWholeBodyRefusedAtItsLimitHeldNoMoreThanTheLimit) {
  if (!test::kMemoryMeasurable) GTEST_SKIP() << "the sanitizer's memory hides the program's own";
  rt::Runtime rt(2, 1);
  Server server(rt.executor());
  server.route("GET", "/chunked", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    if (!co_await w.start(ResponseHead(200), BodyFraming::chunked())) co_return;
    const std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 16 * 1024; ++i)  // 1 GiB, never sent whole: the client leaves first
      if (!co_await w.write(piece)) co_return;
    (void)co_await w.finish();
  });
  const auto port = *server.listen("127.0.0.1", 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/chunked", port);
  constexpr std::size_t kLimit = std::size_t{32} << 20;
  Request warm_up;
  warm_up.url = url;
  (void)run(rt, fetch(std::move(warm_up), 1 << 20));
  if (!reset_peak_rss()) GTEST_SKIP() << "the peak resident size cannot be reset here";
  const double before = own_rss_mib("VmRSS:");
  Request req;
  req.url = url;
  auto r = run(rt, fetch(std::move(req), kLimit));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().chain(), HasSubstr("longer than 33554432 bytes"));
  const double grew = own_rss_mib("VmHWM:") - before;
  RecordProperty("peak_growth_mib", std::to_string(grew));
  EXPECT_LT(grew, 32.0 + 4.0) << "the limit is 32 MiB";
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

TEST(HttpClient, FailuresHaveKindsAndTexts) {
  rt::Runtime rt(2, 1);
  FakeChatServer srv;
  ScriptedResponse hang;
  hang.hang = true;
  srv.push(hang);
  srv.push_drop();
  struct Case {
    const char* name;
    Request req;
    ErrorKind kind;
    std::string message_prefix;
  };
  auto make = [](std::string method, std::string url, std::optional<std::chrono::milliseconds> timeout,
                 Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.timeout = timeout;
    r.headers = std::move(headers);
    return r;
  };
  std::vector<Case> cases = {
      {"refused", make("GET", closed_port_url() + "/health", std::nullopt), ErrorKind::connect,
       "error trying to connect to 127.0.0.1:"},
      {"TLS to a plain server", make("GET", "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1/models", 5000ms),
       ErrorKind::connect, "error trying to connect to 127.0.0.1:"},
      // A password in the URL never shows in the error.
      {"no answer within the time-out", make("POST", with_password(srv.base_url()) + "/hang", 200ms),
       ErrorKind::timeout, "request to http://user:***@127.0.0.1:"},
      {"closed without an answer", make("POST", with_password(srv.base_url()) + "/drop", std::nullopt),
       ErrorKind::closed, "error sending request for url (http://user:***@"},
      {"bad URL", make("GET", "not a url", std::nullopt), ErrorKind::invalid_input, "invalid URL"},
      {"bad scheme", make("GET", "ftp://user:hunter2@127.0.0.1/x", std::nullopt), ErrorKind::invalid_input,
       "invalid URL 'ftp://user:***@127.0.0.1/x'"},
      {"bad method", make("GE T", srv.base_url(), std::nullopt), ErrorKind::invalid_input, "invalid method"},
      {"line break in a header", make("GET", srv.base_url() + "/health", std::nullopt,
                                      {{"Authorization", "Bearer x\r\nX-Injected: 1"}}),
       ErrorKind::invalid_input, "invalid header 'Authorization'"},
  };
  for (auto& c : cases) {
    auto r = run(rt, fetch(c.req));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().chain();
    EXPECT_THAT(r.error().message(), testing::StartsWith(c.message_prefix)) << c.name;
    EXPECT_EQ(r.error().chain().find("hunter2"), std::string::npos) << c.name << ": " << r.error().chain();
  }
  // The refused header never reached the server; the hang and the drop did.
  EXPECT_EQ(srv.requests().size(), 2u);
}

// A connection the process has no descriptor left for is an error of its
// own (an overload of this process, not a fault of the server), told apart
// from one the server refused.
TEST(HttpClient, NoDescriptorLeftForTheSocketIsToldApart) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  Request refused_req;
  refused_req.url = closed_port_url() + "/health";
  auto refused = run(rt, fetch(std::move(refused_req)));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(is_out_of_descriptors(refused.error())) << refused.error().chain();

  // The lowest free descriptor as the limit: every lower one is open, so
  // no new one can be had.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit starved = old;
  starved.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
  Request req;
  req.url = srv.base_url() + "/health";
  auto r = run(rt, fetch(std::move(req)));
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_out_of_descriptors(r.error())) << r.error().chain();
  EXPECT_TRUE(r.error().is(ErrorKind::connect));
  EXPECT_THAT(r.error().message(), testing::StartsWith("error trying to connect to 127.0.0.1:"));
  EXPECT_TRUE(srv.requests().empty());
  // With descriptors again, the same request goes through.
  Request again;
  again.url = srv.base_url() + "/health";
  auto ok = run(rt, fetch(std::move(again)));
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
}

TEST(HttpClient, BodyArrivesPieceByPieceInEachFraming) {
  for (auto framing : {BodyFraming::chunked(), BodyFraming::with_length(0), BodyFraming::until_close()}) {
    GatedServer srv(framing);
    auto task = [](GatedServer& s) -> rt::Task<Result<std::vector<std::string>>> {
      Request req;
      req.url = s.url();
      auto resp = co_await send(std::move(req));
      FENNOWL_CO_TRY(resp);
      std::vector<std::string> got;
      for (;;) {
        auto p = co_await resp->next_piece();
        FENNOWL_CO_TRY(p);
        if (!*p) co_return got;
        got.push_back(**p);
        ++s.released;  // the next piece is written only now
      }
    };
    auto r = run(srv.rt, task(srv));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, srv.pieces) << static_cast<int>(framing.kind);
  }
}

TEST(HttpClient, CutOffBodyIsAnError) {
  rt::Runtime rt(1, 1);
  Server server(rt.executor());
  for (auto framing : {BodyFraming::chunked(), BodyFraming::with_length(100)}) {
    server.route("POST", framing.kind == BodyFraming::Kind::chunked ? "/chunked" : "/length",
                 [framing](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
                   ResponseHead head;
                   if (co_await w.start(std::move(head), framing) && co_await w.write("partial")) w.abort();
                 });
  }
  auto port = *server.listen("127.0.0.1", 0);
  for (const char* path : {"/chunked", "/length"}) {
    auto r = run(rt, fetch(post(fmt::format("http://127.0.0.1:{}{}", port, path))));
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "error decoding response body") << path;
    EXPECT_EQ(r.error().kind(), ErrorKind::closed) << path;
  }
}

// A chunk's size line (or the trailers) is held whole until it ends: one
// that goes on past the head's 64 KiB, here an extension that never ends,
// fails the answer instead of growing the buffer.
TEST(HttpClient, FramingLongerThanAHeadIsAnError) {
  const int listener = test::loopback_listener(0);
  ASSERT_GE(listener, 0);
  ::listen(listener, 1);
  const auto port = test::bound_port(listener);
  std::thread upstream([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n1;ext=";
    const std::string block(64 * 1024, 'e');
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (int i = 0; open && i < 2000; ++i) open = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0;
    ::close(fd);
  });
  rt::Runtime rt(1, 1);
  auto r = run(rt, fetch(post(fmt::format("http://127.0.0.1:{}/x", port))));
  upstream.join();
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error decoding response body");
  EXPECT_THAT(r.error().chain(), HasSubstr("longer than 65536 bytes"));
}

TEST(HttpClient, IdleTimeoutBoundsTheWaitForTheHeadAndForEachPiece) {
  rt::Runtime rt(2, 1);
  FakeChatServer srv;
  ScriptedResponse hang;
  hang.hang = true;
  srv.push(hang);
  ScriptedResponse stall;  // one piece, then silence
  stall.pieces = {"first", "never"};
  stall.pause = 1h;
  srv.push(stall);

  Request head_req = post(srv.base_url() + "/head");
  head_req.idle_timeout = 150ms;
  auto start = std::chrono::steady_clock::now();
  auto no_head = run(rt, fetch(head_req));
  ASSERT_FALSE(no_head.ok());
  EXPECT_EQ(no_head.error().kind(), ErrorKind::timeout) << no_head.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  auto task = [](std::string url) -> rt::Task<Result<std::string>> {
    Request req = post(std::move(url));
    req.idle_timeout = 150ms;
    auto resp = co_await send(std::move(req));
    FENNOWL_CO_TRY(resp);
    auto first = co_await resp->next_piece();
    FENNOWL_CO_TRY(first);
    EXPECT_EQ(*first, "first");
    EXPECT_FALSE(resp->timed_out());
    auto second = co_await resp->next_piece();
    EXPECT_TRUE(resp->timed_out());
    if (second) co_return Error("the second piece came");
    auto again = co_await resp->next_piece();
    EXPECT_FALSE(again.ok());
    if (!again) {
      EXPECT_EQ(again.error(), second.error()) << "the failure is sticky";
    }
    co_return std::move(second).error();
  };
  auto stalled = run(rt, task(srv.base_url() + "/stall"));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind(), ErrorKind::timeout) << stalled.error().chain();
}

TEST(HttpClient, IdleTimeoutCountsOnlyWaitsNotTheTimeBetweenReads) {
  // Everything is sent before the client reads the body: no read waits, so
  // even an idle time-out of 0 lets the whole body through.
  GatedServer srv(BodyFraming::chunked());
  srv.released = 3;
  auto all = [](GatedServer& s) -> rt::Task<Result<std::string>> {
    Request req;
    req.url = s.url();
    req.idle_timeout = std::chrono::milliseconds::max();  // too large for the clock: no limit
    auto resp = co_await send(std::move(req));
    FENNOWL_CO_TRY(resp);
    while (!s.all_written) co_await rt::sleep_for(1ms);
    resp->set_idle_timeout(0ms);
    co_return co_await resp->read_to_end();
  };
  auto r = run(srv.rt, all(srv));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, "first second third");

  // A read that has to wait fails at once with an idle time-out of 0.
  FakeChatServer stalling;
  ScriptedResponse stall;
  stall.pieces = {"first", "never"};
  stall.pause = 1h;
  stalling.push(stall);
  auto waits = [](std::string url) -> rt::Task<Result<std::string>> {
    auto resp = co_await send(post(std::move(url)));
    FENNOWL_CO_TRY(resp);
    auto first = co_await resp->next_piece();
    FENNOWL_CO_TRY(first);
    resp->set_idle_timeout(0ms);
    auto second = co_await resp->next_piece();
    if (second) co_return Error("a second piece");
    co_return std::move(second).error();
  };
  rt::Runtime rt(1, 1);
  auto cut = run(rt, waits(stalling.base_url() + "/stall"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::timeout) << cut.error().chain();
}

TEST(HttpClient, CancelledSendAndNextPieceEndAtOnceAndCloseTheConnection) {
  rt::Runtime rt(1, 1);
  FakeChatServer srv;
  ScriptedResponse hang;
  hang.hang = true;
  srv.push(hang);
  ScriptedResponse stall;
  stall.pieces = {"first", "never"};
  stall.pause = 1h;
  srv.push(stall);

  // send, cancelled through a bound cancellation signal while it waits for
  // the head (emitted on the task's strand, where its slot is touched).
  asio::cancellation_signal signal;
  auto wrapped = [](std::string url) -> rt::Task<std::optional<Result<StreamingResponse>>> {
    co_return co_await send(post(std::move(url)));
  };
  auto strand = asio::make_strand(rt.io());
  auto fut = asio::co_spawn(strand, wrapped(srv.base_url() + "/hang"),
                            asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  while (srv.requests().empty()) std::this_thread::sleep_for(1ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto sent = *fut.get();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), ErrorKind::cancelled) << sent.error().chain();

  // next_piece, cancelled by the other side of a `||` while it waits for the
  // second piece.
  auto r = run(rt, read_cancelled_by_timer(srv.base_url() + "/stall", 100ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << r.error().chain();

  // Neither connection went back to the pool.
  auto health = run(rt, http_get(srv.base_url() + "/health"));
  ASSERT_TRUE(health.ok()) << health.error().chain();
  EXPECT_EQ(srv.connections(), 3u);
}

TEST(HttpClient, ConnectionsAreReusedOnlyAfterAWholeKeepAliveAnswer) {
  rt::Runtime rt(2, 1);
  FakeChatServer srv;
  srv.push_status(200, "one");
  srv.push_status(200, "two");
  EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/a")))->body, "one");
  EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/b")))->body, "two");
  EXPECT_EQ(srv.connections(), 1u) << "the second request reused the first connection";

  // An answer dropped half-read closes its connection (and the server
  // notices the client going away).
  srv.push_sse_raw(std::vector<std::string>(2000, "a"), 5ms);
  auto half = [](std::string url) -> rt::Task<Result<std::string>> {
    auto resp = co_await send(post(std::move(url)));
    FENNOWL_CO_TRY(resp);
    auto first = co_await resp->next_piece();
    FENNOWL_CO_TRY(first);
    co_return **first;
  };
  EXPECT_THAT(*run(rt, half(srv.base_url() + "/half")), testing::StartsWith("a"));
  EXPECT_TRUE(run(rt, http_get(srv.base_url() + "/health")).ok());
  EXPECT_EQ(srv.connections(), 2u);
  for (int i = 0; i < 10000 && srv.disconnects() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(srv.disconnects(), 1u);

  // A body delimited by the end of the connection cannot be followed by
  // another request.
  ScriptedResponse until_close;
  until_close.pieces = {"all"};
  until_close.framing = Framing::until_close;
  srv.push(until_close);
  EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/c")))->body, "all");
  EXPECT_TRUE(run(rt, http_get(srv.base_url() + "/health")).ok());
  EXPECT_EQ(srv.connections(), 3u);
}

TEST(HttpClient, AStaleConnectionIsRetriedOnceOnAFreshOne) {
  rt::Runtime rt(1, 1);
  {
    // The server closes the reused connection without answering.
    FakeChatServer srv;
    srv.push_status(200, "first");
    srv.push_drop();
    srv.push_status(200, "second");
    EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/1")))->body, "first");
    auto r = run(rt, fetch(post(srv.base_url() + "/2")));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->body, "second");
    EXPECT_EQ(srv.connections(), 2u);
    EXPECT_EQ(srv.requests().size(), 3u);
  }
  {
    // The server closed the idle connection after its answer.
    FakeChatServer srv;
    ScriptedResponse closing;
    closing.status = 200;
    closing.pieces = {"first"};
    closing.close_after = true;
    srv.push(closing);
    srv.push_status(200, "second");
    EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/1")))->body, "first");
    auto r = run(rt, fetch(post(srv.base_url() + "/2")));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->body, "second");
    EXPECT_EQ(srv.connections(), 2u);
  }
  {
    // Once a byte of the answer was read, the failure is the caller's.
    FakeChatServer srv;
    srv.push_status(200, "first");
    ScriptedResponse cut;
    cut.pieces = {"par"};
    cut.cut_off = true;
    srv.push(cut);
    srv.push_status(200, "never");
    EXPECT_EQ(run(rt, fetch(post(srv.base_url() + "/1")))->body, "first");
    auto r = run(rt, fetch(post(srv.base_url() + "/2")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::closed);
    EXPECT_EQ(srv.connections(), 1u);
    EXPECT_EQ(srv.scripts_left(), 1u);
  }
}

// A caller on a strand has the exchange's work done in its own coroutine;
// the rules are the same: reuse only after a whole answer, the idle
// time-out, cancellation by the other side of a `||`.
TEST(HttpClient, CallersOnStrandsOfAMultiThreadRuntime) {
  rt::Runtime rt(4, 1);
  auto on_strand = [&rt]<class T>(rt::Task<Result<T>> task) {
    auto wrapped = [](rt::Task<Result<T>> t) -> rt::Task<std::optional<Result<T>>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(task)), asio::use_future).get());
  };
  FakeChatServer srv;
  srv.push_status(200, "one");
  srv.push_status(200, "two");
  EXPECT_EQ(on_strand(fetch(post(srv.base_url() + "/a")))->body, "one");
  EXPECT_EQ(on_strand(fetch(post(srv.base_url() + "/b")))->body, "two");
  // An answer that came whole with its head frees its connection even when
  // its body is never read.
  auto head_only = [](std::string url) -> rt::Task<Result<unsigned>> {
    Request req;
    req.url = std::move(url);
    auto resp = co_await send(std::move(req));
    FENNOWL_CO_TRY(resp);
    co_return resp->status();
  };
  Server whole_answers(rt.executor());  // a whole answer goes out in one write
  whole_answers.route("GET", "/health", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    (void)co_await w.send(200, {}, "ok");
  });
  const auto health_url = fmt::format("http://127.0.0.1:{}/health", *whole_answers.listen("127.0.0.1", 0));
  EXPECT_EQ(*on_strand(head_only(health_url)), 200u);
  EXPECT_EQ(*on_strand(head_only(health_url)), 200u);
  EXPECT_EQ(whole_answers.accepted(), 1u);
  EXPECT_EQ(srv.connections(), 1u);

  // A read cancelled by the other side of a `||` ends at once; its
  // connection is not reused.
  ScriptedResponse stall;
  stall.pieces = {"first", "never"};
  stall.pause = 1h;
  srv.push(stall);
  auto r = on_strand(read_cancelled_by_timer(srv.base_url() + "/stall", 50ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << r.error().chain();
  EXPECT_TRUE(on_strand(http_get(srv.base_url() + "/health")).ok());
  EXPECT_EQ(srv.connections(), 2u);

  // The idle time-out bounds the wait for the next piece.
  srv.push(stall);
  auto stalled = [](std::string url) -> rt::Task<Result<std::string>> {
    Request req = post(std::move(url));
    req.idle_timeout = 50ms;
    auto resp = co_await send(std::move(req));
    FENNOWL_CO_TRY(resp);
    co_return co_await resp->read_to_end();
  };
  auto t = on_strand(stalled(srv.base_url() + "/stall"));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::timeout) << t.error().chain();

  // Many streams at once, each from a strand of its own.
  std::vector<std::string> pieces;
  for (int i = 0; i < 50; ++i) pieces.push_back(fmt::format("piece {} ", i));
  std::string whole;
  for (const auto& p : pieces) whole += p;
  for (int i = 0; i < 32; ++i) srv.push_sse_raw(pieces);
  std::vector<std::future<std::optional<Result<Response>>>> futures;
  auto one = [](std::string url) -> rt::Task<std::optional<Result<Response>>> {
    co_return co_await fetch(post(std::move(url)));
  };
  for (int i = 0; i < 32; ++i)
    futures.push_back(asio::co_spawn(asio::make_strand(rt.executor()), one(srv.base_url() + "/many"), asio::use_future));
  for (auto& f : futures) {
    auto got = f.get();
    ASSERT_TRUE(got->ok()) << got->error().chain();
    EXPECT_EQ((*got)->body, whole);
  }
}

// Exchange after exchange on one kept-alive connection, each from a strand
// of its own on a multi-thread runtime, each read is bounded by its own
// exchange's idle time-out: a shorter limit left from an earlier exchange
// cuts no later one short, and a limit shorter than one left pending is
// kept.
TEST(HttpClient, EachExchangeOnAKeptAliveConnectionHasItsOwnIdleLimit) {
  rt::Runtime rt(4, 1);
  auto on_strand = [&rt]<class T>(rt::Task<Result<T>> task) {
    auto wrapped = [](rt::Task<Result<T>> t) -> rt::Task<std::optional<Result<T>>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(asio::make_strand(rt.executor()), wrapped(std::move(task)), asio::use_future).get());
  };
  auto exchange = [](std::string url, std::chrono::milliseconds idle) -> rt::Task<Result<std::string>> {
    Request req = post(std::move(url));
    req.idle_timeout = idle;
    auto resp = co_await send(std::move(req));
    FENNOWL_CO_TRY(resp);
    co_return co_await resp->read_to_end();
  };
  FakeChatServer srv;
  srv.push_status(200, "short");
  ScriptedResponse slow;  // its second piece after a pause longer than the first exchange's limit
  slow.pieces = {"a", "b"};
  slow.pause = 250ms;
  srv.push(slow);
  srv.push_status(200, "long");
  ScriptedResponse stall;
  stall.pieces = {"first", "never"};
  stall.pause = 1h;
  srv.push(stall);

  EXPECT_EQ(*on_strand(exchange(srv.base_url() + "/1", 100ms)), "short");
  auto slow_answer = on_strand(exchange(srv.base_url() + "/2", 5s));
  ASSERT_TRUE(slow_answer.ok()) << slow_answer.error().chain();
  EXPECT_EQ(*slow_answer, "ab");
  EXPECT_EQ(*on_strand(exchange(srv.base_url() + "/3", 1h)), "long");
  const auto start = std::chrono::steady_clock::now();
  auto stalled = on_strand(exchange(srv.base_url() + "/4", 100ms));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind(), ErrorKind::timeout) << stalled.error().chain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(srv.connections(), 1u) << "the exchanges shared one connection";
}

TEST(HttpClient, ManyConcurrentRequestsOnAMultiThreadRuntime) {
  rt::Runtime rt(4, 1);
  FakeChatServer srv;
  ScriptedResponse hang;
  hang.hang = true;
  for (int i = 0; i < 20; ++i) srv.push(hang);
  auto one = [](std::string url, bool slow) -> rt::Task<std::optional<Result<Response>>> {
    Request req;
    req.method = slow ? "POST" : "GET";
    req.url = std::move(url);
    req.timeout = slow ? 50ms : 10s;
    co_return co_await fetch(std::move(req));
  };
  std::vector<std::future<std::optional<Result<Response>>>> futures;
  for (int i = 0; i < 40; ++i) {
    // Half of them go to a request the server never answers and time out.
    bool slow = i % 2 == 1;
    futures.push_back(asio::co_spawn(rt.executor(), one(srv.base_url() + (slow ? "/hang" : "/health"), slow),
                                     asio::use_future));
  }
  int ok = 0, timed_out = 0;
  for (auto& f : futures) {
    auto r = f.get();
    ok += r->ok() && (*r)->success();
    timed_out += !r->ok() && r->error().is(ErrorKind::timeout);
  }
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(timed_out, 20);
}

}  // namespace
}  // namespace fennowl::http::client_test
