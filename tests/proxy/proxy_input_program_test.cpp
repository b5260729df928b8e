// What the built fennowl-proxy does with input it must not trust: JSON nested
// too deeply from clients and from the servers behind it, messages bodies
// that are no requests, an answer that goes on after its end marker, many
// conversations; and what it sends upstream for a messages request.
#include <sys/types.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_chat_server.h"
#include "program_fixture.h"

namespace fennowl::proxy {
namespace input_tests {

using namespace std::chrono_literals;
using fakes::FakeChatServer;
using fakes::ScriptedResponse;
using nlohmann::json;
using testing::nested;

// Adds nothing to ProgramTest; it only gives these tests their suite name. The tests share one
// shape: script the fake servers, start the proxy against their addresses, post requests, then
// look at both the answer and what the fakes received. The fakes come first because their
// addresses are arguments of the start.
class ProxyInput : public testing::ProgramTest {};

// A messages array as JSON text, spliced unquoted into larger bodies. It is a std::string rather
// than a char pointer so that the raw literals on either side of it can be joined with +.
const std::string kUserHi = R"([{"role":"user","content":"hi"}])";

// The resident memory high-water mark of a process, in MiB.
double peak_rss_mib(int pid) {
  // If the process is gone the open fails, the loop below ends at once and the caller gets -1, so
  // read the peak while the proxy is still running.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The line gives its figure in kB. Cutting the six characters of "VmHWM:" leaves blanks, digits
  // and the unit; stod skips the blanks and stops at the unit. For example "VmHWM:   20480 kB"
  // becomes 20480 / 1024 = 20.0.
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  // Negative, so no real measurement can be mistaken for it. It would still pass an upper bound,
  // so callers must also check that the result is above zero.
  return -1;
}

// Posts each body in turn to one running proxy and asks for its health after each, so a case that
// brings the process down is reported under its own name. A last request exactly at the limit
// shows that the refusals are due to the depth and not to the shape of the body.
TEST_F(ProxyInput, ClientBodiesNestedTooDeeplyAreRefusedOnEveryEndpoint) {
  FakeChatServer local;
  FakeChatServer remote;
  // Has to be set before start(), since a process gets its environment when it is launched.
  env_["ANTHROPIC_API_KEY"] = "sk-ant";
  // Both roads are configured so that the model names in the bodies can pick between them: "local"
  // for the first fake, "cloud" for the second.
  start({"--local-url", local.base_url(), "--local-model", "local-model", "--remote-url", remote.base_url(),
         "--remote-model", "r", "--remote-provider", "anthropic", "--classifier-mode", "disabled"});
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    // Only the start is compared: the column that follows depends on the length of the body before
    // the level that goes too far.
    const char* message_start;
  };
  // The enclosing levels count too. A tool's schema sits inside the request object, the tools
  // array and the tool object, three levels, so nested(126) makes 129 and is refused, while
  // nested(125), used after the loop, makes 128 and passes. The two endpoints word the error
  // differently: "invalid JSON" for messages, "invalid request JSON" for chat completions.
  const std::vector<Case> cases = {
      {"messages: a tool's input_schema", "/v1/messages",
       R"({"model":"local","messages":)" + kUserHi + R"(,"tools":[{"name":"t","input_schema":)" + nested(50'000) + "}]}",
       "invalid JSON: recursion limit exceeded at line 1 column "},
      {"messages: a tool_use block's input", "/v1/messages",
       R"({"model":"local","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"n","input":)" +
           nested(50'000) + "}]}]}",
       "invalid JSON: recursion limit exceeded at line 1 column "},
      {"messages: the remote road", "/v1/messages",
       R"({"model":"cloud","messages":)" + kUserHi + R"(,"metadata":)" + nested(50'000) + "}",
       "invalid JSON: recursion limit exceeded at line 1 column "},
      {"messages: one level past the limit", "/v1/messages",
       R"({"model":"local","messages":)" + kUserHi + R"(,"tools":[{"name":"t","input_schema":)" + nested(126) + "}]}",
       "invalid JSON: recursion limit exceeded at line 1 column "},
      {"chat completions: a tool", "/v1/chat/completions",
       R"({"messages":)" + kUserHi + R"(,"stream":true,"tools":[)" + nested(50'000) + "]}",
       "invalid request JSON: recursion limit exceeded at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    // With exceptions switched off, a body that is not JSON parses to a discarded value. The
    // is_object() check must come before the lookups, because operator[] with a key throws on
    // anything but an object.
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.message_start)) << r.body;
    EXPECT_TRUE(answers_health());
  }
  // The refusals come from the proxy itself: neither server was sent a single one of these
  // requests.
  EXPECT_TRUE(posts(local).empty());
  EXPECT_TRUE(posts(remote).empty());

  // At the limit (128 levels in all) the request goes through.
  local.push_status(200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  // Same body as the "one level past the limit" case with one level less, so the pair pins the
  // limit from both sides.
  auto r = post("/v1/messages", R"({"model":"local","messages":)" + kUserHi +
                                    R"(,"tools":[{"name":"t","input_schema":)" + nested(125) + "}]}");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(posts(local).size(), 1u);
  // Compared as text: the schema must arrive under the function's parameters with all its 125
  // levels, neither cut nor rewritten.
  EXPECT_EQ(posts(local)[0].body_json()["tools"][0]["function"]["parameters"].dump(), nested(125));
}

// The fake hands out its answers in the order they are pushed, so the requests below must keep
// that order: the stream, the two whole answers, then the error answer. A health check follows
// each one, as a parser that recursed without a bound could exhaust the stack and end the process.
TEST_F(ProxyInput, UpstreamAnswersNestedTooDeeplyEndTheRequestNotTheProcess) {
  FakeChatServer local;
  // Far past the 128 levels named in the errors below, and deep enough to matter to code that
  // recurses once per level.
  const std::string deep = nested(100'000);
  // Streamed: a text chunk, then a chunk whose id nests too deeply.
  local.push_sse({fakes::sse::content("a"), "data: {\"id\":" + deep + ",\"choices\":[]}",
                  fakes::sse::finish("stop"), fakes::sse::done()});
  // Whole: the answer itself, then a tool call's arguments.
  local.push_status(200, R"({"id":)" + deep + "}");
  // Here json(deep).dump() turns the nested text into one quoted JSON string, so the answer around
  // it is shallow and parses. The depth only shows when the arguments string is parsed in its own
  // right, which is a separate place for the limit to hold.
  local.push_status(200, R"({"choices":[{"message":{"tool_calls":[{"id":"t","function":{"name":"n","arguments":)" +
                             json(deep).dump() + "}}]}}]}");
  // An error answer of the chat-completions road.
  local.push_status(500, R"({"error":)" + deep + "}");
  start_local(local);

  // Sent by hand instead of through post(), so that the status and the body can be checked as two
  // steps, each with its own error if it fails.
  http::Request req;
  req.method = "POST";
  req.url = url("/v1/messages");
  req.body = R"({"messages":)" + kUserHi + R"(,"stream":true})";
  req.timeout = 30s;
  auto streamed = rt_.block_on(http::send(std::move(req)));
  ASSERT_TRUE(streamed.ok()) << streamed.error().chain();
  // The first chunk was good, so the answer had already begun as a success. The status can no
  // longer change, and the failure has to be told inside the stream.
  EXPECT_EQ(streamed->status(), 200u);
  auto seen = rt_.block_on(streamed->read_to_end());
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  // Text that came before the bad chunk still reaches the client.
  EXPECT_NE(seen->find("\"text\":\"a\""), std::string::npos) << *seen;
  // Ended by an error event, never a completed message.
  EXPECT_EQ(seen->find("message_stop"), std::string::npos) << *seen;
  // Matching the very end of the body shows that nothing follows the error event, and the closing
  // blank line that the event was sent whole. The text relies on the keys being written in
  // alphabetical order, "message" before "type" and "error" before "type".
  EXPECT_TRUE(seen->ends_with("a chunk nests more than 128 levels deep\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n"))
      << *seen;
  EXPECT_EQ(log_count("upstream stream error: a chunk nests more than 128 levels deep"), 1u);
  EXPECT_TRUE(answers_health());

  // The name only labels the failure output; both rounds send the same request. What differs is
  // the scripted answer taken from the queue, first the deep id and then the deep arguments.
  for (const char* what : {"the answer", "tool call arguments"}) {
    SCOPED_TRACE(what);
    auto r = post("/v1/messages", R"({"messages":)" + kUserHi + "}");
    // Without "stream" the proxy reads the whole answer before it replies, so here the failure can
    // still be given as a status.
    EXPECT_EQ(r.status, 502);
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["type"], "error");
    EXPECT_EQ(j["error"]["type"], "api_error");
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with("unreadable answer from local llama-server: nested too deeply"))
        << r.body;
    EXPECT_TRUE(answers_health());
  }

  // Takes the last scripted answer, the 500 with the deep body. The status is kept, while the
  // "upstream_error" code has to come from the proxy, as the upstream body holds nothing but
  // nesting.
  auto failed = post("/v1/chat/completions", R"({"messages":)" + kUserHi + R"(,"stream":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(json::parse(failed.body, nullptr, false)["error"]["code"], "upstream_error");
  EXPECT_TRUE(answers_health());
}

// No answer is scripted, because each body must be refused before anything goes upstream. The
// table pairs a body with the field that the error must name and with the start of its message.
TEST_F(ProxyInput, BodiesThatAreNoMessagesRequestsAre400) {
  FakeChatServer local;
  start_local(local);
  struct Case {
    const char* body;
    const char* param;  // null: none
    const char* message;
  };
  // Fields are named by a dotted path with indexes from zero: an image after a text block in the
  // first message is messages.0.content.1.type. Text that is JSON but no object is an "invalid
  // request" without a field, while broken text is "invalid JSON" with its position: in
  // {"messages":[} the stray brace is the 14th character, hence column 14.
  const Case cases[] = {
      {"[1,2]", nullptr, "invalid request: the body must be a JSON object"},
      {R"("hello")", nullptr, "invalid request: the body must be a JSON object"},
      {"null", nullptr, "invalid request: the body must be a JSON object"},
      {R"({"model":"local"})", "messages", "messages: field required"},
      {R"({"messages":"hi"})", "messages", "messages: must be an array of messages"},
      {R"({"messages":null})", "messages", "messages: must be an array of messages"},
      {R"({"messages":{"role":"user"}})", "messages", "messages: must be an array of messages"},
      {"{\"messages\":[}", nullptr, "invalid JSON: expected value at line 1 column 14"},
      // Messages the translation would lose, whole or in part, instead of
      // sending an empty conversation or an empty text.
      {R"({"messages":[]})", "messages", "messages: must contain at least one message"},
      {R"({"messages":[1]})", "messages.0", "messages.0: must be an object with a role and content"},
      {R"({"messages":[{}]})", "messages.0.role", R"(messages.0.role: must be "user" or "assistant")"},
      {R"({"messages":[{"role":"robot","content":"hi"}]})", "messages.0.role",
       R"(messages.0.role: must be "user" or "assistant")"},
      {R"({"messages":[{"role":"system","content":"hi"}]})", "messages.0.role",
       R"(messages.0.role: must be "user" or "assistant")"},
      {R"({"messages":[{"role":"user"}]})", "messages.0.content", "messages.0.content: field required"},
      {R"({"messages":[{"role":"user","content":5}]})", "messages.0.content",
       "messages.0.content: must be a string or an array of content blocks"},
      {R"({"messages":[{"role":"user","content":["hi"]}]})", "messages.0.content.0",
       "messages.0.content.0: must be a content block"},
      {R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})", "messages.0.content.0.type",
       "messages.0.content.0.type: field required"},
      {R"({"messages":[{"role":"user","content":[{"type":"frobnicate"}]}]})", "messages.0.content.0.type",
       R"(messages.0.content.0.type: "frobnicate" blocks in a user message cannot be sent)"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},{"type":"image","source":)"
       R"({"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]}]})",
       "messages.0.content.1.type", R"(messages.0.content.1.type: "image" blocks in a user message cannot be sent)"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":5}]}]})", "messages.0.content.0.text",
       "messages.0.content.0.text: must be a string"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"t","name":"n","input":{}}]}]})",
       "messages.0.content.0.type", R"(messages.0.content.0.type: "tool_use" blocks in a user message)"},
      {R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[{"type":"tool_use",)"
       R"("id":"t","name":"n","input":"x"}]}]})",
       "messages.1.content.0.input", "messages.1.content.0.input: must be an object"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)"
       R"([{"type":"image","source":{}}]}]}]})",
       "messages.0.content.0.content.0", "messages.0.content.0.content.0: a tool result is sent"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       "messages.0.content.0.tool_use_id", "messages.0.content.0.tool_use_id: must be a string"},
      {R"({"system":5,"messages":[{"role":"user","content":"hi"}]})", "system",
       "system: must be a string or an array of text blocks"},
      {R"({"system":[{"type":"image"}],"messages":[{"role":"user","content":"hi"}]})", "system.0.type",
       R"(system.0.type: must be "text")"},
      {R"({"tools":[{"description":"d"}],"messages":[{"role":"user","content":"hi"}]})", "tools.0.name",
       "tools.0.name: must be a string"},
      // The settings that go upstream keep their types, and a tool choice
      // is one the protocol knows.
      {R"({"max_tokens":"5","messages":[{"role":"user","content":"hi"}]})", "max_tokens",
       "max_tokens: must be a positive integer"},
      {R"({"max_tokens":0,"messages":[{"role":"user","content":"hi"}]})", "max_tokens",
       "max_tokens: must be a positive integer"},
      {R"({"max_tokens":-1,"messages":[{"role":"user","content":"hi"}]})", "max_tokens",
       "max_tokens: must be a positive integer"},
      {R"({"max_tokens":1.5,"messages":[{"role":"user","content":"hi"}]})", "max_tokens",
       "max_tokens: must be a positive integer"},
      {R"({"temperature":"hot","messages":[{"role":"user","content":"hi"}]})", "temperature",
       "temperature: must be a number"},
      {R"({"top_p":[0.5],"messages":[{"role":"user","content":"hi"}]})", "top_p", "top_p: must be a number"},
      {R"({"top_k":"5","messages":[{"role":"user","content":"hi"}]})", "top_k",
       "top_k: must be a non-negative integer"},
      {R"({"stop_sequences":"END","messages":[{"role":"user","content":"hi"}]})", "stop_sequences",
       "stop_sequences: must be an array of strings"},
      {R"({"stream":"yes","messages":[{"role":"user","content":"hi"}]})", "stream", "stream: must be a boolean"},
      {R"({"metadata":"x","messages":[{"role":"user","content":"hi"}]})", "metadata",
       "metadata: must be an object"},
      {R"({"tool_choice":{"type":"nope"},"messages":[{"role":"user","content":"hi"}]})", "tool_choice.type",
       "tool_choice.type: must be"},
      {R"({"tool_choice":{},"messages":[{"role":"user","content":"hi"}]})", "tool_choice.type",
       "tool_choice.type: field required"},
      {R"({"tool_choice":5,"messages":[{"role":"user","content":"hi"}]})", "tool_choice.type",
       "tool_choice.type: field required"},
      {R"({"tool_choice":{"type":"tool"},"messages":[{"role":"user","content":"hi"}]})", "tool_choice.name",
       "tool_choice.name: must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/v1/messages", c.body);
    EXPECT_EQ(r.status, 400);
    // Parsed without exceptions, so a reply that is not JSON fails the is_object() check along
    // with its text. That check ends the whole test, not just this case.
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    // The messages form, which names the field as the chat path does.
    EXPECT_EQ(j["type"], "error");
    EXPECT_EQ(j["error"]["type"], "invalid_request_error");
    EXPECT_EQ(j["error"]["code"], "invalid_request");
    // The two forms are kept apart because json must not be built from a null char pointer. A
    // default json is the null value, so where no field is at fault "param" has to be null.
    EXPECT_EQ(j["error"]["param"], c.param ? json(c.param) : json());
    EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(c.message)) << r.body;
  }
  // Checked once after the loop, as the fake keeps what it received: one forwarded body among all
  // the cases would show here.
  EXPECT_TRUE(posts(local).empty());
}

