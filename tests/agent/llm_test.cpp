/*
 * Tests the chat client at two levels. The first sends real requests to a scripted fake server
 * through exchange(), which runs a client to its end and returns the result with the events it
 * reported. The second drives the stream parser directly through feed(), with a stopped clock, so
 * that event lists are exact and piece boundaries are chosen by the test. Further groups cover the
 * helpers beneath: tool-call assembly, argument repair, UTF-8 decoding and private file
 * replacement. A server's script has to be pushed before exchange() is called, because that call
 * blocks until the answer is complete.
 */
#include "agent/llm.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/json_text.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl::llm {
namespace {

using fakes::FakeChatServer;
using fakes::ScriptedResponse;
namespace sse = fakes::sse;
using json = nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Helpers

struct Exchange {
  // Filled by exchange(). ok() and err() dereference it without a check, so they must not be
  // called on a default-made Exchange.
  std::optional<Result<ChatResult>> result;
  std::vector<StreamEvent> events;

  // EXPECT_TRUE does not stop the test, so value() is still reached after a failure; the error
  // chain is printed first to show the cause. The fatal ASSERT macros cannot be used here, since
  // they need a function that returns void.
  const ChatResult& ok() const {
    EXPECT_TRUE(result->ok()) << (result->ok() ? "" : result->error().chain());
    return result->value();
  }
  const Error& err() const {
    EXPECT_FALSE(result->ok());
    return result->error();
  }
  // Copies the events of one kind in arrival order. The order relative to other kinds is lost, so
  // tests that care about it compare the events vector itself.
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : events)
      if (auto p = std::get_if<E>(&e)) out.push_back(*p);
    return out;
  }
  std::string content_text() const {
    std::string s;
    for (const auto& c : of<Content>()) s += c.text;
    return s;
  }
};

Exchange exchange(const std::string& base_url, std::vector<Message> messages = {Message::user("hi")},
                  json tools = json::array(), HeaderMap headers = {},
                  std::optional<std::filesystem::path> debug_path = std::nullopt) {
  // Each call gets its own runtime and client, so nothing carries over from one exchange to the
  // next. The runtime is declared first and is therefore destroyed after the client.
  rt::Runtime rt(2, 1);
  LlmClient client(base_url, "test-model", std::move(headers));
  client.set_debug_request_path(std::move(debug_path));
  Exchange ex;
  // The coroutine lambda captures nothing and takes its inputs as parameters: captures would live
  // in the lambda object, not in the coroutine frame. The references stay valid because block_on()
  // returns before the locals of exchange() go away.
  auto task = [](const LlmClient& c, const std::vector<Message>& m, const json& t,
                 std::vector<StreamEvent>& ev) -> rt::Task<std::optional<Result<ChatResult>>> {
    co_return co_await c.chat_completion(m, t, [&](StreamEvent e) { ev.push_back(std::move(e)); });
  };
  ex.result = rt.block_on(task(client, messages, tools, ex.events));
  wait_for_debug_request_copies();  // before the runtime's pool goes
  return ex;
}

Exchange exchange(FakeChatServer& srv) { return exchange(srv.base_url()); }

// A stream state whose clock stands still `elapsed` after the stream's start.
StreamState stopped_clock(std::chrono::steady_clock::duration elapsed = {}) {
  StreamState st;
  // Only the distance between start and now matters; the one-hour base is arbitrary. With the
  // default elapsed time of zero no TokenRate events appear, which is what lets tests compare
  // whole event lists.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  st.start = t0;
  st.now = [t = t0 + elapsed] { return t; };
  return st;
}

// Runs process_sse_buffer over `pieces`, one call per piece. The clock stands
// still at the stream's start unless the state given says otherwise.
struct Fed {
  StreamState st;
  std::vector<StreamEvent> events;
  // One entry per piece, holding what process_sse_buffer returned for it: true once the end line
  // was read, false while more input is expected, and also false when the answer size limit
  // stopped the stream.
  std::vector<bool> returns;
};
// Adds one piece to the line buffer and lets the parser drain it before the next piece comes, so
// the split of the vector is exactly the split the parser sees. The loop does not stop on a true
// return. The final state is returned for checks on text, builders and unread input.
Fed feed(const std::vector<std::string>& pieces, StreamState st = stopped_clock()) {
  Fed f{std::move(st), {}, {}};
  for (const auto& p : pieces) {
    EXPECT_TRUE(f.st.lines.feed(p).ok());
    f.returns.push_back(process_sse_buffer(f.st, [&](StreamEvent e) { f.events.push_back(std::move(e)); }));
  }
  return f;
}

// The sse helpers give a "data: ..." line without its end. The first newline ends that line and
// the second adds the blank line that closes an SSE event.
std::string line(const std::string& data) { return data + "\n\n"; }

// ---------------------------------------------------------------------------
// The request

TEST(LlmRequest, BodyHasSixSortedKeysAndHeadersAndDebugCopy) {
  FakeChatServer srv;
  srv.push_sse({sse::content("ok"), sse::finish("stop"), sse::done()});
  test::TempDir dir;
  Message assistant;
  assistant.role = "assistant";
  assistant.reasoning_content = "think";
  assistant.tool_calls = std::vector<ToolCall>{{"c1", "function", {"read_file", R"({"path":"a"})"}}};
  std::vector<Message> msgs = {Message::system("sys"), Message::user("hi"), assistant, Message::tool("c1", "data")};
  json tools = json::array({{{"type", "function"}, {"function", {{"name", "read_file"}, {"parameters", json::object()}}}}});

  auto ex = exchange(srv.base_url(), msgs, tools, {{"Authorization", "Bearer sk-test"}, {"X-Extra", "1"}},
                     dir / "debug.json");
  ex.ok();

  auto reqs = srv.chat_requests();
  // Fatal on purpose: reqs[0] below would be out of range if no request had arrived.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(r.header("x-extra"), "1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The keys are sorted, from max_tokens to tools. Optional message fields are left out when
  // unset: the assistant message has no content key, and tool_call_id appears just on the tool
  // message. Tool arguments travel as a JSON string inside the JSON, hence the escaped quotes
  // around path.
  EXPECT_EQ(r.body,
            R"({"max_tokens":16384,"messages":[)"
            R"({"content":"sys","role":"system"},{"content":"hi","role":"user"},)"
            R"({"reasoning_content":"think","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"c1","type":"function"}]},)"
            R"({"content":"data","role":"tool","tool_call_id":"c1"}],)"
            R"("model":"test-model","stream":true,"tool_choice":"auto",)"
            R"("tools":[{"function":{"name":"read_file","parameters":{}},"type":"function"}]})");

  // The debug copy: the same body, pretty-printed, owner-only.
  auto copy = test::read_file(dir / "debug.json");
  // The copy can be read at once because exchange() waited for pending debug copies before it
  // returned. Parsing and dumping the sent body with an indent of 2 proves that both hold the same
  // data.
  EXPECT_EQ(copy, json::parse(r.body).dump(2));
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "debug.json").c_str(), &sb), 0);
  // The mask removes the file type bits from st_mode, leaving just the permissions to compare.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(LlmRequest, InvalidUtf8InMessagesIsSentAsReplacementCharacters) {
  FakeChatServer srv;
  srv.push_sse({sse::content("ok"), sse::done()});
  auto ex = exchange(srv.base_url(), {Message::user("bad \xff byte")});
  ex.ok();
  // 0xFF can never occur in UTF-8, so that single byte becomes U+FFFD, the three bytes EF BF BD.
  // The text around it is kept and the request still goes out.
  EXPECT_EQ(srv.chat_requests().at(0).body_json()["messages"][0]["content"], "bad \xEF\xBF\xBD byte");
}

