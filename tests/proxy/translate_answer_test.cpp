/*
 * Checks the translation of OpenAI chat completion answers, whole or streamed, into Anthropic
 * messages and server-sent events. A stream passes through two layers: AnthropicStreamTranslator
 * gathers pieces of any size into lines, and AnthropicStreamBuilder turns lines into events while
 * it remembers the open block, the stop reason and the usage until the message is closed. Several
 * tests hold two routes to the same answer against each other, such as cut and uncut input. Many
 * expected values are serialized text, which works because nlohmann::json writes object keys in
 * sorted order.
 */
#include "proxy/translate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fennowl::proxy {
namespace {

using nlohmann::json;

// Throws on text that is not JSON, so it suits only well-formed answers; raw text goes through
// translate_whole_answer further down.
json whole(const char* response) { return openai_response_to_anthropic(json::parse(response), "local"); }

// The blocks come out as thinking, then text, then tool calls.
TEST(TranslateAnswerTest, WholeAnswerBlocksInOrder) {
  // Tool arguments arrive as a string of JSON and are parsed: the first call's becomes an object,
  // "42" stays the number 42, and "not json" gives an empty object. The second call also lacks an
  // id and a name, and both become empty strings instead of dropping the call.
  json out = whole(R"({"id":"c1","choices":[{"message":{"reasoning_content":"think","content":"hello","tool_calls":[)"
                   R"({"id":"a","function":{"name":"bash","arguments":"{\"cmd\":\"ls\"}"}},)"
                   R"({"function":{"arguments":"not json"}},{"id":"n","function":{"name":"num","arguments":"42"}}]},)"
                   R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5}})");
  EXPECT_EQ(out.dump(),
            R"({"content":[{"thinking":"think","type":"thinking"},{"text":"hello","type":"text"},)"
            R"({"id":"a","input":{"cmd":"ls"},"name":"bash","type":"tool_use"},)"
            R"({"id":"","input":{},"name":"","type":"tool_use"},{"id":"n","input":42,"name":"num","type":"tool_use"}],)"
            R"("id":"c1","model":"local","role":"assistant","stop_reason":"tool_use","stop_sequence":null,"type":"message",)"
            R"("usage":{"input_tokens":10,"output_tokens":5}})");
}

// Members that are missing or of the wrong type fall back to defaults one by one instead of
// failing the answer.
TEST(TranslateAnswerTest, WholeAnswerDefaults) {
  // Even an answer without content gets one text block with empty text, so the content list is
  // never empty here.
  const char* empty =
      R"({"content":[{"text":"","type":"text"}],"id":"msg_proxy","model":"local","role":"assistant",)"
      R"("stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}})";
  // This function accepts a null value, while translate_whole_answer refuses the text "null"
  // before it gets this far.
  EXPECT_EQ(openai_response_to_anthropic(json(), "local").dump(), empty);
  EXPECT_EQ(whole(R"({"choices":[]})").dump(), empty);
  // Four fallbacks at once: content given as a list of parts is not read as text, a null finish
  // reason becomes end_turn, and token counts of -1 and 1.5 are not whole counts from zero up, so
  // both become 0.
  EXPECT_EQ(whole(R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]},"finish_reason":null}],)"
                  R"("usage":{"prompt_tokens":-1,"completion_tokens":1.5}})")
                .dump(),
            empty);
  EXPECT_EQ(whole(R"({"choices":[{"message":{"content":"x"},"finish_reason":"length"}]})")["stop_reason"], "max_tokens");
  // A finish reason without an Anthropic counterpart here is passed on unchanged, even an empty
  // one, as the next check shows.
  EXPECT_EQ(whole(R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})")["stop_reason"],
            "content_filter");
  EXPECT_EQ(whole(R"({"choices":[{"message":{"content":"x"},"finish_reason":""}]})")["stop_reason"], "");
}

