// The chat window's controller under test: a temporary home, the fake chat
// server as the primary model server (through the fake supervisor), a second
// one as the cloud endpoint, a manifest and a classifier of the test's own.
#pragma once

#include <QApplication>
#include <cstdio>
#include <QDeadlineTimer>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "chat/console.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_window_controller.h"
#include "chatui/chat_window_view.h"
#include "chatui/elided_label.h"
#include "ui/clamped_label.h"
#include "chatui/streaming_text_view.h"
#include "chatui/routing_dial_view.h"
#include "fakes/fake_chat_server.h"
#include "fake_services.h"
#include "sessions/session_persistence.h"
#include "test_support.h"

namespace fennowl::app::chatui::ctrl_tests {

namespace fs = std::filesystem;
namespace sse = fennowl::fakes::sse;

template <class F>
bool waitFor(F done, int ms = 15000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QTest::qWait(5);
  }
  return true;
}

// The entries of a session file once every queued write has landed.
inline std::vector<nlohmann::json> fileLines(const fs::path& file) {
  ChatSessionPersistence::waitForWrites();
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The message entries of a session file: role, text and stop reason.
struct FileMessage {
  std::string role;
  std::string text;
  std::string stopReason;
};
inline std::vector<FileMessage> fileMessages(const fs::path& file) {
  std::vector<FileMessage> out;
  for (const auto& j : fileLines(file)) {
    if (!j.contains("message")) continue;
    const auto& m = j["message"];
    FileMessage f;
    f.role = m.value("role", "");
    if (m.contains("content")) {
      if (m["content"].is_string()) {
        f.text = m["content"].get<std::string>();
      } else if (m["content"].is_array()) {
        for (const auto& b : m["content"])
          if (b.value("type", "") == "text") f.text += b.value("text", "");
      }
    }
    f.stopReason = m.value("stopReason", "");
    out.push_back(std::move(f));
  }
  return out;
}

// A server that counts a request's tokens as a real one does (its template
// applied, then its tokenizer), where a token is `bytesPerToken` bytes of
// the prompt: each message as its role, its text and a line break, the
// tools as their JSON.
inline std::size_t fakePromptTokens(const nlohmann::json& body, std::size_t bytesPerToken) {
  std::size_t bytes = 0;
  if (body.contains("messages"))
    for (const auto& m : body["messages"]) {
      bytes += m.value("role", "").size() + 2;
      if (m.contains("content") && m["content"].is_string()) bytes += m["content"].get<std::string>().size();
      if (m.contains("content") && m["content"].is_array())
        for (const auto& part : m["content"]) bytes += part.dump().size();
      if (m.contains("tool_calls")) bytes += m["tool_calls"].dump().size();
    }
  if (body.contains("tools")) bytes += body["tools"].dump().size();
  return (bytes + bytesPerToken - 1) / bytesPerToken;
}

inline void countTokensByBytes(fennowl::fakes::FakeChatServer& server, std::size_t bytesPerToken, std::uint32_t ctx) {
  using fennowl::fakes::ScriptedResponse;
  auto json = [](nlohmann::json body) {
    ScriptedResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.pieces = {body.dump()};
    r.framing = ScriptedResponse::Framing::content_length;
    return r;
  };
  server.set_fixed("GET /props", json({{"default_generation_settings", {{"n_ctx", ctx}}}}));
  // The prompt: as many bytes as the request has tokens, so that the
  // tokenizer below gives back the count.
  server.set_answerer("POST /apply-template", [json, bytesPerToken](const fennowl::fakes::RecordedRequest& req) {
    const std::size_t tokens = fakePromptTokens(req.body_json(), bytesPerToken);
    return json({{"prompt", std::string(tokens, 'x')}});
  });
  server.set_answerer("POST /tokenize", [json](const fennowl::fakes::RecordedRequest& req) {
    const std::string content = req.body_json().value("content", "");
    return json({{"tokens", std::vector<int>(content.size(), 7)}});
  });
}

// The text a bubble shows.
inline std::string bubbleBody(ChatBubbleView* b) {
  b->flushPending();
  return b->bodyTextView()->toPlainText().toStdString();
}

// The mark a turn leaves that ended with no text of its own: an empty
// answer with how it ended (never sent to the model).
inline bool isEndMark(const ChatMessage& m, const std::string& stopReason) {
  return m.role == ChatMessage::Role::assistant && m.text.empty() && (!m.toolCalls || m.toolCalls->empty()) &&
         m.answer && m.answer->stopReason == stopReason;
}

// An answer that is only an error whose reason holds `part`.
inline bool isErrorAnswer(const ChatMessage& m, const std::string& part) {
  return m.role == ChatMessage::Role::assistant && m.text.empty() && m.answer && m.answer->stopReason == "error" &&
         m.answer->errorMessage && m.answer->errorMessage->find(part) != std::string::npos;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    paths::set_home_override_for_testing(home.path().string());
    setConsoleSink([this](const std::string& line) { console.push_back(line); });
    fs::create_directories(home.path() / "bundle" / "Contents" / "MacOS");
    ModelDefinition def;
    def.id = "qwen-test";
    def.name = "Qwen Test";
    def.ctx_size = 8192;
    manifest.models.push_back(def);
    ModelDefinition vision = def;
    vision.id = "qwen-vision";
    vision.name = "Qwen Vision";
    vision.mmproj_filename = "mmproj.gguf";
    manifest.models.push_back(vision);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& l : console) std::fprintf(stderr, "console: %s\n", l.c_str());
    controller.reset();
    setConsoleSink(nullptr);
    paths::clear_home_override_for_testing();
    qputenv("HOME", oldHome_);
  }

  void startPrimary(const std::string& modelId = "qwen-test", const std::string& name = "Qwen Test") {
    servers.setInstances({{modelId, name, local.port(), ServerState::running()}});
    servers.setPrimaryModelId(modelId);
    servers.setState(ServerState::running());
  }

  // The classifier: a shell script in the test bundle.
  void classifierScript(const std::string& body) {
    const fs::path program = home.path() / "bundle" / "Contents" / "MacOS" / "fennowl-classify";
    test::write_file(program, "#!/bin/sh\n" + body + "\n");
    ::chmod(program.c_str(), 0755);
  }

  ChatWindowController& make() {
    ChatWindowEnvironment env;
    env.servers = &servers;
    env.defaults = &defaults;
    env.routerContext = [this] {
      RouterContext ctx;
      ctx.servers = &servers;
      ctx.loadEnv = [this] { return envPairs; };
      ctx.cloudBaseURL = cloud.base_url();
      ctx.classifier = ClassifierLocations{home.path() / "bundle", {}, {}, {}};
      return ctx;
    };
    env.manifest = [this] { return std::optional<ModelManifest>(manifest); };
    env.ramGB = [] { return std::int64_t{64}; };
    env.chooseFolder = [this](QWidget*, const QString&) { return chosenFolder; };
    env.chooseExportFile = [this](QWidget*, const QString& suggested) -> std::optional<ExportTarget> {
      exportSuggested = suggested;
      if (!exportFormat) return std::nullopt;
      return ExportTarget{suggested, *exportFormat};
    };
    env.downloadsDirectory = [this] { return QString::fromStdString((home.path() / "Downloads").string()); };
    env.random16 = [] { return std::uint16_t{0x00ab}; };
    env.today = [] { return QDate(2026, 3, 3); };
    env.exportNoticeMs = 50;
    env.keepAnswerEvery = keepAnswerEvery;
    controller = std::make_unique<ChatWindowController>(std::move(env));
    controller->view()->resize(960, 640);
    return *controller;
  }

  ChatWindowView* view() { return controller->view(); }
  // Runs `shown` on the chat on screen after a switch to a new chat and back,
  // and again after a restart.
  void afterASwitchAndARestart(const std::function<void()>& shown) {
    const auto first = active();
    controller->drawerDidRequestNewChat();
    controller->drawerDidSelectSession(first->id);
    shown();
    controller.reset();
    make();
    ASSERT_EQ(active()->id, first->id);
    shown();
  }
  void type(const QString& text) {
    // Return in the composer: Send is hidden while a turn runs.
    view()->inputTextView()->setPlainText(text);
    QTest::keyClick(view()->inputTextView(), Qt::Key_Return);
  }
  bool waitIdle() {
    return waitFor([this] { return !controller->isStreaming() && !controller->isCompacting(); });
  }
  std::shared_ptr<ChatSession> active() { return controller->sessionStore().activeSession; }
  // The active session's file, its queued writes landed.
  fs::path activeFile() {
    ChatSessionPersistence::waitForWrites();
    return active()->fileURL.value_or(fs::path());
  }
  // A session file's bytes, its queued writes landed.
  static std::string fileText(const fs::path& file) {
    ChatSessionPersistence::waitForWrites();
    return test::read_file(file);
  }
  bool consoleHas(const std::string& prefix) const {
    for (const auto& l : console)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<ChatBubbleView*> bubbles() { return view()->bubbles(); }
  // The bubbles on screen as "user: text" / "assistant: text", in order.
  std::vector<std::string> bubbleTexts() {
    std::vector<std::string> out;
    for (ChatBubbleView* b : bubbles()) {
      b->flushPending();
      const bool user = b->role() == ChatBubbleView::Role::user;
      out.push_back((user ? "user: " : "assistant: ") + b->bodyTextView()->toPlainText().trimmed().toStdString());
    }
    return out;
  }

  // A stream answering with text only.
  static std::vector<std::string> textAnswer(const std::string& text, int promptTokens = 0) {
    std::vector<std::string> lines = {sse::content(text), sse::finish("stop")};
    if (promptTokens > 0)
      lines.push_back("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(promptTokens) +
                      ",\"completion_tokens\":3}}");
    lines.push_back(sse::done());
    return lines;
  }

  test::TempDir home;
  QByteArray oldHome_;
  std::vector<std::string> console;
  fakes::FakeModelServerSupervisor servers;
  InMemoryDefaults defaults;
  fennowl::fakes::FakeChatServer local;
  fennowl::fakes::FakeChatServer cloud;
  EnvPairs envPairs;
  ModelManifest manifest;
  std::optional<QString> chosenFolder;
  // The file type picked in the export's save dialog (none: cancelled) for
  // the name it suggested.
  std::optional<TranscriptFormat> exportFormat = TranscriptFormat::markdown;
  QString exportSuggested;
  std::chrono::milliseconds keepAnswerEvery{2000};
  std::unique_ptr<ChatWindowController> controller;
};

}  // namespace fennowl::app::chatui::ctrl_tests
