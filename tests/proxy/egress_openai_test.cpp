/*
 * These tests pin the JSON text sent to an upstream chat backend and the error text taken from its
 * replies. A canonical request is moved into from_canonical together with the upstream model name,
 * and body() then yields the text, which is compared as a whole so that a changed key order fails.
 * Float fields are checked again through f32_text alone, and extract_upstream_error is run over a
 * table of reply bodies.
 */
#include "proxy/egress/openai.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace fennowl::proxy::egress {
namespace {

// Sets a model that differs from the ones the tests pass to from_canonical, so an expected body
// with "local-model" shows that the argument replaces the client's choice.
CanonicalChatRequest base_request() {
  CanonicalChatRequest r;
  r.request_id = "rid";
  r.conversation_id = "conv";
  r.model = "client-model";
  CanonicalMessage m;
  m.role = "user";
  m.content = "hi";
  r.messages.push_back(m);
  return r;
}

TEST(OpenAiEgressTest, BodyKeysInFixedOrder) {
  auto r = base_request();
  r.temperature = 0.7f;
  auto up = UpstreamChatRequest::from_canonical(std::move(r), "local-model");
  EXPECT_EQ(up.request_id, "rid");
  EXPECT_EQ(up.body(),
            R"({"model":"local-model","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.7})");
}

// Top-level keys keep a fixed order, but the tool JSON comes out sorted by key because
// nlohmann::json objects are ordered maps: "id" before "function" in the input becomes "function"
// before "id". Empty content is written as "", while the assistant message, which never sets
// content, gets no content key. With stream false, stream_options is left out too.
TEST(OpenAiEgressTest, MessagesAndToolsPassThrough) {
  auto r = base_request();
  r.messages.clear();
  CanonicalMessage empty;
  empty.role = "user";
  empty.content = "";
  CanonicalMessage calls;
  calls.role = "assistant";
  calls.tool_calls = {nlohmann::json::parse(R"({"id":"a","function":{"name":"f","arguments":"{}"}})"),
                      nlohmann::json::parse(R"({"id":"b"})")};
  CanonicalMessage tool;
  tool.role = "tool";
  tool.content = "out \"quoted\"";
  tool.reasoning_content = "r";
  tool.tool_call_id = "a";
  r.messages = {empty, calls, tool};
  r.tools = {nlohmann::json::parse(R"({"type":"function","function":{"name":"f"}})")};
  r.top_p = 0.123456789f;
  r.stream = false;
  auto up = UpstreamChatRequest::from_canonical(std::move(r), "m");
  EXPECT_EQ(up.body(),
            R"({"model":"m","messages":[{"role":"user","content":""},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"a"},{"id":"b"}]},)"
            R"({"role":"tool","content":"out \"quoted\"","reasoning_content":"r","tool_call_id":"a"}],)"
            R"("tools":[{"function":{"name":"f"},"type":"function"}],"stream":false,"top_p":0.12345679})");
}

// Expects the shortest digits that still identify the float, so 0.123456789f gives 0.12345679.
// Infinity and NaN have no JSON number form and become null.
TEST(OpenAiEgressTest, FloatTexts) {
  EXPECT_EQ(f32_text(0.7f), "0.7");
  EXPECT_EQ(f32_text(0.123456789f), "0.12345679");
  EXPECT_EQ(f32_text(1.0f), "1");
  EXPECT_EQ(f32_text(0.0f), "0");
  EXPECT_EQ(f32_text(-0.5f), "-0.5");
  EXPECT_EQ(f32_text(1e20f), "1e+20");
  EXPECT_EQ(f32_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(f32_text(std::nanf("")), "null");
  // Every text reads back to the same float.
  for (float v : {0.1f, 0.3f, 1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 1e-45f}) {
    EXPECT_EQ(std::strtof(f32_text(v).c_str(), nullptr), v) << f32_text(v);
  }
  // A non-finite temperature that was set stays in the body as null; the key is not dropped.
  auto r = base_request();
  r.temperature = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(UpstreamChatRequest::from_canonical(std::move(r), "m").body().ends_with(R"("temperature":null})"));
}

TEST(OpenAiEgressTest, ExtractUpstreamError) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A string message wins, and the type is used when message is absent. A message of another kind,
  // such as 42, does not fall back to the type: the whole reply is returned as it came, padding
  // and newline included. Empty or whitespace-only replies get the fixed sentence.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"Rate limit","type":"rate_limit"}})", "Rate limit"},
      {R"({"error":{"type":"server_error"}})", "server_error"},
      {R"({"error":{"message":42,"type":"server_error"}})", R"({"error":{"message":42,"type":"server_error"}})"},
      {R"({"error":{"message":null}})", R"({"error":{"message":null}})"},
      {R"({"error":{"type":5}})", R"({"error":{"type":5}})"},
      {R"({"error":"plain"})", R"({"error":"plain"})"},
      {R"({"detail":"x"})", R"({"detail":"x"})"},
      {"Service Unavailable\n", "Service Unavailable\n"},
      {"  padded  ", "  padded  "},
      {"", "upstream backend returned an empty error response"},
      {" \n\t ", "upstream backend returned an empty error response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_upstream_error(c.text), c.want);
  }
}

}  // namespace
}  // namespace fennowl::proxy::egress
