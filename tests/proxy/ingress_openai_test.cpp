/*
 * These tests follow an OpenAI-style chat body from JSON text to the canonical request.
 * parse_chat_request reads the text and reports bad syntax or types with a line and column.
 * into_canonical then takes the parsed request, checks its content, flattens list content to plain
 * text and attaches the request and conversation ids; its errors carry a status, a param and a
 * code. Conversation ids are read from headers separately, and the last test covers the text that
 * a canonical request yields for classification.
 */
#include "proxy/ingress/openai.h"

#include <gtest/gtest.h>


namespace fennowl::proxy::ingress {
namespace {

// A parse failure is recorded without ending the test, and an empty request is returned so the
// caller has something to work on. Tests that expect a refusal call parse_chat_request directly.
OpenAiChatRequest parse_ok(const std::string& body) {
  auto r = parse_chat_request(body);
  EXPECT_TRUE(r.ok()) << body << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : OpenAiChatRequest{};
}

// Optional fields that the body leaves out stay unset in the canonical request instead of
// receiving defaults.
TEST(OpenAiIngressTest, MinimalBodyConverts) {
  auto req = parse_ok(R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
  auto c = into_canonical(std::move(req), "rid", "conv");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->request_id, "rid");
  EXPECT_EQ(c->conversation_id, "conv");
  EXPECT_FALSE(c->model);
  EXPECT_FALSE(c->temperature);
  EXPECT_FALSE(c->top_p);
  EXPECT_TRUE(c->tools.empty());
  EXPECT_TRUE(c->stream);
  ASSERT_EQ(c->messages.size(), 1u);
  EXPECT_EQ(c->messages[0].role, "user");
  EXPECT_EQ(c->messages[0].content, "hi");
}

// Unknown keys such as max_tokens, stop and user are accepted and skipped. Null content and a null
// tool_call_id read as absent, and the integer 1 is a valid top_p. Tool JSON is kept as nested
// values, so 1.5 can still be reached inside the parameters.
TEST(OpenAiIngressTest, FieldsAreReadAndOthersIgnored) {
  auto req = parse_ok(R"({
    "model": "xl_local", "max_tokens": 5, "stop": ["x"], "stream_options": {"include_usage": false},
    "tool_choice": "auto", "user": "u", "temperature": 0.7, "top_p": 1, "routing": "local",
    "tools": [{"type":"function","function":{"name":"f","parameters":{"b":1,"a":[1.5,null]}}}],
    "messages": [
      {"role": "developer", "content": null, "name": "n", "reasoning_content": "think",
       "tool_calls": [{"id":"c1"},{"id":"c2"}], "tool_call_id": null},
      {"role": "tool", "content": "out", "tool_call_id": "c1"}
    ],
    "stream": true
  })");
  EXPECT_EQ(req.model, "xl_local");
  EXPECT_EQ(req.routing, "local");
  EXPECT_FLOAT_EQ(*req.temperature, 0.7f);
  EXPECT_FLOAT_EQ(*req.top_p, 1.0f);
  ASSERT_EQ(req.tools.size(), 1u);
  EXPECT_EQ(req.tools[0]["function"]["parameters"]["a"][0], 1.5);
  ASSERT_EQ(req.messages.size(), 2u);
  EXPECT_EQ(req.messages[0].role, "developer");
  EXPECT_FALSE(req.messages[0].content);
  EXPECT_EQ(req.messages[0].reasoning_content, "think");
  EXPECT_EQ(req.messages[0].tool_calls.size(), 2u);
  EXPECT_FALSE(req.messages[0].tool_call_id);
  EXPECT_EQ(req.messages[1].tool_call_id, "c1");
}

// Null means absent for these optional fields. Content differs once it is a list: the null text
// sits inside a part, so the message still has content, and flattening gives an empty string
// rather than no value.
TEST(OpenAiIngressTest, NullsThatMeanAbsent) {
  auto req = parse_ok(
      R"({"model":null,"temperature":null,"top_p":null,"routing":null,"stream":true,)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":null}],"reasoning_content":null}]})");
  EXPECT_FALSE(req.model || req.temperature || req.top_p || req.routing);
  auto c = into_canonical(std::move(req), "r", std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->messages[0].content, "");  // present, empty
}

