// A long chat against the real llama-server with a model whose context is
// 4,096 tokens (the manifest says more: the server runs with less): every
// request fits, a message too large is refused and the chat goes on, a
// chat past the context is compacted (in pieces) and answered, /compact
// works on one, and every message stays on screen. Skipped where the real
// server is not at hand.
#include <QLabel>

#include "controller_fixture.h"
#include "real_llama.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// A generous bound: on a busy machine the tiny model is a hundred times
// slower than on an idle one.
constexpr int kModelMs = 600000;

class RealLlamaContext : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (const std::string why = test::real_llama_missing(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<test::LlamaServer>(test::LlamaServer::Options().ctx(8192).args({"--jinja"}));
    ASSERT_TRUE(server_->ok()) << server_->failure() << server_->log();
    // The manifest says 8192; the model's own context is 4,096.
    servers.setInstances({{"qwen-test", "Qwen Test", server_->port(), ServerState::running()}});
    servers.setPrimaryModelId("qwen-test");
    servers.setState(ServerState::running());
  }
  void TearDown() override {
    ControllerTest::TearDown();
    server_.reset();
  }
  bool waitModel() { return waitFor([this] { return !controller->isStreaming() && !controller->isCompacting(); }, kModelMs); }
  // The last message is an answer of the model (text, no error).
  static void answered(const std::vector<ChatMessage>& conv) {
    ASSERT_FALSE(conv.empty());
    const ChatMessage& last = conv.back();
    EXPECT_EQ(last.role, ChatMessage::Role::assistant);
    EXPECT_FALSE(last.text.empty());
    ASSERT_TRUE(last.answer);
    EXPECT_NE(last.answer->stopReason, "error") << last.answer->errorMessage.value_or("");
  }
  static void fill(ChatSession& s, const std::vector<ChatMessage>& messages) {
    for (const auto& m : messages) {
      s.conversation.push_back(m);
      s.persistMessage(m);
    }
  }
  static std::string words(std::size_t bytes, const std::string& seed) {
    std::string text = seed;
    for (int i = 0; text.size() < bytes; ++i) text += " the parser reads token " + std::to_string(i) + " of the input";
    return text;
  }

  std::unique_ptr<test::LlamaServer> server_;
};

TEST_F(RealLlamaContext, AMessageLargerThanTheContextIsRefusedAndTheChatGoesOn) {
  auto& c = make();
  type(QString::fromStdString(words(48 * 1024, "Please review this:")));
  ASSERT_TRUE(waitModel());
  {
    const auto conv = c.conversation();
    ASSERT_EQ(conv.size(), 2u);
    ASSERT_TRUE(conv[1].answer);
    EXPECT_EQ(conv[1].answer->stopReason, "refused");
    EXPECT_NE(conv[1].answer->errorMessage->find("the model's context holds 4,096"), std::string::npos)
        << *conv[1].answer->errorMessage;
  }
  type(QStringLiteral("Hello, who are you?"));
  ASSERT_TRUE(waitModel());
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 4u);
  answered(conv);
  // And the next one too: nothing of the refused message is sent again.
  type(QStringLiteral("Tell me more."));
  ASSERT_TRUE(waitModel());
  answered(c.conversation());
}

TEST_F(RealLlamaContext, A38ExchangeChatIsCompactedAndEveryMessageStaysOnScreen) {
  std::vector<ChatMessage> chat;
  for (int i = 0; i < 38; ++i) {
    chat.push_back(ChatMessage::user(words(300, "Exchange " + std::to_string(i + 1) + ":")));
    chat.push_back(ChatMessage::assistant(words(500, "Answer " + std::to_string(i + 1) + ":")));
  }
  auto& c = make();
  fill(*active(), chat);
  c.rebuildMessageList();
  type(QStringLiteral("Continue with the next step."));
  ASSERT_TRUE(waitModel());
  const auto shownEverything = [&] {
    const auto conv = controller->conversation();
    answered(conv);
    // The 76 messages, the summary, the new message and its answer.
    ASSERT_EQ(conv.size(), 79u);
    EXPECT_EQ(conv[0].text, chat[0].text);
    std::size_t summaries = 0;
    for (const auto& m : conv) summaries += m.role == ChatMessage::Role::system ? 1 : 0;
    EXPECT_EQ(summaries, 1u);
    EXPECT_EQ(view()->bubbles().size() + view()->pendingBubbleCount(), 79u);
  };
  shownEverything();
  EXPECT_TRUE(consoleHas("[CV] compaction done: 76 msgs -> "));
  controller.reset();
  make();
  shownEverything();
  // The chat goes on from the summary.
  type(QStringLiteral("And then?"));
  ASSERT_TRUE(waitModel());
  answered(controller->conversation());
}