// An upstream stream whose chunk is no chat completion chunk (an object with
// a "choices" list) is never an empty message: alone, a 502 of its own;
// after the first chunk, an error event ends the answer.
TEST_F(ProxyInput, StreamChunksThatAreNoChatCompletionChunksAreErrors) {
  // Two streams are scripted for two identical requests, so the only difference is whether a good
  // chunk came before the bad one.
  FakeChatServer local;
  // It has the id and the object name of a real chunk but no "choices", so the label alone must
  // not make it pass.
  local.push_sse({R"(data: {"id":"x","object":"chat.completion.chunk"})", fakes::sse::done()});
  local.push_sse({fakes::sse::content("Hel"), R"(data: {"error":{"message":"out of memory"}})",
                  fakes::sse::content("lo"), fakes::sse::done()});
  start_local(local);
  const std::string body = R"({"messages":)" + kUserHi + R"(,"stream":true,"max_tokens":8})";

  auto alone = post("/v1/messages", body);
  // A failure status is possible only because nothing had been sent to the client yet. The proxy
  // therefore has to look at the first chunk before it commits to a 200.
  EXPECT_EQ(alone.status, 502) << alone.body;
  const json j = json::parse(alone.body, nullptr, false);
  EXPECT_EQ(j["type"], "error");
  EXPECT_EQ(j["error"]["type"], "api_error");
  EXPECT_TRUE(j["error"]["message"].get<std::string>().starts_with(
      "unreadable answer from local llama-server: a chunk that is not a chat completion chunk"))
      << alone.body;

  // Takes the second stream. "Hel" was already passed on under a 200, so the error must end the
  // answer: the good chunk "lo" behind it is dropped, and no message_stop claims a complete
  // message.
  auto after = post("/v1/messages", body);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find("\"Hel\""), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("\"lo\""), std::string::npos) << after.body;
  EXPECT_EQ(after.body.find("message_stop"), std::string::npos) << after.body;
  EXPECT_TRUE(after.body.ends_with("\n\n")) << after.body;
  const auto error_at = after.body.rfind("event: error\ndata: ");
  ASSERT_NE(error_at, std::string::npos) << after.body;
  // The 19 is the length of the searched text: 12 for "event: error", 1 for the newline and 6 for
  // "data: ". The rest of the body is parsed as one value, where the closing newlines count as
  // blanks. Another event after the error would make the parse fail, so this also shows that the
  // error came last.
  const json event = json::parse(after.body.substr(error_at + 19), nullptr, false);
  EXPECT_EQ(event["error"]["type"], "api_error");
}

