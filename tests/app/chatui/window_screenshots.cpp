// Screenshots of the chat window after a tool turn, light and dark (a
// program of its own: the views' screenshots have a fixture of their own
// under the same suite name).
#include <QDir>
#include <QImage>
#include <QLabel>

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

class Screenshots : public ControllerTest {};

TEST_F(Screenshots, ChatWindowToolTurn) {
  const QPalette saved = QApplication::palette();
  for (const auto& [name, palette] :
       std::vector<std::pair<QString, QPalette>>{{"light", style::lightPalette()}, {"dark", style::darkPalette()}}) {
    QApplication::setPalette(palette);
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
    QTest::qWait(50);
    QImage image = view()->grab().toImage();
    EXPECT_TRUE(looksDrawn(image)) << name.toStdString();
    const QByteArray dir = qgetenv("FENNOWL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      QDir().mkpath(QString::fromLocal8Bit(dir));
      EXPECT_TRUE(image.save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("chat-tool-turn-%1.png").arg(name))));
    }
    controller.reset();
  }
  QApplication::setPalette(saved);
}

// A model that could not start gave way to the one before it; an answer cut
// off at the length limit; a follow-up beyond the server's context.
TEST_F(Screenshots, ChatWindowBrokenModelAndContextLimits) {
  const QPalette saved = QApplication::palette();
  for (const auto& [name, palette] :
       std::vector<std::pair<QString, QPalette>>{{"light", style::lightPalette()}, {"dark", style::darkPalette()}}) {
    QApplication::setPalette(palette);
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
    QTest::qWait(50);
    QImage image = view()->grab().toImage();
    EXPECT_TRUE(looksDrawn(image)) << name.toStdString();
    const QByteArray dir = qgetenv("FENNOWL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
      QDir().mkpath(QString::fromLocal8Bit(dir));
      EXPECT_TRUE(
          image.save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("chat-broken-model-%1.png").arg(name))));
    }
    controller.reset();
  }
  QApplication::setPalette(saved);
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
