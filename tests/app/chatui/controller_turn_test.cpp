// The chat window's turns: a plain local turn, tool calls, the request cap,
// slash commands, the server-not-ready and no-key paths, images, steers,
// Stop and cancellation.
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <csignal>

#include "chatui/chat_drawer_view.h"
#include "chatui/session_keeper.h"
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// A single scripted answer serves the turn, so one request is all that may go out. The text is
// typed with two spaces at both ends and must come back trimmed in two places: as the user message
// of the request and as the name the chat takes from it.
TEST_F(ControllerTest, PlainLocalTurnSendsTheConversationAndRecordsBothMessages) {
  startPrimary();
  local.push_sse(textAnswer("Hello there", 1234));
  auto& c = make();
  EXPECT_EQ(view()->windowTitle(), QStringLiteral("Fennowl Chat"));
  EXPECT_GE(view()->minimumSize().width(), 700);
  EXPECT_EQ(view()->minimumSize().height(), 400);
  type(QStringLiteral("  write a parser  "));
  // These checks run right after typing, with no wait, so the buttons must swap before the answer
  // ends. isVisibleTo asks whether the button would show if the window did, so it also works while
  // the window itself is not on screen.
  EXPECT_TRUE(view()->sendButton()->isHidden());
  EXPECT_TRUE(c.isStreaming());
  EXPECT_TRUE(view()->stopButton()->isVisibleTo(view()));
  EXPECT_FALSE(view()->sendButton()->isVisibleTo(view()));
  EXPECT_TRUE(view()->inputTextView()->toPlainText().isEmpty());
  ASSERT_TRUE(waitIdle());

  const auto requests = local.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].body_json();
  ASSERT_EQ(body["messages"].size(), 2u);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" check. The prompt may go on after the list of tools without breaking the test.
  EXPECT_EQ(system.rfind("You are a coding assistant with access to tools. Your working directory is: " +
                             active()->workingDirectory + "\n\nAvailable tools: read, write, edit, bash, grep, "
                                                          "headless_browser.\n",
                         0),
            0u);
  EXPECT_EQ(body["messages"][1]["content"], "write a parser");
  EXPECT_EQ(body["tools"].size(), 6u);
  EXPECT_EQ(body["reasoning_format"], "none");  // a short prompt turns thinking off

  // The request and the conversation both count two messages, but not the same two: the request
  // holds the system prompt and the question, the conversation the question and the answer. The
  // system prompt is not kept as a message of the chat.
  const auto conv = c.conversation();
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[1].text, "Hello there");
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].role, "user");
  EXPECT_EQ(lines[1].role, "assistant");
  EXPECT_EQ(lines[1].stopReason, "stop");
  // The figure is the one given to textAnswer above, so the count must come from what the server
  // reported in the stream.
  EXPECT_EQ(c.lastPromptTokens(), 1234);
  EXPECT_EQ(active()->name, "write a parser");
  EXPECT_EQ(bubbles().size(), 2u);
  EXPECT_FALSE(view()->stopButton()->isVisibleTo(view()));
  EXPECT_TRUE(consoleHas("[CV] route mode=LOCAL target=large model=Qwen Test label=local-conv port=" +
                         std::to_string(local.port()) + " cloud=0 images=0"));
  EXPECT_EQ(c.loadRecentFolders().front(), active()->workingDirectory);
}

