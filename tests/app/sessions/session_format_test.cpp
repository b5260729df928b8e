/*
 * Pins down how a chat session is stored as one JSON object per line, byte for byte on the way out
 * and field by field on the way in. Writing goes from headerRecord, or from entryRecord with a
 * messageBody placed in it, to encodeLine. Reading goes from decodeEntry to an Entry and, for
 * messages, on through chatMessage to a ChatMessage. Expected lines are spelled out in full, so a
 * change in key order, escaping or number form shows up as a failure.
 */
#include "sessions/session_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fennowl::app::session_format {
namespace {

using nlohmann::json;
using Role = ChatMessage::Role;

// One fixed instant for all records. Its one-digit hour, minute, second and the .045 make lost
// zero padding visible.
TimePoint at() { return *parseStamp("2026-12-17T09:07:02.045Z"); }

// value() throws when encoding is refused, so the calling test fails there instead of comparing an
// empty result.
std::string line(const json& v) { return encodeLine(v).value(); }

TEST(SessionFormat, HeaderBytes) {
  // Keys come out sorted, each slash is escaped as \/, and the closing newline belongs to the
  // record.
  EXPECT_EQ(line(headerRecord("6F1C2B9E-0000-4000-8000-00000000ABCD", at(), "/tmp/demo")),
            R"({"cwd":"\/tmp\/demo","id":"6F1C2B9E-0000-4000-8000-00000000ABCD","timestamp":"2026-12-17T09:07:02.045Z","type":"session","version":3})"
            "\n");
}

TEST(SessionFormat, AssistantWithZeroUsageAndFirstEntryWithoutParent) {
  // Without a parent the "parentId" key is left out altogether; it is not written as null.
  json entry = entryRecord("message", "0a1b2c3d", std::nullopt, at());
  ChatMessage m = ChatMessage::assistant("see a/b");
  // With no model and no stop reason given, "local" and "stop" are filled in. The same instant
  // appears twice in different forms: milliseconds since 1970 inside the message, text on the
  // entry around it.
  entry["message"] = messageBody(m, std::nullopt, std::nullopt, 0, 0, at());
  EXPECT_EQ(line(entry),
            R"({"id":"0a1b2c3d","message":{"api":"openai-completions","content":[{"text":"see a\/b","type":"text"}],)"
            R"("model":"local","provider":"fennowl","role":"assistant","stopReason":"stop","timestamp":1797498422045,)"
            R"("usage":{"cacheRead":0,"cacheWrite":0,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},)"
            R"("input":0,"output":0,"totalTokens":0}},"timestamp":"2026-12-17T09:07:02.045Z","type":"message"})"
            "\n");
}

TEST(SessionFormat, ArchiveAndCompactionEntries) {
  json custom = entryRecord("custom", "00000001", std::string("ffffffff"), at());
  custom["customType"] = "fennowl";
  custom["data"] = json{{"archived", true}};
  EXPECT_EQ(line(custom),
            R"({"customType":"fennowl","data":{"archived":true},"id":"00000001","parentId":"ffffffff",)"
            R"("timestamp":"2026-12-17T09:07:02.045Z","type":"custom"})"
            "\n");
  // Fields added after entryRecord still land in sorted order, because the JSON object keeps its
  // keys sorted: "firstKeptEntryId" precedes "id" although it was set later.
  json compaction = entryRecord("compaction", "00000002", std::string("00000001"), at());
  compaction["summary"] = "s";
  compaction["firstKeptEntryId"] = "0000000a";
  compaction["tokensBefore"] = 30000;
  EXPECT_EQ(line(compaction),
            R"({"firstKeptEntryId":"0000000a","id":"00000002","parentId":"00000001","summary":"s",)"
            R"("timestamp":"2026-12-17T09:07:02.045Z","tokensBefore":30000,"type":"compaction"})"
            "\n");
}

TEST(SessionFormat, MessageBodiesPerRole) {
  struct Case {
    const char* what;
    ChatMessage message;
    std::optional<std::string> stopReason;
    // A JSON value rather than text, since content has two shapes: "" here is a JSON string, while
    // other rows expect an array of blocks.
    json expectedContent;
    const char* expectedRole;
  };
  // A user message is a plain string until it has an image; then it is an array, and empty text
  // adds no block to it. Row order matters, as the checks after the loop pick the tool result by
  // index.
  const std::vector<Case> cases = {
      {"user without text", ChatMessage::user(""), std::nullopt, "", "user"},
      {"user with only an image",
       ChatMessage::user("", {ChatImage{"QUJD", "image/png"}}),
       std::nullopt,
       json::array({{{"type", "image"}, {"data", "QUJD"}, {"mimeType", "image/png"}}}),
       "user"},
      {"system reads back as user", ChatMessage::system("rules"), std::nullopt, "rules", "user"},
      {"empty tool result keeps one block",
       ChatMessage::tool("", std::string("call_1")),
       std::nullopt,
       json::array({{{"type", "text"}, {"text", ""}}}),
       "toolResult"},
      {"assistant with nothing", ChatMessage::assistant(""), std::nullopt, json::array(), "assistant"},
  };
  for (const auto& c : cases) {
    const json body = messageBody(c.message, std::nullopt, c.stopReason, 0, 0, at());
    EXPECT_EQ(body["content"], c.expectedContent) << c.what;
    EXPECT_EQ(body["role"], c.expectedRole) << c.what;
  }
  // Row 3 is the empty tool result. A successful result carries no "isError" key at all, and usage
  // is not written for this role.
  const json tool = messageBody(cases[3].message, std::nullopt, std::nullopt, 0, 0, at());
  EXPECT_EQ(tool["toolCallId"], "call_1");
  EXPECT_FALSE(tool.contains("isError"));
  EXPECT_FALSE(tool.contains("usage"));
}

// A tool result's error state survives the file both ways. Files of earlier
// versions wrote "isError": false for every result: there the text decides,
// as it did when they were written.
TEST(SessionFormat, ToolResultErrorsRoundTripAndOldFilesReadAsBefore) {
  // The text starts with "Error:" in both rounds, so a reader that judged by the prefix would get
  // the false round wrong.
  for (const bool isError : {false, true}) {
    json entry = entryRecord("message", "0a1b2c3d", std::nullopt, at());
    entry["message"] = messageBody(ChatMessage::tool("Error: or not", std::string("c1"), isError), std::nullopt,
                                   std::nullopt, 0, 0, at());
    // The flag is written only when true; a missing flag therefore has to mean success on reading.
    EXPECT_EQ(entry["message"].contains("isError"), isError);
    const auto read = decodeEntry(line(entry), KindOrder::loading);
    ASSERT_TRUE(read);
    EXPECT_EQ(chatMessage(*read), ChatMessage::tool("Error: or not", std::string("c1"), isError));
  }
  // Three states of the flag are told apart: missing means no error whatever the text says, true
  // means an error whatever the text says, and false leaves it to the prefix, where both "Error:"
  // and "ERROR:" count.
  struct Case {
    const char* flag;  // the "isError" member, or empty for none
    const char* text;
    bool isError;
  } cases[] = {
      {"", "Error: the text alone", false},
      {R"("isError":true,)", "refused without a prefix", true},
      {R"("isError":false,)", "Error: cannot open file: /x", true},
      {R"("isError":false,)", "ERROR: bad pattern", true},
      {R"("isError":false,)", "fine", false},
  };
  for (const auto& c : cases) {
    // Put together by hand because messageBody cannot produce a false flag. Each flag brings its
    // own trailing comma, so the empty one still leaves valid JSON.
    const std::string text = std::string(R"({"id":"00000001","timestamp":"2026-12-17T09:07:02.045Z","type":"message",)") +
                             R"("message":{"role":"toolResult",)" + c.flag + R"("content":[{"type":"text","text":")" +
                             c.text + R"("}],"toolCallId":"c1"}})";
    const auto read = decodeEntry(text, KindOrder::loading);
    ASSERT_TRUE(read) << text;
    const auto m = chatMessage(*read);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->isError, c.isError) << text;
    EXPECT_EQ(m->text, c.text);
  }
}