// write_request_body() writes the JSON text directly, while request_body() builds a json value;
// both must give the same bytes. The messages therefore gather what an escaper can get wrong:
// quotes, control characters, invalid and cut-off UTF-8, an emoji, U+2028, embedded nuls, empty
// arguments, and a tool_calls list that is set but empty.
TEST(LlmRequest, HandWrittenBodyMatchesTheJsonValueByteForByte) {
  LlmClient c("http://h:1", "m\"odel", {});
  Message calls;
  calls.role = "assistant";
  calls.content = "";
  calls.tool_calls = std::vector<ToolCall>{{"c1", "function", {"bash", "{\"command\":\"ls\\n\"}"}},
                                           {"c\x01", "function", {"na\xffme", ""}}};
  Message empty_calls;
  empty_calls.role = "assistant";
  empty_calls.tool_calls = std::vector<ToolCall>{};
  Message everything = Message::tool("id", "t\"ab\there\u2028 \xF0\x9F\x98\x80 and \xC3");
  // The length is given because the constructor would otherwise stop at the first nul. Eleven
  // covers the ten characters written here plus the literal's own terminator, so the string holds
  // two nuls.
  everything.reasoning_content = std::string("nul\0inside", 11);
  std::vector<Message> msgs = {Message::system("sys\nline"), Message::user("bad \xff\xfe byte"), calls, empty_calls,
                               everything};
  json tools = json::array({{{"type", "function"}, {"function", {{"name", "x"}, {"n", 1.5}, {"u", nullptr}}}}});
  // Starts with text in it to show that write_request_body() replaces the contents and does not
  // append to them.
  std::string out = "stale contents";
  c.write_request_body(out, msgs, tools);
  EXPECT_EQ(out, json_text::dump(c.request_body(msgs, tools)));
  const auto cap = out.capacity();
  c.write_request_body(out, {}, json::array());
  EXPECT_EQ(out, json_text::dump(c.request_body({}, json::array())));
  EXPECT_EQ(out.capacity(), cap);  // the buffer is reused
}

// The trailing slash is neither removed nor doubled. The body check shows that empty messages and
// tools are sent as empty arrays and that their keys stay present.
TEST(LlmRequest, BaseUrlIsUsedAsGiven) {
  LlmClient c("http://h:1/", "m", {});
  EXPECT_EQ(c.base_url(), "http://h:1/");
  EXPECT_EQ(c.request_body({}, json::array()).dump(),
            R"({"max_tokens":16384,"messages":[],"model":"m","stream":true,"tool_choice":"auto","tools":[]})");
}

// ---------------------------------------------------------------------------
// The stream through the client

TEST(LlmStream, ContentAndReasoningArriveInOrderAndBuildTheMessage) {
  FakeChatServer srv;
  srv.push_sse({sse::reasoning("Let me "), sse::reasoning("think."), sse::content("Hello"), sse::content(", world"),
                sse::finish("stop"), sse::done()},
               15ms);
  auto ex = exchange(srv);
  const auto& r = ex.ok();
  EXPECT_EQ(r.message.role, "assistant");
  EXPECT_EQ(r.message.content, "Hello, world");
  EXPECT_EQ(r.message.reasoning_content, "Let me think.");
  EXPECT_FALSE(r.message.tool_calls);
  EXPECT_FALSE(r.message.tool_call_id);
  EXPECT_EQ(r.finish_reason, "stop");

  std::vector<StreamEvent> texts;
  // Rate events depend on real time here, so they are taken out before the exact comparison of the
  // rest.
  for (const auto& e : ex.events)
    if (!std::holds_alternative<TokenRate>(e)) texts.push_back(e);
  EXPECT_EQ(texts, (std::vector<StreamEvent>{Reasoning{"Let me "}, Reasoning{"think."}, Content{"Hello"},
                                             Content{", world"}, Done{}}));
  // With pauses between pieces, the content pieces come with a rate whose
  // counter includes the reasoning pieces.
  auto rates = ex.of<TokenRate>();
  ASSERT_FALSE(rates.empty());
  // Two reasoning pieces and two content pieces make 4: the counter goes up by one per piece,
  // whatever its length.
  EXPECT_EQ(rates.back().tokens, 4u);
  for (const auto& t : rates) EXPECT_GT(t.elapsed_ms, 0u);
}

// Fragments with the same index belong to one call. For index 0 the name "read" is replaced by
// "read_file", while the arguments are joined: {"pa and th": "a.txt"} give {"path": "a.txt"}.
// Index 2 never gets an id and becomes call_2, and its trailing comma is repaired. The unused
// index 1 yields no call, so two calls come out of three slots.
TEST(LlmStream, ToolCallsAreAssembledByIndex) {
  FakeChatServer srv;
  srv.push_sse({
      sse::content("I will read both files."),
      sse::tool_call(0, "call_abc", "read", R"({"pa)"),
      sse::tool_call(0, std::nullopt, "read_file", R"(th": "a.txt"})"),
      sse::tool_call(2, std::nullopt, "ls", R"({"path": ".",})"),  // no id, trailing comma, gap at 1
      sse::finish("tool_calls"),
      sse::done(),
  });
  auto ex = exchange(srv);
  const auto& r = ex.ok();
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_FALSE(r.message.content) << "answer text is dropped when tool calls came";
  std::vector<ToolCall> want = {{"call_abc", "function", {"read_file", R"({"path": "a.txt"})"}},
                                {"call_2", "function", {"ls", R"({"path": "."})"}}};
  ASSERT_TRUE(r.message.tool_calls);
  EXPECT_EQ(*r.message.tool_calls, want);
  auto ready = ex.of<ToolCallReady>();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].call, want[0]);
  EXPECT_EQ(ready[1].call, want[1]);
  // The text had already been reported as events when the calls arrived. It is missing from the
  // final message but not from what a listener has seen.
  EXPECT_EQ(ex.content_text(), "I will read both files.");
}