// The blank line ends the event, so event texts can be joined without a separator, as the
// translator tests below do.
TEST(TranslateAnswerTest, SseEventText) {
  EXPECT_EQ(format_sse_event("message_stop", json{{"type", "message_stop"}}),
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

// The events of `lines`, one line per entry, as "name:data" pairs.
std::vector<std::string> run_lines(std::initializer_list<const char*> lines) {
  // One builder serves all the lines, since the open block and its index carry over from line to
  // line. finish() is not called, so the result holds only what the lines themselves caused, and a
  // stream without its end marker shows no closing events.
  AnthropicStreamBuilder b("local");
  std::vector<std::string> out;
  for (const char* line : lines)
    for (auto& e : b.process_line(line)) out.push_back(e);
  return out;
}

// Spelled out instead of calling format_sse_event, so a mistake in that function cannot appear on
// both sides of a comparison.
std::string ev(const char* name, const char* data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// The finish reason and the usage arrive in separate chunks, so neither is sent at once. Both wait
// for the end marker and leave together in message_delta.
TEST(TranslateAnswerTest, TypicalTextStream) {
  // The first chunk has empty content, which starts the message but opens no block. Spaces after
  // the JSON and a carriage return after the marker do not stop a line from being read.
  auto events = run_lines({
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
      "",
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"lo"}}]}  )",
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2}})",
      "data: [DONE]\r",
      R"(data: {"id":"late","choices":[{"delta":{"content":"x"}}]})",
      "data: [DONE]",
  });
  std::vector<std::string> expected = {
      ev("message_start", R"({"message":{"content":[],"id":"c1","model":"local","role":"assistant","stop_reason":null,)"
                          R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
                          R"("type":"message_start"})"),
      ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"),
      ev("content_block_delta", R"({"delta":{"text":"Hel","type":"text_delta"},"index":0,"type":"content_block_delta"})"),
      ev("content_block_delta", R"({"delta":{"text":"lo","type":"text_delta"},"index":0,"type":"content_block_delta"})"),
      ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})"),
      ev("message_delta", R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
                          R"("usage":{"input_tokens":7,"output_tokens":2}})"),
      ev("message_stop", R"({"type":"message_stop"})"),
      // Nothing after the end marker: neither the late chunk nor the second
      // marker.
  };
  EXPECT_EQ(events, expected);
}

// Only one block is open at a time. Content of another kind, or a new tool call, closes it and
// takes the next index: thinking 0, text 1, then the two calls 2 and 3.
TEST(TranslateAnswerTest, ThinkingThenTextAndToolCalls) {
  // The first chunk carries reasoning and text together, and the reasoning goes out first. The
  // first call has no id and gets "tool_0"; the second has a null name and still opens a block,
  // with an empty name. Argument pieces are passed on as they come, without waiting for complete
  // JSON.
  auto events = run_lines({
      R"(data: {"choices":[{"delta":{"reasoning_content":"r","content":"t"}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a","arguments":"{\"x\""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"id2","function":{"name":null}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
  });
  std::vector<std::string> expected = {
      ev("message_start", R"({"message":{"content":[],"id":"msg_proxy","model":"local","role":"assistant","stop_reason":null,)"
                          R"("stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
                          R"("type":"message_start"})"),
      ev("content_block_start", R"({"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})"),
      ev("content_block_delta", R"({"delta":{"thinking":"r","type":"thinking_delta"},"index":0,"type":"content_block_delta"})"),
      ev("content_block_stop", R"({"index":0,"type":"content_block_stop"})"),
      ev("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})"),
      ev("content_block_delta", R"({"delta":{"text":"t","type":"text_delta"},"index":1,"type":"content_block_delta"})"),
      ev("content_block_stop", R"({"index":1,"type":"content_block_stop"})"),
      ev("content_block_start",
         R"({"content_block":{"id":"tool_0","input":{},"name":"a","type":"tool_use"},"index":2,"type":"content_block_start"})"),
      ev("content_block_delta",
         R"({"delta":{"partial_json":"{\"x\"","type":"input_json_delta"},"index":2,"type":"content_block_delta"})"),
      ev("content_block_delta", R"({"delta":{"partial_json":":1}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})"),
      ev("content_block_stop", R"({"index":2,"type":"content_block_stop"})"),
      ev("content_block_start",
         R"({"content_block":{"id":"id2","input":{},"name":"","type":"tool_use"},"index":3,"type":"content_block_start"})"),
      // Argument pieces go to the last named call, whatever their index says.
      ev("content_block_delta", R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":3,"type":"content_block_delta"})"),
  };
  // Block 3 has no stop event because the lines end without the marker and run_lines does not
  // finish the builder.
  EXPECT_EQ(events, expected);
}

