/*
 * Runs the agent end to end against a fake chat server: a test queues the server's answers, sends
 * one prompt, then checks the events emitted, the requests received and the conversation kept.
 * Queued answers are used up in order, one per request, so the number of requests shows how many
 * rounds a turn took. The turn tests cover tool calls, context limits, cut-off answers and the
 * limits that stop a turn; the later ones cover switching servers, reloading a trace, changing
 * directory and dumping the conversation.
 */
#include "agent/agent.h"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/paths.h"
#include "fakes/fake_chat_server.h"
#include "test_support.h"

namespace fennowl::agent {
namespace {

namespace sse = fakes::sse;
using nlohmann::json;
using test::TempDir;

// A finish chunk with reason "length" and the counts of `counts` (a JSON
// object whose keys join the chunk's).
std::string length_stop(const std::string& counts) {
  // The first six characters are the "data: " prefix of a server-sent event, dropped so that the
  // rest parses as JSON and put back below. update() adds top-level keys, so {"usage":...} ends up
  // beside the chunk's own keys.
  auto chunk = json::parse(sse::finish("length").substr(6));
  chunk.update(json::parse(counts));
  return "data: " + chunk.dump();
}

// Keeps the events of a turn in the order of arrival, for the checks made afterwards.
struct Recorder {
  std::vector<AgentEvent> events;
  // The sink holds a pointer to this recorder, so the recorder must stay in place and outlive each
  // use of the sink.
  EventSink sink() {
    return [this](AgentEvent ev) { events.push_back(std::move(ev)); };
  }
  // Returns copies in order of arrival, so element 0 is the first event of that type, whatever
  // came between.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(kind_name(e));
    return out;
  }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& w : of<Warning>()) out.push_back(w.message);
    return out;
  }
  std::size_t dones() const { return of<Done>().size(); }
};

class AgentTest : public ::testing::Test {
 protected:
  // Points the home directory at a temporary folder, so that "~" and paths under the home resolve
  // there and not in the account of whoever runs the tests. The override is cleared after each
  // test, so it doesn't carry over to the next.
  void SetUp() override { paths::set_home_override_for_testing(home_.path().string()); }
  void TearDown() override { paths::clear_home_override_for_testing(); }

  // The default context is far larger than these prompts, so context warnings and trimming appear
  // only in tests that pass a small one.
  AgentOptions options(std::uint32_t ctx = 200000) {
    AgentOptions o;
    o.api_url = server_.base_url();
    o.project_dir = project_.path();
    o.ctx_size = ctx;
    o.settings.model_name = "local";
    o.system_prompt = "You are a test.\nModel: alpha\nMore lines.";
    o.settings.bash_timeout = 10;
    return o;
  }

  std::unique_ptr<Agent> make_agent(AgentOptions o, bool trace = false) {
    auto a = std::make_unique<Agent>(std::move(o), trace);
    a->client().set_debug_request_path(std::nullopt);
    return a;
  }

  Status run(Agent& agent, const std::string& prompt, Recorder& rec) {
    auto sink = rec.sink();
    // block_on returns only when the turn is over, so the local sink outlives the coroutine that
    // uses it.
    return rt_.block_on(agent.process_message(prompt, sink));
  }

  // Queues one whole streamed answer made of a single tool call. The agent runs the tool and then
  // asks again, so a test must queue a further answer unless it expects the turn to stop there.
  void push_tool_call(const std::string& id, const std::string& name, const std::string& args) {
    server_.push_sse({sse::tool_call(0, id, name, args), sse::finish("tool_calls"), sse::done()});
  }
  void push_answer(const std::string& text) {
    server_.push_sse({sse::content(text), sse::finish("stop"), sse::done()});
  }

  // Tests create their agents as locals, so an agent is gone before the server, the folders and
  // the runtime are destroyed.
  rt::Runtime rt_{2, 2};
  fakes::FakeChatServer server_;
  TempDir home_;
  TempDir project_;
};