// What Send sends is the text as pasted (a Windows line end is a line
// feed), however many lines it has; the input is empty afterwards.
TEST_F(ControllerTest, SendSendsThePastedTextAsPasted) {
  auto& c = make();
  // The pasted text is built to show losses: 2000 lines with Windows line ends, a dash outside
  // ASCII, and a non-breaking space, which Qt's toPlainText() would turn into an ordinary one. The
  // last line has no line end, so a trimmed or added one would show too.
  QString pasted;
  for (int i = 0; i < 2000; ++i) pasted += QStringLiteral("- item %1\u00A0\u2014 done\r\n").arg(i);
  pasted += QStringLiteral("last");
  QGuiApplication::clipboard()->setText(pasted);
  view()->inputTextView()->paste();
  // No wait is needed after this call: without a server the turn fails before sendTapped returns,
  // so question and error can be counted at once.
  c.sendTapped();
  EXPECT_TRUE(view()->inputTextView()->text().isEmpty());
  // No server: the answer is the error, the question is recorded.
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_EQ(QString::fromStdString(c.conversation()[0].text), pasted.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

TEST_F(ControllerTest, TwoToolCallsAreRunInOrderStoredAndAnsweredInTheSameBubble) {
  startPrimary();
  auto& c = make();
  // The session and its folder exist only once make() has run, and notes.txt must be there before
  // the prompt is typed, since the read call names it by a relative path.
  const fs::path wd = active()->workingDirectory;
  test::write_file(wd / "notes.txt", "alpha\n");
  // One response carries text and two calls, told apart by their indexes 0 and 1. Its finish
  // reason makes the controller run both and ask again, which uses up the second scripted answer.
  local.push_sse({sse::content("Let me look."), sse::tool_call(0, "call_1", "read", R"({"path":"notes.txt"})"),
                  sse::tool_call(1, "call_2", "bash", R"({"command":"echo beta"})"), sse::finish("tool_calls"),
                  sse::done()});
  local.push_sse(textAnswer("Done."));
  type(QStringLiteral("look at notes"));
  ASSERT_TRUE(waitIdle());

  const auto conv = c.conversation();
  // The five messages are the question, the assistant message with both calls, one result for each
  // call, and the final answer. On screen all but the question share one bubble, hence the two
  // bubbles checked further down.
  ASSERT_EQ(conv.size(), 5u);
  ASSERT_TRUE(conv[1].toolCalls);
  EXPECT_EQ(conv[1].toolCalls->size(), 2u);
  EXPECT_EQ(conv[2].role, ChatMessage::Role::tool);
  EXPECT_EQ(conv[2].toolCallId, "call_1");
  EXPECT_NE(conv[2].text.find("alpha"), std::string::npos);
  EXPECT_EQ(conv[3].toolCallId, "call_2");
  EXPECT_NE(conv[3].text.find("beta"), std::string::npos);
  EXPECT_EQ(conv[4].text, "Done.");
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].stopReason, "toolUse");
  EXPECT_EQ(lines[2].role, "toolResult");
  const auto second = local.chat_requests().at(1).body_json();
  EXPECT_EQ(second["messages"].size(), 5u);  // system, user, assistant, two results
  EXPECT_EQ(bubbles().size(), 2u);
  EXPECT_TRUE(consoleHas("[CV] tool_call name=read"));
  EXPECT_TRUE(consoleHas("[CV] tool_result name=bash success=1"));
}

TEST_F(ControllerTest, AModelThatKeepsCallingToolsIsCutOffAfterTwoHundredRequests) {
  startPrimary();
  // A request repeats the conversation before it, so the bodies of 200 requests would add up to a
  // great deal of text. The test needs only their number, which is still counted.
  local.set_record_bodies(false);
  // One answer more than the cap is scripted on purpose. If the loop went one round too far, the
  // extra request would be answered and counted, and the check for 200 would fail plainly.
  for (int i = 0; i < 201; ++i)
    local.push_sse({sse::tool_call(0, "c" + std::to_string(i), "read", R"({"path":"missing.txt"})"),
                    sse::finish("tool_calls"), sse::done()});
  auto& c = make();
  type(QStringLiteral("loop forever"));
  // The larger limit leaves room for 200 requests and the tool runs between them, one after
  // another.
  ASSERT_TRUE(waitFor([&] { return !c.isStreaming(); }, 240000));
  EXPECT_EQ(local.chat_requests().size(), 200u);
  // The sum is one question, then 200 rounds of an assistant message and its tool result, then the
  // closing mark: 1 + 400 + 1 = 402. The read fails in these rounds as the file is missing, and a
  // failed call does not end the loop.
  ASSERT_EQ(c.conversation().size(), 1u + 200u * 2u + 1u);
  EXPECT_TRUE(isEndMark(c.conversation().back(), "toolLimit"));
  EXPECT_NE(bubbles().back()->bodyTextView()->toPlainText().indexOf(QStringLiteral("max tool iterations (200) reached")),
            -1);
}