TEST(TranslateAnswerTest, LinesThatGiveNothing) {
  // The marker alone gives no closing events, since no message was started that they could close.
  EXPECT_TRUE(run_lines({"data: [DONE]"}).empty());
  // Only lines that begin with "data: ", space included, are read. Text after it that is not JSON
  // is skipped, whereas the stream test further down shows that well-formed JSON of another shape
  // ends the stream.
  EXPECT_TRUE(run_lines({": keep-alive", "event: message", "id: 3", "data:{\"id\":\"x\"}", "data: not json", "data:"}).empty());
  // A chunk starts the message, and a choice without a delta is skipped, finish reason and all.
  auto b = AnthropicStreamBuilder("m");
  // The single event is message_start; an empty choices list opens no block.
  EXPECT_EQ(b.process_line(R"(data: {"choices":[]})").size(), 1u);
  EXPECT_TRUE(b.process_line(R"(data: {"choices":[{"finish_reason":"length"}]})").empty());
  auto closing = b.finish();
  // With no block open, only message_delta and message_stop are left. The skipped choice's
  // "length" left no trace, so the reason is end_turn.
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_NE(closing[0].find(R"("stop_reason":"end_turn")"), std::string::npos);
  // Finishing is done once; a second call must not send message_stop again.
  EXPECT_TRUE(b.finish().empty());
}

TEST(TranslateAnswerTest, LinesSplitAcrossPiecesAndEndWithoutDone) {
  // The last line has neither a line feed nor an end marker after it, so its text and the closing
  // events can only come out of end().
  const std::string stream =
      "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"ab\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"cd\"},\"finish_reason\":\"stop\"}]}";  // no line feed
  std::string whole_run;
  {
    // The reference run takes the stream in one piece; the loop below must match it byte for byte.
    AnthropicStreamTranslator t("m");
    whole_run = t.feed(stream);
    whole_run += t.end();
  }
  // The cut runs from 0 to the full size inclusive, so an empty first piece and an empty second
  // piece are covered too.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    AnthropicStreamTranslator t("m");
    std::string out = t.feed(stream.substr(0, cut));
    out += t.feed(stream.substr(cut));
    out += t.end();
    ASSERT_EQ(out, whole_run) << "cut at " << cut;
  }
  // Comparing runs with each other would also pass if all of them lost the tail, so the last
  // line's text and the close are looked for explicitly.
  EXPECT_NE(whole_run.find("\"text\":\"cd\""), std::string::npos);
  EXPECT_NE(whole_run.find("event: message_stop"), std::string::npos);
}

TEST(TranslateAnswerTest, MultiByteCharacterSplitAtEveryByte) {
  // Two-, three- and four-byte characters, each cut at every position.
  const std::string text = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\xA6\x89";  // é € 🦉
  const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n";
  // The translator has to hold raw bytes until the line is complete. If it repaired each piece on
  // its own, a cut inside a character would leave replacement characters on both sides.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    AnthropicStreamTranslator t("m");
    std::string out = t.feed(line.substr(0, cut));
    out += t.feed(line.substr(cut));
    ASSERT_NE(out.find("\"text\":\"" + text + "\""), std::string::npos) << "cut at " << cut;
    // These three bytes are U+FFFD in UTF-8, the mark of a character that was broken.
    ASSERT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << "cut at " << cut;
  }
  // Bytes that are not UTF-8 at all still become U+FFFD.
  AnthropicStreamTranslator t("m");
  // The byte 0xFF occurs in no UTF-8 text, so waiting for more input cannot complete it. Only that
  // byte is replaced, and the "a" before it stays.
  EXPECT_NE(t.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n").find("a\xEF\xBF\xBD"),
            std::string::npos);
}