TEST(SessionFormat, AssistantToolCallsAndStopReasons) {
  // The list of calls is present but empty, and that alone turns the default reason into
  // "toolUse". A reason passed in explicitly wins over it, as the "steered" check shows.
  ChatMessage m = ChatMessage::assistant("", std::vector<ToolCall>{}, std::string("why"));
  EXPECT_EQ(messageBody(m, std::nullopt, std::nullopt, 0, 0, at())["stopReason"], "toolUse");
  EXPECT_EQ(messageBody(m, std::nullopt, std::string("steered"), 0, 0, at())["stopReason"], "steered");
  // Only arguments that parse to a JSON object are kept. An array and unparsable text both become
  // {}, so the call itself is not lost.
  m.toolCalls = std::vector<ToolCall>{{"a", "read", R"({"path":"x"})"}, {"b", "bash", "[1,2]"}, {"c", "grep", "not json"}};
  const json body = messageBody(m, std::string("qwen"), std::nullopt, 12, 3, at());
  // One thinking block and three calls make four; the empty text adds none.
  ASSERT_EQ(body["content"].size(), 4u);
  EXPECT_EQ(body["content"][0], (json{{"type", "thinking"}, {"thinking", "why"}}));
  EXPECT_EQ(body["content"][1]["arguments"], (json{{"path", "x"}}));
  EXPECT_EQ(body["content"][2]["arguments"], json::object());
  EXPECT_EQ(body["content"][3]["arguments"], json::object());
  EXPECT_EQ(body["model"], "qwen");
  // The total is computed from the two counts passed in: 12 + 3 = 15.
  EXPECT_EQ(body["usage"]["totalTokens"], 15);
}