TEST_F(ControllerTest, SlashCommandsSwitchTheDialOrGoOutAsText) {
  auto& c = make();
  struct Case {
    QString typed;
    std::optional<RoutingMode> mode;  // none: sent as a message
  };
  // Commands match whatever their case, but a mode command counts only when it stands alone:
  // "/local please" goes out as text, as does the unknown "/help". Both texts come after "/local",
  // so they are sent in a mode that needs the local server and fail for want of it.
  const std::vector<Case> cases = {
      {"/SMART", RoutingMode::smart}, {"/LOCAL", RoutingMode::allLocal}, {"/cloud", RoutingMode::allAPI},
      {"/rpli", RoutingMode::rpli},   {"/local", RoutingMode::allLocal}, {"/local please", std::nullopt},
      {"/help", std::nullopt},
  };
  // Counts the messages expected so far. A text adds its question and the error, so it is 2 after
  // "/local please" and 4 after "/help", and the question sits at sent - 2. A command that left a
  // message behind would upset the next count.
  std::size_t sent = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.typed.toStdString());
    type(k.typed);
    waitIdle();
    if (k.mode) {
      EXPECT_EQ(c.routingMode(), *k.mode);
      EXPECT_EQ(active()->routingMode, *k.mode);
    } else {
      // Sent (no server runs: the answer is the error saying so).
      sent += 2;
      ASSERT_EQ(c.conversation().size(), sent);
      EXPECT_EQ(c.conversation()[sent - 2].text, k.typed.toStdString());
    }
  }
  // A slash command clears pending images without sending them.
  c.addPendingImages({ChatImage{"aGk=", "image/png"}});
  type(QStringLiteral("/smart"));
  EXPECT_TRUE(c.pendingImages().empty());
  EXPECT_EQ(c.conversation().size(), sent);
  // The return value tells whether the text was taken as a command. Unlike the mode commands,
  // "/compact" may have words after it; without the slash the same word is ordinary text.
  EXPECT_TRUE(c.handleSlashCommand(QStringLiteral("/compact now please")));
  EXPECT_FALSE(c.handleSlashCommand(QStringLiteral("compact")));
}

// Nothing running, but the model a start would run could not start last
// time: the banner tells its reason, as its card does.
TEST_F(ControllerTest, TheBannerTellsARememberedFailure) {
  // The failure is set before make(), so the banner has to show it from the start, without any
  // state change being announced. Only the first line of the reason appears, and its own full stop
  // is not doubled.
  servers.setReportedState(ServerState::failed("The model file is corrupted or incomplete.\nllama-server exited"));
  make();
  EXPECT_EQ(view()->statusBanner()->text().toStdString(),
            "\u25cf Local model failed: The model file is corrupted or incomplete. Open \u201cSetup & Models\u201d "
            "(Ctrl+4) to try again.");
  servers.setReportedState(std::nullopt);
  // Changing the reported state does not go through the controller here, so the test asks for the
  // refresh itself. With no failure remembered, the banner falls back to the plain "not running"
  // text.
  controller->refreshServerStatusBanner();
  EXPECT_TRUE(view()->statusBanner()->text().contains(QStringLiteral("is not running")));
}

TEST_F(ControllerTest, ServerNotReadyRecordsTheMessageAndShowsTheError) {
  auto& c = make();
  EXPECT_TRUE(view()->statusBanner()->isVisibleTo(view()));
  EXPECT_EQ(view()->statusBanner()->text().toStdString(),
            "\u25cf Local model is not running. Open \u201cSetup & Models\u201d (Ctrl+4) to choose and start a model.");
  // The third argument is a follow-up to be queued behind the prompt. As the prompt cannot be
  // answered, the follow-up must be dropped rather than sent later, which the empty queue below
  // confirms.
  c.sendPrompt(QStringLiteral("hello"), {}, QStringLiteral("follow up"));
  EXPECT_FALSE(c.isStreaming());
  ASSERT_EQ(bubbles().size(), 2u);
  // A bubble may still hold text it has not yet put in its view, so it is flushed before the view
  // is read.
  bubbles()[1]->flushPending();
  EXPECT_NE(bubbles()[1]->bodyTextView()->toPlainText().indexOf(
                QStringLiteral("The local model server is not ready yet. Start a model, then try again.")),
            -1);
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_TRUE(isErrorAnswer(c.conversation()[1], "The local model server is not ready yet."));
  EXPECT_TRUE(c.pendingQueue().empty());
  EXPECT_EQ(fileMessages(activeFile()).size(), 2u);
  // A failed turn leaves the chat's name as it was. In the plain turn, which was answered, the
  // name came from the prompt.
  EXPECT_EQ(active()->name, "New Chat");
  EXPECT_TRUE(local.chat_requests().empty());

  // Failed and starting servers, then running: the banner follows.
  servers.setInstances({{"qwen-test", "Qwen Test", local.port(), ServerState::failed("out of memory")}});
  servers.setPrimaryModelId("qwen-test");
  c.serverStateDidChange(ServerState::failed("out of memory"));
  // The banner may follow the announced state a little later, so the test waits for the word
  // "failed" before it compares the whole text.
  ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->text().contains(QStringLiteral("failed")); }));
  EXPECT_EQ(view()->statusBanner()->text().toStdString(),
            "\u25cf Local model failed: out of memory. Open \u201cSetup & Models\u201d (Ctrl+4) to try again.");
  // Sending now says the model failed, and what to do.
  servers.setState(ServerState::failed("out of memory.\nllama-server exited with code 1"));
  type(QStringLiteral("still there?"));
  ASSERT_EQ(bubbles().size(), 4u);
  bubbles()[3]->flushPending();
  // The reason was set as "out of memory." with a second line about the exit code. The answer uses
  // the first line only and ends it with a single full stop; the detail after the line feed is
  // left out.
  EXPECT_EQ(bubbles()[3]->bodyTextView()->toPlainText().toStdString(),
            "The local model failed: out of memory. Open \u201cSetup & Models\u201d (Ctrl+4) to start it again or "
            "choose another model, then send again.");
  startPrimary();
  c.serverStateDidChange(ServerState::running());
  ASSERT_TRUE(waitFor([&] { return !view()->statusBanner()->isVisibleTo(view()); }));
}

