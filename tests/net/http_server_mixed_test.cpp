// The HTTP server under mixed traffic, as the proxy runs it (connections on
// several event loops, a request on a busy loop moved to an idle one):
// streams relayed from a slow upstream under a client watch (read to their
// end, or left by their client in the middle) and at the same time answers
// that need no waiting, the server's own refusals, keep-alive, Connection:
// close, HTTP/1.0 and half-closed clients, round after round. Every answer
// must arrive whole, and the server must go on serving.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "mixed_traffic.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace fennowl::http::server_mixed_test {
namespace {

using namespace std::chrono_literals;
using test::mixed::Exchange;
using test::mixed::Visit;

// Ends the answer of SlowUpstream: finding it in a relayed body shows that the stream came through
// to its end. It must match what the handler's last pass formats, so a change to the count of
// pieces there needs a change here.
constexpr std::string_view kLastPiece = "piece 5;";

// An upstream whose answer comes in pieces, 10 ms apart.
struct SlowUpstream {
  // Declared before the server, which runs on its executor, and so destroyed after it.
  rt::Runtime rt{2, 1};
  Server server{rt.executor()};
  unsigned short port = 0;
  SlowUpstream() {
    server.route("GET", "/slow", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
      ResponseHead head(200);
      if (!co_await w.start(std::move(head))) co_return;
      for (int i = 1; i <= 5; ++i) {
        // No wait before the first piece: the five pieces have four waits between them, so an
        // answer takes at least 40 ms. The visits that leave after the first piece and the stop at
        // the end of the test rely on that time.
        if (i > 1) co_await rt::sleep_for(10ms);
        if (!co_await w.write(fmt::format("piece {};", i))) co_return;
      }
      (void)co_await w.finish();
    });
    port = *server.listen("127.0.0.1", 0);
  }
};

// Relays the upstream's answer while the client waits: the client going
// away cancels the upstream exchange.
rt::Task<void> relay(std::string url, ResponseWriter& w) {
  // Kept in a local so that the watch covers both the wait for the upstream's head and each wait
  // for a piece.
  const auto watch = w.cancel_on_client_gone();
  Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = 20s;
  auto sending = send(std::move(req));
  auto sent = co_await std::move(sending);
  // Nothing has gone to the client yet, so a failed upstream can still become a 502. When the
  // client has gone there is nobody to answer.
  if (!sent) {
    if (w.client_gone()) {
      w.abort();
    } else {
      (void)co_await w.send(502, {}, sent.error().chain());
    }
    co_return;
  }
  ResponseHead head(200);
  if (!co_await w.start(std::move(head))) co_return;
  for (;;) {
    auto piece = co_await sent->next_piece();
    // The 200 is already out, so the failure cannot be told by a status. Aborting leaves the body
    // without its regular end, where finish() would make a cut answer look whole.
    if (!piece) {
      w.abort();
      co_return;
    }
    // Two levels: an outer failure is a broken exchange, an empty inner value is the regular end
    // of the body.
    if (!*piece) break;
    if (!co_await w.write(**piece)) co_return;
  }
  (void)co_await w.finish();
}

// Builds the request's bytes. `extra` goes in as it stands, so each header line in it must bring
// its own CRLF. Only POST gets a Content-Length: "hello" gives 5, and an empty POST body gives 0.
std::string wire(std::string_view method, std::string_view path, std::string_view version = "1.1",
                 std::string_view extra = "", std::string_view body = "") {
  std::string framing;
  if (method == "POST") framing = fmt::format("Content-Length: {}\r\n", body.size());
  return fmt::format("{} {} HTTP/{}\r\nHost: x\r\n{}{}\r\n{}", method, path, version, extra, framing, body);
}

