// What the chat window tells about an answer and keeps of it: the server's
// reason for an error, an answer cut off at the length limit, statistics and
// endings after a switch or a restart, compaction by the server's own
// context, /compact with nothing to compact, a model that could not start,
// and the folders and chats a new user leaves behind.
#include <QLabel>

#include "chatui/chat_drawer_view.h"
#include "chatui/chat_welcome_view.h"
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

void fillChat(ChatSession& s, int n) {
  for (int i = 0; i < n; ++i) {
    ChatMessage m = i % 2 == 0 ? ChatMessage::user("question " + std::to_string(i))
                               : ChatMessage::assistant("answer " + std::to_string(i));
    s.conversation.push_back(m);
    s.persistMessage(m);
  }
}

fennowl::fakes::ScriptedResponse fixedJson(const std::string& body) {
  fennowl::fakes::ScriptedResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.pieces = {body};
  r.framing = fennowl::fakes::ScriptedResponse::Framing::content_length;
  return r;
}

TEST_F(ControllerTest, TheServersReasonForAnErrorIsShownInTheBubble) {
  startPrimary();
  local.push_status(
      400,
      R"({"error":{"code":400,"message":"request (4333 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error"}})");
  make();
  type(QStringLiteral("one more question"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(bubbles().size(), 2u);
  EXPECT_EQ(bubbleBody(bubbles()[1]),
            "The model server returned an error (HTTP 400).\nrequest (4333 tokens) exceeds the available context size "
            "(4096 tokens), try increasing it");
}

// An answer that failed is kept with its reason and the line of where it
// went, and shows again after a switch and a restart.
TEST_F(ControllerTest, AnErrorAnswerIsKeptAndShownAgainAfterASwitchAndARestart) {
  startPrimary();
  local.push_status(503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  make();
  type(QStringLiteral("one more question"));
  ASSERT_TRUE(waitIdle());
  const std::string reason = "The model server returned an error (HTTP 503).\nLoading model";
  ASSERT_EQ(bubbles().size(), 2u);
  EXPECT_EQ(bubbleBody(bubbles()[1]), reason);
  const QString route = bubbles()[1]->routingLabel()->text();
  EXPECT_TRUE(route.contains(QStringLiteral(":%1").arg(local.port()))) << route.toStdString();
  std::vector<nlohmann::json> answers;
  for (const auto& j : fileLines(activeFile()))
    if (j.contains("message") && j["message"]["role"] == "assistant") answers.push_back(j["message"]);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["stopReason"], "error");
  EXPECT_EQ(answers[0]["errorMessage"], reason);

  afterASwitchAndARestart([&] {
    ASSERT_EQ(bubbles().size(), 2u);
    EXPECT_EQ(bubbleBody(bubbles()[1]), reason);
    EXPECT_EQ(bubbles()[1]->routingLabel()->text(), route);
  });
}

TEST_F(ControllerTest, AnAnswerCutOffAtTheLengthLimitSaysSoAlsoAfterAReload) {
  startPrimary();
  local.push_sse({sse::content("The first part of a long"), sse::finish("length"),
                  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":4000,\"completion_tokens\":96}}", sse::done()});
  auto& c = make();
  type(QStringLiteral("write everything"));
  ASSERT_TRUE(waitIdle());
  const std::string note = "[cut off: the answer reached the model's length limit]";
  EXPECT_EQ(bubbleBody(bubbles()[1]), "The first part of a long\n\n" + note);
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].stopReason, "length");

  // Back from another chat, and after a restart: the note is still there.
  const auto first = active();
  c.drawerDidRequestNewChat();
  c.drawerDidSelectSession(first->id);
  EXPECT_EQ(bubbleBody(bubbles()[1]), "The first part of a long\n\n" + note);
  controller.reset();
  make();
  ASSERT_EQ(active()->id, first->id);
  ASSERT_EQ(bubbles().size(), 2u);
  EXPECT_EQ(bubbleBody(bubbles()[1]), "The first part of a long\n\n" + note);
}

TEST_F(ControllerTest, StatisticsModelAndStopSurviveASwitchAndARestart) {
  startPrimary();
  local.push_sse({sse::content("A full answer."), sse::finish("stop"),
                  "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1234,\"completion_tokens\":56}}", sse::done()});
  local.push_sse({sse::content("the first half"), sse::content(" and the rest"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(3000));
  auto& c = make();
  type(QStringLiteral("question one"));
  ASSERT_TRUE(waitIdle());
  const QString liveStats = bubbles()[1]->statsLabel()->text();
  // The model line with where the request went, as first shown.
  const QString liveRoute = bubbles()[1]->routingLabel()->text();
  EXPECT_EQ(liveRoute.toStdString(), "\u2192 Qwen Test  \u00b7  local-conv (1.00)  \u00b7  :" + std::to_string(local.port()) +
                                         "  \u00b7  no-think");
  EXPECT_TRUE(liveStats.contains(QStringLiteral("prompt 1234   completion 56"))) << liveStats.toStdString();
  type(QStringLiteral("question two"));
  ASSERT_TRUE(waitFor([&] { return bubbleBody(bubbles().back()).find("the first half") != std::string::npos; }));
  c.stopTapped();
  ASSERT_TRUE(waitIdle());

  // The file holds what was received and how each answer ended.
  const auto file = activeFile();
  std::vector<nlohmann::json> answers;
  for (const auto& j : fileLines(file))
    if (j.contains("message") && j["message"]["role"] == "assistant") answers.push_back(j["message"]);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["stopReason"], "stop");
  EXPECT_EQ(answers[0]["model"], "Qwen Test");
  EXPECT_EQ(answers[0]["usage"]["input"], 1234);
  EXPECT_EQ(answers[0]["usage"]["output"], 56);
  EXPECT_EQ(answers[0]["usage"]["totalTokens"], 1290);
  EXPECT_EQ(answers[1]["stopReason"], "aborted");

  const auto shownAgain = [&] {
    ASSERT_EQ(bubbles().size(), 4u);
    ChatBubbleView* full = bubbles()[1];
    ChatBubbleView* stopped = bubbles()[3];
    EXPECT_TRUE(full->routingLabel()->isVisibleTo(full));
    EXPECT_EQ(full->routingLabel()->text(), liveRoute);
    EXPECT_TRUE(full->statsLabel()->isVisibleTo(full));
    EXPECT_EQ(full->statsLabel()->text(), liveStats);
    EXPECT_EQ(bubbleBody(stopped), "the first half\n\n[stopped]");
  };
  afterASwitchAndARestart(shownAgain);
}

// Quitting mid-answer stops the servers; the answer ends first, as stopped by
// the user, its text saved at once, not as a connection the server lost.
TEST_F(ControllerTest, QuittingDuringAnAnswerKeepsItAsStopped) {
  startPrimary();
  local.push_sse({sse::content("the first half"), sse::content(" and the rest"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(3000));
  auto& c = make();
  type(QStringLiteral("a long question"));
  ASSERT_TRUE(waitFor([&] { return bubbleBody(bubbles().back()).find("the first half") != std::string::npos; }));
  c.applicationWillQuit();
  // Saved when it returns: the app may end at once.
  std::vector<nlohmann::json> answers;
  for (const auto& j : fileLines(activeFile()))
    if (j.contains("message") && j["message"]["role"] == "assistant") answers.push_back(j["message"]);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["stopReason"], "aborted");
  EXPECT_EQ(bubbleBody(bubbles().back()), "the first half\n\n[stopped]");
  ASSERT_TRUE(waitIdle());
  afterASwitchAndARestart([&] { EXPECT_EQ(bubbleBody(bubbles().back()), "the first half\n\n[stopped]"); });
}

TEST_F(ControllerTest, CompactionGoesByTheContextTheServerRunsWith) {
  // The manifest says 8192; the server runs with 4096.
  startPrimary();
  local.set_fixed("GET /props", fixedJson(R"({"default_generation_settings":{"n_ctx":4096},"total_slots":1})"));
  auto& c = make();
  fillChat(*active(), 11);
  local.push_sse(textAnswer("big answer", 3700));  // 3700 > 0.9 x 4096, < 0.9 x 8192
  type(QStringLiteral("Explain the module layout in detail"));
  ASSERT_TRUE(waitIdle());
  ASSERT_TRUE(waitFor([&] { return consoleHas("[CV] server context n_ctx=4096"); }));
  EXPECT_EQ(c.ctxSize("Qwen Test", local.port()), 4096u);
  EXPECT_EQ(c.ctxSize("Qwen Test"), 8192u);
  {
    // The same model on another port: before (and without) its answer, the
    // size the server before told still holds, not the manifest's.
    const std::uint16_t moved = fennowl::test::free_port();
    EXPECT_EQ(c.ctxSize("Qwen Test", moved), 4096u);
    ASSERT_TRUE(waitFor([&] { return consoleHas("[CV] server context unknown port=" + std::to_string(moved)); }));
    EXPECT_EQ(c.ctxSize("Qwen Test", moved), 4096u);
    EXPECT_EQ(c.ctxSize("Qwen Test", local.port()), 4096u);
  }
  local.push_sse(textAnswer("The summary."));
  local.push_sse(textAnswer("after compaction"));
  type(QStringLiteral("Continue with the next module please"));
  ASSERT_TRUE(waitIdle());
  const auto requests = local.chat_requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].body.find("Please provide the conversation summary now."), std::string::npos);
  EXPECT_EQ(c.lastPromptTokens(), 0);
}

TEST_F(ControllerTest, TheServersContextComesFromSlotsOrNotAtAllWhenItsAnswerIsUnusable) {
  struct Case {
    std::string name;
    std::optional<std::string> props, slots;
    std::optional<std::uint32_t> size;
  };
  const std::vector<Case> cases = {
      {"slots when props says nothing", std::string(R"({"total_slots":1})"), std::string(R"([{"id":0,"n_ctx":2048}])"),
       2048u},
      {"a larger server context changes nothing", std::string(R"({"default_generation_settings":{"n_ctx":65536}})"),
       std::nullopt, 8192u},
      {"nonsense", std::string(R"({"default_generation_settings":{"n_ctx":"lots"}})"), std::string("[]"), 8192u},
      {"too deep", std::string(std::string(5000, '[') + std::string(5000, ']')), std::nullopt, 8192u},
      {"too long", std::string(R"({"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})"), std::nullopt, 8192u},
  };
  startPrimary();
  auto& c = make();
  for (const auto& cs : cases) {
    fennowl::fakes::FakeChatServer server;
    if (cs.props) server.set_fixed("GET /props", fixedJson(*cs.props));
    if (cs.slots) server.set_fixed("GET /slots", fixedJson(*cs.slots));
    c.ctxSize("Qwen Test", server.port());  // asks
    const std::string port = "port=" + std::to_string(server.port());
    ASSERT_TRUE(waitFor([&] {
      return std::any_of(console.begin(), console.end(), [&](const std::string& l) {
        return l.rfind("[CV] server context", 0) == 0 && l.ends_with(port);
      });
    })) << cs.name;
    EXPECT_EQ(c.ctxSize("Qwen Test", server.port()), cs.size) << cs.name;
  }
}

TEST_F(ControllerTest, CompactWithNothingToCompactSaysSo) {
  startPrimary();
  auto& c = make();
  fillChat(*active(), 10);
  type(QStringLiteral("/compact"));
  // Said just above the composer, where the command was typed, and kept
  // there until the next action.
  const QString notice = QStringLiteral(
      "\u25D0 Nothing to compact yet: this chat has 10 messages, and compaction needs more than 10 "
      "(it keeps the last 8 as they are).");
  ASSERT_TRUE(waitFor([&] { return view()->folderLabel()->text() == notice; }));
  EXPECT_FALSE(c.isCompacting());
  EXPECT_TRUE(local.chat_requests().empty());
  EXPECT_FALSE(view()->statusBanner()->isVisibleTo(view()));
  QTest::qWait(200);
  EXPECT_EQ(view()->folderLabel()->text(), notice);
  view()->inputTextView()->setPlainText(QStringLiteral("n"));
  EXPECT_TRUE(view()->folderLabel()->text().contains(QStringLiteral("Library/Application Support/Fennowl")))
      << view()->folderLabel()->text().toStdString();
}

TEST_F(ControllerTest, AModelThatCouldNotStartIsNamedInTheBannerWhileTheOneBeforeRuns) {
  const std::string failure =
      "The model file is corrupted or incomplete.\n"
      "llama-server exited with code 1 before it was ready: "
      "gguf_init_from_file_impl: tensor 'output.weight' data is not within the file bounds, model is corrupted or "
      "incomplete";
  auto& c = make();
  view()->show();
  // What the application delegate passes on from the supervisor.
  const auto primaryIs = [&](const std::string& id, const std::string& name, const LlamaServerState& state) {
    servers.setInstances({{id, name, local.port(), state}});
    servers.setPrimaryModelId(id);
    servers.setState(state);
    c.serverStateDidChange(state);
  };
  primaryIs("qwen-test", "Qwen Test", ServerState::failed(failure));
  ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->text().contains(QStringLiteral("corrupted")); }));
  // The reason in words first; the server's lines as the tool tip.
  EXPECT_EQ(view()->statusBanner()->text(),
            QStringLiteral("\u25CF Local model failed: The model file is corrupted or incomplete. Open "
                           "\u201CSetup & Models\u201D (Ctrl+4) to try again."));
  EXPECT_TRUE(view()->statusBanner()->toolTip().contains(QStringLiteral("gguf_init_from_file_impl")));
  // The model that ran before runs again: the banner keeps saying why.
  servers.setFailureNote(
      "Qwen Test could not start: The model file is corrupted or incomplete. Small Q4_K_M runs instead.\n"
      "llama-server exited with code 1");
  primaryIs("small", "Small", ServerState::running());
  ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->text().contains(QStringLiteral("Small Q4_K_M runs")); }));
  EXPECT_TRUE(view()->statusBanner()->isVisibleTo(view()));
  EXPECT_TRUE(view()->statusBanner()->text().contains(QStringLiteral("corrupted or incomplete")));
  // The user's next start ends the note.
  servers.setFailureNote(std::nullopt);
  primaryIs("small", "Small", ServerState::running());
  ASSERT_TRUE(waitFor([&] { return !view()->statusBanner()->isVisibleTo(view()); }));

  // Between a crash and its restart there is no primary: the banner says it
  // restarts, not that nothing runs.
  servers.setInstances({});
  const auto restarting = ServerState::starting("Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt 1 of 3");
  servers.setState(restarting);
  c.serverStateDidChange(restarting);
  ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->isVisibleTo(view()); }));
  EXPECT_EQ(view()->statusBanner()->text(),
            QStringLiteral("\u25D0 Local model: Restarting after a crash (was killed by signal 9 (SIGKILL)), attempt "
                           "1 of 3\u2026"));
  // A start still sweeping: starting, too.
  servers.setState(ServerState::starting());
  c.serverStateDidChange(ServerState::starting());
  ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->text().contains(QStringLiteral("starting up")); }));
}