// Plain text deltas are read without the JSON parser; every line gives
// exactly the events of the parsed chunk, in every block state, and lines
// of other shapes, or broken ones, are left to the parser.
TEST(TranslateAnswerTest, TextDeltasGiveTheEventsOfTheParsedChunk) {
  // The order of these entries matters, because one message runs through all of them: the
  // reasoning line opens a thinking block that the next text line has to close. A new shape is
  // best added where it also meets a useful block state.
  const std::vector<std::string> lines = {
      R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"plain"},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":"esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83e\udd89 \u0000 end"}}]})",
      R"( { "choices" : [ { "delta" : { "content" : "spaced" } , "index" : -0.5e+3 } ] } )",
      R"({"choices":[{"delta":{"content":"é € 🦉"},"logprobs":null}],"system_fingerprint":"fp","created":12345678901234567890})",
      R"({"choices":[{"delta":{"reasoning_content":"thinking"}}]})",
      R"({"choices":[{"delta":{"content":"after thinking"}}]})",
      R"({"choices":[{"delta":{}}]})",
      R"({"choices":[{"index":0}]})",
      R"({"choices":[{"delta":{"content":"twice"},"delta":{"content":"again"}}]})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
      R"({"choices":[]})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
      R"({"choices":[{"delta":{"content":"y"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
      R"({"choices":[{"delta":{"content":"z","tool_calls":[]}}]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"id":5,"choices":[{"delta":{"content":"id"}}]})",
      R"({"choices":[{"index":01,"delta":{"content":"leading zero"}}]})",
      R"({"choices":[{"delta":{"content":"lone \udc00"}}]})",
      R"({"choices":[{"delta":{"content":"bad \x"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"raw\ttab\"}}]}",
      R"({"choices":[{"delta":{"content":"unterminated}}]})",
      R"({"choices":[{"delta":{"content":"trailing"}}]} x)",
      R"({"choices":[{"delta":{"content":"trailing comma"},}]})",
      R"({"choices":[{"delta":{"content":"more text"}}]})",
      R"({"choi\u0063es":[{"delta":{"cont\u0065nt":"escaped names"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"del \x7f and / kept\"}}]}",
      R"({"choices":[{"delta":{"content":"\/\u0041\u00e9\u001f"}}]})",
  };
  // Three routes kept in step: raw lines, chunks parsed beforehand, and the byte stream. Each must
  // see every entry, or their block indexes drift apart and later comparisons fail.
  AnthropicStreamBuilder read("m");
  AnthropicStreamBuilder parsed("m");
  AnthropicStreamTranslator streamed("m");
  for (const auto& line : lines) {
    const auto got = read.process_line("data: " + line);
    // With exceptions turned off, broken JSON comes back as a discarded value. Those entries, such
    // as the index 01 or the unterminated string, are expected to give no events and to leave the
    // block state alone.
    const json chunk = json::parse(line, nullptr, false);
    const auto want = chunk.is_discarded() ? std::vector<std::string>{} : parsed.process_chunk(chunk);
    EXPECT_EQ(got, want) << line;
    std::string joined;
    for (const auto& e : want) joined += e;
    // The translator acts on a line only once its line feed has arrived; the blank line after it
    // must add nothing.
    EXPECT_EQ(streamed.feed("data: " + line + "\n\n"), joined) << line;
  }
  // The finish reason and the token counts set by some entries show up only in the closing events,
  // so this comparison finds a difference that the loop cannot see.
  const auto closing_events = parsed.finish();
  std::string closing;
  for (const auto& e : closing_events) closing += e;
  EXPECT_EQ(read.finish(), closing_events);
  EXPECT_EQ(streamed.end(), closing);
}

