#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/http_client.h"

namespace fennowl::http::server_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

template <class T>
Result<T> run(rt::Runtime& rt, rt::Task<Result<T>> task) {
  auto wrapped = [](rt::Task<Result<T>> t) -> rt::Task<std::optional<Result<T>>> { co_return co_await std::move(t); };
  return std::move(*rt.block_on(wrapped(std::move(task))));
}

// A plain blocking client socket for exchanges the HTTP client would not
// make (raw heads, half-sent requests, several requests on one connection).
class RawClient {
 public:
  explicit RawClient(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};  // a generous bound: a test that should get bytes never hangs
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until `marker` has arrived (or the end / the time bound).
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos && read_some()) {
    }
    auto at = received_.find(marker);
    std::string out = received_.substr(0, at == std::string::npos ? received_.size() : at + marker.size());
    received_.erase(0, out.size());
    return out;
  }
  // Reads until the server closes the connection.
  std::string read_to_close() {
    while (read_some()) {
    }
    return std::exchange(received_, {});
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only: the answer can still be read.
  void half_close() { ::shutdown(fd_, SHUT_WR); }
  // Urgent data would be read in line, among the answer's bytes.
  void urgent_in_line() {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  }
  // The last read ended with the server's regular close (not a reset or a
  // time-out).
  bool closed_cleanly() const { return clean_end_; }

 private:
  bool read_some() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    clean_end_ = n == 0;
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  bool clean_end_ = false;
  std::string received_;
};

struct TestServer {
  rt::Runtime rt{2, 1};
  Server server{rt.executor()};
  unsigned short port = 0;
  void listen() { port = *server.listen("127.0.0.1", 0); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

Request request(std::string method, std::string url, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = 20s;
  return r;
}

TEST(HttpServer, RoutesByMethodAndPathAndLeavesMissesToTheFallback) {
  TestServer t;
  t.server.route("GET", "/health", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    Headers headers = {{"Content-Type", "application/json"}, {"X-Path", std::string(req.path())}};
    std::string body = R"({"status":"ok"})";
    (void)co_await w.send(200, std::move(headers), std::move(body));
  });
  t.server.route("POST", "/echo", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024);
    std::string text = body ? *body : "?";
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.server.route("GET", "/empty", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    std::string ignored = "a 204 answer has no body";
    (void)co_await w.send(204, {}, std::move(ignored));
  });
  // The application's hooks: one adds a request id, the other copies it
  // onto every answer (misses included).
  t.server.on_request([](ServerRequest& req) {
    if (!req.header("x-request-id")) req.headers().emplace_back("x-request-id", "generated");
  });
  t.server.on_response([](const ServerRequest& req, ResponseHead& head) {
    if (!find_header(head.headers, "x-request-id")) head.headers.emplace_back("x-request-id", *req.header("x-request-id"));
  });
  t.listen();

  struct Case {
    std::string method;
    std::string path;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/empty", 204, ""},  // the next request goes on the same connection
      {"GET", "/health?verbose=1", 200, R"({"status":"ok"})"},
      {"POST", "/echo", 200, "hello"},
      {"POST", "/health", 405, ""},
      {"GET", "/echo", 405, ""},
      {"GET", "/nowhere", 404, ""},
      {"HEAD", "/health", 200, ""},  // the GET route without its body
  };
  for (const auto& c : cases) {
    auto r = run(t.rt, fetch(request(c.method, t.url(c.path), c.method == "POST" ? "hello" : "")));
    ASSERT_TRUE(r.ok()) << c.method << " " << c.path << ": " << r.error().chain();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(find_header(r->headers, "x-request-id"), "generated") << c.method << " " << c.path;
  }
  EXPECT_EQ(t.server.accepted(), 1u) << "every answer was framed right for keep-alive";
  auto head = run(t.rt, fetch(request("HEAD", t.url("/health"))));
  EXPECT_EQ(find_header(head->headers, "content-length"), "15") << "HEAD keeps the length of the GET body";
  EXPECT_EQ(find_header(head->headers, "x-path"), "/health");

  // The application can answer misses its own way.
  t.server.fallback([](ServerRequest&, ResponseWriter& w, RouteMiss miss) -> rt::Task<void> {
    std::string text = miss.method_not_allowed ? "method" : "path";
    (void)co_await w.send(miss.method_not_allowed ? 405 : 404, {}, std::move(text));
  });
  EXPECT_EQ(run(t.rt, fetch(request("GET", t.url("/x"))))->body, "path");
  EXPECT_EQ(run(t.rt, fetch(request("PUT", t.url("/echo"))))->body, "method");
}