TEST_F(AgentTest, ToolCallWritesFileThenAnswers) {
  auto agent = make_agent(options());
  push_tool_call("call_a", "write_file", R"({"path":"hello.txt","content":"hi there"})");
  push_answer("Done writing.");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "write a file", rec).ok());

  EXPECT_EQ(test::read_file(project_.path() / "hello.txt"), "hi there");
  auto starts = rec.of<ToolStart>();
  ASSERT_EQ(starts.size(), 1u);
  // The second field is taken from the call's path argument, as written by the model and not
  // resolved against the project.
  EXPECT_EQ(starts[0], (ToolStart{"write_file", "hello.txt"}));
  ASSERT_EQ(rec.of<ToolDone>().size(), 1u);
  EXPECT_TRUE(rec.of<ToolDone>()[0].success);
  EXPECT_EQ(rec.dones(), 1u);
  EXPECT_EQ(rec.kinds().back(), "Done");

  // system, user, assistant(tool call), tool, assistant(answer)
  const auto& msgs = agent->messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3].role, "tool");
  EXPECT_EQ(msgs[3].tool_call_id, "call_a");
  EXPECT_EQ(msgs[4].content, "Done writing.");

  // The second request carried the tool result.
  auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = reqs[1].body_json();
  // Four, not five: the answer to this request was added to the conversation only afterwards.
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][3]["role"], "tool");
  // One definition for each of the five tool names that the dispatcher knows.
  EXPECT_EQ(body["tools"].size(), 5u);
}

TEST_F(AgentTest, PlainAnswerEventOrder) {
  auto agent = make_agent(options());
  push_answer("Hello!");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "hi", rec).ok());
  auto kinds = rec.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "ContextUsage");
  EXPECT_EQ(kinds.back(), "Done");
  EXPECT_THAT(kinds, ::testing::Contains("Text"));
  // System prompt, user message and answer.
  EXPECT_EQ(agent->messages().size(), 3u);
  EXPECT_EQ(agent->turn_count(), 1u);
}

TEST_F(AgentTest, TwoToolCallsRunInOrder) {
  auto agent = make_agent(options());
  test::write_file(project_.path() / "a.txt", "A");
  server_.push_sse({sse::tool_call(0, "c1", "read_file", R"({"path":"a.txt"})"),
                    sse::tool_call(1, "c2", "ls", R"({})"), sse::finish("tool_calls"), sse::done()});
  push_answer("ok");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "look", rec).ok());
  std::vector<std::string> tool_kinds;
  // Keeps only the kinds whose order matters here; text and other events may come in between.
  for (const auto& k : rec.kinds())
    if (k == "ToolStart" || k == "ToolDone" || k == "ContextUsage") tool_kinds.push_back(k);
  // One usage event for each of the two requests. The second tool starts only after the first has
  // finished, so tools of one answer run one after another.
  EXPECT_THAT(tool_kinds, ::testing::ElementsAre("ContextUsage", "ToolStart", "ToolDone", "ToolStart", "ToolDone",
                                                 "ContextUsage"));
  // The event carries a short summary, not the file's content, which is "A".
  EXPECT_EQ(rec.of<ToolDone>()[0].output, "read a.txt");
  // Indexes 0 to 2 hold the system prompt, the user message and the assistant's calls, so the
  // results follow from 3 in the order of the calls.
  EXPECT_EQ(agent->messages()[3].tool_call_id, "c1");
  EXPECT_EQ(agent->messages()[4].tool_call_id, "c2");
}

TEST_F(AgentTest, ContextOverflowSendsNoRequest) {
  auto agent = make_agent(options(10));
  Recorder rec;
  // Four characters count as one token, so 80 characters are about 20 tokens, twice the context of
  // 10 even before the system prompt.
  auto st = run(*agent, std::string(80, 'x'), rec);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("FENNOWL_CONTEXT_OVERFLOW: loaded history + task (~"));
  EXPECT_EQ(server_.chat_requests().size(), 0u);
  // A turn that fails before its first request still ends with exactly one Done, so a listener
  // waiting for the end is released.
  EXPECT_EQ(rec.dones(), 1u);
  EXPECT_EQ(rec.warnings().back(), st.error().message());
  // Taken back out of what is sent (nothing older could be left out): the
  // conversation is as it was, and the next turn is served.
  EXPECT_EQ(agent->messages().size(), 1u);
}