std::vector<Visit> visit_kinds() {
  std::vector<Visit> kinds;
  const std::string last(kLastPiece);
  for (const std::string_view method : {"GET", "POST"}) {
    const std::string name = fmt::format("{} stream", method);
    const std::string body = method == "POST" ? "question" : "";
    kinds.push_back({name + ", kept alive",
                     {{wire(method, "/stream", "1.1", "", body), 200, last}, {wire("GET", "/health"), 200, "ok"}}});
    kinds.push_back({name + ", Connection: close",
                     {{wire(method, "/stream", "1.1", "Connection: close\r\n", body), 200, last}},
                     Visit::End::close,
                     "",
                     true});
    // HTTP/1.0 has no chunked coding, so a stream of unknown length can end only with its
    // connection.
    kinds.push_back({name + ", HTTP/1.0", {{wire(method, "/stream", "1.0", "", body), 200, last}}, Visit::End::close, "", true});
    // No last piece is asked for here: the client leaves at "piece 1;", while the upstream still
    // has four pieces and their waits to go.
    kinds.push_back({name + " left by its client", {{wire(method, "/stream", "1.1", "", body), 200}}, Visit::End::leave, "piece 1;"});
    kinds.push_back(
        {name + ", half-closed client", {{wire(method, "/stream", "1.1", "", body), 200, last}}, Visit::End::half_close});
  }
  // An answer made without the upstream. `body_has` is a part of the body, not the whole: "ok"
  // stands for {"status":"ok"}.
  struct Own {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string body_has;
  };
  const std::vector<Own> own = {
      {"404", "GET", "/nope", "", 404, ""},
      {"405", "DELETE", "/stream", "", 405, ""},
      {"403", "GET", "/forbidden", "", 403, "refused"},
      {"echo", "POST", "/echo", "hello", 200, "hello"},
      {"health", "GET", "/health", "", 200, "ok"},
      {"HEAD health", "HEAD", "/health", "", 200, ""},
  };
  for (const Own& o : own) {
    const std::string name = o.name;
    // The last value marks HEAD, whose answer may announce the length of the GET body but carries
    // no body to read.
    Exchange x{wire(o.method, o.path, "1.1", "", o.body), o.status, o.body_has, o.method == "HEAD"};
    kinds.push_back({name + ", kept alive", {x, {wire("GET", "/nope"), 404}}});
    // The copies change the request's bytes alone; the expected status, text and HEAD mark stay
    // those of `x`.
    Exchange closing = x;
    closing.request = wire(o.method, o.path, "1.1", "Connection: close\r\n", o.body);
    kinds.push_back({name + ", Connection: close", {closing}, Visit::End::close, "", true});
    Exchange old = x;
    old.request = wire(o.method, o.path, "1.0", "", o.body);
    kinds.push_back({name + ", HTTP/1.0", {old}, Visit::End::close, "", true});
    kinds.push_back({name + ", half-closed client", {x}, Visit::End::half_close});
  }
  // Answers that end their connection whatever the request asked.
  kinds.push_back({"413", {{"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 413}}, Visit::End::close, "", true});
  // 70 KiB in one header field is over the head's limit of 64 KiB, so the request is refused
  // before any route is chosen.
  kinds.push_back(
      {"431", {{wire("GET", "/health", "1.1", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431}}, Visit::End::close, "", true});
  // "Host x" lacks its colon, so the head cannot be parsed.
  kinds.push_back({"400", {{"GET /health HTTP/1.1\r\nHost x\r\n\r\n", 400}}, Visit::End::close, "", true});
  return kinds;
}

TEST(HttpServerMixedTraffic, EveryAnswerArrivesWholeAndTheServerGoesOn) {
  // Declared first and so destroyed last: the relays need it as long as the server lives.
  SlowUpstream upstream;
  const std::string upstream_url = fmt::format("http://127.0.0.1:{}/slow", upstream.port);

  rt::Runtime rt{1, 1};
  rt::EventLoops loops{4};
  ServerOptions options;
  options.connection_executors = loops.executors();
  // A relayed stream holds two sockets, the client's and the one to the upstream.
  options.descriptors_per_connection = 2;
  auto server = std::make_unique<Server>(rt.executor(), options);
  // The URL is captured by value because the handler outlives this statement and is registered
  // twice; each call gives relay() a copy of its own.
  auto stream = [upstream_url](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    // The body is read to its end before the relay puts its watch on the client. "question" is 8
    // bytes, well within the limit.
    auto body = co_await req.read_body(1024);
    if (!body) co_return;
    co_await relay(upstream_url, w);
  };
  server->route("GET", "/stream", stream);
  server->route("POST", "/stream", stream);
  server->route("POST", "/echo", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024);
    if (!body) {
      // Only a body over the 1024 bytes is a 413, as with the announced 100000; another failure to
      // read it is a 400.
      const unsigned status = is_body_too_large(body.error()) ? 413 : 400;
      (void)co_await w.send(status, {}, body.error().message());
      co_return;
    }
    (void)co_await w.send(200, {}, std::move(*body));
  });
  server->route("GET", "/forbidden", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    std::string body = "refused";
    (void)co_await w.send(403, {}, std::move(body));
  });
  server->route("GET", "/health", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head(200, Headers{{std::string("Content-Type"), std::string("application/json")}});
    std::string body = R"({"status":"ok"})";
    (void)co_await w.send(std::move(head), std::move(body));
  });
  const unsigned short port = *server->listen("127.0.0.1", 0);

  const auto kinds = visit_kinds();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto faults = test::mixed::run_visits(port, test::mixed::round_of(kinds, 300), 48);
    // The message is built only when the expectation fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  }

  // A graceful stop then ends a stream still in flight within its grace and
  // a short while, and finds every connection gone.
  for (int i = 0; i < 2000 && server->connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  // The client runs on its own thread because this one has to call stop() while the stream is
  // going on.
  std::thread late([port] {
    // The client would stay until the last piece. Its outcome is ignored, as the stop may cut the
    // stream first.
    Visit held{"held", {{wire("GET", "/stream"), 200}}, Visit::End::leave, std::string(kLastPiece)};
    (void)test::mixed::run_visit(port, held);
  });
  while (server->connections() == 0) std::this_thread::sleep_for(1ms);
  // Lets the stream get under way: 20 ms is about half of the 40 ms it takes at least, so with a
  // grace of 1 ms the stop meets it unfinished.
  std::this_thread::sleep_for(20ms);
  auto stopping = server->stop(1ms);
  rt.block_on(std::move(stopping));
  // Checked with no further wait, so stop() itself must have seen the connections end. An
  // expectation that returned here would leave the thread unjoined and end the process.
  EXPECT_EQ(server->connections(), 0u);
  late.join();
  // Destroys the server while its runtime, its loops and the upstream are all still there.
  server.reset();
}

}  // namespace
}  // namespace fennowl::http::server_mixed_test