TEST(HttpServer, BodyOverTheLimitIsADistinctErrorAndClosesTheConnection) {
  TestServer t;
  t.server.route("POST", "/upload", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(10);
    if (!body) {
      unsigned status = is_body_too_large(body.error()) ? 413 : 400;
      Headers headers = {{"Content-Type", "text/plain"}};
      std::string text = "Failed to buffer the request body: " + body.error().message();
      (void)co_await w.send(status, std::move(headers), std::move(text));
      co_return;
    }
    std::string text = fmt::format("{} bytes", body->size());
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.server.route("POST", "/ignore", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    std::string text = R"({"status":"ok"})";
    (void)co_await w.send(200, {}, std::move(text));
  });
  // A body limit far above the framing's: one piece of a chunked body's
  // framing (a size line with its extensions, or the last chunk's line with
  // the trailers) is bounded by the head's limit, 64 KiB.
  t.server.route("POST", "/roomy", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024 * 1024);
    if (!body) {
      unsigned status = is_body_too_large(body.error()) ? 413 : 400;
      std::string text = "Failed to buffer the request body: " + body.error().message();
      (void)co_await w.send(status, {}, std::move(text));
      co_return;
    }
    std::string text = fmt::format("{} bytes", body->size());
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.listen();

  struct Case {
    const char* name;
    std::string raw;
    std::string status_line;
    std::string body;
  };
  std::vector<Case> cases = {
      {"at the limit", "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK", "10 bytes"},
      {"one byte over", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
      {"chunked over", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
      {"malformed chunk", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", "Failed to buffer the request body: malformed request body"},
      // A chunked body's extensions and trailers count with its data.
      {"chunked with extensions and trailers within",
       "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;e\r\nab\r\n2\r\ncd\r\n0\r\nx-t: 1\r\n\r\n",
       "HTTP/1.1 200 OK", "4 bytes"},
      {"extensions over", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;abcdefgh\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
      {"trailers over", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nx-t: abcdefgh\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", "Failed to buffer the request body: length limit exceeded"},
  };
  {
    constexpr std::size_t kPiece = 64 * 1024;
    const std::string roomy = "POST /roomy HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string over = "HTTP/1.1 413 Payload Too Large";
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    // "2;eee...\r\n" is the extension's size and 4.
    auto ext_line = [](std::size_t line) { return "2;" + std::string(line - 4, 'e') + "\r\n"; };
    // "000...2\r\n".
    auto zeros_line = [](std::size_t line) { return std::string(line - 3, '0') + "2\r\n"; };
    // "0\r\nx-t: aaa...\r\n\r\n".
    auto last_with_trailer = [](std::size_t piece) { return "0\r\nx-t: " + std::string(piece - 12, 'a') + "\r\n\r\n"; };
    cases.push_back({"a first size line with extensions at 64 KiB", roomy + ext_line(kPiece) + "ab\r\n0\r\n\r\n", ok,
                     "2 bytes"});
    cases.push_back({"a first size line with extensions one over", roomy + ext_line(kPiece + 1) + "ab\r\n0\r\n\r\n",
                     over, too_large});
    cases.push_back({"a later size line with extensions at 64 KiB",
                     roomy + "1\r\nx\r\n" + ext_line(kPiece) + "ab\r\n0\r\n\r\n", ok, "3 bytes"});
    cases.push_back({"a later size line with extensions one over",
                     roomy + "1\r\nx\r\n" + ext_line(kPiece + 1) + "ab\r\n0\r\n\r\n", over, too_large});
    cases.push_back({"a size line of leading zeros at 64 KiB", roomy + zeros_line(kPiece) + "ab\r\n0\r\n\r\n", ok,
                     "2 bytes"});
    cases.push_back({"a size line of leading zeros one over", roomy + zeros_line(kPiece + 1) + "ab\r\n0\r\n\r\n",
                     over, too_large});
    cases.push_back({"the last chunk with trailers at 64 KiB", roomy + "2\r\nab\r\n" + last_with_trailer(kPiece), ok,
                     "2 bytes"});
    cases.push_back({"the last chunk with trailers one over", roomy + "2\r\nab\r\n" + last_with_trailer(kPiece + 1),
                     over, too_large});
    cases.push_back({"many trailer fields, 100 KB in all",
                     [&] {
                       std::string raw = roomy + "2\r\nab\r\n0\r\n";
                       for (int i = 0; i < 100; ++i) raw += "X-T: " + std::string(1000, 'a') + "\r\n";
                       return raw + "\r\n";
                     }(),
                     over, too_large});
  }
  for (const auto& c : cases) {
    RawClient raw(t.port);
    raw.send(c.raw);
    std::string answer = raw.read_to_close();
    EXPECT_THAT(answer, StartsWith(c.status_line)) << c.name;
    EXPECT_THAT(answer, testing::EndsWith("\r\n\r\n" + c.body)) << c.name;
    EXPECT_THAT(answer, HasSubstr("Connection: close")) << c.name;
  }

  // The same bound when the bytes come a few at a time.
  for (const auto& [extra, status_line] : {std::pair<std::size_t, const char*>{0, "HTTP/1.1 200 OK"},
                                           std::pair<std::size_t, const char*>{1, "HTTP/1.1 413 Payload Too Large"}}) {
    RawClient raw(t.port);
    raw.send("POST /roomy HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2;");
    const std::string ext(64 * 1024 - 4 + extra, 'e');
    for (std::size_t at = 0; at < ext.size(); at += 4096) {
      raw.send(std::string_view(ext).substr(at, 4096));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    raw.send("\r\nab\r\n0\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), StartsWith(status_line)) << "trickled, " << extra << " over";
  }

  // A client that waits for "100 Continue" gets it only when its body fits,
  // and the refusal without it when it does not.
  {
    RawClient raw(t.port);
    raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(raw.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.send("abc");
    EXPECT_THAT(raw.read_until("3 bytes"), StartsWith("HTTP/1.1 200 OK"));
  }
  {
    RawClient raw(t.port);
    raw.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3000000\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), StartsWith("HTTP/1.1 413 Payload Too Large"));
  }
  // A handler that never reads the body accepts any size.
  auto big = run(t.rt, fetch(request("POST", t.url("/ignore"), std::string(3 * 1024 * 1024, 'x'))));
  ASSERT_TRUE(big.ok()) << big.error().chain();
  EXPECT_EQ(big->body, R"({"status":"ok"})");
}

TEST(HttpServer, StreamedAnswersInEachFraming) {
  // Declared before the server: its handlers read the pieces until the
  // server is gone.
  const std::vector<std::string> pieces = {"data: a\n\n", "data: b\n\n", "data: [DONE]\n\n"};
  TestServer t;
  // `last`: the last piece goes with the end of the body (finish(piece)).
  auto streamer = [&pieces](BodyFraming framing, bool last = false) -> Handler {
    return [&pieces, framing, last](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
      ResponseHead head;
      head.headers = {{"Content-Type", "text/event-stream"}};
      BodyFraming f = framing;
      if (f.kind == BodyFraming::Kind::length)
        for (const auto& p : pieces) f.length += p.size();
      if (!co_await w.start(std::move(head), f)) co_return;
      for (std::size_t i = 0; i + (last ? 1 : 0) < pieces.size(); ++i)
        if (!co_await w.write(pieces[i])) co_return;
      if (last) {
        (void)co_await w.finish(pieces.back());
      } else {
        (void)co_await w.finish();
      }
    };
  };
  t.server.route("GET", "/chunked", streamer(BodyFraming::chunked()));
  t.server.route("GET", "/length", streamer(BodyFraming::with_length(0)));
  t.server.route("GET", "/close", streamer(BodyFraming::until_close()));
  t.server.route("GET", "/chunked-last", streamer(BodyFraming::chunked(), true));
  t.server.route("GET", "/length-last", streamer(BodyFraming::with_length(0), true));
  t.server.route("GET", "/close-last", streamer(BodyFraming::until_close(), true));
  // A last piece that leaves the announced length short aborts the answer.
  t.server.route("GET", "/short-last", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    if (!co_await w.start({}, BodyFraming::with_length(10))) co_return;
    (void)co_await w.finish("12345");
  });
  // A head held back goes out with what follows it: the first piece, the
  // end of an empty body, or ahead of an abort (an interrupted answer).
  t.server.route("GET", "/held", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    if (!w.start_held(ResponseHead(200, {{"X-Held", "1"}}))) co_return;
    if (req.target() == "/held?empty") {
      (void)co_await w.finish();
    } else if (req.target() == "/held?abort") {
      w.abort();
    } else {
      if (!co_await w.write("first")) co_return;
      (void)co_await w.finish("last");
    }
  });
  t.listen();
  for (const char* path : {"/chunked", "/length", "/close", "/chunked-last", "/length-last", "/close-last"}) {
    auto r = run(t.rt, fetch(request("GET", t.url(path))));
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().chain();
    EXPECT_EQ(r->body, "data: a\n\ndata: b\n\ndata: [DONE]\n\n") << path;
    EXPECT_EQ(find_header(r->headers, "content-type"), "text/event-stream") << path;
  }
  // On the wire: chunked framing for HTTP/1.1, the end of the connection
  // for HTTP/1.0, and no body for HEAD.
  {
    RawClient raw(t.port);
    raw.send("GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = raw.read_until("0\r\n\r\n");
    EXPECT_THAT(wire, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(wire, HasSubstr("\r\n\r\n9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n"));
  }
  {
    RawClient raw(t.port);
    raw.send("GET /chunked-last HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = raw.read_until("0\r\n\r\n");
    EXPECT_THAT(wire, HasSubstr("\r\n\r\n9\r\ndata: a\n\n\r\n9\r\ndata: b\n\n\r\ne\r\ndata: [DONE]\n\n\r\n0\r\n\r\n"));
    // The connection serves the next request.
    raw.send("GET /chunked-last HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.read_until("0\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
  }
  {
    RawClient raw(t.port);
    raw.send("GET /chunked-last HTTP/1.0\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), testing::EndsWith("\r\n\r\ndata: a\n\ndata: b\n\ndata: [DONE]\n\n"));
  }
  {
    RawClient raw(t.port);
    raw.send("HEAD /chunked-last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), testing::EndsWith("\r\n\r\n"));
  }
  {
    RawClient raw(t.port);
    raw.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = raw.read_until("0\r\n\r\n");
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(wire, HasSubstr("X-Held: 1\r\n"));
    EXPECT_THAT(wire, testing::EndsWith("\r\n\r\n5\r\nfirst\r\n4\r\nlast\r\n0\r\n\r\n"));
    raw.send("GET /held?empty HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.read_until("0\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"));
    raw.send("HEAD /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), testing::AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), testing::EndsWith("\r\n\r\n")));
  }
  {
    RawClient raw(t.port);
    raw.send("GET /held?abort HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = raw.read_to_close();
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(wire, testing::EndsWith("\r\n\r\n"));
  }
  auto short_last = run(t.rt, fetch(request("GET", t.url("/short-last"))));
  ASSERT_FALSE(short_last.ok());
  EXPECT_EQ(short_last.error().kind(), ErrorKind::closed);
  {
    RawClient raw(t.port);
    raw.send("GET /chunked HTTP/1.0\r\n\r\n");
    std::string wire = raw.read_to_close();
    EXPECT_THAT(wire, testing::Not(HasSubstr("chunked")));
    EXPECT_THAT(wire, testing::EndsWith("\r\n\r\ndata: a\n\ndata: b\n\ndata: [DONE]\n\n"));
  }
  {
    RawClient raw(t.port);
    raw.send("HEAD /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string wire = raw.read_to_close();
    EXPECT_THAT(wire, HasSubstr("Content-Length: 32\r\n"));
    EXPECT_THAT(wire, testing::EndsWith("\r\n\r\n"));
  }
}

TEST(HttpServer, WritesFailOnceTheClientHasGone) {
  TestServer t;
  std::promise<std::pair<Status, bool>> outcome;
  t.server.route("GET", "/stream", [&outcome](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head;
    Status st = co_await w.start(std::move(head), BodyFraming::chunked());
    // Keep writing until a write fails; the bound only keeps a broken
    // server from hanging the test.
    for (int i = 0; st && i < 5000; ++i) {
      st = co_await w.write("data: tick\n\n");
      if (st) co_await rt::sleep_for(2ms);
    }
    outcome.set_value({st, w.client_gone()});
  });
  t.listen();
  {
    RawClient raw(t.port);
    raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.read_until("data: tick\n\n"), StartsWith("HTTP/1.1 200 OK"));
  }  // the client goes away
  auto [st, gone] = outcome.get_future().get();
  ASSERT_FALSE(st.ok()) << "no write failed";
  EXPECT_EQ(st.error().kind(), ErrorKind::closed) << st.error().chain();
  EXPECT_TRUE(gone);
}

// A client that stays connected but stops reading is given up once a write
// has waited the write time-out: the write fails as for a client that left,
// and the connection is closed.
TEST(HttpServer, AClientThatStopsReadingIsGivenUpAfterTheWriteTimeout) {
  rt::Runtime rt{2, 1};
  ServerOptions options;
  options.write_timeout = 300ms;
  Server server{rt.executor(), options};
  std::promise<std::pair<Status, bool>> outcome;
  server.route("GET", "/flood", [&outcome](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head;
    Status st = co_await w.start(std::move(head), BodyFraming::chunked());
    const std::string piece(64 * 1024, 'x');
    // 1 GiB at most: far more than the socket buffers hold.
    for (int i = 0; st && i < 16 * 1024; ++i) st = co_await w.write(piece);
    outcome.set_value({st, w.client_gone()});
  });
  const unsigned short port = *server.listen("127.0.0.1", 0);
  RawClient raw(port);
  raw.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing more and keeps its connection open.
  auto got = outcome.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "the write waited for ever";
  auto [st, gone] = got.get();
  ASSERT_FALSE(st.ok()) << "every write succeeded";
  EXPECT_EQ(st.error().kind(), ErrorKind::closed) << st.error().chain();
  EXPECT_TRUE(gone);
  for (int i = 0; i < 200 && server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.connections(), 0u);
}

// A handler that writes nothing learns of the client going away by waiting
// for it; a wait that is cancelled ends without it.
TEST(HttpServer, AStreamingHandlerCanWaitForTheClientToGo) {
  namespace ops = boost::asio::experimental::awaitable_operators;
  TestServer t;
  std::promise<std::pair<std::size_t, bool>> outcome;
  std::promise<void> first_wait_over;
  t.server.route("GET", "/quiet", [&](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    using namespace ops;
    ResponseHead head;
    if (!co_await w.start(std::move(head), BodyFraming::chunked())) co_return;
    if (!co_await w.write("hello")) co_return;
    // Cancelled by the other side of a `||` while the client is there.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20ms);
    auto first = co_await (w.wait_client_gone() || timer.async_wait(boost::asio::use_awaitable));
    const bool gone_early = w.client_gone();
    first_wait_over.set_value();
    co_await w.wait_client_gone();
    outcome.set_value({first.index(), gone_early});
  });
  t.listen();
  auto got = outcome.get_future();
  {
    RawClient raw(t.port);
    raw.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.read_until("hello"), StartsWith("HTTP/1.1 200 OK"));
    first_wait_over.get_future().wait();
  }  // the client goes away
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the wait never ended";
  auto [which, gone_early] = got.get();
  EXPECT_EQ(which, 1u);
  EXPECT_FALSE(gone_early);
}

// Before its answer begins, a handler that has read the body learns of the
// client going away by waiting for it; a client that stays is answered and
// its connection serves the next request.
TEST(HttpServer, AHandlerLearnsOfAClientThatLeavesBeforeItsAnswer) {
  namespace ops = boost::asio::experimental::awaitable_operators;
  TestServer t;
  std::promise<bool> left;
  t.server.route("POST", "/slow", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    using namespace ops;
    auto body = co_await req.read_body(1024);
    if (!body) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *body == "leave" ? 10s : 100ms);
    auto first = co_await (w.wait_client_gone() || timer.async_wait(boost::asio::use_awaitable));
    if (*body == "leave") {
      left.set_value(first.index() == 0 && w.client_gone());
      co_return;
    }
    (void)co_await w.send(200, {}, "still here");
  });
  t.listen();
  {
    RawClient raw(t.port);
    raw.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nstay");
    EXPECT_THAT(raw.read_until("still here"), StartsWith("HTTP/1.1 200 OK"));
    raw.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nstay");
    EXPECT_THAT(raw.read_until("still here"), StartsWith("HTTP/1.1 200 OK"));
  }
  EXPECT_EQ(t.server.accepted(), 1u);
  auto got = left.get_future();
  {
    RawClient raw(t.port);
    raw.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nleave");
    std::this_thread::sleep_for(50ms);
  }  // the client goes away before any answer
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << "the wait never ended";
  EXPECT_TRUE(got.get());
}

// A client whose input ends while its request is served has gone, whether
// it closed its socket or only shut down its sending side: a handler that
// waits for it learns so at once, and the connection closes cleanly with
// nothing of the answer but what had gone out (a streamed head). An answer
// written without waiting still reaches a client that half-closed. Nothing
// but the answer is ever sent: a client that reads urgent data in line
// reads the answer's first byte first.
TEST(HttpServer, AClientWhoseInputEndsHasGone) {
  namespace ops = boost::asio::experimental::awaitable_operators;
  TestServer t;
  std::mutex mu;
  std::vector<bool> saw_gone;
  t.server.route("POST", "/wait", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    using namespace ops;
    auto body = co_await req.read_body(1024);
    if (!body) co_return;
    const bool stream = *body == "stream";
    if (stream && !co_await w.start(ResponseHead(200))) co_return;
    // Long enough never to run out in a passing run.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 20s);
    auto first = co_await (w.wait_client_gone() || timer.async_wait(boost::asio::use_awaitable));
    {
      std::lock_guard lock(mu);
      saw_gone.push_back(first.index() == 0 && w.client_gone());
    }
    if (first.index() == 0) co_return;
    if (stream) {
      (void)co_await w.finish("still here");
    } else {
      (void)co_await w.send(200, {}, "still here");
    }
  });
  t.server.route("POST", "/now", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    (void)co_await req.read_body(1024);
    (void)co_await w.send(200, {}, "at once");
  });
  t.listen();
  struct Case {
    std::string request;
    std::string answer;  // all the client reads
  };
  const std::string stream_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nwhole", ""},
      {"POST /wait HTTP/1.0\r\nContent-Length: 5\r\n\r\nwhole", ""},
      {"POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nstream", stream_head},
      {"POST /now HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nat once"},
      {"POST /now HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nat once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient raw(t.port);
    raw.urgent_in_line();
    raw.send(c.request);
    raw.half_close();
    EXPECT_EQ(raw.read_to_close(), c.answer);
    EXPECT_TRUE(raw.closed_cleanly());
  }
  for (const char* body : {"whole", "stream"}) {
    SCOPED_TRACE(body);
    RawClient raw(t.port);
    raw.send(fmt::format("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", std::strlen(body), body));
    std::this_thread::sleep_for(50ms);
    raw.close();
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (saw_gone.size() == 5) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }()) << "a wait never ended";
  std::lock_guard lock(mu);
  EXPECT_EQ(saw_gone, std::vector<bool>(5, true));
}

// Under a ClientWatch, a client that closes its connection, or only ends
// its input, cancels what the handler awaits, before its answer or during
// a streamed one; one that stays is answered, and a kept-alive
// connection's next request is served with nothing cancelled.
TEST(HttpServer, AClientWatchCancelsWhatTheHandlerAwaitsWhenTheClientLeaves) {
  TestServer t;
  struct Seen {
    bool cancelled = false;
    bool gone = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  t.server.route("POST", "/wait", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024);
    if (!body) co_return;
    const bool stream = body->starts_with("stream");
    const bool long_wait = body->ends_with("long");
    if (stream && !co_await w.start(ResponseHead(200))) co_return;
    if (stream && !co_await w.write("begun;")) co_return;
    boost::system::error_code ec;
    {
      const auto watch = w.cancel_on_client_gone();
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, long_wait ? 20s : 100ms);
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    {
      std::lock_guard lock(mu);
      seen.push_back({ec == boost::asio::error::operation_aborted, w.client_gone()});
    }
    if (w.client_gone()) co_return;
    // Nothing is left cancelled: a wait after the watch runs its course.
    boost::asio::steady_timer after(co_await boost::asio::this_coro::executor, 1ms);
    co_await after.async_wait(boost::asio::use_awaitable);
    if (stream) {
      (void)co_await w.finish("still here");
    } else {
      (void)co_await w.send(200, {}, "still here");
    }
  });
  t.listen();
  auto seen_count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  {
    RawClient raw(t.port);
    for (const char* body : {"whole", "stream"}) {
      raw.send(fmt::format("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", std::strlen(body), body));
      EXPECT_THAT(raw.read_until("still here"), StartsWith("HTTP/1.1 200 OK"));
    }
    raw.send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nwhole-long");
    raw.half_close();
    // Nothing after the end of the streamed answer before.
    EXPECT_EQ(raw.read_to_close(), "\r\n0\r\n\r\n");
  }
  EXPECT_EQ(t.server.accepted(), 1u);
  const auto start = std::chrono::steady_clock::now();
  for (const char* body : {"whole-long", "stream-long"}) {
    SCOPED_TRACE(body);
    const std::size_t before = seen_count();
    RawClient raw(t.port);
    raw.send(fmt::format("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", std::strlen(body), body));
    if (std::string_view(body).starts_with("stream")) {
      EXPECT_THAT(raw.read_until("begun;"), StartsWith("HTTP/1.1 200 OK"));
    } else {
      std::this_thread::sleep_for(50ms);
    }
    raw.close();
    for (int i = 0; i < 1000 && seen_count() == before; ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "a wait ran its course";
  for (int i = 0; i < 500 && t.server.connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.server.connections(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(seen[i].cancelled) << i;
    EXPECT_FALSE(seen[i].gone) << i;
  }
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(seen[i].cancelled) << i;
    EXPECT_TRUE(seen[i].gone) << i;
  }
}

TEST(HttpServer, AnAbortedStreamIsAnInterruptedAnswer) {
  TestServer t;
  t.server.route("GET", "/cut", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    if (co_await w.start({}, BodyFraming::chunked()) && co_await w.write("data: partial\n\n")) w.abort();
  });
  t.server.route("GET", "/throws", [](ServerRequest&, ResponseWriter&) -> rt::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  t.server.route("GET", "/silent", [](ServerRequest&, ResponseWriter&) -> rt::Task<void> { co_return; });
  t.listen();
  auto cut = run(t.rt, fetch(request("GET", t.url("/cut"))));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind(), ErrorKind::closed);
  // A handler that fails or answers nothing leaves a 500.
  EXPECT_EQ(run(t.rt, fetch(request("GET", t.url("/throws"))))->status, 500u);
  EXPECT_EQ(run(t.rt, fetch(request("GET", t.url("/silent"))))->status, 500u);
}

TEST(HttpServer, KeepAliveAndItsEnds) {
  TestServer t;
  t.server.route("GET", "/n", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    std::string text = req.target();
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.listen();
  {
    // Two requests sent at once on one connection: two answers, in order.
    RawClient raw(t.port);
    raw.send("GET /n?1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n?2 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(raw.read_until("/n?1"), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(raw.read_until("/n?2"), StartsWith("HTTP/1.1 200 OK"));
    raw.send("GET /n?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string last = raw.read_to_close();
    EXPECT_THAT(last, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(last, testing::EndsWith("/n?3"));
  }
  EXPECT_EQ(t.server.accepted(), 1u);
  {
    RawClient raw(t.port);
    raw.send("GET /n HTTP/1.0\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), testing::EndsWith("/n"));
  }
  {
    RawClient raw(t.port);
    raw.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), StartsWith("HTTP/1.1 400 Bad Request"));
  }
  {
    RawClient raw(t.port);
    raw.send("GET /n HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), StartsWith("HTTP/1.1 431"));
  }
}

// A head whose body's length cannot be told from it (a transfer coding
// other than chunked alone, any coding on HTTP/1.0) or whose Host is
// missing on HTTP/1.1 or given twice is answered 400 by the server itself
// and its connection closed: its body is never read as a request of its
// own. The server's own answers carry what the error hook gives them.
TEST(HttpServer, HeadsTheServerCannotReadAreRefusedAndTheirBodiesNeverRead) {
  TestServer t;
  std::atomic<int> handled{0};
  t.server.route("POST", "/in", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    ++handled;
    auto body = co_await req.read_body(1024);
    std::string text = body ? *body : std::string("unread");
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.server.route("GET", "/health", [&](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ++handled;
    (void)co_await w.send(200, {}, "smuggled");
  });
  t.server.on_error_answer([](const ErrorAnswer& e, Headers& headers, std::string& body) {
    headers.emplace_back("Content-Type", "text/plain");
    body = fmt::format("{} [{}] {}", e.status, e.path, e.message);
  });
  t.listen();
  const std::string inner = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    std::string head_lines;
    std::string body;
    std::string version;
    std::string message;  // empty: the parser's own
  };
  const std::string coding = "unsupported transfer coding";
  const std::vector<Case> cases = {
      {"Host: x\r\nTransfer-Encoding: gzip\r\n", inner, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: chunked, gzip\r\n", chunked, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", chunked, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: identity\r\n", inner, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: xchunked\r\n", inner, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", chunked, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: \r\n", inner, "1.1", coding},
      {"Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunked, "1.1", ""},
      {"Transfer-Encoding: chunked\r\n", chunked, "1.0", coding},
      {"Content-Length: 33\r\n", inner, "1.1", "no Host header"},
      {"Host: x\r\nHost: y\r\nContent-Length: 33\r\n", inner, "1.1", "more than one Host header"},
      {"Host: x\r\nHost: x\r\nContent-Length: 33\r\n", inner, "1.0", "more than one Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head_lines + c.version);
    RawClient raw(t.port);
    raw.send(fmt::format("POST /in HTTP/{}\r\n{}\r\n{}", c.version, c.head_lines, c.body));
    const std::string answer = raw.read_to_close();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
    const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    if (c.message.empty()) {
      EXPECT_THAT(body, StartsWith("400 [] "));
    } else {
      EXPECT_EQ(body, "400 [/in] " + c.message);
    }
  }
  EXPECT_EQ(handled, 0);
  // Chunked alone (in any case) is read, and the request after its body.
  {
    RawClient raw(t.port);
    raw.send("POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + inner);
    EXPECT_THAT(raw.read_until("abc"), StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(raw.read_until("smuggled"), StartsWith("HTTP/1.1 200 OK"));
  }
  EXPECT_EQ(handled, 2);
  // A head over its limit: 431, shaped alike, its path unknown.
  {
    RawClient raw(t.port);
    raw.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    EXPECT_THAT(raw.read_to_close(), testing::EndsWith("\r\n\r\n431 [] header limit exceeded"));
  }
}

TEST(HttpServer, ListensOnAnEphemeralPortAndRefusesATakenOne) {
  TestServer t;
  t.listen();
  EXPECT_NE(t.port, 0);
  Server other(t.rt.executor());
  auto taken = other.listen("127.0.0.1", t.port);
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error().chain(), StartsWith(fmt::format("cannot listen on 127.0.0.1:{}: bind: ", t.port)));
  EXPECT_FALSE(other.listen("not an address", 0).ok());
}

TEST(HttpServer, GracefulStopFinishesTheAnswerInProgress) {
  TestServer t;
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  t.server.route("GET", "/slow", [&](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    ResponseHead head;
    if (!co_await w.start(std::move(head), BodyFraming::chunked())) co_return;
    (void)co_await w.write("begun ");
    started = true;
    while (!release) co_await rt::sleep_for(1ms);
    (void)co_await w.write("and done");
    (void)co_await w.finish();
  });
  t.server.route("GET", "/fast", [](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    std::string text = "fast";
    (void)co_await w.send(200, {}, std::move(text));
  });
  t.listen();

  RawClient idle(t.port);  // a kept-alive connection between requests
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle.read_until("fast"), StartsWith("HTTP/1.1 200 OK"));

  RawClient busy(t.port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(busy.read_until("begun "), StartsWith("HTTP/1.1 200 OK"));
  while (!started) std::this_thread::sleep_for(1ms);

  auto stopped = asio::co_spawn(t.rt.executor(), t.server.stop(60s), asio::use_future);
  EXPECT_EQ(idle.read_to_close(), "") << "the idle connection is closed at once";
  EXPECT_FALSE(t.server.listening());
  RawClient late(t.port);
  EXPECT_FALSE(late.connected()) << "no new connections";

  release = true;
  std::string rest = busy.read_to_close();
  EXPECT_THAT(rest, HasSubstr("and done"));
  EXPECT_THAT(rest, testing::EndsWith("0\r\n\r\n")) << "the answer in progress ends regularly";
  stopped.get();
  EXPECT_EQ(t.server.connections(), 0u);
}


// Connections spread over event loops of their own: each connection is
// served on one loop, and an exchange its handler makes upstream (through
// the loop's own connection pool) runs there too; the answers are those of
// a server on the shared runtime.
TEST(HttpServer, ConnectionsOnEventLoopsStayOnTheirThread) {
  TestServer upstream;
  upstream.server.route("POST", "/echo", [](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024);
    std::string text = body ? *body : std::string("?");
    (void)co_await w.send(200, {}, std::move(text));
  });
  upstream.listen();

  rt::Runtime rt{1, 1};
  rt::EventLoops loops{2};
  ServerOptions options;
  options.connection_executors = loops.executors();
  Server server(rt.executor(), options);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> moved{0};
  server.route("GET", "/relay", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    const auto before = std::this_thread::get_id();
    auto exchange = fetch(request("POST", upstream.url("/echo"), req.target()));
    auto answer = co_await std::move(exchange);
    if (std::this_thread::get_id() != before) ++moved;
    {
      std::lock_guard lock(mu);
      threads.insert(before);
    }
    const std::string text = answer ? answer->body : answer.error().chain();
    ResponseHead head(200);
    if (!co_await w.start(std::move(head))) co_return;
    (void)co_await w.write(text);
    (void)co_await w.finish();
  });
  const unsigned short port = *server.listen("127.0.0.1", 0);

  // Several connections at once, a few requests each (kept alive).
  std::vector<std::future<std::string>> answers;
  for (int c = 0; c < 4; ++c)
    answers.push_back(std::async(std::launch::async, [port, c] {
      RawClient raw(port);
      std::string all;
      for (int i = 0; i < 3; ++i) {
        const std::string marker = fmt::format("/relay?c={}&i={}", c, i);
        raw.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", marker));
        std::string one = raw.read_until(marker + "\r\n0\r\n\r\n");
        all += one.starts_with("HTTP/1.1 200 OK") ? marker : "bad: " + one;
        all += ' ';
      }
      return all;
    }));
  for (int c = 0; c < 4; ++c)
    EXPECT_EQ(answers[static_cast<std::size_t>(c)].get(),
              fmt::format("/relay?c={0}&i=0 /relay?c={0}&i=1 /relay?c={0}&i=2 ", c));
  EXPECT_EQ(moved.load(), 0) << "a handler resumes on its connection's thread";
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 2u) << "the connections are spread over the loops";
}


// A request that arrives on a connection of a loop busier than another is
// served on the other: the connection moves there with the bytes it has
// read (its body, a next request sent at once) and goes on there.
TEST(HttpServer, ARequestOnABusyLoopMovesToAnIdleOne) {
  rt::Runtime rt{1, 1};
  rt::EventLoops loops{2};
  ServerOptions options;
  options.connection_executors = loops.executors();
  Server server(rt.executor(), options);
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::mutex mu;
  std::map<std::string, std::thread::id> where;
  server.route("GET", "/hold", [&](ServerRequest&, ResponseWriter& w) -> rt::Task<void> {
    {
      std::lock_guard lock(mu);
      where["hold"] = std::this_thread::get_id();
    }
    ResponseHead head(200);
    if (!co_await w.start(std::move(head))) co_return;
    (void)co_await w.write("begun ");
    holding = true;
    while (!release) co_await rt::sleep_for(1ms);
    (void)co_await w.write("done");
    (void)co_await w.finish();
  });
  server.route("POST", "/echo", [&](ServerRequest& req, ResponseWriter& w) -> rt::Task<void> {
    auto body = co_await req.read_body(1024);
    std::string text = body ? *body : std::string("?");
    {
      std::lock_guard lock(mu);
      where[text] = std::this_thread::get_id();
    }
    (void)co_await w.send(200, {}, std::move(text));
  });
  const unsigned short port = *server.listen("127.0.0.1", 0);

  // Connections are given to the loops in turn: the first and the third
  // to the first loop, the second to the other.
  RawClient first(port), second(port), third(port);
  while (server.accepted() < 3) std::this_thread::sleep_for(1ms);
  // (Closed after its answer: the close comes after the loop has stopped
  // counting the request.)
  second.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond");
  EXPECT_THAT(second.read_to_close(), StartsWith("HTTP/1.1 200 OK"));
  first.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(first.read_until("begun "), StartsWith("HTTP/1.1 200 OK"));
  while (!holding) std::this_thread::sleep_for(1ms);

  // The first loop serves the held answer, the other nothing: the third
  // connection's request goes there, and so does the one after it.
  third.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nthird"
             "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext");
  EXPECT_THAT(third.read_until("third"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(third.read_until("next"), StartsWith("HTTP/1.1 200 OK"));
  third.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlater");
  std::string last = third.read_to_close();
  EXPECT_THAT(last, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(last, testing::EndsWith("later"));

  release = true;
  EXPECT_THAT(first.read_until("0\r\n\r\n"), HasSubstr("done"));
  std::lock_guard lock(mu);
  EXPECT_NE(where["hold"], where["second"]);
  EXPECT_EQ(where["third"], where["second"]);
  EXPECT_EQ(where["next"], where["second"]);
  EXPECT_EQ(where["later"], where["second"]);
}

}  // namespace
}  // namespace fennowl::http::server_test