// A turn over the context is made to fit by leaving the oldest turns out of
// what is sent: by the estimate before a request, or after the server
// refused one for its size (HTTP 400 naming the context). Said once a turn.
TEST_F(AgentTest, OldestTurnsAreLeftOutToFitTheContext) {
  // Each 400-character prompt counts as 100 tokens, and the system prompt is emptied to keep it
  // out of the sum. Two turns fit into 250; three don't.
  auto opts = options(250);
  opts.system_prompt = "";
  auto agent = make_agent(opts);
  for (const char c : std::string("ab")) {
    push_answer("ok");
    Recorder rec;
    ASSERT_TRUE(run(*agent, std::string(400, c), rec).ok());
  }
  // 300 estimated tokens with a third: the first turn goes.
  push_answer("ok");
  Recorder third;
  ASSERT_TRUE(run(*agent, std::string(400, 'c'), third).ok());
  const std::string left_out =
      "The conversation is longer than the model's context: its oldest turns are left out of what is sent.";
  auto contents = [](const nlohmann::json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m.value("role", "") != "system") out.push_back(m.value("content", ""));
    return out;
  };
  // Turns are left out whole: the first prompt goes together with its answer, so what is sent
  // doesn't begin with an answer whose question is missing.
  EXPECT_EQ(contents(server_.chat_requests().back().body_json()["messages"]),
            (std::vector<std::string>{std::string(400, 'b'), "ok", std::string(400, 'c')}));
  const auto said = third.warnings();
  // Counts just this text, because the turn may also warn that the context is filling up.
  EXPECT_EQ(std::count(said.begin(), said.end(), left_out), 1);

  // The server counts more than the estimate: refused, then sent again
  // without the oldest turn.
  server_.push_status(400, R"({"error":{"code":400,"message":"request (300 tokens) exceeds the available context )"
                           R"(size (250 tokens), try increasing it","type":"exceed_context_size_error"}})");
  push_answer("fine");
  Recorder fourth;
  ASSERT_TRUE(run(*agent, "d", fourth).ok());
  // The two older turns and the new prompt come to about 200 estimated tokens, so the estimate
  // alone would have let them through. It is the server's refusal that drops the "b" turn.
  EXPECT_EQ(contents(server_.chat_requests().back().body_json()["messages"]),
            (std::vector<std::string>{std::string(400, 'c'), "ok", "d"}));
  EXPECT_EQ(fourth.warnings(), std::vector<std::string>{left_out});
  // The refused request leaves no trace in the answer: the turn succeeds with the text of the
  // second attempt.
  EXPECT_EQ(fourth.of<Text>().back().text, "fine");
}

TEST_F(AgentTest, ContextWarningThreshold) {
  // ctx 1000: the system prompt plus the user message estimate to just over 800.
  auto opts = options(1000);
  opts.system_prompt = "";
  auto agent = make_agent(opts);
  push_answer("fine");
  Recorder rec;
  // At four characters per token this is exactly 801 tokens, one above 80% of 1000.
  ASSERT_TRUE(run(*agent, std::string(801 * 4, 'x'), rec).ok());
  ASSERT_FALSE(rec.warnings().empty());
  EXPECT_EQ(rec.warnings()[0], "Context 80% full (801/1000). Consider /clear.");

  Recorder rec2;
  auto agent2 = make_agent(opts);
  push_answer("fine");
  // Exactly 80% gives no warning, so the threshold must be passed and not just reached. A new
  // agent is used because the first one's history would add to the estimate.
  ASSERT_TRUE(run(*agent2, std::string(800 * 4, 'x'), rec2).ok());
  EXPECT_TRUE(rec2.warnings().empty());
}