TEST_F(ControllerTest, CloudWithoutAKeyShowsTheRoutersReasonAndRequestsNothing) {
  auto& c = make();  // no local server: the all-cloud mode does not need it
  type(QStringLiteral("/cloud"));
  type(QStringLiteral("Design a distributed cache with consistent hashing"));
  ASSERT_TRUE(waitIdle());
  // The "/cloud" command leaves no bubble of its own, so the two bubbles are the prompt and the
  // router's reason.
  ASSERT_EQ(bubbles().size(), 2u);
  bubbles()[1]->flushPending();
  EXPECT_NE(bubbles()[1]->bodyTextView()->toPlainText().indexOf(QString::fromUtf8(ChatRouter::noKeyReason.data())), -1);
  EXPECT_TRUE(cloud.chat_requests().empty());
  EXPECT_TRUE(local.chat_requests().empty());
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_TRUE(isErrorAnswer(c.conversation()[1], std::string(ChatRouter::noKeyReason)));
}

TEST_F(ControllerTest, CloudWithAKeyStreamsFromTheCloudEndpoint) {
  // The key is in the environment before make() builds the controller. The same two inputs as in
  // the test without a key now lead to one cloud request, with the key as its bearer token.
  envPairs = {{"CLOUD_CHAT_API_KEY", "sk-test"}};
  cloud.push_sse(textAnswer("From the cloud"));
  auto& c = make();
  type(QStringLiteral("/cloud"));
  type(QStringLiteral("Design a distributed cache with consistent hashing"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(cloud.chat_requests().size(), 1u);
  EXPECT_EQ(cloud.chat_requests()[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(cloud.chat_requests()[0].body_json()["model"], std::string(ChatRouter::cloudFrontierModel));
  EXPECT_EQ(c.conversation().back().text, "From the cloud");
}

TEST_F(ControllerTest, ImagesGoToAVisionModelOnlyAndTypedPathsAreAttached) {
  startPrimary();
  auto& c = make();
  // Typed paths: an existing PNG is attached and replaced, a missing one stays.
  const fs::path shot = home.path() / "shot.png";
  const fs::path other = home.path() / "b.PNG";
  test::write_file(shot, "png-bytes");
  test::write_file(other, "more");
  const QString typed = QStringLiteral("look at %1 and %2 and /nope/missing.png")
                            .arg(QString::fromStdString(shot.string()), QString::fromStdString(other.string()));
  // The path is replaced by the file's name alone, so the folder does not stay in the text. The
  // ending matches in capitals as well, and the bytes need not be a real PNG: the files here hold
  // plain words and are attached all the same.
  auto [text, images] = ChatWindowController::extractImagePaths(typed);
  EXPECT_EQ(text, QStringLiteral("look at [image: shot.png] and [image: b.PNG] and /nope/missing.png"));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].base64Data, base64Encode("png-bytes"));

  // No projector: refused, recorded, nothing sent.
  c.addPendingImages({ChatImage{"aGk=", "image/png"}});
  type(QStringLiteral("what is this"));
  ASSERT_TRUE(waitIdle());
  bubbles().back()->flushPending();
  EXPECT_NE(bubbles().back()->bodyTextView()->toPlainText().indexOf(
                QStringLiteral("This model can't see images. Qwen Test has no vision projector (mmproj), so the image "
                               "was not sent. Vision requires the 35B model, which needs more RAM.")),
            -1);
  EXPECT_TRUE(local.chat_requests().empty());
  ASSERT_EQ(c.conversation().size(), 2u);
  // The refused image stays with the question in the chat, although no request was made.
  EXPECT_EQ(c.conversation()[0].images.size(), 1u);
  EXPECT_TRUE(isErrorAnswer(c.conversation()[1], "This model can't see images."));

  // With a projector the image goes to the local model, pasted first, typed after.
  startPrimary("qwen-vision", "Qwen Vision");
  local.push_sse(textAnswer("A cat."));
  c.addPendingImages({ChatImage{"aGk=", "image/png"}});
  type(QStringLiteral("and %1").arg(QString::fromStdString(shot.string())));
  ASSERT_TRUE(waitIdle());
  // The count is one because the refused turn before it never reached the server. The last message
  // of this request is therefore the new question, as a list of parts: its text, the pasted image
  // and the one read from the typed path.
  ASSERT_EQ(local.chat_requests().size(), 1u);
  const auto msg = local.chat_requests()[0].body_json()["messages"].back();
  ASSERT_TRUE(msg["content"].is_array());
  EXPECT_EQ(msg["content"].size(), 3u);  // text and two images
  EXPECT_TRUE(consoleHas("[CV] route mode=LOCAL target=large model=Qwen Vision label=vision"));
}

TEST_F(ControllerTest, ASteerIsHeldThenMergedAfterTheAnswer) {
  startPrimary();
  // The pause between the pieces keeps the answer open long enough for two steers to be typed
  // while it streams.
  local.push_sse({sse::content("first "), sse::content("answer"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(300));
  local.push_sse(textAnswer("second answer"));
  auto& c = make();
  type(QStringLiteral("start"));
  ASSERT_TRUE(waitFor([&] { return local.chat_requests().size() == 1; }));
  type(QStringLiteral("also this"));
  type(QStringLiteral("and that"));
  // Held steers wait in a list of their own. The conversation still has only the first question,
  // because they join it once the answer has ended.
  EXPECT_EQ(c.pendingSteers().size(), 2u);
  EXPECT_EQ(c.conversation().size(), 1u);
  ASSERT_TRUE(waitIdle());
  const auto lines = fileMessages(activeFile());
  // Two steers make one message, joined by a blank line, and cost one request, so the file has
  // four messages. The screen keeps them as typed, in two bubbles, and so shows five.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].text, "first answer");
  EXPECT_EQ(lines[1].stopReason, "stop");  // the answer ended as the server said
  EXPECT_EQ(lines[2].text, "also this\n\nand that");
  EXPECT_EQ(lines[3].text, "second answer");
  EXPECT_EQ(lines[3].stopReason, "stop");
  EXPECT_EQ(local.chat_requests().size(), 2u);
  EXPECT_EQ(bubbleTexts(), (std::vector<std::string>{"user: start", "assistant: first answer", "user: also this",
                                                     "user: and that", "assistant: second answer"}));
  EXPECT_FALSE(bubbles()[1]->statsLabel()->text().contains(QStringLiteral("(streaming)")));
}

TEST_F(ControllerTest, StopMidStreamKeepsThePartialAnswerDropsTheQueueAndSendsTheSteer) {
  startPrimary();
  // The second piece would come only after five seconds. Stop is pressed well before that, so
  // "partial" is all that can be kept.
  local.push_sse({sse::content("partial"), sse::content(" more"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(5000));
  local.push_sse(textAnswer("about the steer"));
  auto& c = make();
  c.sendPrompt(QStringLiteral("write a long essay"), {}, QStringLiteral("then test it"));
  EXPECT_EQ(c.pendingQueue().size(), 1u);
  ASSERT_TRUE(waitFor([&] { return !c.conversation().empty() && bubbles().size() == 2 &&
                                   bubbles()[1]->rawBodySource().contains(QStringLiteral("partial")); }) ||
              waitFor([&] { return local.chat_requests().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return consoleHas("[CV] route"); }));
  // The wait above can be satisfied by the request alone, before any text is there. This short
  // delay lets the first piece arrive, since the test expects it to be kept.
  QTest::qWait(200);
  type(QStringLiteral("a steer"));
  view()->stopButton()->click();
  ASSERT_TRUE(waitIdle());
  // waitIdle returned only after the steer's own turn had ended too, so this covers both turns:
  // the queued follow-up was neither sent by the second one nor left waiting.
  EXPECT_TRUE(c.pendingQueue().empty());
  // The steer typed before Stop goes out after it, on its own, and is
  // answered; the queued follow-up does not.
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].text, "partial");
  EXPECT_EQ(lines[1].stopReason, "aborted");
  EXPECT_EQ(lines[2].text, "a steer");
  EXPECT_EQ(lines[3].text, "about the steer");
  ASSERT_EQ(local.chat_requests().size(), 2u);
  const auto sent = local.chat_requests()[1].body_json()["messages"];
  // The steer is the last message of the second request and stands by itself, not joined to the
  // follow-up, whose text must not occur anywhere in that body.
  EXPECT_EQ(sent.back()["content"], "a steer");
  EXPECT_EQ(local.chat_requests()[1].body.find("then test it"), std::string::npos);
  EXPECT_EQ(bubbleTexts(), (std::vector<std::string>{"user: write a long essay", "assistant: partial\n\n[stopped]",
                                                     "user: a steer", "assistant: about the steer"}));
  EXPECT_FALSE(view()->stopButton()->isVisibleTo(view()));
  EXPECT_EQ(c.turnGeneration(), 0u);
}

TEST_F(ControllerTest, StopDuringASlowClassificationKillsItAndSendsNothing) {
  startPrimary();
  const fs::path pidFile = home.path() / "classifier.pid";
  // The shell writes its process number and then becomes the sleep through exec, which keeps the
  // number. The test can so watch the very process that Stop has to end, not a parent of it.
  classifierScript("echo $$ > '" + pidFile.string() + "'; exec sleep 30");
  auto& c = make();
  type(QStringLiteral("/smart"));
  type(QStringLiteral("Refactor the scheduler to use a priority queue"));
  // The shell creates the file before it writes into it, so existence alone is not enough:
  // std::stoi throws on an empty text.
  ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const pid_t pid = std::stoi(test::read_file(pidFile));
  view()->stopButton()->click();
  EXPECT_FALSE(c.isStreaming());
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // was not yet waited for still counts as existing, so this passes only once it has been reaped
  // as well.
  EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  QTest::qWait(100);
  EXPECT_TRUE(local.chat_requests().empty());
  ASSERT_EQ(c.conversation().size(), 2u);
  EXPECT_TRUE(isEndMark(c.conversation()[1], "aborted"));
  bubbles().back()->flushPending();
  EXPECT_NE(bubbles().back()->bodyTextView()->toPlainText().indexOf(QStringLiteral("stopped")), -1);
}

TEST_F(ControllerTest, ASwitchDuringRoutingLeavesBothSessionsAlone) {
  startPrimary();
  const fs::path pidFile = home.path() / "classifier.pid";
  // Unlike the classifier in the Stop test, this one would finish: it reads its input, waits a
  // second and prints a label. If the switch did not end the turn, the result would arrive while
  // the other chat is on screen.
  classifierScript("echo $$ > '" + pidFile.string() + "'; cat >/dev/null; sleep 1; echo '{\"label\":\"XL_local\"}'");
  local.push_sse(textAnswer("late answer"));
  auto& c = make();
  // A second chat with one message of its own.
  auto first = active();
  c.drawerDidRequestNewChat();
  auto other = active();
  other->conversation.push_back(ChatMessage::user("other chat"));
  // The message is written out by hand so that the second chat has a file whose bytes can be
  // compared after the switch.
  other->persistMessage(other->conversation.back());
  const std::string otherBefore = fileText(*other->fileURL);
  c.drawerDidSelectSession(first->id);
  type(QStringLiteral("/smart"));
  type(QStringLiteral("Refactor the scheduler to use a priority queue"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }));
  c.drawerDidSelectSession(other->id);
  EXPECT_FALSE(c.isStreaming());
  // This outlasts the classifier's one second, so a late result would have had time to cause a
  // request. An answer is scripted for that case, and it would leave its mark in one of the chats.
  QTest::qWait(1500);
  EXPECT_TRUE(local.chat_requests().empty());
  EXPECT_EQ(fileText(*other->fileURL), otherBefore);
  EXPECT_EQ(other->conversation.size(), 1u);
  // The turn left only its message and the mark that it was stopped.
  ASSERT_EQ(first->conversation.size(), 2u);
  EXPECT_TRUE(isEndMark(first->conversation[1], "aborted"));
  EXPECT_EQ(c.conversation().size(), 1u);
}

TEST_F(ControllerTest, ASwitchDuringAnAnswerKeepsWhatArrivedInItsChat) {
  startPrimary();
  local.push_sse({sse::content("the first half"), sse::content(" and the rest"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(3000));
  auto& c = make();
  auto first = active();
  type(QStringLiteral("write a long essay"));
  // The count is checked first because the second bubble does not exist until the turn has begun,
  // and indexing it earlier would be out of range. The switch must come after the first piece and
  // within the three seconds before the next.
  ASSERT_TRUE(waitFor([&] {
    if (bubbles().size() != 2) return false;
    bubbles()[1]->flushPending();
    return bubbles()[1]->bodyTextView()->toPlainText().contains(QStringLiteral("the first half"));
  }));
  // Typed while the answer streams, this is held as a steer. Leaving the chat ends the turn before
  // the steer can be sent.
  type(QStringLiteral("typed meanwhile"));
  c.drawerDidRequestNewChat();
  EXPECT_FALSE(c.isStreaming());
  EXPECT_TRUE(c.conversation().empty());
  c.drawerDidSelectSession(first->id);
  // What was typed meanwhile stays, marked as never sent, and stays out of
  // the next request.
  const std::string notSent =
      "assistant: Not sent: the chat was closed or left while the answer before it was still being written, so this "
      "never reached the model.";
  EXPECT_EQ(bubbleTexts(), (std::vector<std::string>{"user: write a long essay", "assistant: the first half\n\n[stopped]",
                                                     "user: typed meanwhile", notSent}));
  const auto lines = fileMessages(*first->fileURL);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].role, "assistant");
  EXPECT_EQ(lines[1].text, "the first half");
  EXPECT_EQ(lines[2].text, "typed meanwhile");
  EXPECT_EQ(lines[3].stopReason, "refused");
  // Nothing more arrives for it: the turn has ended.
  QTest::qWait(300);
  EXPECT_EQ(first->conversation.size(), 4u);
  EXPECT_EQ(local.chat_requests().size(), 1u);
  local.push_sse(textAnswer("fine"));
  type(QStringLiteral("next"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(local.chat_requests().size(), 2u);
  // The text remains visible in the chat and in its file, yet the model does not get to see it
  // with the next question.
  EXPECT_EQ(local.chat_requests()[1].body.find("typed meanwhile"), std::string::npos);
}

// An answer streams into its chat's file only when it ends; what arrived is
// kept beside the file meanwhile, so that an app that is killed loses at
// most the last moments of it. The next start puts it in the chat as
// interrupted, once.
TEST_F(ControllerTest, AnAnswerTheAppDidNotLiveToRecordComesBackAsInterrupted) {
  startPrimary();
  // The answer's first text is kept at once, not first after the interval
  // (2 s): the rest comes only after 8 s.
  local.push_sse({sse::content("the first half"), sse::content(" and the rest"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(8000));
  make();
  type(QStringLiteral("write a long essay"));
  const fs::path file = activeFile();
  const fs::path kept = SessionKeeper::progressFile(file);
  ASSERT_TRUE(waitFor(
      [&] {
        // Pending writes are waited out before the file is looked at, so the poll does not judge
        // by a write that is still under way.
        ChatSessionPersistence::waitForWrites();
        return fs::exists(kept) && test::read_file(kept).find("the first half") != std::string::npos;
      },
      5000));
  // What a kill leaves now: the chat's file with the question only, and
  // the answer so far beside it.
  const std::string fileBytes = fileText(file);
  const std::string keptBytes = test::read_file(kept);
  EXPECT_EQ(fileMessages(file).size(), 1u);
  controller.reset();  // an orderly end records the answer itself
  ChatSessionPersistence::waitForWrites();
  EXPECT_FALSE(fs::exists(kept));
  // The orderly end above has already recorded the answer and removed the kept copy. Putting back
  // the bytes of both files, saved before it, recreates what a killed app leaves behind. This must
  // happen before the next make(), which reads them.
  test::write_file(file, fileBytes);
  test::write_file(kept, keptBytes);

  const std::string note = "[interrupted: " + SessionKeeper::appEndedReason() + "]";
  // Run after both starts with the same expectations. If the first start left the kept copy in
  // place, or the second added the answer again, there would be more than two messages. The note
  // belongs to what the bubble shows; the message text is only what arrived.
  const auto restored = [&] {
    const auto conv = controller->conversation();
    ASSERT_EQ(conv.size(), 2u);
    EXPECT_EQ(conv[1].text, "the first half");
    EXPECT_EQ(bubbleTexts(), (std::vector<std::string>{"user: write a long essay",
                                                       "assistant: the first half\n\n" + note}));
    const auto lines = fileMessages(file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].stopReason, "error");
    EXPECT_FALSE(fs::exists(kept));
  };
  make();
  restored();
  controller.reset();
  make();  // once: the kept answer is gone
  restored();

  // What is kept beside a file but is no answer is dropped unread.
  std::string huge(SessionKeeper::kMaxProgressBytes * 3, 'x');
  // Four kinds of bad content: JSON that breaks off, very deep nesting, a file three times the
  // size limit, and a well-formed message that is the user's question. The last is the chat file
  // without its first line.
  for (const std::string& bad : {std::string("{\"type\":\"message\""), std::string(100000, '['), huge,
                                 fileBytes.substr(fileBytes.find('\n') + 1)}) {
    controller.reset();
    test::write_file(kept, bad);
    make();
    ChatSessionPersistence::waitForWrites();
    // Still the two messages from the earlier restore, so nothing was added and nothing was lost.
    EXPECT_EQ(controller->conversation().size(), 2u) << bad.substr(0, 40);
    EXPECT_FALSE(fs::exists(kept));
  }
}

// A steer held when its turn fails never reached the model: it says so
// under it, in the chat's file, and it stays out of later requests.
TEST_F(ControllerTest, ASteerHeldWhenTheAnswerFailsIsMarkedNotSent) {
  startPrimary();
  // This response is put together by hand because it must break off: it has no finish reason and
  // no end marker. The blank line that ends an event is therefore added to the pieces here.
  fennowl::fakes::ScriptedResponse cut;
  cut.headers = {{"Content-Type", "text/event-stream"}};
  cut.pieces = {sse::content("half an answer") + "\n\n", sse::content(" and more") + "\n\n"};
  cut.pause = std::chrono::milliseconds(1500);
  cut.cut_off = true;
  local.push(cut);
  make();
  type(QStringLiteral("write a long essay"));
  // The steer has to be typed while the answer is open, so the test waits for the first piece. The
  // pause before the second leaves time for it.
  ASSERT_TRUE(waitFor([&] { return bubbles().size() == 2 && bubbleBody(bubbles()[1]).find("half") != std::string::npos; }));
  type(QStringLiteral("shorter please"));
  ASSERT_TRUE(waitIdle());
  const std::string notSent =
      "assistant: Not sent: the answer before it did not finish, so this never reached the model.";
  const auto texts = bubbleTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "user: shorter please");
  EXPECT_EQ(texts[3], notSent);
  const auto lines = fileMessages(activeFile());
  ASSERT_EQ(lines.size(), 4u);
  // The two reasons tell the cases apart: "error" marks an answer that began and broke off,
  // "refused" stands after the steer that was not sent at all.
  EXPECT_EQ(lines[1].stopReason, "error");
  EXPECT_EQ(lines[2].text, "shorter please");
  EXPECT_EQ(lines[3].stopReason, "refused");
  local.push_sse(textAnswer("fine"));
  type(QStringLiteral("next"));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(local.chat_requests().size(), 2u);
  EXPECT_EQ(local.chat_requests()[1].body.find("shorter please"), std::string::npos);
  // Read back, it says the same.
  controller.reset();
  // The new controller has only the chat's file to go by, so the notice must have been stored
  // there and not just drawn in the bubble.
  make();
  EXPECT_EQ(bubbleTexts().at(3), notSent);
}

TEST_F(ControllerTest, ClosingTheWindowDuringATurnCancelsItWithoutStop) {
  startPrimary();
  local.push_sse({sse::content("a"), sse::content("b"), sse::finish("stop"), sse::done()},
                 std::chrono::milliseconds(3000));
  auto& c = make();
  view()->show();
  type(QStringLiteral("hello world program"));
  // The window is closed once the request has arrived, so a real exchange is under way and has to
  // be cancelled.
  ASSERT_TRUE(waitFor([&] { return local.chat_requests().size() == 1; }));
  view()->close();
  // Checked without waiting: the turn is over by the time close() returns. When the window opens
  // again it must offer Send, not a Stop button for a turn that no longer runs.
  EXPECT_FALSE(c.isStreaming());
  view()->show();
  EXPECT_FALSE(view()->stopButton()->isVisibleTo(view()));
  EXPECT_TRUE(view()->sendButton()->isVisibleTo(view()));
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