// Covers both ways a stream can go on after its end marker: with more events, which must not be
// translated, and with silence, which must not hold up the end of the client's answer.
TEST_F(ProxyInput, NothingAfterTheEndMarkerIsTranslated) {
  FakeChatServer local;
  // More content after [DONE], then the end of the body.
  local.push_sse({fakes::sse::content("a"), fakes::sse::finish("stop"), fakes::sse::done(), fakes::sse::content("b"),
                  fakes::sse::finish("length")});
  // After [DONE] the upstream keeps its connection open and says nothing.
  ScriptedResponse stalls;
  // Pieces are sent as they stand, so each event needs its own blank line here. The first piece
  // holds the content and the end marker together, which puts the pause after the marker.
  stalls.pieces = {fakes::sse::content("c") + "\n\n" + fakes::sse::done() + "\n\n", fakes::sse::content("d") + "\n\n"};
  stalls.pause = 600s;  // before the second piece
  local.push(stalls);
  // 600,000 ms equals the 600 s pause. With a short idle timeout the proxy could end the stream
  // for that reason, and the test would not show that the end marker did it.
  start_local(local, {"--stream-idle-timeout-ms", "600000"});

  const std::string body = R"({"messages":)" + kUserHi + R"(,"stream":true})";
  auto ended = post("/v1/messages", body);
  EXPECT_EQ(ended.status, 200);
  EXPECT_TRUE(ended.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << ended.body;
  EXPECT_EQ(ended.body.find("\"b\""), std::string::npos) << ended.body;
  // The second finish chunk says "length", which would appear in the messages form as the stop
  // reason "max_tokens". The request sets no such field, so the word can have no other source.
  EXPECT_EQ(ended.body.find("max_tokens"), std::string::npos) << ended.body;

  auto stalled = post("/v1/messages", body);  // within the 30 s of the request, not the 600 s pause
  EXPECT_EQ(stalled.status, 200);
  EXPECT_TRUE(stalled.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << stalled.body;
  EXPECT_EQ(stalled.body.find("\"d\""), std::string::npos) << stalled.body;
}

// Sends messages bodies and compares one member of the chat-completions request that each becomes.
// Every post also carries a wrong content type, which must not travel on.
TEST_F(ProxyInput, MessagesRequestsReachTheModelAsSent) {
  FakeChatServer local;
  const std::string answer = R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})";
  struct Case {
    const char* name;
    std::string request;       // the messages body
    const char* member;        // of the chat-completions request
    json expected;
  };
  // Neighbouring text blocks are joined with a newline: "first" and "second" become
  // "first\nsecond". A tool result leaves its user message and becomes one of role "tool", with
  // tool_use_id turned into tool_call_id, placed after the text that stood before it. A tool
  // choice of "any" becomes "required". Expected values are compared as JSON, so the order of keys
  // is of no account.
  const std::vector<Case> cases = {
      // (An image between them is refused: see BodiesThatAreNoMessagesRequestsAre400.)
      {"user text blocks", R"({"messages":[{"role":"user","content":[{"type":"text","text":"first"},)"
                           R"({"type":"text","text":"second"}]}]})",
       "messages", json::parse(R"([{"content":"first\nsecond","role":"user"}])")},
      {"assistant text blocks", R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"x"},)"
                                R"({"type":"text","text":"y"}]}]})",
       "messages", json::parse(R"([{"content":"x\ny","role":"assistant"}])")},
      {"tool result content and texts around results",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},)"
       R"({"type":"tool_result","tool_use_id":"1","content":[{"type":"text","text":"p"},{"type":"text","text":"q"}]}]}]})",
       "messages",
       json::parse(R"([{"content":"a\nb","role":"user"},{"content":"p\nq","role":"tool","tool_call_id":"1"}])")},
      {"tool_choice any", R"({"messages":)" + kUserHi + R"(,"tool_choice":{"type":"any"}})", "tool_choice", "required"},
      {"tool_choice none", R"({"messages":)" + kUserHi + R"(,"tool_choice":{"type":"none"}})", "tool_choice", "none"},
      {"tool_choice auto", R"({"messages":)" + kUserHi + R"(,"tool_choice":{"type":"auto"}})", "tool_choice", "auto"},
      {"tool_choice tool", R"({"messages":)" + kUserHi + R"(,"tool_choice":{"type":"tool","name":"bash"}})",
       "tool_choice", json::parse(R"({"function":{"name":"bash"},"type":"function"})")},
      // A turn that held only redacted thinking keeps its place, with empty
      // content: the roles still alternate.
      {"an assistant turn of redacted thinking only",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":[)"
       R"({"type":"redacted_thinking","data":"sealed"}]},{"role":"user","content":"b"}]})",
       "messages",
       json::parse(R"([{"content":"a","role":"user"},{"content":"","role":"assistant"},{"content":"b","role":"user"}])")},
      {"settings of their types", R"({"messages":)" + kUserHi + R"(,"max_tokens":5,"temperature":0.5})",
       "max_tokens", 5},
  };
  // One answer for each case, queued before the first request, so that no request is left without
  // one.
  for (std::size_t i = 0; i < cases.size(); ++i) local.push_status(200, answer);
  start_local(local);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = post("/v1/messages", cases[i].request, {{"content-type", "text/plain; charset=latin1"}});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto sent = posts(local);
    // The fake's list grows over the whole test, so case i is entry i and the list must be i + 1
    // long. The check also guards the indexing below and catches a request sent twice.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent[i].body_json()[cases[i].member], cases[i].expected);
    // Equal to a list of one: the client's label must be replaced, not sent beside the right one.
    EXPECT_EQ(values(sent[i], "content-type"), std::vector<std::string>{"application/json"});
  }
}