// A short question and an answer of about 3,800 tokens,
// so that the next request cannot fit without compacting first, and the
// answer alone is larger than a summary request may be.
TEST_F(RealLlamaContext, AfterAnAnswerThatFilledTheContextTheNextSendCompactsFirst) {
  auto& c = make();
  fill(*active(), {ChatMessage::user("Write the whole parser."), ChatMessage::assistant(words(15000, "Here it is:"))});
  c.rebuildMessageList();
  type(QStringLiteral("Now add tests."));
  ASSERT_TRUE(waitModel());
  const auto conv = c.conversation();
  answered(conv);
  ASSERT_EQ(conv.size(), 5u);  // the two, the summary, the new message, its answer
  EXPECT_EQ(conv[2].role, ChatMessage::Role::system);
  EXPECT_TRUE(consoleHas("[CV] compaction in "));
}

TEST_F(RealLlamaContext, CompactWorksOnAChatWhoseHistoryExceedsTheContext) {
  auto& c = make();
  fill(*active(), {ChatMessage::user("Here is the log."), ChatMessage::assistant(words(30000, "The log says:")),
                   ChatMessage::user("What went wrong?")});
  type(QStringLiteral("/compact"));
  ASSERT_TRUE(waitFor([&] { return c.isCompacting(); }));
  ASSERT_TRUE(waitModel());
  {
    const auto conv = c.conversation();
    ASSERT_EQ(conv.size(), 4u);
    std::size_t summaries = 0;
    for (const auto& m : conv) summaries += m.role == ChatMessage::Role::system ? 1 : 0;
    EXPECT_EQ(summaries, 1u);
  }
  EXPECT_FALSE(view()->statusBanner()->text().contains(QStringLiteral("failed")));
  type(QStringLiteral("So what now?"));
  ASSERT_TRUE(waitModel());
  answered(c.conversation());
}

// A model that never ends its answer runs until the server's context (512
// tokens here) is full: the answer says so, with the server's numbers, live
// and when the chat is shown again.
// The server of its own: a small context and the model that never stops.
using RealLlamaSmallContext = ControllerTest;

TEST_F(RealLlamaSmallContext, AnAnswerThatFilledTheServersContextSaysSo) {
  if (const std::string why = test::real_llama_missing(true); !why.empty()) GTEST_SKIP() << why;
  test::LlamaServer server(
      test::LlamaServer::Options().model(test::real_llama_files().model_nostop).ctx(512).args({"--jinja"}));
  ASSERT_TRUE(server.ok()) << server.failure() << server.log();
  servers.setInstances({{"qwen-test", "Qwen Test", server.port(), ServerState::running()}});
  servers.setPrimaryModelId("qwen-test");
  servers.setState(ServerState::running());
  auto& c = make();
  type(QStringLiteral("Tell me a long story."));
  ASSERT_TRUE(waitFor([&] { return !c.isStreaming() && !c.isCompacting(); }, kModelMs));
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 2u);
  ASSERT_TRUE(conv[1].answer);
  ASSERT_EQ(conv[1].answer->stopReason, "length") << conv[1].answer->errorMessage.value_or("");
  const QString expected = QStringLiteral("[cut off: the model's context is full (512 tokens: ");
  auto lastBody = [&] {
    bubbles().back()->flushPending();
    return bubbles().back()->bodyTextView()->toPlainText();
  };
  EXPECT_TRUE(lastBody().contains(expected)) << lastBody().toStdString();
  EXPECT_TRUE(lastBody().contains(QStringLiteral("/\u2060compact does it now"))) << lastBody().toStdString();
  c.rebuildMessageList();
  EXPECT_TRUE(lastBody().contains(expected)) << lastBody().toStdString();
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
