// fennowl-proxy on its local road to the real llama-server: both model
// endpoints, streamed and whole, with the server's token counts, and the
// health answer while the server starts, runs and is gone. Skipped where the
// real server is absent (see real_llama.h).
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_fixture.h"
#include "real_llama.h"

namespace fennowl::proxy::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

class RealLlamaProxy : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (const std::string why = test::real_llama_missing(); !why.empty()) GTEST_SKIP() << why;
  }

  void start_for(const std::string& local_url, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--local-url", local_url, "--local-model", "local", "--classifier-mode", "disabled"};
    args.insert(args.end(), more.begin(), more.end());
    start(args);
  }

  json health() { return json::parse(fetch("GET", "/health").body, nullptr, false); }

  // The data of each event of a server-sent event stream, in order.
  static std::vector<std::string> data_lines(const std::string& body) {
    std::vector<std::string> out;
    for (const auto& line : test::lines_of(body))
      if (line.starts_with("data: ")) out.push_back(line.substr(6));
    return out;
  }
};

TEST_F(RealLlamaProxy, ChatPathRelaysTheStreamWithUsageAndTheServersErrors) {
  test::LlamaServer server;
  ASSERT_TRUE(server.ok()) << server.failure();
  start_for(server.base_url());

  const auto r = post("/v1/chat/completions",
                      R"({"model":"any","stream":true,"messages":[{"role":"user","content":"Say hello."}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto data = data_lines(r.body);
  ASSERT_GE(data.size(), 3u) << r.body;
  EXPECT_EQ(data.back(), "[DONE]");
  // The proxy asked for the counts: they come in a chunk of their own, with
  // no choice, just before the end.
  const json usage_chunk = json::parse(data[data.size() - 2]);
  EXPECT_EQ(usage_chunk["choices"], json::array());
  const json& usage = usage_chunk["usage"];
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
  EXPECT_GT(usage["completion_tokens"].get<int>(), 0);
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
  const json finish = json::parse(data[data.size() - 3]);
  EXPECT_THAT(finish["choices"][0]["finish_reason"].get<std::string>(), AnyOf("stop", "length"));

  // A prompt over the server's context: its status, with its message.
  std::string prompt;
  for (int i = 0; i < 400; ++i) prompt += "hello world ";
  const auto over = post("/v1/chat/completions",
                         json{{"stream", true}, {"messages", {{{"role", "user"}, {"content", prompt}}}}}.dump());
  EXPECT_EQ(over.status, 400u);
  const json error = json::parse(over.body, nullptr, false)["error"];
  EXPECT_THAT(error["message"].get<std::string>(), StartsWith("request ("));
  EXPECT_THAT(error["message"].get<std::string>(), HasSubstr("exceeds the available context size (512 tokens)"));
  EXPECT_EQ(error["type"], "api_error");
  EXPECT_EQ(error["code"], "upstream_error");
}

TEST_F(RealLlamaProxy, MessagesPathStreamedAndWholeCountsTheServersTokens) {
  // The model that stops only at its limit: every answer is exactly that long.
  if (const std::string why = test::real_llama_missing(true); !why.empty()) GTEST_SKIP() << why;
  test::LlamaServer server(test::LlamaServer::Options().model(test::real_llama_files().model_nostop));
  ASSERT_TRUE(server.ok()) << server.failure();
  start_for(server.base_url());
  json request = {
      {"model", "claude-any"}, {"max_tokens", 8}, {"messages", {{{"role", "user"}, {"content", "Say hello."}}}}};

  request["stream"] = true;
  const auto streamed = post("/v1/messages", request.dump());
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  std::vector<json> events;
  for (const auto& d : data_lines(streamed.body)) events.push_back(json::parse(d));
  ASSERT_GE(events.size(), 5u) << streamed.body;
  EXPECT_EQ(events.front()["type"], "message_start");
  EXPECT_EQ(events.back()["type"], "message_stop");
  const json& delta = events[events.size() - 2];
  EXPECT_EQ(delta["type"], "message_delta");
  EXPECT_EQ(delta["delta"]["stop_reason"], "max_tokens");
  EXPECT_GT(delta["usage"]["input_tokens"].get<int>(), 0);
  EXPECT_EQ(delta["usage"]["output_tokens"], 8);
  std::string text;
  for (const auto& e : events)
    if (e["type"] == "content_block_delta") text += e["delta"].value("text", "");
  EXPECT_FALSE(text.empty());

  request["stream"] = false;
  const auto whole = post("/v1/messages", request.dump());
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const json message = json::parse(whole.body);
  EXPECT_EQ(message["type"], "message");
  EXPECT_EQ(message["model"], "local");
  EXPECT_EQ(message["stop_reason"], "max_tokens");
  EXPECT_EQ(message["content"][0]["type"], "text");
  EXPECT_FALSE(message["content"][0]["text"].get<std::string>().empty());
  EXPECT_GT(message["usage"]["input_tokens"].get<int>(), 0);
  EXPECT_EQ(message["usage"]["output_tokens"], 8);
}

TEST_F(RealLlamaProxy, HealthFollowsTheServerAsItStartsRunsAndIsKilled) {
  // The proxy first, pointing at a port where the server comes later; every
  // health answer is probed afresh.
  std::optional<test::LlamaServer> server;
  for (int attempt = 0; attempt < 4 && !(server && server->ok()); ++attempt) {
    const std::uint16_t port = test::free_port();
    start_for(fmt::format("http://127.0.0.1:{}", port), {"--health-cache-ttl-ms", "0"});
    json h = health();
    EXPECT_EQ(h["status"], "degraded");
    EXPECT_EQ(h["local_backend"]["healthy"], false);
    EXPECT_THAT(h["local_backend"]["error"].get<std::string>(), StartsWith("local backend probe failed: "));

    // Starting: nothing listens yet, or the server answers that it loads.
    server.emplace(test::LlamaServer::Options().port(port).dont_wait());
    const auto deadline = std::chrono::steady_clock::now() + test::kRealLlamaStartLimit;
    while (std::chrono::steady_clock::now() < deadline && !server->exited()) {
      h = health();
      if (h["status"] == "ok") break;
      ASSERT_EQ(h["status"], "degraded") << h.dump();
      const std::string error = h["local_backend"]["error"];
      EXPECT_THAT(error, AnyOf(StartsWith("local backend probe failed: "),
                               "local backend returned 503 Service Unavailable", "local backend probe timed out"));
      std::this_thread::sleep_for(10ms);
    }
    if (h["status"] == "ok") break;
    ASSERT_TRUE(server->exited()) << "the server did not become healthy in time:\n" << server->log();
    // The port was taken by another test meanwhile: again elsewhere.
    ASSERT_THAT(server->log(), HasSubstr("couldn't bind HTTP server socket"));
    server.reset();
  }
  ASSERT_TRUE(server);
  json h = health();
  EXPECT_EQ(h, json::parse(R"({"status":"ok","proxy":"ok","local_backend":{"configured":true,"healthy":true,)"
                           R"("error":null},"remote_backend":{"configured":false}})"));

  server->stop(SIGKILL);
  h = health();
  EXPECT_EQ(h["status"], "degraded");
  EXPECT_THAT(h["local_backend"]["error"].get<std::string>(), StartsWith("local backend probe failed: "));
}

}  // namespace
}  // namespace fennowl::proxy::testing