// With an end line, the finish reason is whatever the server sent last, or nothing. Without one,
// an answer that has content is taken as cut short and gets "length", unless a finish reason came
// before the stream ended. In the last case the end marker lacks the space after "data:", so it
// does not count.
TEST(LlmStream, FinishReasonDependsOnTheEndLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> finish;
  };
  std::vector<Case> cases = {
      {"end line without finish reason", {sse::content("a"), sse::done()}, std::nullopt},
      {"no end line, no finish reason", {sse::content("a")}, "length"},
      {"no end line, finish reason kept", {sse::content("a"), sse::finish("stop")}, "stop"},
      {"latest finish reason wins", {sse::content("a"), sse::finish("length"), sse::finish("stop"), sse::done()},
       "stop"},
      {"data: without space is no end line", {sse::content("a"), "data:[DONE]"}, "length"},
  };
  // One server serves the whole loop: each turn pushes one script and the exchange that follows
  // uses it up.
  FakeChatServer srv;
  for (const auto& c : cases) {
    srv.push_sse(c.lines);
    auto ex = exchange(srv);
    EXPECT_EQ(ex.ok().finish_reason, c.finish) << c.name;
    EXPECT_EQ(ex.ok().message.content, "a") << c.name;
  }
}

TEST(LlmStream, NothingAfterTheEndLineIsProcessed) {
  FakeChatServer srv;
  // "B" shares a piece with the end line and "C" comes in a later one, so both ways of reading too
  // far are covered.
  srv.push_sse_raw({line(sse::content("A")) + line(sse::done()) + line(sse::content("B")), line(sse::content("C"))});
  auto ex = exchange(srv);
  EXPECT_EQ(ex.ok().message.content, "A");
  EXPECT_EQ(ex.content_text(), "A");
}

TEST(LlmStream, TheExchangeEndsAtTheEndLineWhileTheBodyStaysOpen) {
  // The server sends the end line and then keeps the body open: the
  // exchange must not wait for the piece that would follow.
  FakeChatServer srv;
  srv.push_sse_raw({line(sse::content("A")) + line(sse::finish("stop")) + line(sse::done()), line(sse::content("late"))},
                   std::chrono::hours(1));
  auto ex = exchange(srv);
  EXPECT_EQ(ex.ok().message.content, "A");
  EXPECT_EQ(ex.ok().finish_reason, "stop");
  EXPECT_EQ(ex.content_text(), "A");
}

TEST(LlmStream, WireVariantsAreRead) {
  // Lines split across pieces, CRLF line ends, comments, other SSE fields,
  // a "data:" line without the space, an unreadable line and an end line
  // with trailing blanks.
  std::string a = sse::content("one");
  std::string b = sse::content("two");
  FakeChatServer srv;
  // Both halves of the first content line must be joined before it is parsed. substr(6) takes off
  // "data: " so that the same JSON can follow a bare "data:". The unreadable JSON and the error
  // record cost just their own lines, and the content after them is still read. Blanks after
  // [DONE] do not hide the end line, so "after" is dropped and exactly one Done is reported.
  srv.push_sse_raw({": keep-alive\r\n\r\nevent: message\r\nid: 7\r\nretry: 10\r\n", a.substr(0, 20),
                    a.substr(20) + "\r\n\r\n", "data:" + sse::content("skipped").substr(6) + "\n\n",
                    "data: {\"choices\": [{\"delta\": {\"content\": \"trunc\n\n", "data: {\"error\":{\"message\":\"x\"}}\n",
                    b + "\r\n", "data: [DONE]  \r\n", line(sse::content("after"))},
                   10ms);
  auto ex = exchange(srv);
  EXPECT_EQ(ex.ok().message.content, "onetwo");
  EXPECT_EQ(ex.of<Done>().size(), 1u);
}

TEST(LlmStream, Utf8SplitAcrossPiecesStaysWholeAndInvalidBytesBecomeReplacement) {
  std::string l = sse::content("h\xC3\xA9llo \xE2\x82\xAC") + "\n\n";  // é and €
  // 0xE2 is the first byte of the euro sign and occurs nowhere else in the line. Cutting right
  // after it leaves 82 AC for the second piece, and the pause makes the two arrive apart.
  auto cut = l.find("\xE2");
  FakeChatServer srv;
  srv.push_sse_raw({l.substr(0, cut + 1), l.substr(cut + 1)}, 20ms);
  EXPECT_EQ(exchange(srv).ok().message.content, "h\xC3\xA9llo \xE2\x82\xAC");

  srv.push_sse_raw({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff", "b\"}}]}\n\n"}, 20ms);
  // The literal is split in two because "b" is a hex digit: written together, \xBDb would be read
  // as one escape.
  EXPECT_EQ(exchange(srv).ok().message.content, "a\xEF\xBF\xBD"
                                                "b");
}

// ---------------------------------------------------------------------------
// Failures