TEST(OpenAiIngressTest, ChecksInOrder) {
  struct Case {
    std::string body;
    std::string param;
    std::string message;
  };
  // The first body breaks both rules and reports messages, which shows that check running before
  // the one on stream. A missing messages key acts like an empty list, and a missing stream acts
  // like false.
  const std::vector<Case> cases = {
      {R"({"messages":[],"stream":false})", "messages", "messages must contain at least one item"},
      {R"({"stream":true})", "messages", "messages must contain at least one item"},
      {R"({"messages":[{"role":"user"}]})", "stream", "stream=true is required by the proxy MVP"},
      {R"({"messages":[{"role":"user"}],"stream":false})", "stream", "stream=true is required by the proxy MVP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = into_canonical(parse_ok(c.body), "r", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_EQ(r.error().param, c.param);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().type, "invalid_request_error");
    EXPECT_EQ(r.error().code, "invalid_request");
  }
}

// Null is refused where a boolean, a list or the role is expected, unlike the optional fields that
// read it as absent. A repeated known key is an error as well, and does not mean that the last
// value wins.
TEST(OpenAiIngressTest, RefusedBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {"{\"stream\":true} x", "trailing characters at line 1 column 17"},
      {"{\"stream\":true,}", "trailing comma at line 1 column 16"},
      {"[1]", "invalid type: sequence, expected struct OpenAiChatRequest at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct OpenAiChatRequest at line 1 column 1"},
      {R"({"stream":null})", "invalid type: null, expected a boolean at line 1 column 14"},
      {R"({"stream":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 15"},
      {R"({"messages":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"tools":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"tools":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"messages":[{"role":"user","tool_calls":null}]})",
       "invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"messages":[{"content":"x"}]})", "missing field `role` at line 1 column 28"},
      {R"({"messages":[{"role":null}]})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"messages":["hi"]})", "invalid type: string \"hi\", expected struct OpenAiMessage at line 1 column 17"},
      {R"({"stream":true,"stream":true})", "duplicate field `stream` at line 1 column 23"},
      {R"({"messages":[{"role":"a","role":"b"}]})", "duplicate field `role` at line 1 column 31"},
      {R"({"model":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"temperature":"0.7"})", "invalid type: string \"0.7\", expected f32 at line 1 column 20"},
      {R"({"temperature":1e400})", "number out of range at line 1 column 20"},
      {R"({"messages":[{"role":"u","content":5}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 36"},
      {R"({"messages":[{"role":"u","content":{"type":"text"}}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 50"},
      {R"({"messages":[{"role":"u","content":[{"text":"x"}]}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 49"},
      {R"({"messages":[{"role":"u","content":[{"type":5}]}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 47"},
      {R"({"messages":[{"role":"u","content":[{"type":"text","type":"text"}]}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 66"},
      {R"({"messages":[{"role":"u","content":[{"type":"text","text":1}]}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 61"},
      {R"({"messages":[{"role":"u","content":["text"]}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 43"},
      {"{\n  \"stream\": nul\n}", "expected ident at line 3 column 0"},
      {"{\"model\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"model\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"model":"\ud800"})",
       "unpaired surrogate \\ud800 in a string: a high surrogate escape must be followed by a low one at line 1 "
       "column 16"},
      {R"({"model":"\x"})", "invalid escape at line 1 column 12"},
      {R"({"model":01})", "invalid number at line 1 column 10"},
      {R"({model:1})", "key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_chat_request(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A reader that recursed once per bracket without a limit could exhaust the stack on 100000 of
// them, so depth has to end in an ordinary error.
TEST(OpenAiIngressTest, DeepNestingIsRefusedNotACrash) {
  const std::string deep = R"({"tools":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  auto r = parse_chat_request(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("recursion limit exceeded at line 1 column ")) << r.error().message();
  // 128 levels are fine.
  const std::string ok = R"({"tools":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parse_chat_request(ok).ok());
}

TEST(OpenAiIngressTest, EscapesAndSurrogatePairsDecode) {
  auto req = parse_ok(R"({"model":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  EXPECT_EQ(req.model, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// 1e39 fits a double but lies above the largest float, about 3.4e38, so it is accepted and becomes
// infinity. 1e400 does not fit a double and is refused as out of range. No range check applies to
// top_p here, since -2 passes.
TEST(OpenAiIngressTest, NumbersForFloats) {
  auto req = parse_ok(R"({"temperature":1e39,"top_p":-2})");
  EXPECT_TRUE(std::isinf(*req.temperature));
  EXPECT_FLOAT_EQ(*req.top_p, -2.0f);
  req = parse_ok(R"({"temperature":0.123456789})");
  EXPECT_EQ(*req.temperature, 0.12345679f);
}

TEST(OpenAiIngressTest, FlattenContent) {
  using Parts = std::vector<ContentPart>;
  EXPECT_EQ(flatten_content(MessageContent(std::string("plain"))), "plain");
  // Parts of type "text" that have a text are joined with a newline. The empty text counts as a
  // part and leaves two newlines in a row, while the null text and the image part add nothing, not
  // even a separator.
  EXPECT_EQ(flatten_content(MessageContent(Parts{{"text", "first"},
                                                 {"image_url", std::nullopt},
                                                 {"text", ""},
                                                 {"text", std::nullopt},
                                                 {"text", "last"}})),
            "first\n\nlast");
  // The type decides, not the presence of text: the image part holds "b" and is still left out.
  // The comparison is case-sensitive, so "Text" gives nothing.
  EXPECT_EQ(flatten_content(MessageContent(Parts{{"text", "a"}, {"image", "b"}, {"text", "c"}})), "a\nc");
  EXPECT_EQ(flatten_content(MessageContent(Parts{{"Text", "x"}})), "");
  EXPECT_EQ(flatten_content(MessageContent(Parts{})), "");
}

// Runs the same flattening rules on parsed JSON, where unknown part keys such as image_url and
// extra are ignored. A list with no usable text gives a message with empty content, and the
// message itself is kept.
TEST(OpenAiIngressTest, ListContentThroughTheReader) {
  auto req = parse_ok(
      R"({"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"one"},)"
      R"({"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":""},{"type":"text","text":"two","extra":1}]},)"
      R"({"role":"user","content":[]},{"role":"user","content":[{"type":"Text","text":"no"}]}]})");
  auto c = into_canonical(std::move(req), "r", std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->messages[0].content, "one\n\ntwo");
  EXPECT_EQ(c->messages[1].content, "");
  EXPECT_EQ(c->messages[2].content, "");
}

// Accepts the same characters as request_id and also keeps an empty value, but a value with other
// bytes gives no id at all where request_id would generate one.
TEST(OpenAiIngressTest, ConversationIds) {
  EXPECT_EQ(conversation_id({{"X-Conversation-Id", "c1"}, {"x-conversation-id", "c2"}}), "c1");
  EXPECT_EQ(conversation_id({{"x-conversation-id", ""}}), "");
  EXPECT_EQ(conversation_id({{"x-conversation-id", "tab\tok ~"}}), "tab\tok ~");
  EXPECT_EQ(conversation_id({{"x-conversation-id", "caf\xc3\xa9"}}), std::nullopt);
  EXPECT_EQ(conversation_id({{"x-conversation-id", "a\x7f"}}), std::nullopt);
  EXPECT_EQ(conversation_id({{"x-request-id", "c1"}}), std::nullopt);
}

// Takes content and reasoning as optionals so that a test can tell an absent field from an empty
// one.
CanonicalMessage msg(std::optional<std::string> content, std::optional<std::string> reasoning,
                     std::string role = "user") {
  CanonicalMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.reasoning_content = std::move(reasoning);
  return m;
}

TEST(CanonicalRequestTest, ClassificationText) {
  CanonicalChatRequest r;
  // Each message gives its content and then its reasoning, and messages of every role here are
  // included. Pieces are trimmed, those left empty are skipped, and the rest are joined with a
  // newline. Trimming covers Unicode spaces too: the last message has a no-break space (C2 A0)
  // before the word and an ideographic space (E3 80 80) after it.
  r.messages = {msg("  system prompt \n", std::nullopt, "system"),
                msg(std::nullopt, "  thought  ", "assistant"),
                msg(" \t ", "\n", "assistant"),
                msg(std::nullopt, std::nullopt, "tool"),
                msg("answer", "why", "assistant"),
                msg("\xC2\xA0question\xE3\x80\x80", "")};
  EXPECT_EQ(r.classification_text(), "system prompt\nthought\nanswer\nwhy\nquestion");
  // When nothing is left after trimming, the result is empty, with no stray newlines from the
  // skipped pieces.
  r.messages = {msg("", ""), msg(std::nullopt, " ")};
  EXPECT_EQ(r.classification_text(), "");
}

}  // namespace
}  // namespace fennowl::proxy::ingress
