/*
 * Checks the way from raw response text to chat events, one layer at a time. SseLineBuffer cuts
 * arriving pieces into lines, parseSSELine turns one line into chunks, InlineThinkSplitter parts
 * reasoning inside think tags from the answer, and ChatStreamDecoder takes lines and appends
 * events to a list. Splitter and decoder keep state between calls, so the order of the calls is
 * part of each test. A stream is closed with finish(), which hands over what was still held back.
 */
#include "chat/stream_decoder.h"

#include <gtest/gtest.h>

#include "chat_test_support.h"
#include "fakes/fake_chat_server.h"

namespace fennowl::app {
namespace {

namespace sse = ::fennowl::fakes::sse;
using nlohmann::json;
using C = sse_chunk::Content;
using T = sse_chunk::Thinking;
using U = sse_chunk::Usage;
using D = sse_chunk::ToolCallDelta;
using F = sse_chunk::Finish;

// Wraps any JSON value as one data line, so that a case can hold valid JSON with fields of the
// wrong type or shape.
std::string data(const json& j) { return "data: " + j.dump(); }

// Each case gives one line and the exact chunks expected from it, in order. An empty list means
// that the line is passed over without an error.
TEST(ParseSSELine, YieldsChunksInTheirOrder) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<SSEChunk> expected;
  };
  // One line can give several chunks, in the order usage, delta, finish, wherever the keys stand
  // in the JSON. A tool_calls array hides the content even when it is empty, but one holding a
  // non-object is treated as absent and the content is read. A non-object in choices drops the
  // choices as a whole. Counts must be whole numbers: 12.0 is read as 12, while 1.5, true and "12"
  // count as absent, and usage with neither count gives no chunk.
  const std::vector<Case> cases = {
      {"done with blanks", "  data:  [DONE]  ", {sse_chunk::Done{}}},
      {"done with tab", "data:\t[DONE]", {sse_chunk::Done{}}},
      {"comment", ": keep-alive", {}},
      {"event line", "event: message", {}},
      {"empty", "", {}},
      {"empty payload", "data:   ", {}},
      {"not json", "data: {oops", {}},
      {"not an object", "data: [1,2]", {}},
      {"content", sse::content("hi"), {C{"hi"}}},
      {"empty content falls to reasoning",
       data({{"choices", {{{"delta", {{"content", ""}, {"reasoning_content", "r"}}}}}}}),
       {T{"r"}}},
      {"content wins over reasoning", data({{"choices", {{{"delta", {{"content", "c"}, {"reasoning_content", "r"}}}}}}}),
       {C{"c"}}},
      {"tool calls hide content", data({{"choices", {{{"delta", {{"tool_calls", json::array()}, {"content", "c"}}}}}}}),
       {}},
      {"tool call delta", sse::tool_call(2, "id1", "bash", R"({"a")"), {D{2, "id1", "bash", R"({"a")"}}},
      {"tool calls not all objects: content is read",
       data({{"choices", {{{"delta", {{"tool_calls", {1, {{"index", 0}}}}, {"content", "c"}}}}}}}),
       {C{"c"}}},
      {"choices not all objects", data({{"choices", {{{"delta", {{"content", "a"}}}}, 3}}}), {}},
      {"counts written as 12.0", data({{"usage", {{"prompt_tokens", 12.0}, {"completion_tokens", true}}}}),
       {U{12, std::nullopt}}},
      {"tool call without index or function", data({{"choices", {{{"delta", {{"tool_calls", {{{"id", "x"}}}}}}}}}}),
       {D{0, "x", std::nullopt, ""}}},
      {"finish", sse::finish("tool_calls"), {F{"tool_calls"}}},
      {"null finish is no finish", sse::content("x"), {C{"x"}}},
      {"usage first, then delta, then finish",
       data({{"usage", {{"prompt_tokens", 12}}},
             {"choices", {{{"delta", {{"content", "z"}}}, {"finish_reason", "stop"}}}}}),
       {U{12, std::nullopt}, C{"z"}, F{"stop"}}},
      {"usage of other types is absent", data({{"usage", {{"prompt_tokens", "12"}, {"completion_tokens", 1.5}}}}), {}},
      {"usage without choices", data({{"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}, {"choices", json::array()}}),
       {U{3, 4}}},
      {"only the first choice",
       data({{"choices", {{{"delta", {{"content", "a"}}}}, {{"delta", {{"content", "b"}}}}}}}),
       {C{"a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSSELine(c.line), c.expected) << c.name;
}

TEST(SseLineBuffer, CutsLinesAcrossPiecesAndDropsCarriageReturns) {
  SseLineBuffer buf;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    // The line comes as a view, so it is copied here; the comparison happens after further
    // appends.
    lines.emplace_back(l);
    return true;
  };
  // This piece holds two full lines, "data: a" and an empty one, and the start of a third. The
  // "da" waits in the buffer until the next piece completes it as "data: b".
  buf.append("data: a\r\n\nda", collect);
  buf.append("ta: b\n", collect);
  buf.append("tail", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "data: b"}));
  // Text with no line break after it is not passed to the callback; takeRest() is the way to get
  // it.
  EXPECT_EQ(buf.takeRest(), "tail");
}

using Seg = InlineThinkSplitter::Segment;

// The flag in a segment is true for text inside a think block. The one splitter is used for all
// the split() calls, so each expectation depends on what the earlier calls left held and on
// whether a block is open.
TEST(InlineThinkSplitter, FindsTagsCutAcrossPieces) {
  InlineThinkSplitter s;
  // The tail could be the start of an opening tag, so it is held back instead of being sent as
  // answer text.
  EXPECT_EQ(s.split("Hello <thi"), (std::vector<Seg>{{false, "Hello "}}));
  EXPECT_EQ(s.held(), "<thi");
  EXPECT_EQ(s.split("nk>pondering"), (std::vector<Seg>{{true, "pondering"}}));
  EXPECT_EQ(s.split("</think>answer<"), (std::vector<Seg>{{false, "answer"}}));
  EXPECT_EQ(s.held(), "<");
  // The "b" shows that the held character was not the start of a tag, so it is put back in front
  // of the new text.
  EXPECT_EQ(s.split("b>bold"), (std::vector<Seg>{{false, "<b>bold"}}));
  EXPECT_EQ(s.split("a<think>b</think>c"), (std::vector<Seg>{{false, "a"}, {true, "b"}, {false, "c"}}));
  // An empty block gives no segment, not one with empty text.
  EXPECT_EQ(s.split("<think></think>"), (std::vector<Seg>{}));
  // Six characters of the closing tag are there and two are missing; the result is the length of
  // the tail to hold back.
  EXPECT_EQ(InlineThinkSplitter::longestPartialTagSuffix("x</thin", "</think>"), 6u);
  EXPECT_EQ(InlineThinkSplitter::longestPartialTagSuffix("", "<think>"), 0u);
  EXPECT_EQ(InlineThinkSplitter::longestPartialTagSuffix("<think", "<think>"), 6u);
}

TEST(InlineThinkSplitter, FinishHandsBackTheHeldTextAndStartsAfresh) {
  InlineThinkSplitter s;
  s.split("x <th");
  // The held text is returned with the flag of the state it was held in: false here, true below
  // inside the unclosed block.
  EXPECT_EQ(s.finish(), (Seg{false, "<th"}));
  // The text handed back by finish() must not turn up a second time in front of this.
  EXPECT_EQ(s.split("plain"), (std::vector<Seg>{{false, "plain"}}));
  s.split("<think>never closed</th");
  EXPECT_TRUE(s.thinkingActive());
  EXPECT_EQ(s.finish(), (Seg{true, "</th"}));
  EXPECT_FALSE(s.thinkingActive());
  EXPECT_EQ(s.finish(), std::nullopt);
}

// Runs the lines through a fresh decoder and stops at the first one for which feedLine returns
// false. finish() is called even after an end marker, so the expected lists below also show that
// it adds no second Done.
std::vector<ChatStreamEvent> decode(const std::vector<std::string>& lines, bool endOfBody = true) {
  ChatStreamDecoder d;
  std::vector<ChatStreamEvent> out;
  for (const auto& l : lines)
    if (!d.feedLine(l, out)) break;
  if (endOfBody) d.finish(out);
  return out;
}

TEST(ChatStreamDecoder, AssemblesToolCallsByIndexAndSendsThemOnce) {
  testing::ConsoleLines console;
  auto events = decode({
      sse::tool_call(1, "b", "grep", R"({"q":1})"),
      sse::tool_call(0, "a", "read_file", R"({"pa)"),
      sse::tool_call(0, std::nullopt, "", R"(th":"x"})"),
      sse::tool_call(2, "c", std::nullopt, "{}"),
      sse::finish("tool_calls"),
      sse::finish("tool_calls"),
      sse::done(),
      sse::content("ignored after done"),
  });
  // The calls come out by index, 0 before 1, although index 1 arrived first. The two argument
  // pieces for index 0 are joined, and the missing id and empty name in its second piece leave "a"
  // and "read_file" as they were. Index 2 never got a name and is left out. The second finish
  // chunk sends nothing more, so there is one ToolCalls event and one console line.
  const std::vector<ToolCall> calls = {{"a", "read_file", R"({"path":"x"})"}, {"b", "grep", R"({"q":1})"}};
  EXPECT_EQ(events, (std::vector<ChatStreamEvent>{event::ToolCalls{calls}, event::Done{}}));
  EXPECT_EQ(console.lines, (std::vector<std::string>{
                               R"([CV] parsed tool_calls: read_file({"path":"x"}), grep({"q":1}))"}));
}

// Each stream ends in exactly one Done, whether a marker line or the end of the body closed it. A
// call that has a name but no id is still sent, with an empty id.
TEST(ChatStreamDecoder, EndsStreamsWithAndWithoutTheEndMarker) {
  // No named call: nothing to send, at the finish reason or at the end.
  EXPECT_EQ(decode({sse::tool_call(0, "a", std::nullopt, "{}"), sse::finish("tool_calls"), sse::done()}),
            (std::vector<ChatStreamEvent>{event::Done{}}));
  // A stop reason sends nothing; the calls go at the end of the body.
  EXPECT_EQ(decode({sse::tool_call(0, std::nullopt, "bash", "{}"), sse::finish("stop")}),
            (std::vector<ChatStreamEvent>{event::ToolCalls{{{"", "bash", "{}"}}}, event::Done{}}));
  // Content, reasoning and usage in order; comments and event lines add nothing.
  EXPECT_EQ(decode({": ping", "event: x", sse::reasoning("r"), sse::content("c"),
                    R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})", "data:  [DONE] "}),
            (std::vector<ChatStreamEvent>{event::Thinking{"r"}, event::Content{"c"}, event::Usage{5, 2}, event::Done{}}));
}

TEST(ChatStreamDecoder, AStreamsHeldTagTextIsSentBeforeItEnds) {
  // A trailing "<" is part of the answer, not the start of the next one.
  EXPECT_EQ(decode({sse::content("a < b and b <"), sse::done()}),
            (std::vector<ChatStreamEvent>{event::Content{"a < b and b "}, event::Content{"<"}, event::Done{}}));
  // An unclosed think block ends with its stream.
  ChatStreamDecoder first;
  std::vector<ChatStreamEvent> out;
  first.feedLine(sse::content("<think>still pondering"), out);
  first.finish(out);
  // The reasoning was sent while the line was fed. None of its tail could begin a closing tag, so
  // nothing was held and finish() adds just the Done.
  EXPECT_EQ(out, (std::vector<ChatStreamEvent>{event::Thinking{"still pondering"}, event::Done{}}));
}

}  // namespace
}  // namespace fennowl::app
