// POST /v1/messages through the built fennowl-proxy: the local road with
// its translations, the remote road's pass-through, and the error answers.
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <string>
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
namespace messages_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeChatServer;
using fakes::RecordedRequest;
using fakes::ScriptedResponse;
using proxy::testing::ProxyProcess;
using proxy::testing::start_listening;

class MessagesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    env_["HOME"] = home_.string();
  }

  void start(std::vector<std::string> args) {
    proc_ = start_listening(FENNOWL_PROXY_PATH, args, env_, tmp_.path(), port_);
    ASSERT_TRUE(proc_->wait_listening()) << proc_->out() << proc_->err();
  }
  void start_local(const FakeChatServer& local, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--local-url", local.base_url() + "//", "--local-model", "local-model",
                                  "--classifier-mode", "disabled"};
    args.insert(args.end(), more.begin(), more.end());
    start(args);
  }
  // Only a remote API, an Anthropic one: every request goes remote.
  void start_remote(const FakeChatServer& remote) {
    start({"--remote-url", remote.base_url() + "/", "--remote-model", "r", "--remote-provider", "anthropic"});
  }

  http::Response messages(std::string body, http::Headers headers = {}) {
    http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/v1/messages", port_);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = 30s;
    auto r = rt_.block_on(http::fetch(std::move(req)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain());
    return r.ok() ? std::move(*r) : http::Response{};
  }

  std::size_t log_count(const std::string& text) const {
    std::size_t n = 0;
    for (auto& l : test::lines_of(proc_->out()))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  static std::vector<std::string> values(const RecordedRequest& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == name) out.push_back(v);
    }
    return out;
  }

  rt::Runtime rt_{2, 2};
  test::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ProxyProcess> proc_;
};