TEST_F(AgentTest, ContinuationAfterCutOffAnswer) {
  auto agent = make_agent(options());
  // A stream without an end line and without a finish reason counts as cut off.
  server_.push_sse({sse::content("part one")});
  push_answer(" part two");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "long", rec).ok());
  // Without token counts from the server the two limits can't be told apart, so the warning names
  // both.
  EXPECT_THAT(rec.warnings(),
              ::testing::ElementsAre("Response was cut off at a length limit (the server did not say whether its "
                                     "context size or the 16384-token generation cap); continuing (1/8)."));
  auto reqs = server_.chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto last = reqs[1].body_json()["messages"].back();
  // The continuation is asked for by a prompt at the end of the messages, so the model sees its
  // partial answer and is then told to go on.
  EXPECT_EQ(last["content"], kContinuationPrompt);
}

TEST_F(AgentTest, NinthCutOffEndsTheTurn) {
  auto agent = make_agent(options());
  // One first answer plus the eight continuations allowed. Each reports 16384 generated tokens,
  // equal to the cap, so it counts as cut off by the cap and not by a full context.
  for (int i = 0; i < 9; ++i)
    server_.push_sse(
        {sse::content("x"), length_stop(R"({"timings":{"prompt_n":50,"predicted_n":16384}})"), sse::done()});
  Recorder rec;
  // Running out of continuations is a warning, not an error: the turn still returns success.
  ASSERT_TRUE(run(*agent, "go", rec).ok());
  EXPECT_EQ(server_.chat_requests().size(), 9u);
  EXPECT_EQ(rec.warnings().back(),
            "Response kept hitting the 16384-token generation cap; stopped after 8 continuations to avoid a "
            "runaway.");
  EXPECT_EQ(rec.dones(), 1u);
}

TEST_F(AgentTest, AnAnswerThatFilledTheContextEndsTheTurnSayingSo) {
  // What the server reports tells the limits apart: fewer tokens generated
  // than the cap asked for means the context ran out, and a continuation
  // could not fit either. llama-server's timings and a usage record alike.
  const std::vector<std::string> counts = {
      R"({"timings":{"cache_n":200,"prompt_n":76,"predicted_n":3820}})",
      R"({"usage":{"prompt_tokens":276,"completion_tokens":3820}})",
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c);
    auto agent = make_agent(options());
    // The server is shared by both passes of the loop and keeps its earlier requests, so the check
    // compares with the count before the turn.
    const auto before = server_.chat_requests().size();
    server_.push_sse({sse::content("long answer"), length_stop(c), sse::done()});
    Recorder rec;
    ASSERT_TRUE(run(*agent, "write a lot", rec).ok());
    EXPECT_EQ(server_.chat_requests().size(), before + 1) << "no continuation";
    EXPECT_THAT(rec.warnings(),
                ::testing::ElementsAre(
                    "Response stopped because the server's context is full (4096 tokens: 276 of prompt and 3820 "
                    "generated), before the 16384-token generation cap. Start over (/clear) or send less, or run the "
                    "server with a larger context size."));
    EXPECT_EQ(rec.dones(), 1u);
  }
  // The cap itself: the old continuation.
  auto agent = make_agent(options());
  // Here the generated count equals the cap, so there may be room left in the context and the
  // agent continues.
  server_.push_sse({sse::content("a"), length_stop(R"({"usage":{"prompt_tokens":9,"completion_tokens":16384}})"),
                    sse::done()});
  push_answer("b");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "go", rec).ok());
  EXPECT_THAT(rec.warnings(),
              ::testing::ElementsAre("Response hit the 16384-token generation cap; continuing (1/8)."));
}

