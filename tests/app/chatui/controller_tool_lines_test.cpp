// The tool loop as the chat window shows it: each call's line as soon as
// it runs, its result when it ends, and the turn shown the same way after
// a switch to another chat and back and after a restart (one bubble with
// its routing line, its tool lines with ✅ or ❌, its end and statistics).
#include "chatui/typing_indicator_view.h"
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// What a bubble shows, part by part.
struct Shown {
  std::string role;
  std::string body;
  std::string route;
  std::string stats;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.role << " | " << ::testing::PrintToString(s.body) << " | route: " << s.route
            << " | stats: " << s.stats << "}";
}

class ToolLines : public ControllerTest {
 protected:
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    for (ChatBubbleView* b : bubbles()) {
      b->flushPending();
      Shown s;
      s.role = b->role() == ChatBubbleView::Role::user ? "user" : "assistant";
      s.body = b->bodyTextView()->toPlainText().toStdString();
      if (b->role() == ChatBubbleView::Role::assistant) {
        if (!b->routingLabel()->isHidden()) s.route = b->routingLabel()->text().toStdString();
        if (!b->statsLabel()->isHidden()) s.stats = b->statsLabel()->text().toStdString();
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  ChatBubbleView* lastBubble() { return bubbles().back(); }
  // A command that runs until the test lets it end.
  static std::string held(const std::string& name) {
    return "touch " + name + ".started; while [ ! -e " + name + ".go ]; do sleep 0.02; done; echo " + name + " done";
  }
  fs::path folder() { return fs::path(active()->workingDirectory); }
  bool waitStarted(const std::string& name) {
    return waitFor([&] { return fs::exists(folder() / (name + ".started")); });
  }
  void let(const std::string& name) { test::write_file(folder() / (name + ".go"), ""); }
};

TEST_F(ToolLines, EachCallShowsAsItRunsAndTheTurnReadsBackAsItWasShown) {
  startPrimary();
  // The command as the model wrote it: a line continuation inside.
  const nlohmann::json first = {{"command", "echo cu\\\nrl; " + held("one")}};
  local.push_sse({sse::content("Let me look."), sse::tool_call(0, "t1", "bash", first.dump()), sse::finish("tool_calls"),
                  sse::done()});
  // A call the check refuses, and one whose command fails.
  local.push_sse({sse::tool_call(0, "t2", "read", R"({"path":".env"})"),
                  sse::tool_call(1, "t3", "bash", R"({"command":"exit 3"})"), sse::finish("tool_calls"), sse::done()});
  local.push_sse(textAnswer("All done.", 120));
  make();
  type(QStringLiteral("Look around"));

  ASSERT_TRUE(waitStarted("one"));
  // What runs shows at once, as the command reads (not escaped), with the
  // indicator under it until its result is there.
  ASSERT_TRUE(waitFor([&] { return bubbleBody(lastBubble()).find("\U0001F527 bash(") != std::string::npos; }));
  const std::string running = bubbleBody(lastBubble());
  EXPECT_NE(running.find("Let me look.\n\U0001F527 bash(command: echo cu\\\nrl; touch one.started"), std::string::npos)
      << running;
  EXPECT_EQ(running.find("\u2705"), std::string::npos) << running;
  EXPECT_FALSE(lastBubble()->typingIndicator()->isHidden());
  EXPECT_EQ(lastBubble()->statsLabel()->text().toStdString().find("(streaming)"), std::string::npos);
  let("one");
  ASSERT_TRUE(waitIdle());

  const std::vector<Shown> live = shown();
  ASSERT_EQ(live.size(), 2u) << ::testing::PrintToString(live);
  const Shown& answer = live[1];
  EXPECT_EQ(answer.route.rfind("\u2192 Qwen Test", 0), 0u) << answer.route;
  // The shell joined the continued line.
  EXPECT_NE(answer.body.find("  \u2705 curl\none done\n"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\U0001F527 read(path: .env)\n  \u274C Error: refused:"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\U0001F527 bash(command: exit 3)\n  \u274C "), std::string::npos) << answer.body;
  EXPECT_TRUE(answer.body.ends_with("All done.")) << answer.body;
  EXPECT_NE(answer.stats.find("prompt 120"), std::string::npos) << answer.stats;

  afterASwitchAndARestart([&] { EXPECT_EQ(shown(), live); });
}

TEST_F(ToolLines, AStopDuringACommandReadsBackStoppedWithItsCallsMarked) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t1", "bash", nlohmann::json{{"command", held("one")}}.dump()),
                  sse::tool_call(1, "t2", "write", R"({"path":"a.txt","content":"x"})"), sse::finish("tool_calls"),
                  sse::done()});
  auto& c = make();
  type(QStringLiteral("Go"));
  ASSERT_TRUE(waitStarted("one"));
  c.stopTapped();
  ASSERT_TRUE(waitIdle());
  const std::vector<Shown> live = shown();
  ASSERT_EQ(live.size(), 2u);
  const std::string& body = live[1].body;
  EXPECT_NE(body.find("  \u274C "), std::string::npos) << body;
  EXPECT_NE(body.find("\U0001F527 write(content: x, path: a.txt)\n  \u274C Error: not run: the turn was stopped"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with("\n\n[stopped]")) << body;
  EXPECT_FALSE(live[1].route.empty());
  EXPECT_TRUE(lastBubble()->typingIndicator()->isHidden());
  EXPECT_FALSE(fs::exists(folder() / "a.txt"));

  afterASwitchAndARestart([&] { EXPECT_EQ(shown(), live); });
}

// The window is closed while a command runs, then opened again: the call
// ended with the window, and the bubble says so as the chat keeps it.
TEST_F(ToolLines, ClosingTheWindowDuringACommandEndsTheTurnOnScreenAsInItsFile) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t1", "bash", nlohmann::json{{"command", held("one")}}.dump()),
                  sse::finish("tool_calls"), sse::done()});
  make();
  view()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
  type(QStringLiteral("Go"));
  ASSERT_TRUE(waitStarted("one"));
  view()->close();
  ASSERT_TRUE(waitIdle());
  view()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
  const std::vector<Shown> live = shown();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_NE(live[1].body.find("  \u274C Error: the chat window closed while this tool ran"), std::string::npos)
      << live[1].body;
  EXPECT_TRUE(live[1].body.ends_with("\n\n[stopped]")) << live[1].body;
  EXPECT_EQ(live[1].stats.find("(streaming)"), std::string::npos) << live[1].stats;
  EXPECT_TRUE(lastBubble()->typingIndicator()->isHidden());

  afterASwitchAndARestart([&] { EXPECT_EQ(shown(), live); });
}

// The time to first token is the model's, request by request: a tool that
// runs long before the next request adds nothing to it.
TEST_F(ToolLines, TheTimeToFirstTokenLeavesOutTheToolsRunTime) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t1", "bash", R"({"command":"sleep 1.5"})"), sse::finish("tool_calls"),
                  sse::done()});
  local.push_sse(textAnswer("Slept.", 50));
  make();
  type(QStringLiteral("Sleep"));
  ASSERT_TRUE(waitIdle());
  const std::string stats = lastBubble()->statsLabel()->text().toStdString();
  EXPECT_NE(stats.find(" ms"), std::string::npos) << stats;
  ASSERT_FALSE(active()->conversation.empty());
  const ChatMessage& last = active()->conversation.back();
  ASSERT_TRUE(last.answer && last.answer->ttftSeconds);
  EXPECT_LT(*last.answer->ttftSeconds, 1.0);
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
