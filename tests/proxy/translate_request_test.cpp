#include "proxy/translate.h"

#include <gtest/gtest.h>

namespace fennowl::proxy {
namespace {

using nlohmann::json;

struct RequestCase {
  const char* name;
  const char* body;
  const char* expected;  // the whole translated request, compact
};

const RequestCase kRequestCases[] = {
    {"no stream", R"({"messages":[{"role":"user","content":"hi"}]})",
     R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})"},
    {"stream not a boolean", R"({"stream":"true"})", R"({"messages":[],"model":"m","stream":false})"},
    {"stream true", R"({"stream":true})",
     R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
    {"stream false", R"({"stream":false})", R"({"messages":[],"model":"m","stream":false})"},
    {"not an object", R"([1,2])", R"({"messages":[],"model":"m","stream":false})"},
    {"empty system text", R"({"system":""})",
     R"({"messages":[{"content":"","role":"system"}],"model":"m","stream":false})"},
    {"system list with one empty text", R"({"system":[{"type":"text","text":""}]})",
     R"({"messages":[],"model":"m","stream":false})"},
    {"system list joined by line feeds",
     R"({"system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"messages":"x"})",
     R"({"messages":[{"content":"a\nb","role":"system"}],"model":"m","stream":false})"},
    {"texts and results keep their order",
     R"({"messages":[{"role":"user","content":[{"type":"text","text":"A"},{"type":"tool_result","tool_use_id":"1","content":"r1"},)"
     R"({"type":"text","text":"B"},{"type":"tool_result","tool_use_id":"2","content":"r2"},{"type":"text","text":"C"}]}]})",
     R"({"messages":[{"content":"A","role":"user"},{"content":"r1","role":"tool","tool_call_id":"1"},)"
     R"({"content":"B","role":"user"},{"content":"r2","role":"tool","tool_call_id":"2"},{"content":"C","role":"user"}],)"
     R"("model":"m","stream":false})"},
    {"only tool results",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"1","content":"a"},)"
     R"({"type":"tool_result","tool_use_id":"2","content":"b","is_error":true}]}]})",
     R"({"messages":[{"content":"a","role":"tool","tool_call_id":"1"},{"content":"b","role":"tool","tool_call_id":"2"}],)"
     R"("model":"m","stream":false})"},
    {"result content list, no id",
     R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":[{"type":"text","text":"x"},{"type":"image"},)"
     R"({"type":"text","text":"y"}]}]}]})",
     R"({"messages":[{"content":"x\ny","role":"tool","tool_call_id":""}],"model":"m","stream":false})"},
    {"assistant with only tool uses",
     R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"bash"},)"
     R"({"type":"tool_use","id":"t2","name":"read","input":{"z":1,"a":"b c"}}]}]})",
     R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"","name":"bash"},"id":"t1","type":"function"},)"
     R"({"function":{"arguments":"{\"a\":\"b c\",\"z\":1}","name":"read"},"id":"t2","type":"function"}]}],)"
     R"("model":"m","stream":false})"},
    {"assistant thinking, last wins; texts joined by line feeds",
     R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"one"},{"type":"text","text":"x"},)"
     R"({"type":"redacted_thinking","data":"?"},{"type":"thinking","thinking":"two"},{"type":"text","text":"y"}]}]})",
     R"({"messages":[{"content":"x\ny","reasoning_content":"two","role":"assistant"}],"model":"m","stream":false})"},
    // A turn with neither text nor tool calls keeps its place, with empty content.
    {"assistant string and missing content",
     R"({"messages":[{"role":"assistant","content":""},{"role":"assistant"}]})",
     R"({"messages":[{"content":"","role":"assistant"},{"content":"","role":"assistant"}],"model":"m","stream":false})"},
    {"assistant redacted thinking only",
     R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"?"}]}]})",
     R"({"messages":[{"content":"","role":"assistant"}],"model":"m","stream":false})"},
    {"user image only, user without content, system and tool roles dropped",
     R"({"messages":[{"role":"user","content":[{"type":"image"}]},{"role":"user"},{"role":"system","content":"s"},)"
     R"({"role":"tool","content":"t"},{"content":"no role"},{"role":"user","content":5}]})",
     R"({"messages":[{"content":"","role":"user"},{"content":"","role":"user"}],"model":"m","stream":false})"},
    {"tools", R"({"tools":[{"name":"a","description":"d","input_schema":{"type":"object","properties":{}}},{"description":"x"},)"
              R"({"name":"b"},{"name":7}]})",
     R"({"messages":[],"model":"m","stream":false,"tools":[)"
     R"({"function":{"description":"d","name":"a","parameters":{"properties":{},"type":"object"}},"type":"function"},)"
     R"({"function":{"description":"","name":"b","parameters":{"type":"object"}},"type":"function"}]})"},
    {"no usable tools give no list", R"({"tools":[{"description":"x"}]})", R"({"messages":[],"model":"m","stream":false})"},
    {"copied members, stop sequences as stop; metadata, thinking and top_k (for a backend without it) dropped",
     R"({"temperature":null,"top_p":0.5,"max_tokens":100,"metadata":{"user_id":"u"},"stop_sequences":["x"],"top_k":3,)"
     R"("thinking":{"type":"enabled"}})",
     R"({"max_tokens":100,"messages":[],"model":"m","stop":["x"],"stream":false,"temperature":null,"top_p":0.5})"},
    {"no stop sequences give no stop", R"({"stop_sequences":[]})", R"({"messages":[],"model":"m","stream":false})"},
};

TEST(TranslateRequestTest, Cases) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_request_to_openai(json::parse(c.body), "m").dump(), c.expected);
  }
}

TEST(TranslateRequestTest, ToolChoice) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("any")", R"("required")"},
      {R"("none")", R"("none")"},
      {R"("auto")", R"("auto")"},
      {R"("other")", R"("auto")"},
      {R"({"type":"any"})", R"("required")"},
      {R"({"type":"none"})", R"("none")"},
      {R"({"type":"auto"})", R"("auto")"},
      {R"({"type":"tool","name":"bash"})", R"({"function":{"name":"bash"},"type":"function"})"},
      {R"({"type":"tool"})", R"("auto")"},
      {"null", R"("auto")"},
      {"true", R"("auto")"},
      {"[1]", R"("auto")"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    json body = json::parse(std::string(R"({"tool_choice":)") + in + "}");
    EXPECT_EQ(anthropic_request_to_openai(body, "m")["tool_choice"].dump(), out);
  }
  EXPECT_FALSE(anthropic_request_to_openai(json::object(), "m").contains("tool_choice"));
}

TEST(TranslateRequestTest, HelpersOnTheirOwn) {
  EXPECT_TRUE(expand_tool_results(json::parse(R"({"role":"assistant","content":[{"type":"tool_result"}]})")).empty());
  EXPECT_TRUE(expand_tool_results(json::parse(R"({"role":"user","content":"x"})")).empty());
  EXPECT_EQ(collect_text_blocks(json::parse(R"([{"type":"text","text":"a"},{"type":"text"},{"text":"b"},{"type":"text","text":"c"}])")),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(tool_to_function(json::parse(R"({"description":"d"})")).has_value());
}

}  // namespace
}  // namespace fennowl::proxy
