// The chat window's turns at their edges: Stop or a switch while a tool
// runs, stream failures, answers without text, a send during a compaction
// and a routing change during a turn.
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

std::vector<std::string> twoSlowTools() {
  return {sse::tool_call(0, "t1", "bash", R"({"command":"sleep 1; echo first"})"),
          sse::tool_call(1, "t2", "bash", R"({"command":"echo second > second.txt"})"), sse::finish("tool_calls"),
          sse::done()};
}

// Stop while a slow command runs ends it at once, with what it started
// (its group's job and what left the group), and the turn ends as stopped:
// the next call is not run and the model is not asked again.
TEST_F(ControllerTest, StopWhileAToolRunsEndsItAtOnceAndRunsNothingMore) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t1", "bash",
                                 R"({"command":"sleep 1061 & echo $! > job.pid; echo started; sleep 1062"})"),
                  sse::tool_call(1, "t2", "bash", R"({"command":"echo second > second.txt"})"),
                  sse::finish("tool_calls"), sse::done()});
  local.push_sse(textAnswer("never asked"));
  auto& c = make();
  const fs::path wd = active()->workingDirectory;
  type(QStringLiteral("Run the two commands for me"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(wd / "job.pid") && fs::file_size(wd / "job.pid") > 0; }));
  const pid_t job = std::stoi(test::read_file(wd / "job.pid"));
  QTest::keyClick(view()->inputTextView(), Qt::Key_Escape);  // nothing
  view()->stopButton()->click();
  // Ends long before the command's own time-out (120 s) or its sleep.
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(test::process_ends_soon(job));
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 5u);
  EXPECT_TRUE(isEndMark(conv[4], "aborted"));
  EXPECT_EQ(conv[2].toolCallId, "t1");
  EXPECT_TRUE(conv[2].text.ends_with("[Command stopped: the turn was stopped]")) << conv[2].text;
  EXPECT_TRUE(conv[2].isError);
  EXPECT_EQ(conv[3].toolCallId, "t2");
  EXPECT_EQ(conv[3].text.rfind("Error: not run", 0), 0u);
  EXPECT_FALSE(fs::exists(wd / "second.txt"));
  EXPECT_EQ(local.chat_requests().size(), 1u);
  bubbles().back()->flushPending();
  EXPECT_NE(bubbles().back()->bodyTextView()->toPlainText().indexOf(QStringLiteral("stopped")), -1);
  EXPECT_FALSE(c.isStreaming());
}

TEST_F(ControllerTest, ASwitchWhileAToolRunsStoresItsResultOnlyInItsOwnSession) {
  startPrimary();
  local.push_sse(twoSlowTools());
  local.push_sse(textAnswer("never asked"));
  auto& c = make();
  auto first = active();
  c.drawerDidRequestNewChat();
  auto other = active();
  c.drawerDidSelectSession(first->id);
  type(QStringLiteral("Run the two commands for me"));
  // The first tool runs once the answer that asks for it is recorded.
  ASSERT_TRUE(waitFor([&] { return first->conversation.size() == 2; }));
  c.drawerDidSelectSession(other->id);
  EXPECT_FALSE(c.isStreaming());
  // Its results, then the mark that the turn was left.
  ASSERT_TRUE(waitFor([&] { return first->conversation.size() == 5; }));
  EXPECT_TRUE(isEndMark(first->conversation[4], "aborted"));
  QTest::qWait(100);
  EXPECT_TRUE(other->conversation.empty());
  EXPECT_FALSE(other->fileURL && fs::exists(*other->fileURL) && !fileMessages(*other->fileURL).empty());
  EXPECT_EQ(fileMessages(*first->fileURL).size(), 5u);
  EXPECT_EQ(local.chat_requests().size(), 1u);
  EXPECT_TRUE(bubbles().empty());
}