TEST(LlmErrors, EachFailureHasItsText) {
  // script prepares the server for one failure, message is the top text of the error, and
  // has_cause tells whether a lower-level error must be attached. In this table the transport
  // failures carry a cause, while the errors put into words from an HTTP status or from a stream
  // that ended cleanly do not.
  struct Case {
    const char* name;
    std::function<void(FakeChatServer&)> script;
    std::string message;
    bool has_cause;
  };
  std::vector<Case> cases = {
      {"error status with a JSON body: its message, never the JSON",
       [](FakeChatServer& s) { s.push_status(500, R"({"error":"model crashed"})"); },
       "The model server failed to answer (HTTP 500 Internal Server Error): model crashed. Try again; if it keeps "
       "failing, look at the server's log.",
       false},
      {"error status without body", [](FakeChatServer& s) { s.push_status(404, ""); },
       "The model server refused the request (HTTP 404 Not Found) without saying why. Check the API URL (--api-url) "
       "and the model name (--model-name).",
       false},
      {"long text body: one line of its start",
       [](FakeChatServer& s) {
         // The newline and tab become one blank, so "bad gateway " takes 12 characters. Another
         // 288 of the "e" run fill the quote to 300, and then comes the ellipsis. The "z" run lies
         // far behind that point and must not show up.
         s.push_status(502, "bad\n\tgateway " + std::string(64 * 1024, 'e') + std::string(4 << 20, 'z'),
                       "text/plain");
       },
       "The model server failed to answer (HTTP 502 Bad Gateway): bad gateway " + std::string(288, 'e') +
           "\u2026. Try again; if it keeps failing, look at the server's log.",
       false},
      {"JSON body beyond the read limit: nothing of it is quoted",
       [](FakeChatServer& s) {
         // A text body can be quoted from its start, but JSON cut at the read limit cannot be
         // parsed. The message falls back to "without saying why" and shows no raw JSON.
         s.push_status(400, R"({"error":{"message":")" + std::string(4 << 20, 'm') + R"("}})");
       },
       "The model server refused the request (HTTP 400 Bad Request) without saying why. Check the server's settings "
       "and its log.",
       false},
      {"connection dropped before any answer", [](FakeChatServer& s) { s.push_drop(); },
       "Failed to connect to LLM API", true},
      {"chunked body cut off before the end line",
       [](FakeChatServer& s) {
         // Content did arrive before the break, yet the result is an error: a body broken off in
         // mid-transfer is not passed on as a short answer.
         ScriptedResponse r;
         r.pieces = {line(sse::content("partial"))};
         r.cut_off = true;
         s.push(r);
       },
       "Stream error", true},
      {"only reasoning, then the connection is lost",
       [](FakeChatServer& s) {
         // With until_close framing, closing the connection is a regular end of the body, so no
         // transport error arises. What makes this a failure is that just reasoning came and no
         // content. The two reasoning pieces give "tokens: 2" in the message.
         ScriptedResponse r;
         r.pieces = {line(sse::reasoning("hmm")), line(sse::reasoning("..."))};
         r.framing = ScriptedResponse::Framing::until_close;
         s.push(r);
       },
       "Stream ended without completion signal and produced no content (tokens: 2). The server likely dropped the "
       "connection before generating anything.",
       false},
      {"empty body", [](FakeChatServer& s) { s.push_sse_raw({}); },
       "Stream ended without completion signal and produced no content (tokens: 0). The server likely dropped the "
       "connection before generating anything.",
       false},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps the request count below at exactly one. A count of 2
    // would mean that a failure after connecting had been retried.
    FakeChatServer srv;
    c.script(srv);
    auto ex = exchange(srv);
    // Fatal because err() would otherwise read an error out of a successful result.
    ASSERT_FALSE(ex.result->ok()) << c.name;
    EXPECT_EQ(fmt::format("{}", ex.err()), c.message) << c.name;
    EXPECT_EQ(!ex.err().causes().empty(), c.has_cause) << c.name << ": " << ex.err().chain();
    EXPECT_EQ(srv.chat_requests().size(), 1u) << c.name << ": only connection failures are retried";
  }
}

TEST(LlmErrors, AnAnswerBeyond64MiBEndsTheExchange) {
  FakeChatServer srv;
  std::vector<std::string> lines;
  const std::string mib(1024 * 1024, 'r');
  // Content and reasoning alternate to show that they share one limit. The first 64 pieces of 1
  // MiB fill it exactly, and the 65th would cross it. That piece is refused before it is reported,
  // hence 64 events below.
  for (int i = 0; i < 65; ++i) lines.push_back(i % 2 ? sse::reasoning(mib) : sse::content(mib));
  lines.push_back(sse::done());
  srv.push_sse(lines);
  auto ex = exchange(srv);
  ASSERT_FALSE(ex.result->ok());
  EXPECT_EQ(fmt::format("{}", ex.err()),
            "The model's answer exceeded 64 MiB (answer text, reasoning and tool arguments together); the request was "
            "stopped.");
  EXPECT_EQ(ex.of<Content>().size() + ex.of<Reasoning>().size(), 64u);
}

TEST(LlmStream, NamelessCallsAndManyUnreadableChunksAreReported) {
  FakeChatServer srv;
  std::vector<std::string> lines;
  // The first three unreadable chunks are quoted one by one, and the other two show up just in the
  // total. That gives warnings 0 to 2 and the sum at 3, followed by one warning for each nameless
  // call.
  for (int i = 0; i < 5; ++i) lines.push_back("data: not json");
  lines.push_back(sse::tool_call(0, "c0", {}, R"({"a":1})"));  // never gets a name
  lines.push_back(sse::tool_call(1, {}, {}, "{}"));             // nor this one, without an id
  lines.push_back(sse::tool_call(2, "c2", "ls", "{}"));
  lines.push_back(sse::finish("tool_calls"));
  lines.push_back(sse::done());
  srv.push_sse(lines);
  auto ex = exchange(srv);
  std::vector<std::string> warnings;
  for (const auto& w : ex.of<StreamWarning>()) warnings.push_back(w.message);
  ASSERT_EQ(warnings.size(), 6u);
  EXPECT_EQ(warnings[2], "Skipped an unreadable chunk of the model's answer: not json");
  EXPECT_EQ(warnings[3], "5 unreadable chunks of the model's answer were skipped in all.");
  EXPECT_EQ(warnings[4], "Dropped tool call c0 from the model's answer: it has no tool name (7 argument bytes).");
  // This call had no id, so the warning uses the one made from its index. The byte count is the
  // length of its arguments, 2 for {}, just as {"a":1} gives 7 above.
  EXPECT_EQ(warnings[5], "Dropped tool call call_1 from the model's answer: it has no tool name (2 argument bytes).");
  const auto& calls = ex.ok().message.tool_calls;
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ(calls->at(0).id, "c2");
}

// The client stops at the end line, so the broken chunked body behind it is never noticed. The
// same break before the end line is a "Stream error" in the table above.
TEST(LlmErrors, CutOffAfterTheEndLineIsNoError) {
  FakeChatServer srv;
  ScriptedResponse r;
  r.pieces = {line(sse::content("x")) + line(sse::done())};
  r.cut_off = true;
  srv.push(r);
  EXPECT_EQ(exchange(srv).ok().message.content, "x");
}

TEST(LlmErrors, RefusedConnectionsAreRetriedFourTimes) {
  // A port with nothing listening, held meanwhile: no other program can
  // take it and answer.
  FakeChatServer refusing;
  refusing.stop_listening();
  auto start = std::chrono::steady_clock::now();
  auto ex = exchange(refusing);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(fmt::format("{}", ex.err()),
              testing::StartsWith("Failed to connect to LLM API after 4 attempts: error trying to connect to 127.0.0.1:"));
  // The waits between the four attempts are 0.5, 1 and 1.5 s, together 3 s. The upper bound leaves
  // room for a slow machine but still catches a much longer schedule.
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(refusing.connections(), 0u);
}

TEST(LlmErrors, ThreeRefusalsThenSuccessWaitsThreeSeconds) {
  FakeChatServer srv;
  srv.push_sse({sse::content("finally"), sse::done()});
  srv.stop_listening();
  // Attempts start at 0, 0.5, 1.5 and 3 s; listening again at 2.2 s lets
  // only the fourth one through.
  std::thread reopen([&] {
    std::this_thread::sleep_for(2200ms);
    srv.start_listening();
  });
  auto start = std::chrono::steady_clock::now();
  auto ex = exchange(srv);
  auto waited = std::chrono::steady_clock::now() - start;
  // Joined before the checks: destroying a std::thread that is still joinable ends the program,
  // and the thread uses srv by reference.
  reopen.join();
  EXPECT_EQ(ex.ok().message.content, "finally");
  EXPECT_GE(waited, 3s);
  // Refused attempts never reach the server, so just the fourth one is counted.
  EXPECT_EQ(srv.connections(), 1u);
}