// The chat-completions road is checked on its own, since its body is not translated from the
// messages form and the client's headers could more easily be carried along.
TEST_F(ProxyInput, ChatBodiesGoUpstreamAsJsonWhateverTheClientsLabel) {
  FakeChatServer local;
  local.push_sse({fakes::sse::content("a"), fakes::sse::done()});
  start_local(local);
  auto r = post("/v1/chat/completions", R"({"messages":)" + kUserHi + R"(,"stream":true})",
                {{"content-type", "text/plain; charset=latin1"}});
  EXPECT_EQ(r.status, 200);
  const auto sent = posts(local);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(values(sent[0], "content-type"), std::vector<std::string>{"application/json"});
}

// Records a choice for "first", then one for each of 100,000 other conversations, and tells from
// the text of the streamed answers which server each later request went to. Forgetting "first"
// while remembering a late one shows that old choices are dropped, and the memory peak that the
// store does not grow with the conversations.
TEST_F(ProxyInput, ConversationChoicesStayBoundedOverAHundredThousandConversations) {
  FakeChatServer local;
  FakeChatServer remote;
  env_["OPENAI_API_KEY"] = "sk-test";
  // Not a line per recorded choice: 100,000 of them.
  env_["FENNOWL_PROXY_LOG"] = "info,fennowl::proxy::router=warn,fennowl::proxy::ingress=warn";
  // The test makes three streamed requests in all. With three answers on each side, a request that
  // takes the wrong road still gets an answer, and the comparison names the server it came from.
  for (int i = 0; i < 3; ++i) {
    local.push_sse({fakes::sse::content("local"), fakes::sse::done()});
    remote.push_sse({fakes::sse::content("remote"), fakes::sse::done()});
  }
  start({"--local-url", local.base_url(), "--local-model", "local-model", "--remote-url", remote.base_url(),
         "--remote-model", "r", "--remote-provider", "openai", "--classifier-mode", "disabled"});
  // The model name sends requests remote unless their conversation chose
  // the local server.
  const std::string streamed = R"({"model":"cloud","messages":)" + kUserHi + R"(,"stream":true})";
  // A choice is recorded before the request is checked: a request that is
  // then refused (no stream) records it as cheaply as can be.
  const std::string record_local = R"({"routing":"local","messages":)" + kUserHi + "}";
  auto first = post("/v1/chat/completions", record_local, {{"x-conversation-id", "first"}});
  EXPECT_EQ(first.status, 400);
  // The model name "cloud" alone would lead to the remote server, so the text "local" proves that
  // the recorded choice wins, and that the refused request did record it.
  EXPECT_EQ(post("/v1/chat/completions", streamed, {{"x-conversation-id", "first"}}).body,
            fakes::sse::content("local") + "\n\n" + fakes::sse::done() + "\n\n");

  constexpr int kConversations = 100'000;
  constexpr int kClients = 8;
  // A coroutine that outlives the statement that starts it. The strings are taken by value so that
  // they live in its own frame; references would dangle once the temporary url() string is gone.
  // It also captures nothing, as captures would stay in the lambda object and not in the frame.
  auto client = [](std::string url, int from, int to, std::string body) -> rt::Task<int> {
    int refused = 0;
    for (int i = from; i < to; ++i) {
      http::Request req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"x-conversation-id", fmt::format("conversation-{}", i)}};
      req.body = body;
      req.timeout = 30s;
      auto fetching = http::fetch(std::move(req));
      // Each client waits for its answer before the next request, so at most kClients requests are
      // under way at once.
      auto r = co_await std::move(fetching);
      // A failed transfer or another status is left uncounted, so it shows up as a shortfall in
      // the total.
      if (r && r->status == 400) ++refused;
    }
    co_return refused;
  };
  std::vector<std::future<int>> clients;
  // Multiplying before dividing gives ranges that meet without gap or overlap: client 0 takes 0 to
  // 12,499 and client 7 takes 87,500 to 99,999. The largest product, 800,000, fits an int. All ids
  // are distinct, so each one adds a conversation.
  for (int c = 0; c < kClients; ++c)
    clients.push_back(rt::asio::co_spawn(rt_.executor(),
                                         client(url("/v1/chat/completions"), c * kConversations / kClients,
                                                (c + 1) * kConversations / kClients, record_local),
                                         rt::asio::use_future));
  int refused = 0;
  // get() blocks this thread until its client is done, so the runtime has to run the coroutines on
  // other threads. It also rethrows an exception that ended a client.
  for (auto& f : clients) refused += f.get();
  EXPECT_EQ(refused, kConversations);

  // The oldest choice is forgotten: "first" is routed as a new conversation
  // (remote, by its model name); the newest are remembered.
  EXPECT_EQ(post("/v1/chat/completions", streamed, {{"x-conversation-id", "first"}}).body,
            fakes::sse::content("remote") + "\n\n" + fakes::sse::done() + "\n\n");
  // The last id of the last client. The clients run side by side, so it need not be the very last
  // choice recorded, only late enough not to have been pushed out.
  EXPECT_EQ(post("/v1/chat/completions", streamed,
                 {{"x-conversation-id", fmt::format("conversation-{}", kConversations - 1)}})
                .body,
            fakes::sse::content("local") + "\n\n" + fakes::sse::done() + "\n\n");
  // Read while the proxy is still up. The figure is the highest since the process started, so
  // memory given back after the flood still counts.
  const double peak = peak_rss_mib(proc_->pid());
  // Catches the -1 of a failed reading, which would otherwise pass the upper bound below.
  EXPECT_GT(peak, 0);
  if (test::kMemoryMeasurable) {
    EXPECT_LT(peak, 60.0);
  }
  EXPECT_TRUE(answers_health());
}

}  // namespace input_tests
}  // namespace fennowl::proxy
