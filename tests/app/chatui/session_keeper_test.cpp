// What a chat read back shows: which messages get a bubble, what goes with
// them, and the statistics and notes of answers.
#include <gtest/gtest.h>

#include "chatui/session_keeper.h"
#include "sessions/session_persistence.h"

namespace fennowl::app::chatui {
namespace {

TEST(SessionKeeper, ATurnsAnswersShareABubbleAndOnlyTheSummaryOfSystemMessagesShows) {
  ChatMessage asked = ChatMessage::assistant("Looking.", std::vector<ToolCall>{{"c1", "read", "{}"}, {"c2", "bash", "{}"}});
  asked.answer = AnswerInfo{};
  asked.answer->route = "Qwen Test  \u00B7  :8080";
  asked.answer->promptTokens = 40;
  asked.answer->completionTokens = 4;
  ChatMessage answer = ChatMessage::assistant("done");
  answer.answer = AnswerInfo{};
  answer.answer->model = "Qwen Test";
  answer.answer->stopReason = "length";
  ChatMessage stopped = ChatMessage::assistant("");
  stopped.answer = AnswerInfo{};
  stopped.answer->stopReason = "aborted";
  const std::vector<ChatMessage> messages = {
      ChatMessage::system("a system prompt"),
      ChatMessage::system(std::string(session_format::kSummaryPrefix) + "what came before"),
      ChatMessage::user("look"),
      asked,
      ChatMessage::tool("file text", "c1"),
      ChatMessage::tool("Error: no such command", "c2", true),
      ChatMessage::assistant(""),  // nothing of its own to show
      answer,
      ChatMessage::user("again"),
      SessionKeeper::errorAnswer("The model server returned an error (HTTP 500).", "Qwen Test"),
      ChatMessage::user("old"),
      ChatMessage::assistant(""),  // an earlier version's empty answer: no bubble
      ChatMessage::user("stop it"),
      stopped,
  };
  const auto shown = SessionKeeper::shownMessages(messages);
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0].kind, ShownMessage::Kind::summary);
  EXPECT_EQ(shown[1].kind, ShownMessage::Kind::user);
  // The turn: its answers in order with the tool results after their calls,
  // the route it showed, the statistics of its last answer that has any
  // and the end of its last.
  const ShownMessage& turn = shown[2];
  EXPECT_EQ(turn.kind, ShownMessage::Kind::assistant);
  ASSERT_EQ(turn.steps.size(), 2u);
  EXPECT_EQ(turn.steps[0].text, "Looking.");
  ASSERT_EQ(turn.steps[0].calls.size(), 2u);
  ASSERT_EQ(turn.steps[0].results.size(), 2u);
  EXPECT_TRUE(turn.steps[0].results[0].success);
  EXPECT_FALSE(turn.steps[0].results[1].success);
  EXPECT_EQ(turn.steps[1].text, "done");
  EXPECT_TRUE(turn.steps[1].calls.empty());
  EXPECT_EQ(turn.route, "Qwen Test  \u00B7  :8080");
  ASSERT_TRUE(turn.metrics);
  EXPECT_EQ(turn.metrics->promptTokens, 40);
  ASSERT_TRUE(turn.answer);
  EXPECT_EQ(SessionKeeper::shownNote(*turn.answer), SessionKeeper::lengthNote());
  EXPECT_FALSE(turn.error);
  EXPECT_EQ(shown[4].error, "The model server returned an error (HTTP 500).");
  EXPECT_EQ(shown[4].route, "Qwen Test");
  EXPECT_EQ(shown[5].text, "old");
  EXPECT_EQ(shown[6].text, "stop it");
  // A turn stopped before any answer: its bubble is the note alone.
  EXPECT_TRUE(shown[7].steps.empty());
  ASSERT_TRUE(shown[7].answer);
  EXPECT_EQ(SessionKeeper::shownNote(*shown[7].answer), QStringLiteral("stopped"));
}

// A length stop whose counts take the model's whole context says the
// context is full; anything less sure keeps the plain note.
TEST(SessionKeeper, ALengthStopSaysWhenTheContextWasFull) {
  const QString full = QStringLiteral(
      "cut off: the model's context is full (4,096 tokens: 3,023 of prompt and 1,073 of answer). Your next message "
      "makes room by summarising older messages; /\u2060compact does it now, or start a new chat.");
  struct Case {
    const char* what;
    std::optional<long long> prompt;
    long long completion;
    std::optional<std::uint32_t> ctx;
    bool estimated;
    bool isFull;
  };
  const std::vector<Case> cases = {
      {"counts fill the context", 3023, 1073, 4096u, false, true},
      {"one token short", 3023, 1072, 4096u, false, false},
      {"estimated answer, a few tokens short", 3023, 1060, 4096u, true, true},
      {"estimated answer, far short", 3023, 900, 4096u, true, false},
      {"context unknown", 3023, 1073, std::nullopt, false, false},
      {"prompt count unknown", std::nullopt, 4096, 4096u, false, false},
      {"context of 0", 0, 0, 0u, false, false},
  };
  for (const auto& c : cases) {
    const QString note = SessionKeeper::lengthNote(c.prompt, c.completion, c.ctx, c.estimated);
    if (c.isFull) {
      EXPECT_TRUE(note.startsWith(QStringLiteral("cut off: the model's context is full (4,096 tokens: 3,023 of prompt")))
          << c.what << ": " << note.toStdString();
    } else {
      EXPECT_EQ(note, SessionKeeper::lengthNote()) << c.what;
    }
  }
  EXPECT_EQ(SessionKeeper::lengthNote(3023, 1073, 4096u), full);
  // Read back: the same note from what the answer kept.
  AnswerInfo a;
  a.stopReason = "length";
  a.promptTokens = 3023;
  a.completionTokens = 1073;
  EXPECT_EQ(SessionKeeper::shownNote(a, 4096u), full);
  EXPECT_EQ(SessionKeeper::shownNote(a), SessionKeeper::lengthNote());
}

TEST(SessionKeeper, AnAnswersEndingAndStatisticsShowAgain) {
  struct Case {
    std::optional<std::string> stop;
    std::optional<std::string> error;
    std::optional<QString> note;
  };
  const std::vector<Case> cases = {
      {"stop", std::nullopt, std::nullopt},
      {"aborted", std::nullopt, QStringLiteral("stopped")},
      {"error", std::string("connection reset"), QStringLiteral("interrupted: connection reset")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AnswerInfo a;
    a.stopReason = c.stop;
    a.errorMessage = c.error;
    EXPECT_EQ(SessionKeeper::shownNote(a), c.note) << c.stop.value_or("(none)");
  }
  AnswerInfo a;
  a.completionTokens = 12;
  a.tokensPerSecond = 30.5;
  const auto metrics = SessionKeeper::shownMetrics(a);
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(metrics->isFinal);
  EXPECT_EQ(metrics->completionTokens, 12);
}

TEST(SessionKeeper, ALongToolResultIsShownCutAtAWholeCharacter) {
  std::string output(16383, 'a');
  output += "\u00e9\u00e9";  // the cut falls inside the first two-byte character
  const ToolResult shown = SessionKeeper::shownResult({output, true});
  EXPECT_EQ(shown.output.size(), 16383u);
  EXPECT_EQ(SessionKeeper::shownResult({"short", false}).output, "short");
}

}  // namespace
}  // namespace fennowl::app::chatui
