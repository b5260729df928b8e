// What the model is sent of a long chat, against a server that counts a
// request's tokens (a scripted one here; the real llama-server in
// real_llama_context_test.cpp): a request always fits the context the server
// runs with, a message that cannot fit is refused before sending and left
// out of later requests, and compaction keeps every message on screen.
#include <QLabel>

#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

constexpr std::uint32_t kCtx = 4096;
constexpr long long kBudget = 3686;  // 90 % of it
constexpr std::size_t kBytesPerToken = 4;

// `n` messages, user and assistant in turn, of about `bytes` each.
void fillLongChat(ChatSession& s, int n, std::size_t bytes) {
  for (int i = 0; i < n; ++i) {
    std::string text = (i % 2 == 0 ? "question " : "answer ") + std::to_string(i) + " ";
    while (text.size() < bytes) text += "lorem ipsum ";
    ChatMessage m = i % 2 == 0 ? ChatMessage::user(text) : ChatMessage::assistant(text);
    s.conversation.push_back(m);
    s.persistMessage(m);
  }
}

class ContextTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    startPrimary();  // the manifest says 8192; the server runs with 4096
    countTokensByBytes(local, kBytesPerToken, kCtx);
  }
  std::size_t tokensOf(const fennowl::fakes::RecordedRequest& r) {
    return fakePromptTokens(r.body_json(), kBytesPerToken);
  }
  std::size_t shownCount() { return bubbles().size() + view()->pendingBubbleCount(); }
  // The chat requests that asked for a summary.
  std::vector<fennowl::fakes::RecordedRequest> summaryRequests() {
    std::vector<fennowl::fakes::RecordedRequest> out;
    for (const auto& r : local.chat_requests())
      if (r.body.find("Please provide the conversation summary now.") != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(ContextTest, AMessageThatCannotFitIsRefusedBeforeSendingAndLeftOutOfLaterRequests) {
  auto& c = make();
  std::string big;
  while (big.size() < 48 * 1024) big += "int v" + std::to_string(big.size()) + " = 1;\n";
  type(QString::fromStdString(big));
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(local.chat_requests().empty());
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 2u);
  const auto& refusal = conv[1];
  ASSERT_TRUE(refusal.answer);
  EXPECT_EQ(refusal.answer->stopReason, "refused");
  const std::string text = bubbleBody(bubbles().back());
  EXPECT_EQ(text.rfind("This message was not sent: it is too long for the model.", 0), 0u) << text;
  EXPECT_NE(text.find("the model's context holds 4,096"), std::string::npos) << text;
  EXPECT_EQ(fileMessages(activeFile()).at(1).stopReason, "refused");

  // The chat goes on without it.
  local.push_sse(textAnswer("fine"));
  type(QStringLiteral("hello"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(local.chat_requests().size(), 1u);
  const auto sent = local.chat_requests()[0].body_json()["messages"];
  ASSERT_EQ(sent.size(), 2u);  // system, hello
  EXPECT_EQ(sent[1]["content"], "hello");
  EXPECT_EQ(c.conversation().back().text, "fine");

  // The refusal is shown again after a restart.
  controller.reset();
  make();
  ASSERT_EQ(shownCount(), 4u);
  EXPECT_EQ(bubbleBody(bubbles()[1]), text);
}

TEST_F(ContextTest, ALongChatIsCompactedBeforeSendingAndEveryMessageStaysOnScreen) {
  auto& c = make();
  fillLongChat(*active(), 20, 600);  // about 3,000 tokens, 4,000 with the system prompt and tools
  c.rebuildMessageList();
  local.push_sse(textAnswer("The summary."));
  local.push_sse(textAnswer("Next answer."));
  type(QStringLiteral("And the next question?"));
  ASSERT_TRUE(waitIdle());
  const auto requests = local.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto summary = summaryRequests();
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_LE(tokensOf(summary[0]) + summary[0].body_json()["max_tokens"].get<std::size_t>(), kCtx);
  // The turn's request fits: the system prompt, the summary, what was kept,
  // the new message.
  const auto turn = requests[1].body_json()["messages"];
  EXPECT_LE(tokensOf(requests[1]), static_cast<std::size_t>(kBudget));
  EXPECT_EQ(turn[1]["content"], std::string(session_format::kSummaryPrefix) + "The summary.");
  EXPECT_EQ(turn.back()["content"], "And the next question?");
  EXPECT_GT(turn.size(), 3u);

  // Every message is still there, the summary where the model's context
  // now starts; also after a switch and a restart.
  const auto shown = [&] {
    const auto conv = controller->conversation();
    ASSERT_EQ(conv.size(), 23u);
    EXPECT_EQ(conv[0].text.rfind("question 0", 0), 0u);
    std::size_t summaries = 0;
    for (const auto& m : conv) summaries += m.role == ChatMessage::Role::system ? 1 : 0;
    EXPECT_EQ(summaries, 1u);
    EXPECT_EQ(shownCount(), 23u);
  };
  shown();
  afterASwitchAndARestart(shown);  // a new controller: `c` is gone
  // What the model is sent goes on from the summary.
  local.push_sse(textAnswer("Third answer."));
  type(QStringLiteral("One more"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(local.chat_requests().size(), 3u);
  const auto third = local.chat_requests()[2].body_json()["messages"];
  EXPECT_EQ(third[1]["content"], std::string(session_format::kSummaryPrefix) + "The summary.");
  EXPECT_EQ(third.size(), turn.size() + 2);
}

TEST_F(ContextTest, AfterAnAnswerThatFilledTheContextTheNextSendCompactsFirstInPieces) {
  auto& c = make();
  std::string long_answer;
  while (long_answer.size() < 15000) long_answer += "word" + std::to_string(long_answer.size()) + " ";
  local.push_sse({sse::content(long_answer), sse::finish("length"),
                  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":276,\"completion_tokens\":3820}}", sse::done()});
  type(QStringLiteral("Write a lot"));
  ASSERT_TRUE(waitIdle());
  local.push_sse(textAnswer("First part summarised."));
  local.push_sse(textAnswer("Both parts summarised."));
  local.push_sse(textAnswer("Going on."));
  local.push_sse(textAnswer("spare"));
  type(QStringLiteral("Go on"));
  ASSERT_TRUE(waitIdle());
  const auto summaries = summaryRequests();
  ASSERT_GE(summaries.size(), 2u);
  for (const auto& r : summaries)
    EXPECT_LE(tokensOf(r) + r.body_json()["max_tokens"].get<std::size_t>(), kCtx) << r.body.size();
  // The second piece goes out with the summary of the first.
  EXPECT_NE(summaries[1].body.find("First part summarised."), std::string::npos);
  const auto requests = local.chat_requests();
  const auto& last = requests.at(summaries.size() + 1);
  EXPECT_LE(tokensOf(last), static_cast<std::size_t>(kBudget));
  const auto sent = last.body_json()["messages"];
  EXPECT_EQ(sent.back()["content"], "Go on");
  EXPECT_NE(sent[1]["content"].get<std::string>().find("summarised."), std::string::npos);
  EXPECT_EQ(c.conversation().back().text, "Going on.");
  EXPECT_EQ(c.conversation()[1].text, long_answer);  // still in the chat
  EXPECT_TRUE(consoleHas("[CV] compaction in "));
}

TEST_F(ContextTest, CompactWorksOnAChatWhoseHistoryExceedsTheContext) {
  auto& c = make();
  std::string huge;
  while (huge.size() < 40000) huge += "line " + std::to_string(huge.size()) + "\n";
  const std::vector<ChatMessage> chat = {ChatMessage::user("paste"), ChatMessage::assistant(huge),
                                         ChatMessage::user("so?")};
  for (const auto& m : chat) {
    active()->conversation.push_back(m);
    active()->persistMessage(m);
  }
  for (int i = 0; i < 10; ++i) local.push_sse(textAnswer("Summary " + std::to_string(i) + "."));
  type(QStringLiteral("/compact"));
  ASSERT_TRUE(waitFor([&] { return c.isCompacting(); }));
  ASSERT_TRUE(waitIdle());
  const auto summaries = summaryRequests();
  ASSERT_GE(summaries.size(), 2u);
  for (const auto& r : summaries)
    EXPECT_LE(tokensOf(r) + r.body_json()["max_tokens"].get<std::size_t>(), kCtx) << r.body.size();
  // The three messages stay; the summary goes before the last, which fits.
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 4u);
  EXPECT_EQ(conv[1].text, huge);
  EXPECT_EQ(conv[2].role, ChatMessage::Role::system);
  EXPECT_EQ(conv[2].text, std::string(session_format::kSummaryPrefix) + "Summary " +
                              std::to_string(summaries.size() - 1) + ".");
  EXPECT_EQ(conv[3].text, "so?");
  EXPECT_FALSE(view()->statusBanner()->text().contains(QStringLiteral("Compacting")));
  EXPECT_FALSE(view()->statusBanner()->text().contains(QStringLiteral("Nothing")));
}

// Where a summary goes (how much of the chat fits decides it), it stands
// between exchanges: the message after it is a user's. A second summary
// replaces the first for the model, and their bubbles tell them apart.
TEST_F(ContextTest, SummariesStandBetweenExchangesAndALaterOneIsToldApartFromTheOneItReplaced) {
  // Summary requests get a summary, the chat's requests an answer.
  local.set_answerer("POST /v1/chat/completions", [](const fennowl::fakes::RecordedRequest& req) {
    const bool summary = req.body.find("conversation summarizer") != std::string::npos;
    const bool second = req.body.find("Question after") != std::string::npos;
    fennowl::fakes::ScriptedResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    for (const auto& line : textAnswer(summary ? (second ? "The second summary." : "A summary.") : "Answer."))
      r.pieces.push_back(line + "\n\n");
    return r;
  });
  auto& c = make();
  const auto summariesStandBeforeAQuestion = [&](const std::string& name) {
    const auto conv = controller->conversation();
    std::size_t summaries = 0;
    for (std::size_t i = 0; i < conv.size(); ++i) {
      if (conv[i].role != ChatMessage::Role::system) continue;
      ++summaries;
      ASSERT_LT(i + 1, conv.size()) << name;
      EXPECT_EQ(conv[i + 1].role, ChatMessage::Role::user) << name << " at " << i;
    }
    EXPECT_GE(summaries, 1u) << name;
  };
  for (const std::size_t bytes : {600u, 700u, 800u, 950u}) {
    const std::string name = std::to_string(bytes) + " bytes";
    c.drawerDidRequestNewChat();
    fillLongChat(*active(), 20, bytes);
    c.rebuildMessageList();
    type(QStringLiteral("And the next question?"));
    ASSERT_TRUE(waitIdle()) << name;
    ASSERT_EQ(c.conversation().back().text, "Answer.") << name;
    summariesStandBeforeAQuestion(name);
  }

  // The last chat again, grown: a second summary.
  for (int i = 0; i < 14; ++i) {
    std::string text = (i % 2 == 0 ? "Question after " : "Answer after ") + std::to_string(i) + " ";
    while (text.size() < 700) text += "lorem ipsum ";
    ChatMessage m = i % 2 == 0 ? ChatMessage::user(text) : ChatMessage::assistant(text);
    active()->conversation.push_back(m);
    active()->persistMessage(m);
  }
  c.rebuildMessageList();
  type(QStringLiteral("And now?"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(c.conversation().back().text, "Answer.");
  std::size_t summaries = 0;
  for (const auto& m : c.conversation()) summaries += m.role == ChatMessage::Role::system ? 1 : 0;
  ASSERT_EQ(summaries, 2u);
  const auto marks = [&] {
    summariesStandBeforeAQuestion("second");
    std::vector<std::string> headings;
    std::vector<std::size_t> above;
    std::size_t messages = 0;
    view()->materializeAllBubbles();
    for (ChatBubbleView* b : bubbles()) {
      const std::string text = bubbleBody(b);
      if (text.rfind("[Summary of", 0) == 0 || text.rfind("[Earlier summary of", 0) == 0) {
        headings.push_back(text.substr(0, text.find(']') + 1));
        above.push_back(messages);
      } else {
        ++messages;
      }
    }
    ASSERT_EQ(headings.size(), 2u);
    EXPECT_EQ(headings[0], "[Earlier summary of the " + std::to_string(above[0]) +
                               " messages above \u2014 replaced by a later summary below]");
    EXPECT_EQ(headings[1], "[Summary of the " + std::to_string(above[1]) +
                               " messages above \u2014 the model's context starts here]");
  };
  marks();
  afterASwitchAndARestart(marks);
}

// Stop while the chat is compacted before a send: the turn ends there, its
// message kept, nothing more asked of the model.
TEST_F(ContextTest, StopDuringTheCompactionBeforeASendEndsTheTurn) {
  fennowl::fakes::ScriptedResponse hang;
  hang.hang = true;
  local.push(hang);
  auto& c = make();
  fillLongChat(*active(), 20, 600);
  c.rebuildMessageList();
  type(QStringLiteral("And the next question?"));
  ASSERT_TRUE(waitFor([&] { return summaryRequests().size() == 1; }));
  EXPECT_TRUE(c.isCompacting());
  EXPECT_TRUE(view()->statusBanner()->text().contains(QStringLiteral("Compacting")));
  view()->stopButton()->click();
  EXPECT_FALSE(c.isStreaming());
  EXPECT_FALSE(c.isCompacting());
  EXPECT_FALSE(view()->statusBanner()->text().contains(QStringLiteral("Compacting")));
  QTest::qWait(100);
  EXPECT_EQ(local.chat_requests().size(), 1u);
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 22u);  // the message, no summary, the mark that it was stopped
  EXPECT_EQ(conv[20].text, "And the next question?");
  EXPECT_TRUE(isEndMark(conv.back(), "aborted"));
  EXPECT_EQ(bubbleBody(bubbles().back()), "[stopped]");
}

// A tool loop whose results outgrow the context: each request leaves out
// the chat's oldest messages so that it fits.
TEST_F(ContextTest, ARequestOfAToolLoopLeavesOutTheOldestMessagesToFit) {
  auto& c = make();
  fillLongChat(*active(), 8, 1000);  // about 2,000 tokens, with the head under the budget
  c.rebuildMessageList();
  local.push_sse({sse::tool_call(0, "t1", "bash", R"({"command":"head -c 6000 /dev/zero | tr '\\0' a"})"),
                  sse::finish("tool_calls"), sse::done()});
  local.push_sse(textAnswer("Done."));
  type(QStringLiteral("Run it"));
  ASSERT_TRUE(waitIdle());
  const auto requests = local.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body_json()["messages"].size(), 10u);  // system, 8, the new one
  const auto second = requests[1].body_json()["messages"];
  EXPECT_LE(tokensOf(requests[1]), static_cast<std::size_t>(kBudget));
  EXPECT_LT(second.size(), 12u);
  EXPECT_EQ(second.back()["role"], "tool");
  EXPECT_TRUE(consoleHas("[CV] context: left out "));
  EXPECT_EQ(c.conversation().back().text, "Done.");
  EXPECT_EQ(c.conversation().size(), 12u);  // nothing left out of the chat
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