TEST_F(ControllerTest, AFailureBeforeAnyTextShowsTheErrorAndKeepsItAsTheAnswer) {
  startPrimary();
  local.push_status(500, R"({"error":{"message":"boom"}})");
  local.push_sse(textAnswer("second try"));
  auto& c = make();
  type(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_TRUE(isErrorAnswer(c.conversation()[1], "(HTTP 500).\nboom")) << c.conversation()[1].answer->errorMessage.value_or("");
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].stopReason, "error");
  bubbles().back()->flushPending();
  EXPECT_FALSE(bubbles().back()->bodyTextView()->toPlainText().isEmpty());
  EXPECT_TRUE(view()->sendButton()->isVisibleTo(view()));
  // The error is no message of the model's: the next request leaves it out.
  type(QStringLiteral("Try again please"));
  ASSERT_TRUE(waitIdle());
  const auto sent = local.chat_requests().at(1).body_json()["messages"];
  ASSERT_EQ(sent.size(), 3u);  // system, the first question, the second
  EXPECT_EQ(sent[1]["role"], "user");
  EXPECT_EQ(sent[2]["content"], "Try again please");
}

// An answer of reasoning alone shows "(no response)": it is kept as an
// empty answer, so that it shows so again, and never sent to the model.
TEST_F(ControllerTest, AnAnswerWithOnlyReasoningIsKeptEmptyAndNotSent) {
  startPrimary();
  local.push_sse({sse::reasoning("thinking hard"), sse::finish("stop"), sse::done()});
  local.push_sse(textAnswer("second"));
  auto& c = make();
  type(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_TRUE(isEndMark(c.conversation()[1], "stop"));
  EXPECT_EQ(fileMessages(activeFile()).size(), 2u);
  EXPECT_EQ(bubbleBody(bubbles().back()), "(no response)");
  afterASwitchAndARestart([&] { EXPECT_EQ(bubbleBody(bubbles().back()), "(no response)"); });
  type(QStringLiteral("Again"));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(local.chat_requests().at(1).body_json()["messages"].size(), 3u);  // system and the two questions
}

TEST_F(ControllerTest, AMessageSentDuringACompactionGoesOutAfterIt) {
  startPrimary();
  auto& c = make();
  for (int i = 0; i < 11; ++i) {
    ChatMessage m = i % 2 == 0 ? ChatMessage::user("q" + std::to_string(i)) : ChatMessage::assistant("a");
    active()->conversation.push_back(m);
    active()->persistMessage(m);
  }
  local.push_sse({sse::content("Sum"), sse::content("mary."), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(300));
  local.push_sse(textAnswer("after"));
  type(QStringLiteral("/compact"));
  ASSERT_TRUE(waitFor([&] { return c.isCompacting(); }));
  type(QStringLiteral("Next question about the layout"));
  EXPECT_EQ(c.pendingSteers().size(), 1u);
  ASSERT_TRUE(waitFor([&] { return !c.isCompacting() && !c.isStreaming() && local.chat_requests().size() == 2; }));
  ASSERT_TRUE(waitIdle());
  // Every message stays: the 4 summarised, the summary, 7 kept (from a
  // question on), the new message, the answer; the model was sent the
  // summary on.
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 14u);
  EXPECT_EQ(conv[4].role, ChatMessage::Role::system);
  EXPECT_EQ(conv[5].text, "q4");
  EXPECT_EQ(conv[12].text, "Next question about the layout");
  EXPECT_EQ(conv[13].text, "after");
  const auto sent = local.chat_requests().at(1).body_json()["messages"];
  ASSERT_EQ(sent.size(), 10u);  // system, summary, 7 kept, the new message
  EXPECT_EQ(sent[9]["content"], "Next question about the layout");
  // Its bubble was shown once.
  int userBubbles = 0;
  for (auto* b : bubbles())
    if (b->role() == ChatBubbleView::Role::user && b->rawBodySource().contains(QStringLiteral("Next question")))
      ++userBubbles;
  EXPECT_EQ(userBubbles, 1);
}

TEST_F(ControllerTest, ChangingTheRoutingModeDuringATurnStopsIt) {
  startPrimary();
  local.push_sse({sse::content("partial"), sse::content(" rest"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(3000));
  auto& c = make();
  type(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitFor([&] { return local.chat_requests().size() == 1; }));
  QTest::qWait(300);
  type(QStringLiteral("/cloud"));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(c.routingMode(), RoutingMode::allAPI);
  EXPECT_EQ(active()->routingMode, RoutingMode::allAPI);
  EXPECT_EQ(c.conversation().back().text, "partial");
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