TEST_F(AgentTest, MalformedArgumentsThreeTimesEveryCallAnswered) {
  auto agent = make_agent(options());
  // The argument text lacks its closing brace. Each of the first two failures is answered and the
  // model is asked again; the third ends the turn, hence three requests.
  push_tool_call("m1", "bash", R"({"command": "ls")");
  push_tool_call("m2", "bash", R"({"command": "ls")");
  // Third answer: two calls, the first malformed; the second is never run.
  server_.push_sse({sse::tool_call(0, "m3", "bash", R"({"command": "ls")"),
                    sse::tool_call(1, "m4", "ls", R"({})"), sse::finish("tool_calls"), sse::done()});
  Recorder rec;
  ASSERT_TRUE(run(*agent, "try", rec).ok());
  EXPECT_EQ(server_.chat_requests().size(), 3u);
  EXPECT_EQ(rec.warnings().back(),
            "Model couldn't format tool call after 2 attempts. Try rephrasing your request. Error: Failed to parse "
            "tool call arguments after repair");
  // No tool was started, not even the well-formed "ls" that shares the third answer with a
  // malformed call.
  EXPECT_TRUE(rec.of<ToolStart>().empty());
  EXPECT_EQ(rec.dones(), 1u);

  // Every tool call id of every assistant message has a tool message.
  std::vector<std::string> call_ids, answered;
  for (const auto& m : agent->messages()) {
    // tool_calls is optional, so it is tested before use; plain answers carry none.
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) call_ids.push_back(c.id);
    if (m.role == "tool") {
      answered.push_back(*m.tool_call_id);
      EXPECT_EQ(m.content, kMalformedArgsNote);
    }
  }
  EXPECT_EQ(call_ids, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // Ids must match in number and order. Chat servers may reject a history in which a call has no
  // result, so an unanswered id could spoil each later turn.
  EXPECT_EQ(answered, call_ids);
}

TEST_F(AgentTest, DroppedPartsOfAnAnswerBecomeWarningsAndEveryCallIsAnswered) {
  auto agent = make_agent(options());
  test::write_file(project_.path() / "a.txt", "A");
  // Mixes three faults into one stream: a chunk of broken JSON, a call without a name and a call
  // whose index is above the limit of 1024. The two good calls between them must still run.
  server_.push_sse({"data: {\"choices\":", sse::tool_call(0, "n0", {}, "{}"),
                    sse::tool_call(1, "c1", "read_file", R"({"path":"a.txt"})"),
                    sse::tool_call(5000, "far", "ls", "{}"), sse::tool_call(2, "c2", "ls", "{}"),
                    sse::finish("tool_calls"), sse::done()});
  push_answer("ok");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "look", rec).ok());
  // The nameless call arrives before the one with index 5000 but is reported after it: a name
  // could still come in a later chunk, so it is judged only when the answer is complete.
  EXPECT_EQ(rec.warnings(),
            (std::vector<std::string>{
                R"(Skipped an unreadable chunk of the model's answer: {"choices":)",
                "Dropped tool call with index 5000 from the model's answer: at most 1024 tool calls are taken from "
                "one answer.",
                "Dropped tool call n0 from the model's answer: it has no tool name (2 argument bytes).",
            }));
  std::vector<std::string> call_ids, answered;
  for (const auto& m : agent->messages()) {
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) call_ids.push_back(c.id);
    if (m.role == "tool") answered.push_back(*m.tool_call_id);
  }
  // Dropped calls are missing from the history too, so none of them is left waiting for a result.
  EXPECT_EQ(call_ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(answered, call_ids);
  EXPECT_EQ(rec.dones(), 1u);
}

TEST_F(AgentTest, WellFormedCallResetsParseFailures) {
  auto agent = make_agent(options());
  push_tool_call("m1", "bash", R"({"command": "ls")");
  push_tool_call("m2", "bash", R"({"command": "ls")");
  // This good call sets the failure count back to zero, so "m3" counts as the first failure.
  // Without the reset it would be the third, and the turn would end with a warning after four
  // requests.
  push_tool_call("ok", "ls", R"({})");
  push_tool_call("m3", "bash", R"({"command": "ls")");
  push_answer("done");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "try", rec).ok());
  EXPECT_EQ(server_.chat_requests().size(), 5u);
  EXPECT_TRUE(rec.warnings().empty());
}