TEST_F(MessagesProgram, LocalWholeAnswerIsTranslatedBothWays) {
  FakeChatServer local;
  local.push_status(200, R"({"id":"chat-1","choices":[{"message":{"content":"hello"},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":3,"completion_tokens":1}})");
  start_local(local);
  auto r = messages(R"({"system":"be brief","messages":[{"role":"user","content":"hi"}],"max_tokens":9,"stream":false})",
                    {{"x-request-id", "m-1"}, {"authorization", "Bearer secret"}, {"user-agent", "cli/1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "content-type"), "application/json");
  EXPECT_EQ(http::find_header(r.headers, "x-request-id"), "m-1");
  EXPECT_EQ(r.body,
            R"({"content":[{"text":"hello","type":"text"}],"id":"chat-1","model":"local-model","role":"assistant",)"
            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":1}})");

  const auto sent = local.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"max_tokens":9,"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],)"
            R"("model":"local-model","stream":false})");
  EXPECT_EQ(values(sent[0], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(values(sent[0], "authorization").empty());
  EXPECT_TRUE(values(sent[0], "user-agent").empty());
  EXPECT_TRUE(values(sent[0], "x-request-id").empty());

  EXPECT_EQ(log_count("anthropic /v1/messages request_id=m-1 model=unknown stream=false"), 1u);
  EXPECT_EQ(log_count("classifier routed to local llama-server request_id=m-1 target=local model=local-model"), 1u);
  EXPECT_EQ(log_count("local llama-server response request_id=m-1 upstream_status=200"), 1u);
}

TEST_F(MessagesProgram, LocalStreamIsTranslatedWithCharactersSplitAcrossPieces) {
  FakeChatServer local;
  // "é" is cut between two pieces, and the stream ends without [DONE].
  local.push_sse_raw({"data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"caf\xC3", "\xA9\"}}]}\n\n",
                      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"});
  start_local(local);
  auto r = messages(R"({"model":"local","messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(http::find_header(r.headers, "cache-control"), "no-cache");
  EXPECT_EQ(r.body,
            "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":\"c\",\"model\":\"local-model\","
            "\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\","
            "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n"
            "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":0,"
            "\"type\":\"content_block_start\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"caf\xC3\xA9\",\"type\":\"text_delta\"},\"index\":0,"
            "\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
            "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"max_tokens\",\"stop_sequence\":null},"
            "\"type\":\"message_delta\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  const auto sent = local.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body_json()["stream"], true);
  EXPECT_EQ(sent[0].body_json()["stream_options"], nlohmann::json::parse(R"({"include_usage":true})"));
}

TEST_F(MessagesProgram, LocalStreamThatStopsOrFailsIsCutOffWithoutClosingEvents) {
  FakeChatServer local;
  ScriptedResponse idle;
  idle.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: [DONE]\n\n"};
  idle.pause = 600s;
  local.push(idle);
  ScriptedResponse broken;
  broken.pieces = {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"};
  broken.cut_off = true;  // no last chunk: the body never ends properly
  local.push(broken);
  start_local(local, {"--stream-idle-timeout-ms", "200"});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    http::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/v1/messages", port_);
    req.body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
    req.timeout = 30s;
    auto resp = rt_.block_on(http::send(std::move(req)));
    ASSERT_TRUE(resp.ok()) << resp.error().chain();
    EXPECT_EQ(resp->status(), 200u);
    auto body = rt_.block_on(resp->read_to_end());
    EXPECT_FALSE(body.ok());  // interrupted, never a completed body
  }
  EXPECT_EQ(log_count("WARN fennowl::proxy::ingress::anthropic: upstream stream idle timeout"), 1u);
  EXPECT_EQ(log_count("WARN fennowl::proxy::ingress::anthropic: upstream stream error: "), 1u);
}

TEST_F(MessagesProgram, LocalRoadErrors) {
  FakeChatServer local;
  local.push_status(500, "boom \"x\"\n", "text/plain");
  local.push_status(200, "not json", "text/plain");
  // Twice: a request on a kept-alive connection that closes is sent once
  // more on a fresh one.
  local.push_drop();
  local.push_drop();
  start_local(local);
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}]})";

  auto invalid = messages("not json");
  EXPECT_EQ(invalid.status, 400);
  auto j = nlohmann::json::parse(invalid.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("invalid JSON: ")) << invalid.body;
  EXPECT_EQ(j["error"]["type"], "invalid_request_error");
  EXPECT_EQ(j["error"]["code"], "invalid_request");

  auto failed = messages(body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(http::find_header(failed.headers, "content-type"), "application/json");
  EXPECT_EQ(failed.body, R"({"error":{"message":"boom \"x\"\n","type":"api_error"},"type":"error"})");

  auto not_json = messages(body);
  EXPECT_EQ(not_json.status, 502);
  EXPECT_EQ(not_json.body,
            R"({"error":{"message":"unreadable answer from local llama-server: not JSON: expected ident at line 1 )"
            R"(column 2","type":"api_error"},"type":"error"})");

  auto dropped = messages(body);
  EXPECT_EQ(dropped.status, 502);
  j = nlohmann::json::parse(dropped.body);
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("failed to reach local llama-server: "))
      << dropped.body;
  EXPECT_EQ(j["error"]["type"], "api_connection_error");
  EXPECT_EQ(j["error"]["code"], "upstream_connection_error");
  EXPECT_EQ(log_count("local llama-server connection failed"), 1u);
}