// ---------------------------------------------------------------------------
// process_sse_buffer

TEST(SseBuffer, ConsumesOnlyCompleteLinesAndStopsAtTheEndLine) {
  std::string a = sse::content("split");
  // The first two pieces hold one line in halves, and the third brings the newline that completes
  // it. The fourth starts with the blank line and carries the end line, so the return value turns
  // true there.
  auto f = feed({a.substr(0, 10), a.substr(10), "\n", "\n" + line(sse::done()) + line(sse::content("late"))});
  EXPECT_EQ(f.returns, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(f.st.content, "split");
  // Reading stops right behind the newline of the end line. The second newline that line() added
  // is therefore still in the buffer, in front of the late content.
  EXPECT_EQ(f.st.lines.pending(), "\n" + line(sse::content("late"))) << "text after the end line is left unread";
  EXPECT_EQ(f.events, (std::vector<StreamEvent>{Content{"split"}, Done{}}));
}

TEST(SseBuffer, ChunkShapes) {
  struct Case {
    const char* name;
    std::string payload;
    std::string content;
    std::size_t events;    // other than warnings
    std::size_t warnings;  // nothing is dropped without one
  };
  std::vector<Case> cases = {
      {"empty choices", R"({"choices":[]})", "", 0, 0},
      {"error object", R"({"error":{"message":"overloaded"}})", "", 0, 1},
      {"choice without delta", R"({"choices":[{"finish_reason":"stop"}]})", "", 0, 1},
      {"content of the wrong type", R"({"choices":[{"delta":{"content":5}}]})", "", 0, 1},
      {"null fields are absent", R"({"choices":[{"delta":{"content":null,"tool_calls":null},"finish_reason":null}]})",
       "", 0, 0},
      {"empty content is not reported", R"({"choices":[{"delta":{"content":""}}]})", "", 0, 0},
      {"unknown keys ignored", R"({"x":1,"choices":[{"index":3,"delta":{"role":"assistant","content":"a"},"y":2}]})",
       "a", 1, 0},
      {"two choices", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "ab", 2, 0},
      {"negative tool index", R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":-1}]}}]})", "", 0, 1},
      {"tool index beyond the cap: the call is dropped, the text kept",
       R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":4000000000}]}}]})", "a", 1, 1},
  };
  for (const auto& c : cases) {
    // The negative index makes the whole chunk unreadable, so its text "a" is lost with it. The
    // index 4000000000 can be read but lies beyond the cap: just the call is dropped and the text
    // stays. An error object counts as a warning, not as content.
    auto f = feed({line("data: " + c.payload)});
    std::size_t warnings = 0;
    for (const auto& e : f.events) warnings += std::holds_alternative<StreamWarning>(e);
    EXPECT_EQ(f.st.content, c.content) << c.name;
    EXPECT_EQ(f.events.size() - warnings, c.events) << c.name;  // the clock stands at the start: no TokenRate
    EXPECT_EQ(warnings, c.warnings) << c.name;
    // Builders are stored by index, so an index accepted unchecked would grow the vector to index
    // + 1 entries; 4000000000 must leave it empty.
    EXPECT_TRUE(f.st.tool_calls.empty()) << c.name;
  }
}

TEST(SseBuffer, TokenCountsComeFromUsageOrTimings) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<TokenUsage> usage;
  };
  const std::vector<Case> cases = {
      {"usage record", R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":9,"total_tokens":16}})",
       TokenUsage{7, 9}},
      {"llama-server timings: cached and new prompt tokens together",
       R"({"choices":[{"delta":{},"finish_reason":"length"}],"timings":{"cache_n":5,"prompt_n":6,"predicted_n":245}})",
       TokenUsage{11, 245}},
      {"usage wins over timings",
       R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2},"timings":{"prompt_n":6,"predicted_n":4}})",
       TokenUsage{1, 2}},
      {"a count of the wrong type is no count",
       R"({"choices":[],"usage":{"prompt_tokens":"7","completion_tokens":9},"timings":{"prompt_n":-1,"predicted_n":3}})",
       std::nullopt},
      {"usage that is not an object", R"({"choices":[],"usage":[1,2]})", std::nullopt},
      {"none", R"({"choices":[]})", std::nullopt},
  };
  // Usage comes first and timings are the fallback, where cached and new prompt tokens add up: 5 +
  // 6 = 11. Both counts must be valid: "7" is a string and -1 is negative, so neither the 9 nor
  // the 3 is reported alone. Each payload is parsed directly and then run through the stream to
  // show that the state takes over the same counts.
  for (const auto& c : cases) {
    auto chunk = parse_sse_chunk(c.payload);
    ASSERT_TRUE(chunk) << c.name << ": the chunk itself stays readable";
    EXPECT_EQ(chunk->usage, c.usage) << c.name;
    auto f = feed({line("data: " + c.payload)});
    EXPECT_EQ(f.st.usage, c.usage) << c.name;
  }
}

