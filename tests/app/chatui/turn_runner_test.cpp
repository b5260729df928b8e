// The turns without the window: a host that records what a turn asks of
// the window and makes bubbles of its own.
#include <QPointer>

#include "chatui/context_keeper.h"
#include "chatui/turn_runner.h"
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// Most calls append a line to one list in the order they arrive, so a test that compares the whole
// list fails on a missing, an extra or a reordered call.
class RecordingHost final : public TurnHost {
 public:
  std::shared_ptr<ChatSession> session = std::make_shared<ChatSession>();
  RoutingMode mode = RoutingMode::allLocal;
  std::vector<std::string> calls;
  // The host owns the bubbles and newAnswerBubble() hands out plain pointers to them, so they must
  // stay until the runner is gone. Nothing is removed from the list during a test.
  std::vector<std::unique_ptr<ChatBubbleView>> bubbles;

  std::shared_ptr<ChatSession> activeSession() const override { return session; }
  RoutingMode routingMode() const override { return mode; }
  void showUserMessage(const QString& text, const std::vector<ChatImage>&) override {
    calls.push_back("user: " + text.toStdString());
  }
  ChatBubbleView* newAnswerBubble() override {
    calls.push_back("answer bubble");
    bubbles.push_back(std::make_unique<ChatBubbleView>(ChatBubbleView::Role::assistant));
    return bubbles.back().get();
  }
  // The two scroll calls leave no entry, so the exact lists compared below do not depend on
  // scrolling.
  void scrollToBottom() override {}
  void throttledScrollToBottom() override {}
  void turnStateChanged() override { calls.push_back("turn state"); }
  void focusInput() override { calls.push_back("focus"); }
  void userMessageRecorded(const std::shared_ptr<ChatSession>& s) override {
    // Compares the pointers, not the contents: a message recorded in any session but the active
    // one shows up as a different entry.
    calls.push_back(s == session ? "recorded" : "recorded elsewhere");
  }
  void updateFolderLabel() override { calls.push_back("folder label"); }
  void refreshServerStatusBanner() override { calls.push_back("banner"); }
  CommandChecks commandChecks() override { return CommandChecks::on; }
  void showCompactingBanner() override { calls.push_back("compacting"); }
  void hideStatusBanner() override { calls.push_back("banner hidden"); }
  void showNotice(const QString& text) override { calls.push_back("notice: " + text.toStdString()); }
  void rebuildMessageList() override { calls.push_back("rebuild"); }
};

class TurnRunnerTest : public ControllerTest {
 protected:
  // Builds the runner on the first call and returns the same one afterwards, so a test can prepare
  // the server and the host first. The lambdas capture the fixture and read its manifest when they
  // are called, not when the runner is built.
  TurnRunner& runner() {
    if (!runner_) {
      context_ = std::make_unique<ContextKeeper>(ContextKeeper::Environment{
          [this] { return std::optional<ModelManifest>(manifest); }, [] { return std::int64_t{64}; }});
      TurnRunner::Environment env;
      env.servers = &servers;
      env.manifest = [this] { return std::optional<ModelManifest>(manifest); };
      env.routerContext = [this] {
        RouterContext ctx;
        ctx.servers = &servers;
        // Returns no pairs, so no setting of the machine running the test comes in this way.
        ctx.loadEnv = [] { return EnvPairs{}; };
        ctx.classifier = ClassifierLocations{home.path() / "bundle", {}, {}, {}};
        return ctx;
      };
      runner_ = std::make_unique<TurnRunner>(std::move(env), host, *context_);
    }
    return *runner_;
  }
  void TearDown() override {
    // The runner goes first: it was built on the context keeper, the host and the fixture's
    // servers, which must all still exist while it is destroyed.
    runner_.reset();
    context_.reset();
    ControllerTest::TearDown();
  }

  RecordingHost host;
  std::unique_ptr<ContextKeeper> context_;
  std::unique_ptr<TurnRunner> runner_;
};

TEST_F(TurnRunnerTest, ATurnRecordsItsAnswerAndTellsTheHostEachStep) {
  startPrimary();
  // The reply is queued before the submit. Its 321 is the prompt count expected from the context
  // keeper below.
  local.push_sse(textAnswer("Hi there", 321));
  TurnRunner& r = runner();
  r.submit(QStringLiteral("hello"), {});
  EXPECT_TRUE(r.isStreaming());
  ASSERT_TRUE(waitFor([&] { return !r.isStreaming(); }));
  ASSERT_EQ(host.session->conversation.size(), 2u);
  EXPECT_EQ(host.session->conversation[1].text, "Hi there");
  EXPECT_EQ(context_->lastPromptTokens(), 321);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"user: hello", "recorded", "answer bubble", "turn state",
                                                   "turn state", "turn state", "focus"}));
  ASSERT_EQ(host.bubbles.size(), 1u);
  EXPECT_EQ(host.bubbles[0]->rawBodySource(), QStringLiteral("Hi there"));
  EXPECT_EQ(r.turnGeneration(), 0u);
}

TEST_F(TurnRunnerTest, WithoutAServerTheMessageAndTheErrorAreKeptAndNoTurnStarts) {
  TurnRunner& r = runner();
  r.send(QStringLiteral("hello"), {}, QStringLiteral("and then"));
  // There is no wait here: the error answer must be in place when send() returns.
  EXPECT_FALSE(r.isStreaming());
  EXPECT_TRUE(r.pendingQueue().empty());
  ASSERT_EQ(host.session->conversation.size(), 2u);
  EXPECT_TRUE(isErrorAnswer(host.session->conversation[1], "not ready"));
  // Unlike a turn that starts, this leaves no "recorded" or "turn state" entry, although both
  // messages are in the conversation.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"user: hello", "answer bubble", "banner", "folder label"}));
  EXPECT_TRUE(local.chat_requests().empty());
}

TEST_F(TurnRunnerTest, CompactWithNothingToCompactOnlySaysSo) {
  startPrimary();
  TurnRunner& r = runner();
  // Put straight into the conversation, so the count is 1, well under the more than 10 that
  // compaction needs.
  host.session->conversation.push_back(ChatMessage::user("one"));
  r.compactNow(local.port(), std::string("Qwen Test"));
  ASSERT_TRUE(waitFor([&] { return !host.calls.empty(); }));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"banner hidden",
                                                   "notice: \u25D0 Nothing to compact yet: this chat has 1 message, and "
                                                   "compaction needs more than 10 (it keeps the last 8 as they are).",
                                                   "banner"}));
  EXPECT_FALSE(r.isCompacting());
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
