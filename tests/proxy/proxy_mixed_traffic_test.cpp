// The built fennowl-proxy under mixed traffic: streams to slow upstreams on
// every road (read to their end, or left by their client in the middle),
// and at the same time every answer the proxy gives by itself, on kept-alive
// connections, with Connection: close and over HTTP/1.0, from clients that
// half-close; round after round. The program must stay up and every answer
// must arrive whole. Also: the program's end on SIGTERM and SIGINT.
#include <signal.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/held_stream_server.h"
#include "mixed_traffic.h"
#include "program_fixture.h"

namespace fennowl::proxy {
namespace mixed_traffic_tests {

using namespace std::chrono_literals;
using fakes::FakeChatServer;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using test::mixed::Exchange;
using test::mixed::Visit;

// A chat-completions stream of a few pieces, `pause` apart.
ScriptedResponse chat_stream(std::chrono::milliseconds pause) {
  ScriptedResponse s;
  s.headers = {{"Content-Type", "text/event-stream"}};
  for (const char* part : {"Hel", "lo", " the", "re"}) s.pieces.push_back(fakes::sse::content(part) + "\n\n");
  s.pieces.push_back(fakes::sse::finish("stop") + "\n\n");
  s.pieces.push_back(fakes::sse::done() + "\n\n");
  s.pause = pause;
  return s;
}

// A messages stream as an Anthropic remote sends it.
ScriptedResponse messages_stream(std::chrono::milliseconds pause) {
  auto event = [](std::string_view name, const nlohmann::json& data) {
    return fmt::format("event: {}\ndata: {}\n\n", name, data.dump());
  };
  ScriptedResponse s;
  s.headers = {{"Content-Type", "text/event-stream"}};
  s.pieces.push_back(event("message_start", {{"type", "message_start"},
                                             {"message",
                                              {{"id", "msg_1"},
                                               {"type", "message"},
                                               {"role", "assistant"},
                                               {"model", "remote-model"},
                                               {"content", nlohmann::json::array()},
                                               {"stop_reason", nullptr},
                                               {"usage", {{"input_tokens", 1}, {"output_tokens", 0}}}}}}));
  s.pieces.push_back(event("content_block_start", {{"type", "content_block_start"},
                                                   {"index", 0},
                                                   {"content_block", {{"type", "text"}, {"text", ""}}}}));
  for (const char* part : {"Hel", "lo", " there"})
    s.pieces.push_back(event("content_block_delta", {{"type", "content_block_delta"},
                                                     {"index", 0},
                                                     {"delta", {{"type", "text_delta"}, {"text", part}}}}));
  s.pieces.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  s.pieces.push_back(event("message_delta", {{"type", "message_delta"},
                                             {"delta", {{"stop_reason", "end_turn"}}},
                                             {"usage", {{"output_tokens", 3}}}}));
  s.pieces.push_back(event("message_stop", {{"type", "message_stop"}}));
  s.pause = pause;
  return s;
}

// A request on the wire: HTTP/`version`, with `extra` header lines and a
// JSON body when one is given.
std::string wire(std::string_view method, std::string_view path, std::string_view version = "1.1",
                 std::string_view extra = "", std::string_view body = "") {
  std::string framing;
  if (!body.empty() || method == "POST")
    framing = fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  return fmt::format("{} {} HTTP/{}\r\nHost: 127.0.0.1\r\n{}{}\r\n{}", method, path, version, extra, framing, body);
}

std::string stream_body(std::string_view path, std::string_view model) {
  nlohmann::json body = {{"model", model}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}};
  if (path == "/v1/messages") body["max_tokens"] = 16;
  return body.dump();
}

// Every kind of visit, once.
std::vector<Visit> visit_kinds() {
  std::vector<Visit> kinds;
  // Streams on each road: the local server (a messages request translated,
  // a chat completion relayed) and the Anthropic remote.
  struct Road {
    const char* name;
    const char* path;
    const char* model;
    const char* last;  // what the whole stream ends with
  };
  const std::vector<Road> roads = {{"messages local", "/v1/messages", "local", "message_stop"},
                                   {"messages remote", "/v1/messages", "cloud", "message_stop"},
                                   {"chat local", "/v1/chat/completions", "local", "data: [DONE]"}};
  for (const Road& road : roads) {
    const std::string body = stream_body(road.path, road.model);
    const std::string name = road.name;
    // Read to the end, then a health request on the same connection.
    kinds.push_back({name + " stream, kept alive",
                     {{wire("POST", road.path, "1.1", "", body), 200, road.last},
                      {wire("GET", "/health"), 200, "\"status\""}}});
    kinds.push_back({name + " stream, Connection: close",
                     {{wire("POST", road.path, "1.1", "Connection: close\r\n", body), 200, road.last}},
                     Visit::End::close,
                     "",
                     true});
    kinds.push_back(
        {name + " stream, HTTP/1.0", {{wire("POST", road.path, "1.0", "", body), 200, road.last}}, Visit::End::close, "", true});
    kinds.push_back({name + " stream left by its client",
                     {{wire("POST", road.path, "1.1", "", body), 200}},
                     Visit::End::leave,
                     "data: "});
    kinds.push_back({name + " stream, half-closed client", {{wire("POST", road.path, "1.1", "", body), 200, road.last}},
                     Visit::End::half_close});
  }
  // Every answer the proxy gives by itself, kept alive (a second request
  // after it), with Connection: close and over HTTP/1.0.
  struct Own {
    const char* name;
    std::string method;
    std::string path;
    std::string extra;
    std::string body;
    unsigned status;
    std::string body_has;
    bool always_closes = false;  // the proxy ends the connection after it
  };
  const std::string big_header = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  const std::vector<Own> own = {
      {"404", "GET", "/nope", "", "", 404, ""},
      {"405", "GET", "/v1/messages", "", "", 405, ""},
      {"400 (not JSON)", "POST", "/v1/chat/completions", "", "{not json", 400, "invalid_request_error"},
      {"400 (messages not a list)", "POST", "/v1/messages", "", R"({"model":"local","messages":"hi","max_tokens":16})",
       400, "invalid_request_error"},
      {"403 (foreign origin)", "GET", "/health", "Origin: http://example.com\r\n", "", 403, "cross-origin"},
      {"event logging", "POST", "/api/event_logging/batch", "", R"({"events":[]})", 200, "ok"},
      {"health", "GET", "/health", "", "", 200, "\"status\""},
  };
  for (const Own& o : own) {
    const std::string name = o.name;
    kinds.push_back({name + ", kept alive",
                     {{wire(o.method, o.path, "1.1", o.extra, o.body), o.status, o.body_has},
                      {wire("GET", "/nope"), 404}}});
    kinds.push_back({name + ", Connection: close",
                     {{wire(o.method, o.path, "1.1", o.extra + "Connection: close\r\n", o.body), o.status, o.body_has}},
                     Visit::End::close,
                     "",
                     true});
    kinds.push_back(
        {name + ", HTTP/1.0", {{wire(o.method, o.path, "1.0", o.extra, o.body), o.status, o.body_has}}, Visit::End::close, "", true});
    kinds.push_back({name + ", half-closed client", {{wire(o.method, o.path, "1.1", o.extra, o.body), o.status, o.body_has}},
                     Visit::End::half_close});
  }
  // Answers that end their connection whatever the request asked: a body
  // over the limit (its head alone is sent), a head over the limit, a head
  // that cannot be read.
  kinds.push_back({"413",
                   {{"POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: 3000000\r\n\r\n",
                     413, "request_too_large"}},
                   Visit::End::close,
                   "",
                   true});
  kinds.push_back({"431", {{wire("GET", "/health", "1.1", big_header), 431}}, Visit::End::close, "", true});
  kinds.push_back({"400 (unreadable head)", {{"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400}}, Visit::End::close, "", true});
  return kinds;
}

class ProxyMixedTraffic : public testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    env_["ANTHROPIC_API_KEY"] = "sk-ant-test";
  }
};

TEST_F(ProxyMixedTraffic, StaysUpAndAnswersWholeUnderMixedTraffic) {
  FakeChatServer up;
  up.set_record_bodies(false);
  up.set_answerer("POST /v1/chat/completions", [](const RecordedRequest&) { return chat_stream(15ms); });
  up.set_answerer("POST /v1/messages", [](const RecordedRequest&) { return messages_stream(15ms); });
  start({"--local-url", up.base_url(), "--local-model", "local-model", "--remote-url", up.base_url(),
         "--remote-model", "remote-model", "--remote-provider", "anthropic", "--classifier-mode", "disabled"});

  const auto kinds = visit_kinds();
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const auto faults = test::mixed::run_visits(port_, test::mixed::round_of(kinds, 300), 48);
    ASSERT_FALSE(proc_->exited()) << "the proxy ended with status " << proc_->wait_exit(1s) << ":\n" << proc_->err();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    ASSERT_TRUE(answers_health());
  }
}

// SIGTERM and SIGINT end the program cleanly: it stops listening, ends the
// stream still in flight (its client sees the connection end; the upstream
// request is closed) and exits with status 0, within a bound.
TEST_F(ProxyMixedTraffic, TerminationSignalsEndTheProgramCleanly) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fakes::HeldStreamServer up(fakes::sse::content("Hel") + "\n\n");
    start({"--local-url", up.base_url(), "--local-model", "local-model", "--classifier-mode", "disabled"});
    const int stream = test::mixed::detail::connect_to(port_);
    ASSERT_GE(stream, 0);
    ASSERT_TRUE(test::mixed::detail::send_all(stream, wire("POST", "/v1/chat/completions", "1.1", "",
                                                           stream_body("/v1/chat/completions", "local"))));
    test::mixed::detail::Reader r{stream};
    ASSERT_TRUE(r.until("data: ")) << r.buf;
    const int idle = test::mixed::detail::connect_to(port_);  // a connection that has sent nothing
    ASSERT_GE(idle, 0);

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(proc_->pid(), sig), 0);
    EXPECT_EQ(proc_->wait_exit(20s), 0) << proc_->err();
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 5s) << "the program ends within its bound";
    while (r.more()) {
    }
    EXPECT_TRUE(r.ended) << "the stream in flight was ended";
    EXPECT_TRUE(up.wait_client_left(5s)) << "the upstream request was closed";
    test::mixed::detail::Reader idle_reader{idle};
    while (idle_reader.more()) {
    }
    EXPECT_TRUE(idle_reader.buf.empty()) << idle_reader.buf;
    EXPECT_NE(proc_->out().find("stopping"), std::string::npos) << proc_->out();
    ::close(stream);
    ::close(idle);
  }
}

}  // namespace mixed_traffic_tests
}  // namespace fennowl::proxy