TEST(ErrorAnswer, TheServersMessageInASentenceWithWhatToDo) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string text;
  };
  const std::string context_todo =
      " The conversation does not fit the server's context: start over (/clear) or send less, or run the server with "
      "a larger context size.";
  std::string deep;
  // Wraps the number 1 in twenty nested error objects. The body is well-formed JSON, so it is the
  // depth that keeps it from being read, and its raw text must not be quoted instead.
  for (int i = 0; i < 20; ++i) deep += R"({"error":)";
  deep += "1";
  for (int i = 0; i < 20; ++i) deep += "}";
  const std::vector<Case> cases = {
      {"llama-server's context refusal", 400,
       R"({"error":{"code":400,"message":"request (411 tokens) exceeds the available context size (256 tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":411,"n_ctx":256}})",
       "The model server refused the request (HTTP 400 Bad Request): request (411 tokens) exceeds the available "
       "context size (256 tokens), try increasing it." +
           context_todo},
      {"an OpenAI-style context refusal known by its code", 400,
       R"({"error":{"message":"This model's maximum is 8192 tokens.","code":"context_length_exceeded"}})",
       "The model server refused the request (HTTP 400 Bad Request): This model's maximum is 8192 tokens." +
           context_todo},
      {"an error object in the messages form", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "The model server refused the request (HTTP 401 Unauthorized): invalid x-api-key. Check the API key for this "
       "server."},
      {"a top-level message", 429, R"({"message":"slow down."})",
       "The model server refused the request (HTTP 429 Too Many Requests): slow down. The server is busy: wait a "
       "moment and try again."},
      {"an error object without a message", 503, R"({"error":{"code":503}})",
       "The model server failed to answer (HTTP 503 Service Unavailable) without saying why. The server is busy: "
       "wait a moment and try again."},
      {"a page of markup is not quoted", 502, "<html><body>Bad gateway</body></html>",
       "The model server failed to answer (HTTP 502 Bad Gateway) without saying why. Try again; if it keeps failing, "
       "look at the server's log."},
      {"JSON nested beyond the reader's depth is not quoted", 500, deep,
       "The model server failed to answer (HTTP 500 Internal Server Error) without saying why. Try again; if it "
       "keeps failing, look at the server's log."},
      {"control characters and bad bytes in a text body", 413, "too\x1b[31m big\n\nnow \xff",
       "The model server refused the request (HTTP 413 Payload Too Large): too [31m big now \xEF\xBF\xBD. The request "
       "is too large for the server: start over (/clear) or send less."},
  };
  // The status chooses the wording: the 4xx cases "refused the request" and the 5xx cases "failed
  // to answer". It also chooses the advice, except that a context refusal gets its own instead of
  // the general one for 400. A closing full stop is added where the server's message lacks one, so
  // "slow down." does not end in two. The escape character becomes a blank, which leaves "[31m" as
  // plain text.
  for (const auto& c : cases) EXPECT_EQ(describe_error_answer(c.status, "", c.body), c.text) << c.name;
  // A status without a standard reason phrase takes the server's.
  EXPECT_EQ(describe_error_answer(590, "Odd", "oops"),
            "The model server failed to answer (HTTP 590 Odd): oops. Try again; if it keeps failing, look at the "
            "server's log.");
}

// An error record inside a running stream becomes a warning event and does not fail the exchange
// by itself. The server's message is quoted without the JSON around it and gets a full stop.
TEST(SseBuffer, AnErrorRecordInTheStreamIsToldInWords) {
  auto f = feed({line(R"(data: {"error":{"code":500,"message":"context shift is disabled","type":"server_error"}})")});
  ASSERT_EQ(f.events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StreamWarning>(f.events[0]));
  EXPECT_EQ(std::get<StreamWarning>(f.events[0]).message,
            "The model server reported an error while answering: context shift is disabled.");
}

TEST(SseBuffer, DroppedPartsAreReportedWithAClearText) {
  // Unreadable chunks: the payload's start is quoted, the first few one by
  // one. Calls beyond the index cap: one warning per exchange.
  auto f = feed({line("data: {\"error\":\"overloaded\"}") + line("data: {\"choices\":[{") +
                 line(sse::tool_call(1024, "far", "ls", "{}")) + line(sse::tool_call(1025, "farther", "ls", "{}")) +
                 line(sse::tool_call(0, "c0", "ls", "{}"))});
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : f.events)
      if (auto w = std::get_if<StreamWarning>(&e)) out.push_back(w->message);
    return out;
  }();
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "The model server reported an error while answering: overloaded.",
                          R"(Skipped an unreadable chunk of the model's answer: {"choices":[{)",
                          "Dropped tool call with index 1024 from the model's answer: at most 1024 tool calls are "
                          "taken from one answer.",
                      }));
  // Indexes 0 to 1023 are taken, so 1024 is the first one refused. The second refusal, 1025, adds
  // no warning, and the valid call after both is still accepted.
  ASSERT_EQ(f.st.tool_calls.size(), 1u);
  // The error record is not counted here, although it was reported: just the broken JSON is an
  // unreadable chunk.
  EXPECT_EQ(f.st.unreadable_chunks, 1u);

  // A long payload is quoted by its first 200 characters.
  auto g = feed({line("data: " + std::string(300, 'x'))});
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<StreamWarning>(g.events[0]).message,
            "Skipped an unreadable chunk of the model's answer: " + std::string(200, 'x') + "...");
}

TEST(SseBuffer, AnswerBeyondTheLimitStopsTheStream) {
  // Answer text, reasoning and tool arguments count together; the piece
  // that would cross the limit is not taken and nothing after it is read.
  StreamState st = stopped_clock();
  // The limit is filled exactly: 5 bytes of content, 3 of reasoning and 2 for the arguments {}
  // make 10. The next fragment "abc" would bring it to 13, so it is refused whole and the builder
  // keeps {}.
  st.max_answer_bytes = 10;
  auto f = feed({line(sse::content("12345")) + line(sse::reasoning("123")) + line(sse::tool_call(0, "c", "ls", "{}")) +
                     line(sse::tool_call(0, {}, {}, "abc")) + line(sse::content("x")) + line(sse::done())},
                std::move(st));
  // The return is false because the end line was never reached. A caller must look at too_large to
  // tell a stopped stream from one that waits for more input.
  EXPECT_EQ(f.returns, std::vector<bool>{false});
  EXPECT_TRUE(f.st.too_large);
  EXPECT_EQ(f.st.content, "12345");
  EXPECT_EQ(f.st.reasoning, "123");
  ASSERT_EQ(f.st.tool_calls.size(), 1u);
  EXPECT_EQ(f.st.tool_calls[0].arguments, "{}");
  EXPECT_EQ(f.st.answer_bytes, 10u);
  EXPECT_FALSE(f.st.done);

  // Exactly at the limit is still fine.
  StreamState at = stopped_clock();
  at.max_answer_bytes = 5;
  auto g = feed({line(sse::content("12345")) + line(sse::done())}, std::move(at));
  EXPECT_FALSE(g.st.too_large);
  EXPECT_EQ(g.returns, std::vector<bool>{true});
}

TEST(SseBuffer, ReasoningBeforeContentAndTokenRateCountsBoth) {
  // The chunk names content before reasoning_content, so the order of the events cannot come from
  // the order of the keys. The clock stands at 1500.999 ms, which gives 1500, and the two pieces
  // of this one chunk share a single rate event with a count of 2.
  auto f = feed({line(R"(data: {"choices":[{"delta":{"content":"A","reasoning_content":"R"}}]})")},
                stopped_clock(1500ms + std::chrono::microseconds(999)));
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], StreamEvent(Reasoning{"R"}));
  EXPECT_EQ(f.events[1], StreamEvent(Content{"A"}));
  EXPECT_EQ(f.events[2], StreamEvent(TokenRate{2, 1500})) << "whole milliseconds, truncated";
}

