// The official Anthropic SDK as a client of the built fennowl-proxy: its
// requests must be understood and the translated answers must parse, whole
// and streamed, with text and with tool use. Skipped when npm did not
// install the package.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_chat_server.h"
#include "proxy_process.h"
#include "test_support.h"

namespace fennowl::proxy {
namespace anthropic_sdk_tests {

namespace fs = std::filesystem;
using fakes::FakeChatServer;
using nlohmann::json;
using proxy::testing::ProxyProcess;

// Looks in three fixed folders, in this order, and does not consult PATH. An empty result means
// node is in none of them, and the test then skips itself.
std::string find_node() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/opt/homebrew/bin"})
    if (fs::exists(fs::path(dir) / "node")) return (fs::path(dir) / "node").string();
  return {};
}

// Builds one server-sent data line for a streamed completion. The delta is pasted in as it is, so
// it must already be valid JSON, while the finish reason is a bare word that gets its quotes here.
// With "{}" and "stop" the choice ends in "delta":{},"finish_reason":"stop"; without a reason the
// field is a JSON null. The doubled braces are fmt's escape for single ones.
std::string chunk(const std::string& delta, const char* finish = nullptr) {
  return fmt::format(R"(data: {{"id":"c2","object":"chat.completion.chunk","created":1,"model":"local-model",)"
                     R"("choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})",
                     delta, finish ? fmt::format("\"{}\"", finish) : "null");
}