TEST_F(MessagesProgram, RemoteRoadPassesTheBodyThroughWithAnthropicAuth) {
  FakeChatServer remote;
  env_["ANTHROPIC_API_KEY"] = "sk-ant";
  remote.push_status(201, R"({"id":"msg_1" , "x":1})");
  remote.push_status(429, R"({"type":"error","error":{"type":"rate_limit_error"}})", "text/plain");
  remote.push_sse_raw({"event: a\ndata: {\"x\":", "1}\n\n"});
  start_remote(remote);

  const std::string not_json = "not json \xC3\xA9";
  auto whole = messages(not_json, {{"x-request-id", "rr"},
                                   {"content-type", "text/plain"},
                                   {"x-api-key", "client-key"},
                                   {"anthropic-version", "1999-01-01"},
                                   {"authorization", "Bearer secret"},
                                   {"user-agent", "cli/2"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, R"({"id":"msg_1" , "x":1})");
  EXPECT_EQ(http::find_header(whole.headers, "content-type"), "application/json");
  EXPECT_EQ(http::find_header(whole.headers, "x-request-id"), "rr");

  auto limited = messages(R"({"model":"claude","stream":true})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"type":"error","error":{"type":"rate_limit_error"}})");
  EXPECT_EQ(http::find_header(limited.headers, "content-type"), "application/json");

  auto streamed = messages(R"({"model":"claude","stream":true})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "event: a\ndata: {\"x\":1}\n\n");
  EXPECT_EQ(http::find_header(streamed.headers, "content-type"), "text/event-stream; charset=utf-8");

  const auto sent = remote.requests();
  std::vector<RecordedRequest> posts;
  for (const auto& s : sent)
    if (s.method == "POST") posts.push_back(s);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].target, "/v1/messages");
  EXPECT_EQ(posts[0].body, not_json);
  EXPECT_EQ(values(posts[0], "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(values(posts[0], "x-api-key"), std::vector<std::string>{"sk-ant"});
  EXPECT_EQ(values(posts[0], "anthropic-version"), std::vector<std::string>{"2023-06-01"});
  EXPECT_EQ(values(posts[0], "x-request-id"), std::vector<std::string>{"rr"});
  EXPECT_EQ(values(posts[0], "user-agent"), std::vector<std::string>{"cli/2"});
  EXPECT_TRUE(values(posts[0], "authorization").empty());
  EXPECT_EQ(log_count("classifier routed to remote Anthropic API request_id=rr target=remote"), 1u);
  EXPECT_EQ(log_count("anthropic remote response request_id=rr upstream_status=201"), 1u);
}

TEST_F(MessagesProgram, RemoteRoadErrors) {
  {
    FakeChatServer remote;
    start_remote(remote);  // no ANTHROPIC_API_KEY
    auto r = messages(R"({"model":"claude"})");
    EXPECT_EQ(r.status, 401);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("ANTHROPIC_API_KEY")) << r.body;
    EXPECT_EQ(j["error"]["type"], "authentication_error");
    EXPECT_TRUE(j["error"]["code"].is_null());
    for (const auto& s : remote.requests()) EXPECT_NE(s.method, "POST");
  }
  {
    FakeChatServer remote;
    env_["ANTHROPIC_API_KEY"] = "sk-ant";
    remote.push_drop();
    start_remote(remote);
    auto r = messages(R"({"model":"claude"})");
    EXPECT_EQ(r.status, 502);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("failed to reach upstream Anthropic API: "))
        << r.body;
    EXPECT_EQ(j["error"]["code"], "upstream_connection_error");
    EXPECT_EQ(log_count("anthropic remote connection failed"), 1u);
  }
}

// A 200 answer the translation cannot read is an upstream error on both
// roads through the chat-completions protocol (the local server, and a
// remote API of another provider): a 502 in the messages error form while
// nothing was sent, an error event that ends the stream once message_start
// went out. A backend that stalls is named in the error.
TEST_F(MessagesProgram, UnreadableAnswersAreUpstreamErrors) {
  const std::string deep = "{\"id\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::string answer = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}]})";
  ScriptedResponse stalled_whole;
  stalled_whole.headers = {{"Content-Type", "application/json"}};
  stalled_whole.pieces = {"{\"choices\":", "[]}"};
  stalled_whole.framing = ScriptedResponse::Framing::content_length;
  stalled_whole.pause = 600s;
  ScriptedResponse stalled_stream;
  stalled_stream.pieces = {": ping\n\n", fakes::sse::content("late") + "\n\n"};
  stalled_stream.pause = 600s;
  ScriptedResponse marker_then_silence = stalled_stream;
  marker_then_silence.pieces = {fakes::sse::done() + "\n\n", fakes::sse::content("late") + "\n\n"};

  struct Case {
    const char* name;
    std::function<void(FakeChatServer&)> script;
    bool stream;
    unsigned status;
    std::string error_type;  // of the error object
    std::string message;     // the start of its message, after the backend's name
  };
  const std::vector<Case> cases = {
      {"whole: not JSON", [](FakeChatServer& f) { f.push_status(200, "not json", "text/plain"); }, false, 502,
       "api_error", "unreadable answer from {}: not JSON: expected ident at line 1 column 2"},
      {"whole: no chat completion", [](FakeChatServer& f) { f.push_status(200, R"({"error":{"message":"busy"}})"); },
       false, 502, "api_error", "unreadable answer from {}: not a chat completion"},
      {"whole: nested too deeply", [&](FakeChatServer& f) { f.push_status(200, deep); }, false, 502, "api_error",
       "unreadable answer from {}: nested too deeply: "},
      {"whole: stalls", [&](FakeChatServer& f) { f.push(stalled_whole); }, false, 502, "api_connection_error",
       "failed to read {}: "},
      {"stream: a whole answer", [&](FakeChatServer& f) { f.push_status(200, answer); }, true, 502, "api_error",
       "unreadable answer from {}: no readable chunk in its event stream (content-type application/json)"},
      {"stream: nothing readable",
       [](FakeChatServer& f) { f.push_sse({": keep-alive", "data: not json", "data:{\"id\":1}", fakes::sse::done()}); },
       true, 502, "api_error", "unreadable answer from {}: no readable chunk in its event stream"},
      {"stream: a whole answer nested too deeply", [&](FakeChatServer& f) { f.push_status(200, deep); }, true, 502,
       "api_error", "unreadable answer from {}: no readable chunk in its event stream"},
      {"stream: stalls before a chunk", [&](FakeChatServer& f) { f.push(stalled_stream); }, true, 502,
       "api_connection_error", "failed to read {}: upstream stream idle timeout"},
      {"stream: the end marker, then silence", [&](FakeChatServer& f) { f.push(marker_then_silence); }, true, 502,
       "api_error", "unreadable answer from {}: no readable chunk in its event stream"},
  };
  struct Road {
    const char* name;
    const char* backend;       // as errors name it
    const char* read_failure;  // "failed to read {}"
  };
  for (const Road road : {Road{"local", "local llama-server", "local response"},
                          Road{"openai", "remote chat-completions API", "remote chat-completions response"}}) {
    SCOPED_TRACE(road.name);
    FakeChatServer backend;
    if (road.name == std::string("local")) {
      start_local(backend, {"--stream-idle-timeout-ms", "1000"});
    } else {
      env_["OPENAI_API_KEY"] = "sk-openai";
      start({"--remote-url", backend.base_url(), "--remote-model", "r", "--remote-provider", "openai",
             "--stream-idle-timeout-ms", "1000"});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.script(backend);
      auto r = messages(fmt::format(R"({{"messages":[{{"role":"user","content":"hi"}}],"stream":{}}})", c.stream));
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(http::find_header(r.headers, "content-type"), "application/json");
      const auto j = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      EXPECT_EQ(j["error"]["type"], c.error_type) << r.body;
      if (c.error_type == "api_error") {
        EXPECT_EQ(j["type"], "error") << r.body;
      }
      const std::string name = c.message.starts_with("failed") ? road.read_failure : road.backend;
      const std::string want = fmt::format(fmt::runtime(c.message), name);
      EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(want)) << r.body << "\nwant: " << want;
    }

    // Once message_start went out, a chunk that cannot be read ends the
    // stream with an error event; nothing after it is translated.
    backend.push_sse({fakes::sse::content("a"), "data: " + deep, fakes::sse::content("b"), fakes::sse::done()});
    auto r = messages(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/event-stream; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("event: message_start\n")) << r.body;
    EXPECT_NE(r.body.find(R"("text":"a")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(R"("text":"b")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("message_stop"), std::string::npos) << r.body;
    const std::string error_event = fmt::format(
        "event: error\ndata: {{\"error\":{{\"message\":\"unreadable answer from {}: a chunk nests more than 128 levels "
        "deep\",\"type\":\"api_error\"}},\"type\":\"error\"}}\n\n",
        road.backend);
    EXPECT_TRUE(r.body.ends_with(error_event)) << r.body;
  }
}

}  // namespace messages_tests
}  // namespace fennowl::proxy