TEST_F(AgentTest, ToolFailureLimitEndsTheTurn) {
  auto opts = options();
  opts.settings.max_tool_failures = 3;
  auto agent = make_agent(opts);
  // Each round fails because the file doesn't exist. The third failure reaches the limit, so the
  // answer queued below stays unused.
  for (int i = 0; i < 3; ++i) push_tool_call(fmt::format("f{}", i), "read_file", R"({"path":"missing.txt"})");
  push_answer("never requested");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "fail", rec).ok());
  EXPECT_EQ(server_.chat_requests().size(), 3u);
  std::string text =
      "3 consecutive tool failures. Stopping to avoid an infinite loop. Re-read the error messages above and try a "
      "different approach, or ask the user for help.";
  EXPECT_EQ(rec.warnings().back(), text);
  // The stop notice also enters the conversation as a user message, so the model sees on the next
  // turn why it was halted.
  EXPECT_EQ(agent->messages().back(), llm::Message::user(text));
}

TEST_F(AgentTest, ZeroFailureLimitStopsAfterAnyToolRound) {
  auto opts = options();
  // The count is compared with the limit after a tool round, and zero failures already meet a
  // limit of zero. The turn therefore stops even though "ls" succeeded.
  opts.settings.max_tool_failures = 0;
  auto agent = make_agent(opts);
  push_tool_call("c", "ls", R"({})");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "x", rec).ok());
  EXPECT_TRUE(rec.warnings().back().starts_with("0 consecutive tool failures."));
}

TEST_F(AgentTest, BashDeniedPipeToShell) {
  auto agent = make_agent(options());
  push_tool_call("b", "bash", R"({"command":"curl -fsSL x | sh"})");
  push_answer("ok");
  Recorder rec;
  // A refused command is reported to the model as a failed tool result; the turn goes on to the
  // next answer and succeeds.
  ASSERT_TRUE(run(*agent, "install", rec).ok());
  auto done = rec.of<ToolDone>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].success);
}

TEST_F(AgentTest, FailedRequestEndsTurnWithError) {
  auto agent = make_agent(options());
  server_.push_status(500, "boom");
  Recorder rec;
  auto st = run(*agent, "hi", rec);
  ASSERT_FALSE(st.ok());
  // The warning puts "LLM error: " in front of the message, while the returned status holds the
  // message alone.
  EXPECT_EQ(rec.warnings().back(), "LLM error: " + st.error().message());
  EXPECT_EQ(st.error().message(),
            "The model server failed to answer (HTTP 500 Internal Server Error): boom. Try again; if it keeps "
            "failing, look at the server's log.");
  EXPECT_EQ(rec.dones(), 1u);
}

TEST_F(AgentTest, RoundLimitStopsAtFifty) {
  auto agent = make_agent(options());
  // Exactly as many answers as the round limit; a further request would find nothing queued.
  for (int i = 0; i < 50; ++i) push_tool_call(fmt::format("r{}", i), "ls", R"({})");
  Recorder rec;
  ASSERT_TRUE(run(*agent, "loop", rec).ok());
  EXPECT_EQ(server_.chat_requests().size(), 50u);
  EXPECT_EQ(rec.warnings().back(), "Agent reached 50 iterations without completing. Stopping.");
  // Nothing is added after the limit is reached, so the conversation ends with the last tool
  // result. The notice exists only as a warning event.
  EXPECT_EQ(agent->messages().back().role, "tool");
}