// Queues four upstream answers, starts the proxy in front of them, lets a node script make its
// calls, then checks both ends: what the script printed and what the fake server received.
TEST(AnthropicSdk, MessagesWholeAndStreamedWithTextAndToolUse) {
  std::string modules = FENNOWL_NODE_MODULES_DIR;
  // The variable replaces the built-in folder, so a package installed elsewhere can be used
  // without a rebuild.
  if (const char* over = std::getenv("FENNOWL_TEST_NODE_MODULES")) modules = over;
  if (!fs::exists(fs::path(modules) / "@anthropic-ai" / "sdk" / "package.json"))
    GTEST_SKIP() << "no @anthropic-ai/sdk package in " << modules;
  const std::string node = find_node();
  if (node.empty()) GTEST_SKIP() << "node not found";

  // The answers have to be queued in the order of the script's calls, since the checks on the sent
  // requests below rely on the same numbering.
  FakeChatServer local;
  // 1: a whole text answer.
  local.push_status(200, R"({"id":"chat-1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},)"
                         R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})");
  // 2: a streamed text answer.
  local.push_sse({
      chunk(R"({"role":"assistant","content":"Hel"})"),
      chunk(R"({"content":"lo"})"),
      chunk("{}", "stop"),
      R"(data: {"id":"c2","object":"chat.completion.chunk","created":1,"model":"local-model","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})",
      "data: [DONE]",
  });
  // 3: a whole answer that calls a tool.
  local.push_status(200, R"({"id":"chat-3","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
                         R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather",)"
                         R"("arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],)"
                         R"("usage":{"prompt_tokens":20,"completion_tokens":7}})");
  // 4: a streamed tool call, its arguments in pieces.
  local.push_sse({
      chunk(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_2","type":"function","function":{"name":"get_weather","arguments":""}}]})"),
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":"}}]})"),
      chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]})"),
      chunk("{}", "tool_calls"),
      "data: [DONE]",
  });

  // Both child processes get a HOME inside the temporary folder, which keeps the user's own
  // settings out of the run.
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const auto port = test::free_port();
  // Only a local backend is given and the classifier is off, so the run needs no model files and
  // the requests end at the fake server.
  ProxyProcess proxy(FENNOWL_PROXY_PATH,
                     {"--bind", fmt::format("127.0.0.1:{}", port), "--local-url", local.base_url(), "--local-model",
                      "local-model", "--classifier-mode", "disabled"},
                     {{"HOME", home.string()}}, tmp.path());
  // The client may start only once the proxy accepts connections, or its first call could be
  // refused.
  ASSERT_TRUE(proxy.wait_listening()) << proxy.out() << proxy.err();

  ProxyProcess client(node, {FENNOWL_PROXY_ANTHROPIC_SDK_SCRIPT},
                      {{"NODE_PATH", modules},
                       {"HOME", home.string()},
                       {"PROXY_BASE_URL", fmt::format("http://127.0.0.1:{}", port)}},
                      tmp.path());
  // Fatal on failure, because the output parsed next is complete only after a clean exit. The
  // message carries the proxy's output too, as the cause may lie there.
  ASSERT_EQ(client.wait_exit(), 0) << client.err() << "\nproxy:\n" << proxy.out();
  const auto out = json::parse(client.out());

  // The upstream "stop" becomes "end_turn", and the prompt and completion counts become input and
  // output tokens.
  EXPECT_EQ(out["whole"], json::parse(R"({"id":"chat-1","role":"assistant","stop_reason":"end_turn",
      "content":[{"type":"text","text":"hello"}],"usage":{"input_tokens":3,"output_tokens":1}})"));

  // One list serves both streams. The text comes in two pieces, "Hel" and "lo", and the tool
  // arguments in two non-empty pieces, so each stream has two deltas; the opening tool chunk with
  // empty arguments adds none.
  const std::vector<std::string> events{"message_start",     "content_block_start", "content_block_delta",
                                        "content_block_delta", "content_block_stop",  "message_delta",
                                        "message_stop"};
  EXPECT_EQ(out["stream"]["text"], "Hello");
  EXPECT_EQ(out["stream"]["events"].get<std::vector<std::string>>(), events);
  // The token counts 4 and 2 come in a chunk with no choices, sent after the one with the finish
  // reason, so the reason alone must not end the translation.
  EXPECT_EQ(out["stream"]["final"], json::parse(R"({"id":"c2","role":"assistant","stop_reason":"end_turn",
      "content":[{"type":"text","text":"Hello"}],"usage":{"input_tokens":4,"output_tokens":2}})"));

  // Upstream gives the arguments as a string holding JSON; here they must be an object. The null
  // content must not leave an empty text block before the tool use.
  EXPECT_EQ(out["tool_whole"], json::parse(R"({"id":"chat-3","role":"assistant","stop_reason":"tool_use",
      "content":[{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Oslo"}}],
      "usage":{"input_tokens":20,"output_tokens":7}})"));

  // The SDK joins the streamed argument pieces and parses them as the input.
  EXPECT_EQ(out["tool_stream"]["events"].get<std::vector<std::string>>(), events);
  // Compared field by field, without usage, because the fourth answer has no usage chunk.
  EXPECT_EQ(out["tool_stream"]["final"]["stop_reason"], "tool_use");
  EXPECT_EQ(out["tool_stream"]["final"]["content"], json::parse(R"([{"type":"tool_use","id":"call_2",
      "name":"get_weather","input":{"city":"Oslo"}}])"));

  // What the SDK sent arrived upstream as chat completions.
  const auto sent = local.chat_requests();
  // Exactly one upstream request for each call; this also guards the indexing below.
  ASSERT_EQ(sent.size(), 4u);
  // The Messages API keeps the system prompt apart from the messages; upstream it has to be the
  // first message.
  EXPECT_EQ(sent[0].body_json()["messages"], json::parse(R"([{"role":"system","content":"be brief"},
      {"role":"user","content":"Say hello"}])"));
  EXPECT_EQ(sent[0].body_json()["stream"], false);
  EXPECT_EQ(sent[1].body_json()["stream"], true);
  const auto tools = json::parse(R"([{"type":"function","function":{"name":"get_weather",
      "description":"Weather of a city","parameters":{"type":"object","properties":{"city":{"type":"string"}},
      "required":["city"]}}}])");
  EXPECT_EQ(sent[2].body_json()["tools"], tools);
  // Earlier tool turns are translated as well: the tool use becomes an assistant tool call with
  // its input as a JSON string, and the result becomes a "tool" message tied to it by the same id.
  EXPECT_EQ(sent[2].body_json()["messages"], json::parse(R"([{"role":"user","content":"Weather in Oslo?"},
      {"role":"assistant","tool_calls":[{"id":"toolu_prev","type":"function",
        "function":{"name":"get_weather","arguments":"{\"city\":\"Bergen\"}"}}]},
      {"role":"tool","tool_call_id":"toolu_prev","content":"rain"}])"));
  EXPECT_EQ(sent[3].body_json()["tools"], tools);
  EXPECT_EQ(sent[3].body_json()["stream"], true);
}

}  // namespace anthropic_sdk_tests
}  // namespace fennowl::proxy