TEST(TranslateAnswerTest, StreamEndsAtTheMarkerOrAtAChunkNestedTooDeeply) {
  const std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n";
  AnthropicStreamTranslator done("local");
  // The second copy of the text follows the marker within the same piece, so the stream has to end
  // in the middle of a feed, not just between feeds.
  EXPECT_NE(done.feed(text + "data: [DONE]\n" + text).find("message_stop"), std::string::npos);
  EXPECT_TRUE(done.finished());
  // After the marker, feeding more gives nothing, and end() does not close the message a second
  // time.
  EXPECT_EQ(done.feed(text), "");
  EXPECT_EQ(done.end(), "");

  // A deep chunk as the last line, without its line feed: no closing events.
  const std::string deep = "data: {\"id\":" + std::string(129, '[') + std::string(129, ']') + "}";
  // The enclosing object counts as a level as well, so the chunk fed below has 1 + 129 = 130
  // levels, above the 128 that are read.
  AnthropicStreamTranslator refused("local");
  EXPECT_NE(refused.feed(text), "");
  // Nothing is decided yet, because the line has no line feed. end() takes what is left as a line,
  // finds it too deep and refuses, and so it withholds the closing events it would otherwise send.
  EXPECT_EQ(refused.feed(deep), "");
  EXPECT_FALSE(refused.refused());
  EXPECT_EQ(refused.end(), "");
  EXPECT_TRUE(refused.refused());
  // A refused stream does not count as finished, so a caller has to ask for both to know that no
  // more events will come.
  EXPECT_FALSE(refused.finished());
  EXPECT_NE(refused.refusal().find("levels deep"), std::string::npos);

  // A JSON value that is no chat completion chunk (an object with a
  // "choices" list) ends the answer too, before or after the first chunk:
  // its meaning is unknown, and the answer is never an empty message.
  for (const char* odd : {"5", R"({"id":"x"})", R"({"error":{"message":"boom"}})", R"({"choices":{}})", "[]"}) {
    SCOPED_TRACE(odd);
    AnthropicStreamTranslator first("local");
    // The marker after the odd value no longer closes anything, because the refusal has already
    // ended the stream.
    EXPECT_EQ(first.feed(std::string("data: ") + odd + "\ndata: [DONE]\n"), "");
    EXPECT_TRUE(first.refused());
    // The refusal came before message_start, so nothing of the answer has gone out.
    EXPECT_FALSE(first.started());
    EXPECT_EQ(first.end(), "");
    EXPECT_NE(first.refusal().find("not a chat completion chunk"), std::string::npos);
    AnthropicStreamTranslator later("local");
    // The events of the chunk before the odd value are still returned; a refusal stops what
    // follows but takes nothing back.
    const std::string events = later.feed(text + "data: " + odd + "\n" + text + "data: [DONE]\n");
    EXPECT_EQ(events.find("message_stop"), std::string::npos);
    // Equal first and last positions mean that the delta occurs no more than once.
    EXPECT_EQ(events.find("text_delta"), events.rfind("text_delta"));  // only the first chunk's text
    EXPECT_TRUE(later.refused());
  }
  // 128 levels in all are read.
  AnthropicStreamTranslator deepest("local");
  // One level for the object and 127 for the lists make 128, which is exactly the limit.
  EXPECT_NE(deepest.feed("data: {\"choices\":[],\"id\":" + std::string(127, '[') + std::string(127, ']') + "}\n"), "");
  EXPECT_FALSE(deepest.refused());
}

// A whole answer the translation cannot read is refused with its reason,
// never turned into an empty message.
TEST(TranslateAnswerTest, WholeAnswersThatCannotBeReadAreRefused) {
  // The 129 nested lists exceed the limit by themselves, without an object around them.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Dumping the text as a JSON string adds the quotes that tool arguments need. The answer around
  // it stays shallow, so its own parse succeeds and the refusal comes from parsing the arguments.
  const auto args = nlohmann::json(deep).dump();
  struct Case {
    std::string answer;
    const char* reason;  // the start of the refusal
  };
  // The rows go from text that does not parse, through valid JSON of another shape, to nesting
  // beyond the limit. In "not json" the leading n promises null, and the o at column 2 breaks that
  // promise, hence the position in the message.
  const std::vector<Case> cases = {
      {"not json", "not JSON: expected ident at line 1 column 2"},
      {"{}x", "not JSON: trailing characters"},
      {"", "not JSON: "},
      {R"({"choices":[)", "not JSON: "},
      {"null", "not a chat completion"},
      {"[1]", "not a chat completion"},
      {R"({"error":{"message":"overloaded"}})", "not a chat completion"},
      {R"({"choices":{"message":{"content":"x"}}})", "not a chat completion"},
      {R"({"id":)" + deep + "}", "nested too deeply: recursion limit exceeded"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"n","arguments":)" + args + "}}]}}]}",
       "nested too deeply: tool call arguments"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the deeply nested answers run to hundreds of brackets.
    SCOPED_TRACE(c.answer.substr(0, 60));
    auto out = translate_whole_answer(c.answer, "local");
    // The streamed part is evaluated only when the assertion fails, which is when there is a value
    // to dump.
    ASSERT_FALSE(out.ok()) << out->dump();
    // Only the start is compared, since details from the parser may follow it.
    EXPECT_TRUE(out.error().message().starts_with(c.reason)) << out.error().message();
  }
  // A chat completion without choices is an empty answer; arguments that
  // are not JSON give an empty input.
  auto no_choices = translate_whole_answer(R"({"choices":[]})", "local");
  ASSERT_TRUE(no_choices.ok());
  EXPECT_EQ((*no_choices)["content"].dump(), R"([{"text":"","type":"text"}])");
  // Arguments that merely fail to parse cost the call its input, not the whole answer; only
  // arguments nested too deeply lead to a refusal.
  auto bad_args = translate_whole_answer(
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"n","arguments":"{"}}]}}]})", "local");
  ASSERT_TRUE(bad_args.ok());
  EXPECT_EQ((*bad_args)["content"][0]["input"].dump(), "{}");
}