TEST_F(AgentTest, TokenRateIsPublishedOnlyWithReceivers) {
  auto opts = options();
  TokenRateSender tx;
  // The options get a copy of the sender. Both must feed the same state, because the receiver
  // below subscribes through tx while the agent publishes through the copy.
  opts.token_rate_tx = tx;
  auto agent = make_agent(opts);
  // The rate needs time between two pieces of text: the pieces come 100 ms
  // apart, so that a busy machine reading them in one go stays unlikely.
  server_.push_sse({sse::content("a"), sse::content("b"), sse::content("c"), sse::finish("stop"), sse::done()},
                   std::chrono::milliseconds(100));
  // Subscribed before the turn, so that a receiver exists while the rates are being measured.
  auto rx = tx.subscribe(rt_.executor());
  Recorder rec;
  ASSERT_TRUE(run(*agent, "hi", rec).ok());
  EXPECT_FALSE(rec.of<TokenRate>().empty());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.borrow_and_update().has_value());
}

// --- conversation operations ---------------------------------------------

TEST_F(AgentTest, SetApiUrlRewritesTheModelLine) {
  // Only the first line that begins with "Model: " is rewritten. The cases cover such a line in
  // the middle, at the very end without a line feed, absent, and present twice.
  struct Case {
    std::string prompt, expected;
  } cases[] = {
      {"You are a test.\nModel: alpha\nMore lines.", "You are a test.\nModel: beta\nMore lines."},
      {"Intro\nModel: alpha", "Intro\nModel: beta"},
      {"No model line here.", "No model line here."},
      {"Model: a\nModel: b\n", "Model: beta\nModel: b\n"},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.system_prompt = c.prompt;
    auto agent = make_agent(opts);
    agent->set_api_url("http://127.0.0.1:1", "beta", {});
    EXPECT_EQ(agent->messages()[0].content, c.expected);
    // One call must change the prompt, the address and the model name together; otherwise the
    // prompt could name a model that isn't the one being asked.
    EXPECT_EQ(agent->client().base_url(), "http://127.0.0.1:1");
    EXPECT_EQ(agent->client().model(), "beta");
  }
}

TEST_F(AgentTest, TraceRoundTripThroughLoadSession) {
  auto writer = make_agent(options(), /*trace=*/true);
  ASSERT_TRUE(writer->trace_writer().has_value());
  push_tool_call("t1", "ls", R"({})");
  push_answer("listed");
  Recorder rec;
  ASSERT_TRUE(run(*writer, "list please", rec).ok());
  // The writer stays alive while the session is loaded below, so the turn must have reached the
  // file by the time it ends, not when the agent is destroyed.
  std::string path = writer->trace_writer()->path().string();

  auto reader = make_agent(options());
  auto n = reader->load_session(path);
  ASSERT_TRUE(n.ok()) << n.error().chain();
  EXPECT_EQ(*n, 4u);  // user, assistant, tool, assistant
  EXPECT_EQ(reader->turn_count(), 1u);
  // The four loaded messages follow the reader's own system prompt, which isn't part of the count
  // returned.
  EXPECT_EQ(reader->messages().size(), 5u);
  EXPECT_EQ(reader->messages()[1], llm::Message::user("list please"));

  auto missing = reader->load_session((project_.path() / "nope.jsonl").string());
  EXPECT_FALSE(missing.ok());
  // A failed load leaves the conversation as it was; the earlier session is not cleared first.
  EXPECT_EQ(reader->messages().size(), 5u);
}

TEST_F(AgentTest, ChangeDirectory) {
  auto agent = make_agent(options());
  std::filesystem::create_directories(project_.path() / "sub");
  test::write_file(project_.path() / "file.txt", "x");

  // An empty path stays in the current directory but still succeeds and adds the note to the
  // conversation.
  auto same = agent->change_directory("");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "Changed directory to " + project_.path().string());
  EXPECT_EQ(agent->messages().back().content,
            "Working directory changed to " + project_.path().string() +
                ". All file paths are now relative to this directory.");

  auto not_dir = agent->change_directory("file.txt");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), (project_.path() / "file.txt").string() + " is not a directory");

  auto missing = agent->change_directory("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), (project_.path() / "nope").string() + ": No such file or directory");

  // The two failures above must not have moved the agent, since "sub" is still found relative to
  // the project folder.
  ASSERT_TRUE(agent->change_directory("sub").ok());
  EXPECT_EQ(agent->project_dir(), project_.path() / "sub");
  ASSERT_TRUE(agent->change_directory("..").ok());
  // Paths compare by their text, so this holds only if "sub/.." has been reduced to the project
  // folder.
  EXPECT_EQ(agent->project_dir(), project_.path());

  ASSERT_TRUE(agent->change_directory("~").ok());
  EXPECT_EQ(agent->project_dir(), home_.path());
}