TEST(SessionFormat, NumbersAndEscapes) {
  // A whole double loses its fraction, 0.0 becoming 0, and a large one is written in plain digits
  // without an exponent.
  EXPECT_EQ(line(json{{"a", 0.0}, {"b", 2.5}, {"c", 1797498422045.125}, {"d", -3}}),
            "{\"a\":0,\"b\":2.5,\"c\":1797498422045.125,\"d\":-3}\n");
  // Only the quote, backslash, slash and newline are escaped here; the accented letter stays as
  // raw UTF-8.
  EXPECT_EQ(line(json("q\"\\/\n\u00e9")), "\"q\\\"\\\\\\/\\n\u00e9\"\n");
  // A record that cannot be encoded is refused, never written as "{}".
  EXPECT_FALSE(encodeLine(json{{"x", std::nan("")}}).has_value());
}

TEST(SessionFormat, StampsIdsAndUuids) {
  EXPECT_EQ(formatStamp(at()), "2026-12-17T09:07:02.045Z");
  // In turn: no milliseconds, an offset in place of Z, a thirteenth month, and nothing at all.
  for (const char* bad : {"2026-12-17T09:07:02Z", "2026-12-17T09:07:02.045+01:00", "2026-13-17T09:07:02.045Z", ""})
    EXPECT_FALSE(parseStamp(bad).has_value()) << bad;
  // Well-formed stamps the system clock cannot hold are bad stamps too, not
  // an overflow; the years just inside its span still read.
  for (const char* far : {"0000-01-01T00:00:00.000Z", "1677-09-21T00:12:43.145Z", "2262-04-12T00:00:00.000Z",
                          "9999-12-31T23:59:59.999Z"})
    EXPECT_FALSE(parseStamp(far).has_value()) << far;
  // The refused stamps above sit at the ends of a signed 64-bit count of nanoseconds since 1970.
  // That count starts at 1677-09-21T00:12:43.145224192, so a stamp of .145 is already too early.
  // Formatting must also work for times before 1970, where the count is negative.
  for (const char* near : {"1678-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z", "2261-12-31T23:59:59.999Z"}) {
    ASSERT_TRUE(parseStamp(near).has_value()) << near;
    EXPECT_EQ(formatStamp(*parseStamp(near)), near);
  }
  // The value is random, so only its shape can be checked: eight lower-case hex digits.
  const std::string id = randomHex8();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string uuid = newUuid();
  // newUuid already returns the canonical upper-case form, so a second pass changes nothing. Input
  // without hyphens is refused rather than repaired.
  EXPECT_EQ(canonicalUuid(uuid), uuid);
  EXPECT_EQ(canonicalUuid("6f1c2b9e-0000-4000-8000-00000000abcd"), "6F1C2B9E-0000-4000-8000-00000000ABCD");
  EXPECT_FALSE(canonicalUuid("6f1c2b9e00004000800000000000abcd").has_value());
}