// Numbers too large for a double in members the translation does not use
// (or uses only when they are counts) spoil nothing: the chunk is read the
// same by the reader of plain text deltas, by the JSON parser (the first
// chunk of a stream always goes there) and in a whole answer.
TEST(TranslateAnswerTest, HugeNumbersInUnusedMembersKeepTheChunk) {
  // A double ends near 1.8e308, so 1e999, 1e400 and a run of 400 nines all lie beyond it. The rows
  // put such a number at the top level, in a choice, inside nested members and in the usage.
  const std::vector<std::string> chunks = {
      R"({"created":1e999,"choices":[{"delta":{"content":"x"}}]})",
      R"({"created":-1e999,"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}]})",
      R"({"created":)" + std::string(400, '9') + R"(,"choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"index":1e400,"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x"},"logprobs":{"p":1e999}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1e999,"total_tokens":2e999}})",
      R"({"choices":[{"delta":{"content":"x","extra":[1e999]}}],"timings":{"ms":1e999}})",
  };
  // A fragment without the block index, so it matches wherever the block stands in the message.
  const std::string text_delta = R"("delta":{"text":"x","type":"text_delta"})";
  for (const auto& chunk : chunks) {
    SCOPED_TRACE(chunk);
    // The regular path: the first chunk of a stream.
    AnthropicStreamBuilder first("m");
    std::string events;
    for (const auto& e : first.process_line("data: " + chunk)) events += e;
    EXPECT_NE(events.find("event: message_start"), std::string::npos) << events;
    EXPECT_NE(events.find(text_delta), std::string::npos) << events;
    // A later chunk, which the text-delta reader takes when it can; the
    // same events as the parser's.
    AnthropicStreamBuilder later("m");
    // Both builders first get a chunk with an empty choices list. That starts the message, so the
    // chunk under test is no longer the first one and can take the shorter route.
    AnthropicStreamBuilder parsed("m");
    (void)later.process_line(R"(data: {"choices":[]})");
    (void)parsed.process_line(R"(data: {"choices":[]})");
    const auto got = later.process_line("data: " + chunk);
    // A plain json::parse would reject these numbers as out of range, so the comparison needs the
    // parser meant for upstream answers.
    auto value = parse_upstream_json(chunk);
    ASSERT_TRUE(value.ok()) << value.error().message();
    EXPECT_EQ(got, parsed.process_chunk(*value));
    ASSERT_FALSE(got.empty());
    // The delta is the last event, after the content_block_start that the first text brings with
    // it. The assertion above keeps back() away from an empty list.
    EXPECT_NE(got.back().find(text_delta), std::string::npos) << got.back();
    // The usage counts that are not whole numbers stay 0.
    const auto closing = later.finish();
    // The text block is still open, so the close has three events: content_block_stop,
    // message_delta with the usage at position 1, and message_stop.
    ASSERT_EQ(closing.size(), 3u);
    EXPECT_NE(closing[1].find(R"("usage":{"input_tokens":0,"output_tokens":0})"), std::string::npos) << closing[1];
  }
  auto whole = translate_whole_answer(R"({"created":1e999,"choices":[{"index":0,"message":{"content":"x"}}]})", "m");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ((*whole)["content"].dump(), R"([{"text":"x","type":"text"}])");
  // Requests from clients are still read strictly.
  EXPECT_FALSE(parse_json(R"({"temperature":1e999})").ok());
}

}  // namespace
}  // namespace fennowl::proxy
