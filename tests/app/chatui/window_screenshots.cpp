// Screenshots of the chat window after a tool turn, light and dark (a
// program of its own: the views' screenshots have a fixture of their own
// under the same suite name).
#include <functional>

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QScrollArea>

#include "controller_fixture.h"
#include "ui/style.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

bool looksDrawn(const QImage& image) {
  if (image.isNull() || image.width() < 100) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// Runs `shoot` with the light palette, then with the dark one.
void inBothPalettes(const std::function<void(const QString& name)>& shoot) {
  const QPalette saved = QApplication::palette();
  for (const auto& [name, palette] :
       std::vector<std::pair<QString, QPalette>>{{"light", style::lightPalette()}, {"dark", style::darkPalette()}}) {
    QApplication::setPalette(palette);
    shoot(name);
  }
  QApplication::setPalette(saved);
}

// The window as drawn, saved as `file` in FENNOWL_SCREENSHOT_DIR when set.
void keepShot(QWidget* window, const QString& file) {
  QTest::qWait(50);
  QImage image = window->grab().toImage();
  EXPECT_TRUE(looksDrawn(image)) << file.toStdString();
  const QByteArray dir = qgetenv("FENNOWL_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    QDir().mkpath(QString::fromLocal8Bit(dir));
    EXPECT_TRUE(image.save(QDir(QString::fromLocal8Bit(dir)).filePath(file)));
  }
}

class Screenshots : public ControllerTest {};

TEST_F(Screenshots, ChatWindowToolTurn) {
  inBothPalettes([&](const QString& name) {
    startPrimary();
    local.push_sse({sse::reasoning("I should read the file first."), sse::content("Let me check the file."),
                    sse::tool_call(0, "call_1", "read", R"({"path":"notes.txt"})"),
                    sse::tool_call(1, "call_2", "bash", R"({"command":"wc -l notes.txt"})"), sse::finish("tool_calls"),
                    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":41}}", sse::done()});
    local.push_sse(textAnswer("The file has **two** lines:\n\n- `alpha`\n- `beta`", 900));
    make();
    controller->drawerDidRequestNewChat();  // the light run's chat stays in the drawer
    test::write_file(fs::path(active()->workingDirectory) / "notes.txt", "alpha\nbeta\n");
    view()->resize(1100, 800);
    view()->show();
    type(QStringLiteral("How many lines does notes.txt have?"));
    ASSERT_TRUE(waitIdle());
    view()->inputTextView()->setPlainText(QStringLiteral("Now add a third line"));
    keepShot(view(), QStringLiteral("chat-tool-turn-%1.png").arg(name));
    controller.reset();
  });
}

// A command that runs: its line shows as the model wrote it, the indicator
// below it; then the turn stopped, and the chat read back after a restart.
TEST_F(Screenshots, ChatWindowRunningCommandAndReadBack) {
  startPrimary();
  local.push_sse({sse::content("Let me fetch it."),
                  sse::tool_call(0, "call_1", "bash",
                                 R"({"command":"touch started; echo cu\\\nrl -s localhost; while [ ! -e go ]; do sleep 0.05; done"})"),
                  sse::finish("tool_calls"), sse::done()});
  make();
  view()->resize(900, 640);
  view()->show();
  type(QStringLiteral("Fetch the page"));
  const fs::path dir = active()->workingDirectory;
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "started"); }));
  keepShot(view(), QStringLiteral("chat-command-running.png"));
  controller->stopTapped();
  ASSERT_TRUE(waitIdle());
  keepShot(view(), QStringLiteral("chat-command-stopped.png"));
  controller.reset();
  make();
  view()->resize(900, 640);
  view()->show();
  keepShot(view(), QStringLiteral("chat-command-read-back.png"));
}

// A model that could not start gave way to the one before it; an answer cut
// off at the length limit; a follow-up beyond the server's context.
TEST_F(Screenshots, ChatWindowBrokenModelAndContextLimits) {
  inBothPalettes([&](const QString& name) {
    startPrimary("qwen-test", "Qwen3.5 4B MTP");
    servers.setFailureNote(
        "llama-server exited with code 1 before it was ready: tensor 'output.weight' data is not within the file "
        "bounds, model is corrupted or incomplete; exiting due to model loading error\nBack to Qwen3.5 4B MTP IQ4_XS");
    local.push_sse({sse::content("Here is the first part of the walkthrough: the parser reads"), sse::finish("length"),
                    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3968,\"completion_tokens\":128}}",
                    sse::done()});
    local.push_status(400, R"({"error":{"code":400,"message":"request (4333 tokens) exceeds the available context size (4096 tokens), try increasing it","type":"exceed_context_size_error"}})");
    auto& c = make();
    controller->drawerDidRequestNewChat();
    view()->resize(1100, 800);
    view()->show();
    c.serverStateDidChange(ServerState::running());
    type(QStringLiteral("Walk me through the whole code base"));
    ASSERT_TRUE(waitIdle());
    type(QStringLiteral("Go on"));
    ASSERT_TRUE(waitIdle());
    ASSERT_TRUE(waitFor([&] { return view()->statusBanner()->isVisibleTo(view()); }));
    keepShot(view(), QStringLiteral("chat-broken-model-%1.png").arg(name));
    controller.reset();
  });
}

// A chat compacted before its last send: the earlier messages stay above
// the summary; then a message too long for the context, refused.
TEST_F(Screenshots, ChatWindowCompactedChatAndRefusal) {
  inBothPalettes([&](const QString& name) {
    startPrimary();
    countTokensByBytes(local, 4, 4096);
    local.push_sse(textAnswer("The user is building a tokenizer in C; the lexer and the tests of numbers are done."));
    local.push_sse(textAnswer("Next: **strings**. Start with the escape sequences."));
    auto& c = make();
    controller->drawerDidRequestNewChat();
    for (int i = 0; i < 16; ++i) {
      std::string text = i % 2 == 0 ? "Step " + std::to_string(i / 2 + 1) + " of the tokenizer: what next?"
                                    : "Here is what to do in step " + std::to_string(i / 2 + 1) + ":";
      while (text.size() < 700) text += " the lexer reads a character and decides";
      ChatMessage m = i % 2 == 0 ? ChatMessage::user(text) : ChatMessage::assistant(text);
      active()->conversation.push_back(m);
      active()->persistMessage(m);
    }
    c.rebuildMessageList();
    view()->resize(1100, 800);
    view()->show();
    type(QStringLiteral("What comes after numbers?"));
    ASSERT_TRUE(waitIdle());
    std::string big;
    while (big.size() < 48 * 1024) big += "int v" + std::to_string(big.size()) + " = 1;\n";
    type(QString::fromStdString(big));
    ASSERT_TRUE(waitIdle());
    // At the end (the refusal), and where the summary begins the model's
    // context (the messages before it above).
    for (const QString& where : {QStringLiteral("refusal"), QStringLiteral("summary")}) {
      if (where == QLatin1String("summary"))
        for (ChatBubbleView* b : bubbles())
          if (b->rawBodySource().startsWith(QStringLiteral("[Conversation summary")))
            view()->scrollView()->ensureWidgetVisible(b, 0, 200);
      keepShot(view(), QStringLiteral("chat-compacted-%1-%2.png").arg(where, name));
    }
    controller.reset();
  });
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