TEST(SseBuffer, ToolProgressEvery256ArgumentBytes) {
  // Ten fragments of 100 bytes: reports at 300, 600 and 900 bytes (each at
  // least 256 more than the last report).
  std::vector<std::string> pieces;
  pieces.push_back(line(sse::tool_call(0, "id", std::nullopt, std::string(100, 'x'))));
  for (int i = 1; i < 10; ++i) pieces.push_back(line(sse::tool_call(0, std::nullopt, "write_file", std::string(100, 'x'))));
  auto f = feed(pieces);
  std::vector<ToolProgress> got;
  // std::get throws when the event is of another kind, so this line also checks that nothing but
  // progress was reported. After the report at 300 the next is due from 556 on, which 600 is the
  // first to reach, and then from 856 on, reached at 900. The last fragment ends at 1000, too
  // early for another.
  for (const auto& e : f.events) got.push_back(std::get<ToolProgress>(e));
  EXPECT_EQ(got, (std::vector<ToolProgress>{{"write_file", 300}, {"write_file", 600}, {"write_file", 900}}));

  // The total counts every builder; the name is the last builder's, absent
  // while it has none.
  auto g = feed({line(sse::tool_call(0, "a", "bash", std::string(200, 'y'))),
                 line(sse::tool_call(1, "b", std::nullopt, std::string(60, 'z')))});
  // The first call alone stays below the threshold at 200 bytes; 200 + 60 = 260 crosses it.
  ASSERT_EQ(g.events.size(), 1u);
  EXPECT_EQ(std::get<ToolProgress>(g.events[0]), (ToolProgress{std::nullopt, 260}));

  // One byte below the threshold of 256: no report.
  EXPECT_TRUE(feed({line(sse::tool_call(0, "a", "bash", std::string(255, 'y')))}).events.empty());
}

TEST(SseBuffer, ToolCallsFinishReasonReportsReadyCallsEachTime) {
  // The index starts at 1, which leaves an empty slot 0 without a name. It is never reported as
  // ready but still counts among the two builders.
  auto f = feed({line(sse::tool_call(1, std::nullopt, "ls", "{}")), line(sse::finish("tool_calls")),
                 line(sse::finish("tool_calls"))});
  auto ready = [&] {
    std::vector<ToolCall> v;
    for (const auto& e : f.events) v.push_back(std::get<ToolCallReady>(e).call);
    return v;
  }();
  ToolCall ls{"call_1", "function", {"ls", "{}"}};
  // The same call comes twice because each "tool_calls" finish reason reports anew. A listener has
  // to expect duplicates.
  EXPECT_EQ(ready, (std::vector<ToolCall>{ls, ls}));
  EXPECT_EQ(f.st.tool_calls.size(), 2u);
}

// ---------------------------------------------------------------------------
// Tool-call assembly

TEST(ToolCallAssembly, DeltasMergeByIndex) {
  std::vector<ToolCallBuilder> b;
  // A delta without an index goes to slot 0, so it meets the next one, which names 0 outright. The
  // id from the first delta stays when a later one brings none.
  accumulate_tool_call_delta(b, {std::nullopt, "first", SseFunctionDelta{"re", "{\"a\""}});
  accumulate_tool_call_delta(b, {0, std::nullopt, SseFunctionDelta{"read_file", ":1}"}});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, "first");
  EXPECT_EQ(b[0].name, "read_file") << "names are replaced, not joined";
  EXPECT_EQ(b[0].arguments, "{\"a\":1}");

  std::vector<ToolCallBuilder> gap;
  accumulate_tool_call_delta(gap, {2, std::nullopt, SseFunctionDelta{"ls", std::nullopt}});
  ASSERT_EQ(gap.size(), 3u);
  // Slots made just to reach index 2 have no name, and build() gives nothing for them. The number
  // passed to build() is used for the made-up id, as in call_2.
  EXPECT_FALSE(gap[0].build(0));
  EXPECT_FALSE(gap[1].build(1));
  auto c = gap[2].build(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (ToolCall{"call_2", "function", {"ls", "{}"}})) << "empty arguments become {}";
}

TEST(ToolCallAssembly, ResponseMessage) {
  auto plain = build_response_message("", "", {});
  EXPECT_EQ(plain.content, "") << "content is present even when empty";
  EXPECT_FALSE(plain.reasoning_content);
  EXPECT_FALSE(plain.tool_calls);

  // Two builders without names count as no calls at all, so the answer text must stay. It is
  // dropped just when at least one usable call exists, as the next block shows.
  std::vector<ToolCallBuilder> nameless(2);
  auto only_nameless = build_response_message("text", "why", nameless);
  EXPECT_EQ(only_nameless.content, "text");
  EXPECT_EQ(only_nameless.reasoning_content, "why");
  EXPECT_FALSE(only_nameless.tool_calls);

  std::vector<ToolCallBuilder> one(1);
  one[0].name = "bash";
  one[0].arguments = R"({"command":"ls"})";
  auto with_call = build_response_message("text", "", one);
  EXPECT_FALSE(with_call.content);
  ASSERT_TRUE(with_call.tool_calls);
  EXPECT_EQ(with_call.tool_calls->at(0).id, "call_0");
}

// ---------------------------------------------------------------------------
// Argument repair

TEST(RepairJson, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"", "{}"},
      {"   \n", "{}"},
      {R"(  {"a":1}  )", R"({"a":1})"},
      {R"([1, 2])", R"([1, 2])"},
      {R"("just a string")", R"("just a string")"},
      {R"({"s": "x,}"})", R"({"s": "x,}"})"},  // valid: unchanged
      {R"("path": "a.txt")", R"({"path": "a.txt"})"},
      {R"({"a": [1, 2, ], "b": 3, })", R"({"a": [1, 2 ], "b": 3 })"},
      {R"({"a": [1,,], })", R"({"a": [1] })"},
      {"{\"a\": 1,\xC2\xA0}", "{\"a\": 1\xC2\xA0}"},
      {"{\"text\": \"line1\nline2\"}", R"({"text": "line1\nline2"})"},
      {"{\"text\": \"a\\\"\nb\"}", R"({"text": "a\"\nb"})"},
      {"{\n\"k\": \"v\"\n,}", "{\n\"k\": \"v\"\n}"},
      {R"({"a": 1)", R"({"a": 1)"},  // not wrapped: begins with "{", stays invalid
      // Commas inside string literals are content, never edited.
      {R"j({"code": "f(a,)", "list": "[1,]", "x": [1,],})j", R"j({"code": "f(a,)", "list": "[1,]", "x": [1]})j"},
      {"{\"content\": \"x = {a,}\nend\",}", R"({"content": "x = {a,}\nend"})"},
      {R"({"q": "say \",}\" ok",})", R"({"q": "say \",}\" ok"})"},
  };
  // Blank input becomes {}, and valid JSON is only trimmed. A bare member list that starts with a
  // quote gets braces. Trailing commas go, repeated ones too, but the blanks behind them stay, so
  // [1, 2, ] becomes [1, 2 ]; a no-break space counts as a blank. Raw newlines are escaped inside
  // strings and left alone outside. An escaped quote does not end a string, so ",}" after it is
  // still content. A missing closing brace is not made up.
  for (const auto& c : cases) EXPECT_EQ(repair_json(c.in), c.out) << "input: " << c.in;
}