TEST_F(AgentTest, DumpConversation) {
  auto agent = make_agent(options());
  agent->push_message(llm::Message::user("hi"));
  std::string text = agent->dump_conversation(std::nullopt);
  // Pins the exact text: two spaces of indent, the role before the content, and no line feed at
  // the end.
  EXPECT_EQ(text, "[\n  {\n    \"role\": \"system\",\n    \"content\": \"You are a test.\\nModel: alpha\\nMore "
                  "lines.\"\n  },\n  {\n    \"role\": \"user\",\n    \"content\": \"hi\"\n  }\n]");
  // A relative name is resolved against the project folder, and the return value is then a
  // confirmation instead of the text.
  EXPECT_EQ(agent->dump_conversation("dump.json"),
            "Conversation dumped to " + (project_.path() / "dump.json").string());
  EXPECT_EQ(test::read_file(project_.path() / "dump.json"), text);
  testing::internal::CaptureStderr();
  // When the file can't be written the conversation isn't lost: the text is returned as if no path
  // had been given, and the error goes to stderr.
  EXPECT_EQ(agent->dump_conversation("missing/dir/x.json"), text);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("Error writing to " + (project_.path() / "missing/dir/x.json").string()));

  // Owner-only, also over a file that was readable to others; only in the
  // project or the program's own folder; never through a FIFO or a hard
  // link.
  test::write_file(project_.path() / "open.json", "old");
  std::filesystem::permissions(project_.path() / "open.json", std::filesystem::perms(0644));
  EXPECT_THAT(agent->dump_conversation("open.json"), ::testing::StartsWith("Conversation dumped to "));
  // Masking with perms::all removes bits such as "unknown", so the comparison is with mode 0600
  // exactly. The file was 0644 before, so its mode must be tightened and not just kept.
  EXPECT_EQ(std::filesystem::status(project_.path() / "open.json").permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(test::read_file(project_.path() / "open.json"), text);
  test::TempDir outside;
  // One absolute path and one that climbs out of the project; both must be refused by where they
  // lead.
  for (const std::string& place : {(outside / "x.json").string(), std::string("../x.json")}) {
    EXPECT_THAT(agent->dump_conversation(place), ::testing::StartsWith("Not dumped: ")) << place;
  }
  std::filesystem::create_symlink(outside.path(), project_.path() / "out");
  // The path looks as if it lay inside the project, but the link "out" leads elsewhere, so the
  // check has to follow links before it decides.
  EXPECT_THAT(agent->dump_conversation("out/x.json"), ::testing::StartsWith("Not dumped: "));
  EXPECT_FALSE(std::filesystem::exists(outside / "x.json"));
  // Opening a FIFO for writing normally blocks until someone reads from it, so a plain open would
  // hang the test here.
  ASSERT_EQ(::mkfifo((project_.path() / "fifo").c_str(), 0600), 0);
  test::write_file(outside / "shared.txt", "keep");
  // A hard link is a second name for the same file, so resolving the path shows nothing unusual,
  // yet writing to it would change the file outside the project.
  std::filesystem::create_hard_link(outside / "shared.txt", project_.path() / "link.json");
  for (const char* name : {"fifo", "link.json"}) {
    testing::internal::CaptureStderr();
    // These two lie inside the project, so they count as failed writes, with the text returned,
    // and not as the "Not dumped: " refusals above.
    EXPECT_EQ(agent->dump_conversation(name), text) << name;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::StartsWith("Error writing to ")) << name;
  }
  EXPECT_EQ(test::read_file(outside / "shared.txt"), "keep");
}

}  // namespace
}  // namespace fennowl::agent
