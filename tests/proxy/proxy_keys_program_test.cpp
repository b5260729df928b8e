// The built fennowl-proxy keeps the user's keys and passwords: each remote
// gets only its own provider's key, passwords in the configured URLs are
// never shown, and web pages cannot use the proxy through the browser.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_chat_server.h"
#include "program_fixture.h"

namespace fennowl::proxy {
namespace keys_tests {

using namespace std::chrono_literals;
using fakes::FakeChatServer;
using nlohmann::json;

class ProxyKeys : public testing::ProgramTest {};

constexpr const char* kOpenAiKey = "sk-openai-secret";
constexpr const char* kAnthropicKey = "sk-ant-secret";

const std::string kWholeChatAnswer =
    R"({"id":"c","choices":[{"message":{"content":"hi there"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2}})";

TEST_F(ProxyKeys, MessagesGoToEachRemoteWithOnlyItsOwnKey) {
  env_["OPENAI_API_KEY"] = kOpenAiKey;
  env_["ANTHROPIC_API_KEY"] = kAnthropicKey;
  struct Case {
    const char* name;
    const char* provider;  // --remote-provider, or null: detected from the URL (an unknown host)
    const char* path;      // where the request goes
    std::vector<std::pair<std::string, std::string>> auth;  // the authentication headers it carries
  };
  const std::vector<Case> cases = {
      {"anthropic", "anthropic", "/v1/messages", {{"x-api-key", kAnthropicKey}, {"anthropic-version", "2023-06-01"}}},
      {"openai", "openai", "/v1/chat/completions", {{"authorization", std::string("Bearer ") + kOpenAiKey}}},
      {"an OpenAI-style server of no provider", nullptr, "/v1/chat/completions", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer remote;
    const bool messages_api = std::string_view(c.path) == "/v1/messages";
    if (messages_api) {
      remote.push_status(200, R"({"id":"msg_1","type":"message"})");
      remote.push_sse_raw({"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"});
    } else {
      remote.push_status(200, kWholeChatAnswer);
      remote.push_sse({fakes::sse::content("hi"), fakes::sse::finish("stop"), fakes::sse::done()});
    }
    std::vector<std::string> args{"--remote-url", remote.base_url(), "--remote-model", "r"};
    if (c.provider) args.insert(args.end(), {"--remote-provider", c.provider});
    start(args);

    auto whole = post("/v1/messages", R"({"model":"claude","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                      {{"x-api-key", "client-key"}, {"authorization", "Bearer client"}});
    EXPECT_EQ(whole.status, 200) << whole.body;
    auto streamed =
        post("/v1/messages", R"({"model":"claude","stream":true,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_TRUE(streamed.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << streamed.body;
    if (messages_api) {
      EXPECT_EQ(whole.body, R"({"id":"msg_1","type":"message"})");  // byte for byte
    } else {
      // Translated both ways, with the remote's model name.
      EXPECT_EQ(whole.body, R"({"content":[{"text":"hi there","type":"text"}],"id":"c","model":"r","role":"assistant",)"
                            R"("stop_reason":"end_turn","stop_sequence":null,"type":"message",)"
                            R"("usage":{"input_tokens":3,"output_tokens":2}})");
      EXPECT_NE(streamed.body.find("\"text\":\"hi\""), std::string::npos) << streamed.body;
    }

    const auto sent = posts(remote);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
      EXPECT_EQ(s.target, c.path);
      for (const char* name : {"x-api-key", "anthropic-version", "authorization"}) {
        std::vector<std::string> expected;
        for (const auto& [k, v] : c.auth)
          if (k == name) expected.push_back(v);
        EXPECT_EQ(values(s, name), expected) << name;
      }
      EXPECT_EQ(values(s, "content-type"), std::vector<std::string>{"application/json"});
      if (!messages_api) {
        EXPECT_EQ(s.body_json()["model"], "r");
        EXPECT_EQ(s.body_json()["messages"], json::parse(R"([{"content":"hi","role":"user"}])"));
      }
    }
    EXPECT_TRUE(answers_health());
  }
}

TEST_F(ProxyKeys, MissingKeyOfAnOpenAiRemoteIs401) {
  env_["ANTHROPIC_API_KEY"] = kAnthropicKey;  // not the one an OpenAI remote takes
  FakeChatServer remote;
  start({"--remote-url", remote.base_url(), "--remote-model", "r", "--remote-provider", "openai"});
  auto r = post("/v1/messages", R"({"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(json::parse(r.body)["error"]["message"].get<std::string>().starts_with("OPENAI_API_KEY")) << r.body;
  EXPECT_TRUE(posts(remote).empty());
}

TEST_F(ProxyKeys, PasswordsInUrlsAreNeverShown) {
  FakeChatServer local;
  FakeChatServer remote;
  env_["OPENAI_API_KEY"] = kOpenAiKey;
  // Each failed twice: a request on a kept-alive connection that closes is
  // sent once more.
  for (int i = 0; i < 4; ++i) local.push_drop();
  for (int i = 0; i < 2; ++i) remote.push_drop();
  const std::string local_url = fmt::format("http://user:s3cret@127.0.0.1:{}", local.port());
  const std::string remote_url = fmt::format("http://robot:hunter2@127.0.0.1:{}/", remote.port());
  start({"--local-url", local_url, "--local-model", "local-model", "--remote-url", remote_url, "--remote-model", "r",
         "--remote-provider", "openai", "--classifier-mode", "disabled"});

  const std::string chat_body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"/v1/chat/completions", chat_body},
      {"/v1/messages", R"({"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/chat/completions", R"({"model":"cloud","messages":[{"role":"user","content":"hi"}],"stream":true})"},
  };
  for (const auto& [path, body] : requests) {
    SCOPED_TRACE(path);
    auto r = post(path, body);
    EXPECT_EQ(r.status, 502);
    EXPECT_NE(r.body.find(":***@127.0.0.1"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
  }
  const std::string out = proc_->out() + proc_->err();
  EXPECT_EQ(log_count(fmt::format("  local: http://user:***@127.0.0.1:{} (model: local-model)", local.port())), 1u);
  EXPECT_EQ(log_count(fmt::format("  remote: http://robot:***@127.0.0.1:{}/ (model: r, provider: openai)",
                                  remote.port())),
            1u);
  EXPECT_GE(log_count(fmt::format("upstream_url=http://user:***@127.0.0.1:{}/v1/chat/completions", local.port())), 1u);
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

TEST_F(ProxyKeys, OnlyProgramsOnThisComputerAreServed) {
  FakeChatServer local;
  local.push_sse({fakes::sse::content("a"), fakes::sse::done()});
  start_local(local);
  const std::string loopback_host = fmt::format("127.0.0.1:{}", port_);
  struct Case {
    const char* origin;  // null: none
    std::string host;    // empty: the client's own
    unsigned status;
  };
  const std::vector<Case> cases = {
      {nullptr, "", 200},
      {"http://localhost:3000", "", 200},
      {"http://127.0.0.1:8800", "", 200},
      {"https://[::1]", "", 200},
      {"http://app.localhost", "", 200},
      {"https://evil.example", "", 403},
      {"null", "", 403},
      {"http://localhost.evil.example", "", 403},
      {"http://127.0.0.1.evil.example:8800", "", 403},
      {"file://", "", 403},
      {nullptr, fmt::format("localhost:{}", port_), 200},
      {nullptr, fmt::format("[::1]:{}", port_), 200},
      {nullptr, fmt::format("evil.example:{}", port_), 403},  // a page that rebinds its name to 127.0.0.1
      {nullptr, fmt::format("192.0.2.7:{}", port_), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("origin {} host {}", c.origin ? c.origin : "none", c.host));
    http::Headers headers;
    if (c.origin) headers.emplace_back("origin", c.origin);
    if (!c.host.empty()) headers.emplace_back("host", c.host);
    auto r = fetch("GET", "/health", {}, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      const json j = json::parse(r.body, nullptr, false);
      EXPECT_EQ(j["error"]["type"], "permission_error") << r.body;
      EXPECT_TRUE(http::find_header(r.headers, "x-request-id").has_value());
    }
  }

  // A foreign Origin among several is refused whatever the order.
  for (const bool foreign_first : {false, true}) {
    http::Headers two;
    two.emplace_back("origin", foreign_first ? "http://evil.example" : "http://localhost");
    two.emplace_back("origin", foreign_first ? "http://localhost" : "http://evil.example");
    EXPECT_EQ(fetch("GET", "/health", {}, two).status, 403) << foreign_first;
  }

  // A page's form-like POST (text/plain JSON) never reaches the model.
  const std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  for (const char* path : {"/v1/chat/completions", "/v1/messages", "/api/event_logging/batch", "/nowhere"}) {
    SCOPED_TRACE(path);
    auto r = post(path, body, {{"origin", "https://evil.example"}, {"content-type", "text/plain"}});
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_TRUE(posts(local).empty());
  EXPECT_GE(log_count("WARN fennowl::proxy: request refused: foreign origin or host origin=https://evil.example"), 4u);
  // The clients that send no Origin keep working.
  EXPECT_EQ(post("/v1/chat/completions", body).status, 200);
}

TEST_F(ProxyKeys, BoundToEveryAddressAnyIpAddressPassesAsHost) {
  FakeChatServer local;
  port_ = test::free_port();
  proc_ = std::make_unique<testing::ProxyProcess>(
      FENNOWL_PROXY_PATH,
      std::vector<std::string>{"--bind", fmt::format("0.0.0.0:{}", port_), "--local-url", local.base_url(),
                               "--local-model", "m"},
      env_, tmp_.path());
  ASSERT_TRUE(proc_->wait_listening()) << proc_->err();
  EXPECT_EQ(fetch("GET", "/health", {}, {{"host", fmt::format("192.0.2.7:{}", port_)}}).status, 200);
  EXPECT_EQ(fetch("GET", "/health", {}, {{"host", "evil.example"}}).status, 403);
  EXPECT_EQ(fetch("GET", "/health", {}, {{"origin", "http://192.0.2.7"}}).status, 403);
}

}  // namespace keys_tests
}  // namespace fennowl::proxy