TEST(SessionFormat, DecodingByKeys) {
  // Deliberately says "custom" without a customType key, so the tests below show which keys
  // decide.
  const std::string common = R"("id":"00000001","timestamp":"2026-12-17T09:07:02.045Z","type":"custom")";
  // Arguments that are a string, or a usage without cost, spoil the message.
  EXPECT_FALSE(decodeEntry(R"({)" + common +
                               R"(,"message":{"role":"assistant","content":[{"type":"toolCall","arguments":"x"}]}})",
                           KindOrder::loading));
  EXPECT_FALSE(decodeEntry(R"({)" + common +
                               R"(,"message":{"role":"assistant","usage":{"input":1,"output":1,"cacheRead":0,"cacheWrite":0,"totalTokens":2}}})",
                           KindOrder::loading));
  // The kind is found from the keys, not from "type".
  const auto info = decodeEntry(R"({)" + common + R"(,"name":"n"})", KindOrder::listing);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, Entry::Kind::sessionInfo);
  // A line with both custom and compaction keys: listing takes custom first,
  // loading takes compaction first.
  const std::string both =
      R"({)" + common + R"(,"customType":"x","summary":"s","firstKeptEntryId":"a","tokensBefore":1})";
  EXPECT_EQ(decodeEntry(both, KindOrder::listing)->kind, Entry::Kind::custom);
  EXPECT_EQ(decodeEntry(both, KindOrder::loading)->kind, Entry::Kind::compaction);
  // The timestamp is missing, which is enough to refuse the entry even though customType names its
  // kind.
  EXPECT_FALSE(decodeEntry(R"({"id":"1","type":"custom","customType":"x"})", KindOrder::listing));
}

TEST(SessionFormat, ChatMessagesReadBack) {
  Entry e;
  e.role = "assistant";
  // Text blocks are joined without a separator, whereas a later thinking block replaces an earlier
  // one. The bare toolCall at the end must survive with empty strings and "{}" as its arguments.
  e.content = json::array({{{"type", "thinking"}, {"thinking", "one"}},
                           {{"type", "text"}, {"text", "a"}},
                           {{"type", "thinking"}, {"thinking", "two"}},
                           {{"type", "text"}, {"text", "b"}},
                           {{"type", "toolCall"}, {"id", "c1"}, {"name", "read"}, {"arguments", {{"path", "x"}}}},
                           {{"type", "toolCall"}}});
  const auto m = chatMessage(e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "ab");
  EXPECT_EQ(m->reasoning, "two");
  ASSERT_TRUE(m->toolCalls);
  ASSERT_EQ(m->toolCalls->size(), 2u);
  EXPECT_EQ(m->toolCalls->at(0), (ToolCall{"c1", "read", R"({"path":"x"})"}));
  EXPECT_EQ(m->toolCalls->at(1), (ToolCall{"", "", "{}"}));

  // Reading does not accept a "system" role; messageBody writes system messages with the role
  // "user".
  e.role = "system";
  EXPECT_FALSE(chatMessage(e));
  e.role = "user";
  // The second image has neither data nor type and is dropped, while the message and its first
  // image are kept.
  e.content = json::array({{{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}}, {{"type", "image"}}});
  const auto u = chatMessage(e);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text, "");
  ASSERT_EQ(u->images.size(), 1u);
  EXPECT_EQ(u->images[0].mimeType, "image/png");
}

}  // namespace
}  // namespace fennowl::app::session_format