TEST(RepairJson, TrailingCommaHelper) {
  struct Case {
    std::string in;
    char closing;
    std::string out;
  };
  // A comma goes just when nothing but blanks stand between it and the closing character asked
  // for. "[1,]" is therefore unchanged for "}", and so is "1,   ", where no closing character
  // follows.
  std::vector<Case> cases = {
      {"[1, ]", ']', "[1 ]"},     {"{\"a\":1 ,\n}", '}', "{\"a\":1 \n}"},
      {"[1,]", '}', "[1,]"},      {"1,", '}', "1,"},
      {"1,   ", '}', "1,   "},    {"1, 2}", '}', "1, 2}"},
      {"\",}\",}", '}', "\",}\"}"},  // the first comma is inside a string
  };
  for (const auto& c : cases) EXPECT_EQ(regex_lite_trailing_comma(c.in, c.closing), c.out) << c.in;
}

TEST(ParseToolArgs, ParsesRepairedTextOrFails) {
  EXPECT_EQ(*parse_tool_args(R"( "path": "a" )"), json({{"path", "a"}}));
  EXPECT_EQ(*parse_tool_args(""), json::object());
  // An array is accepted as well: parsing does not insist on an object, so callers cannot take one
  // for granted.
  EXPECT_EQ(*parse_tool_args("[1,2,]"), json::array({1, 2}));
  EXPECT_EQ(*parse_tool_args("{\"c\": \"a\nb\"}"), json({{"c", "a\nb"}}));

  // Each of these stays invalid after repair. The top message is the same for all three, and the
  // JSON library's own text is kept as the single cause.
  for (const char* bad : {R"({"a": 1)", "{not json}", R"({"a": "unterminated)"}) {
    auto r = parse_tool_args(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(fmt::format("{}", r.error()), "Failed to parse tool call arguments after repair");
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_THAT(r.error().causes()[0], testing::HasSubstr("parse error"));
  }
}

TEST(ParseToolArgs, BuiltArgumentsComeThroughUnchanged) {
  ToolCallBuilder b;
  b.name = "write_file";
  // The Python source holds commas before brackets and raw newlines inside a JSON string, plus a
  // real trailing comma at the end of the object. Just that last comma may go, and the newlines
  // become \n escapes.
  b.arguments = "{\"path\": \"a.py\", \"content\": \"def f(x,):\n    return [x,]\n\",}";
  auto call = b.build(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.arguments, R"({"path": "a.py", "content": "def f(x,):\n    return [x,]\n"})");
  // build() has already repaired the arguments, so a second repair must change nothing.
  // parse_tool_args() repairs again, and without this the file content could differ from what was
  // built.
  EXPECT_EQ(repair_json(call->function.arguments), call->function.arguments);
  EXPECT_EQ((*parse_tool_args(call->function.arguments))["content"], "def f(x,):\n    return [x,]\n");
}

// ---------------------------------------------------------------------------
// UTF-8 decoding

TEST(Utf8Decoder, PiecesAndInvalidSequences) {
  struct Case {
    std::vector<std::string> pieces;
    std::string out;
  };
  // U+FFFD in UTF-8, the replacement for what cannot be decoded.
  const std::string R = "\xEF\xBF\xBD";
  std::vector<Case> cases = {
      {{"plain"}, "plain"},
      {{"\xE2", "\x82", "\xAC!"}, "\xE2\x82\xAC!"},            // € in three pieces
      {{"a\xF0\x9F", "\x98\x80"}, "a\xF0\x9F\x98\x80"},        // 😀 split in two
      {{"\xFF", "a"}, R + "a"},
      {{"\xC3(", ""}, R + "("},                                // lead byte without continuation
      {{"\xE2\x82"}, R},                                       // incomplete at the very end
      {{"\xED\xA0\x80"}, R + R + R},                           // surrogate: not a valid sequence
      {{"\xF0\x9F", "x"}, R + "x"},
      {{"\xC0\xAF"}, R + R},                                   // overlong
  };
  for (const auto& c : cases) {
    // A new decoder for each case, since it holds back incomplete bytes between calls. finish()
    // must come last: it turns a sequence that never got its remaining bytes into a replacement
    // character. The valid start F0 9F followed by "x" gives one replacement for both bytes, while
    // in ED A0 80 and C0 AF no two bytes form a valid start, so each byte gets its own.
    Utf8Decoder d;
    std::string out;
    for (const auto& p : c.pieces) d.feed(p, out);
    d.finish(out);
    EXPECT_EQ(out, c.out);
  }
}

// ---------------------------------------------------------------------------
// Private file replacement

TEST(ReplaceFilePrivately, OwnerOnlyAtomicAndNeverThroughALink) {
  test::TempDir dir;
  auto target = dir / "debug.json";
  auto victim = dir / "victim.txt";
  test::write_file(victim, "keep me");
  // The target begins as a link to another file. Writing through it would change victim.txt, so
  // the checks below look at both files.
  std::filesystem::create_symlink(victim, target);

  ASSERT_TRUE(replace_file_privately(target, "{}\n").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(target)) << "the link itself is replaced";
  EXPECT_EQ(test::read_file(target), "{}\n");
  EXPECT_EQ(test::read_file(victim), "keep me");
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // An existing, wider file is replaced by an owner-only one.
  ::chmod(target.c_str(), 0644);
  // The mode comes from the new file, not from the one it replaces: 0644 must not survive the
  // second write.
  ASSERT_TRUE(replace_file_privately(target, "second").ok());
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(target), "second");

  // Refused (a folder stands there): an error, and no temporary file is left.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_FALSE(replace_file_privately(dir / "taken", "x").ok());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // A leftover temporary file would make this 4.
  EXPECT_EQ(entries, 3u);  // victim.txt, debug.json, taken
}

// The debug copy is a side product: its folder does not exist, so it cannot be written, and the
// exchange must still succeed.
TEST(ReplaceFilePrivately, ClientIgnoresAnUnwritableDebugCopy) {
  FakeChatServer srv;
  srv.push_sse({sse::content("fine"), sse::done()});
  auto ex = exchange(srv.base_url(), {Message::user("hi")}, json::array(), {},
                     std::filesystem::path("/nonexistent-dir/debug.json"));
  EXPECT_EQ(ex.ok().message.content, "fine");
}

}  // namespace
}  // namespace fennowl::llm
