#include <gtest/gtest.h>

#include "proxy/ingress/anthropic.h"

namespace fennowl::proxy::ingress {
namespace {

TEST(MessagesFieldsTest, PeekedFields) {
  auto f = peek_request_fields(R"({"model":"claude","stream":true})");
  EXPECT_EQ(f.model, "claude");
  EXPECT_TRUE(f.stream);
  f = peek_request_fields(R"({"model":5,"stream":"true"})");
  EXPECT_FALSE(f.model);
  EXPECT_FALSE(f.stream);
  f = peek_request_fields("not json");
  EXPECT_FALSE(f.model);
  EXPECT_FALSE(f.stream);
}

TEST(MessagesFieldsTest, ConversationAndRouting) {
  EXPECT_EQ(extract_conversation_id(R"({"metadata":{"user_id":""}})"), "");
  EXPECT_EQ(extract_conversation_id(R"({"metadata":{"user_id":"u1"}})"), "u1");
  EXPECT_FALSE(extract_conversation_id(R"({"metadata":{"user_id":7},"routing":"local"})"));
  EXPECT_FALSE(extract_conversation_id(R"({"metadata":"u1"})"));
  EXPECT_EQ(extract_routing(R"({"routing":"remote"})"), "remote");
  EXPECT_FALSE(extract_routing(R"({"routing":1})"));
  EXPECT_FALSE(extract_routing("{"));
}

TEST(MessagesFieldsTest, ClassificationTextFromTheLastUserMessage) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"}]})", "a"},
      {R"({"messages":[{"role":"user","content":"early"},{"role":"user","content":[{"type":"tool_result","content":"r"}]}]})",
       std::nullopt},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"image"},{"type":"text","text":"y"}]}]})",
       "x\ny"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":""},{"type":"text","text":""}]}]})", "\n"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})", std::nullopt},
      {R"({"messages":[{"role":"user","content":""}]})", std::nullopt},
      {R"({"messages":[{"role":"user","content":5}]})", std::nullopt},
      {R"({"messages":[{"content":"no role"},{"role":"user","content":"u"},{"role":7,"content":"x"}]})", "u"},
      {R"({"messages":[]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(extract_classification_text(body), want);
  }
}

}  // namespace
}  // namespace fennowl::proxy::ingress