TEST_F(ControllerTest, LaunchesAndAWelcomeCardLeaveNoEmptyChatsOrFolders) {
  const fs::path root = ChatSession::projectsRoot();
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    return names;
  };
  for (int launch = 0; launch < 3; ++launch) {
    make();
    controller.reset();
  }
  EXPECT_TRUE(entries().empty());

  // A card clicked in the fresh chat on screen starts there.
  startPrimary();
  const WelcomeSuggestion* card = nullptr;
  for (const auto& s : ChatWelcomeView::suggestions())
    if (s.prompt && !s.needsFolder) card = &s;
  ASSERT_NE(card, nullptr);
  local.push_sse(textAnswer("Built it."));
  if (card->testPrompt) local.push_sse(textAnswer("Tested it."));
  auto& c = make();
  const auto fresh = active();
  EXPECT_FALSE(view()->folderMissingBanner()->isVisibleTo(view()));  // not made yet is not missing
  c.welcomeViewDidSelectSuggestion(*card);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(active(), fresh);
  EXPECT_EQ(c.sessionStore().sessions.size(), 1u);
  const std::string folder =
      ChatWindowController::projectFolderName(card->title, QDate(2026, 3, 3), 0xab).toStdString();
  EXPECT_EQ(active()->workingDirectory, (root / folder).string());
  EXPECT_EQ(entries(), std::vector<std::string>{folder});
  // The chat's file names the card's folder as its own.
  EXPECT_EQ(fileLines(activeFile()).at(0)["cwd"], (root / folder).string());

  // In a chat that has messages, a card opens a new one.
  local.push_sse(textAnswer("Built again."));
  if (card->testPrompt) local.push_sse(textAnswer("Tested again."));
  c.welcomeViewDidSelectSuggestion(*card);
  ASSERT_TRUE(waitIdle());
  EXPECT_NE(active(), fresh);
  EXPECT_EQ(c.sessionStore().sessions.size(), 2u);
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
