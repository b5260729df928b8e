#include <cerrno>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QTest>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <map>

#include "fakes/fake_chat_server.h"
#include "test_support.h"
#include "ui/style.h"
#include "ui/terminal_view.h"
#include "ui/terminal_window.h"
#include "wait_until.h"

namespace fennowl::app {
namespace {

using testing::waitUntil;

// An agent stand-in: dumps its arguments, exact environment and working
// folder into <first argument>/dump.txt, sets a title, then answers lines.
constexpr const char* kFakeAgent = R"SH(#!/bin/sh
{
  printf 'arg0:%s\n' "$0"
  for a in "$@"; do printf 'arg:%s\n' "$a"; done
  /usr/bin/tr '\0' '\n' < /proc/$$/environ | while IFS= read -r e; do printf 'env:%s\n' "$e"; done
  printf 'cwd:%s\n' "$(pwd)"
  read -r stat < /proc/$$/stat
  (set -- $stat; printf 'proc:pid=%s pgrp=%s session=%s tty=%s\n' "$1" "$5" "$6" "$7")
  while read -r key value; do
    case "$key" in SigIgn:|SigBlk:) printf 'signals:%s%s\n' "$key" "$value" ;; esac
  done < /proc/$$/status
} > "$1/dump.txt"
printf '\033]0;Agent Title\007'
printf 'ready\n'
while IFS= read -r line; do
  case "$line" in
    quit) exit 0 ;;
    cols) printf 'cols=%s\n' "$(/usr/bin/tput cols)" ;;
    notitle) printf '\033]0;\007' ; printf 'cleared\n' ;;
    *) printf 'got:%s\n' "$line" ;;
  esac
done
)SH";

class TerminalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tmp_.path() / "work folder";  // a space: still one argument
    std::filesystem::create_directories(work_);
    agent_ = tmp_.path() / "fake-agent";
    fennowl::test::write_file(agent_, kFakeAgent);
    ::chmod(agent_.c_str(), 0755);
  }

  std::map<std::string, std::vector<std::string>> dump() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& line : fennowl::test::lines_of(fennowl::test::read_file(work_ / "dump.txt"))) {
      const auto colon = line.find(':');
      out[line.substr(0, colon)].push_back(line.substr(colon + 1));
    }
    return out;
  }

  static void type(TerminalView* view, const QString& text) {
    QTest::keyClicks(view, text);
    QTest::keyClick(view, Qt::Key_Return);
  }

  fennowl::test::TempDir tmp_;
  std::filesystem::path work_;
  std::filesystem::path agent_;
};

TEST_F(TerminalWindow, AgentGetsArgumentsExactEnvironmentAndFolder) {
  TerminalWindowController window(work_, 8787, agent_);
  ASSERT_TRUE(waitUntil([&] { return window.terminalView()->screenText().contains("ready"); }));
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "dump.txt") && dump().count("cwd"); }));
  auto d = dump();
  EXPECT_EQ(d["arg0"], std::vector<std::string>{agent_.string()});
  EXPECT_EQ(d["arg"], (std::vector<std::string>{work_.string(), "--api-url", "http://127.0.0.1:8787",
                                                 "--dangerously-skip-permissions"}));
  EXPECT_EQ(d["cwd"], std::vector<std::string>{work_.string()});
  EXPECT_EQ(d["env"], TerminalView::defaultEnvironment());
  for (const auto& e : d["env"]) EXPECT_NE(e.rfind("PATH=", 0), 0u) << e;
  const auto env = TerminalView::defaultEnvironment();
  EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 3),
            (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}));
  // The agent leads a session and a process group of its own, with the
  // pseudo-terminal as its controlling terminal (so no shell is there to
  // stop and continue it on Ctrl+Z), and starts with no signal ignored or
  // blocked.
  const pid_t pid = window.terminalView()->childPid();
  ASSERT_EQ(d["proc"].size(), 1u);
  EXPECT_EQ(d["proc"][0].substr(0, d["proc"][0].find(" tty=")),
            "pid=" + std::to_string(pid) + " pgrp=" + std::to_string(pid) + " session=" + std::to_string(pid));
  EXPECT_NE(d["proc"][0].substr(d["proc"][0].find(" tty=")), " tty=0");
  EXPECT_EQ(d["signals"], (std::vector<std::string>{"SigBlk:0000000000000000", "SigIgn:0000000000000000"}));
}

TEST_F(TerminalWindow, TitleTypedKeysResizeAndExit) {
  TerminalWindowController window(work_, 8790, agent_);
  TerminalView* view = window.terminalView();
  ASSERT_TRUE(waitUntil([&] { return window.windowTitle() == "Agent Title"; }));

  type(view, "hello world");
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("got:hello world"); })) << view->screenText().toStdString();

  type(view, "notitle");
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("cleared"); }));
  EXPECT_EQ(window.windowTitle(), "Fennowl Local Terminal");

  window.resize(700, 400);
  window.show();
  ASSERT_TRUE(waitUntil([&] { return view->columns() == 700 / view->cellSize().width(); }));
  type(view, "cols");
  const QString expected = QString("cols=%1").arg(view->columns());
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains(expected); })) << view->screenText().toStdString();

  type(view, "quit");
  EXPECT_TRUE(waitUntil([&] { return window.windowTitle() == "Fennowl Local Terminal [exited]"; }));
  EXPECT_FALSE(view->isRunning());
  // The last screen stays.
  EXPECT_TRUE(view->screenText().contains(expected));
}

TEST_F(TerminalWindow, CtrlCInterruptsTheChildAndAppShortcutsDoNotFire) {
  TerminalWindowController window(work_, 8787, agent_);
  TerminalView* view = window.terminalView();
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("ready"); }));
  int fired = 0;
  auto* action = new QAction(&window);
  action->setShortcut(QKeySequence("Ctrl+C"));
  action->setShortcutContext(Qt::WindowShortcut);
  window.addAction(action);
  QObject::connect(action, &QAction::triggered, [&] { ++fired; });
  QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier, "\x03");
  QCoreApplication::sendEvent(view, &override);
  EXPECT_TRUE(override.isAccepted());
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return window.windowTitle() == "Fennowl Local Terminal [exited]"; }));
  EXPECT_EQ(fired, 0);
}

// While the agent runs, the keys that make a control character are its own
// (the window's shortcuts on them do not fire); Ctrl with a digit or a comma
// stays the app's. Once it has ended, every key is the app's again.
TEST_F(TerminalWindow, ControlCharactersAreTheProgramsOtherCtrlKeysAndAllKeysAfterItEndedTheApps) {
  TerminalWindowController window(work_, 8787, agent_);
  TerminalView* view = window.terminalView();
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("ready"); }));
  std::map<QString, int> fired;
  for (const char* key : {"Ctrl+Q", "Ctrl+W", "Ctrl+M", "Ctrl+2", "Ctrl+,"}) {
    auto* action = new QAction(&window);
    action->setShortcut(QKeySequence(QString::fromLatin1(key)));
    action->setShortcutContext(Qt::WindowShortcut);
    window.addAction(action);
    QObject::connect(action, &QAction::triggered, [&fired, key] { ++fired[QString::fromLatin1(key)]; });
  }
  const std::pair<QKeyCombination, bool> running[] = {
      {Qt::CTRL | Qt::Key_C, true},         {Qt::CTRL | Qt::Key_Q, true},
      {Qt::CTRL | Qt::Key_Z, true},         {Qt::CTRL | Qt::SHIFT | Qt::Key_W, true},
      {Qt::CTRL | Qt::Key_BracketLeft, true}, {Qt::CTRL | Qt::Key_Space, true},
      {Qt::CTRL | Qt::Key_2, false},        {Qt::CTRL | Qt::Key_Comma, false},
      {Qt::Key_Q, false},                   {Qt::ALT | Qt::Key_Q, false},
  };
  for (const auto& [key, taken] : running) EXPECT_EQ(view->takesKey(key), taken) << QKeySequence(key).toString().toStdString();
  ASSERT_EQ(QApplication::activeWindow(), &window);
  QTest::keyClick(view, Qt::Key_2, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_Comma, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(fired, (std::map<QString, int>{{"Ctrl+2", 1}, {"Ctrl+,", 1}}));

  type(view, "quit");
  ASSERT_TRUE(waitUntil([&] { return !view->isRunning(); }));
  for (const auto& [key, taken] : running) EXPECT_FALSE(view->takesKey(key)) << QKeySequence(key).toString().toStdString();
  QTest::keyClick(view, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(fired[QStringLiteral("Ctrl+Q")], 1);
}

// The real agent in the window: started as the window starts it, it has no
// shell to stop and continue it, so Ctrl+Z says in words that it does nothing
// there instead of a shell's job-control hint, and the agent goes on: the
// line typed so far stays and is sent.
TEST_F(TerminalWindow, CtrlZInTheRealAgentSaysItDoesNothingAndTheAgentGoesOn) {
  fennowl::fakes::FakeChatServer server;
  server.set_models(200, R"({"object":"list","data":[{"id":"test-model.gguf"}]})");
  server.push_sse({fennowl::fakes::sse::content("fine"), fennowl::fakes::sse::finish("stop"), fennowl::fakes::sse::done()});
  TerminalWindowController window(work_, server.port(), std::filesystem::path(FENNOWL_AGENT_PATH));
  TerminalView* view = window.terminalView();
  window.resize(1200, 600);
  window.show();
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains(") >"); }, 20000)) << view->screenText().toStdString();
  QTest::keyClicks(view, "ab");
  QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return view->screenText().simplified().contains("Ctrl-Z does nothing here"); }))
      << view->screenText().toStdString();
  EXPECT_FALSE(view->screenText().contains("SIGTSTP")) << view->screenText().toStdString();
  EXPECT_TRUE(view->isRunning());
  QTest::keyClicks(view, "c");
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(waitUntil([&] { return server.chat_requests().size() == 1u; }, 20000)) << view->screenText().toStdString();
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("You: abc"); })) << view->screenText().toStdString();
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return !view->isRunning(); }, 20000));
}

// A block of two lines pasted with Ctrl+Shift+V into the real agent: the
// agent asked for bracketed paste, the view brackets the paste, and the
// agent takes it as one prompt (nothing is sent until Enter).
TEST_F(TerminalWindow, ATwoLinePasteInTheRealAgentIsOnePrompt) {
  fennowl::fakes::FakeChatServer server;
  server.set_models(200, R"({"object":"list","data":[{"id":"test-model.gguf"}]})");
  server.push_sse({fennowl::fakes::sse::content("fine"), fennowl::fakes::sse::finish("stop"), fennowl::fakes::sse::done()});
  TerminalWindowController window(work_, server.port(), std::filesystem::path(FENNOWL_AGENT_PATH));
  TerminalView* view = window.terminalView();
  window.resize(1200, 600);
  window.show();
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains(") >"); }, 20000)) << view->screenText().toStdString();
  // The first prompt is on screen a moment before the line editor asks for
  // bracketed paste; a paste in that moment is typed as keys.
  QTest::qWait(1000);
  QGuiApplication::clipboard()->setText(QStringLiteral("first line\nsecond line"));
  QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains(QStringLiteral("first line\u21b5second line")); }))
      << view->screenText().toStdString();
  QTest::qWait(300);
  EXPECT_TRUE(server.chat_requests().empty()) << "the first line was sent by itself";
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return server.chat_requests().size() == 1u; }, 20000)) << view->screenText().toStdString();
  EXPECT_EQ(server.chat_requests()[0].body_json()["messages"].back()["content"], "first line\nsecond line");
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("fine"); })) << view->screenText().toStdString();
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return !view->isRunning(); }, 20000));
}

// A press, a move with the button held and a release, from cell edge to
// cell edge (the left border of a cell, halfway down its row).
void drag(TerminalView* view, TerminalView::CellEdge from, TerminalView::CellEdge to) {
  const auto at = [view](TerminalView::CellEdge e) {
    return QPointF(e.column * view->cellSize().width() + 1, e.row * view->cellSize().height() + view->cellSize().height() / 2);
  };
  const auto send = [view](QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, p, view->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &e);
  };
  send(QEvent::MouseButtonPress, at(from), Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, at(to), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, at(to), Qt::LeftButton, Qt::NoButton);
}

int rowHolding(const TerminalView* view, const QString& text) {
  for (int row = 0; row < view->rows(); ++row)
    if (view->rowText(row).contains(text)) return row;
  return -1;
}

// Text is selected with the mouse and copied with the terminal's own keys
// (or the Edit menu's slot) while the program runs on: Ctrl+Shift+C is no
// Ctrl+C for it.
TEST_F(TerminalWindow, MouseSelectionIsCopiedAndTheProgramRunsOn) {
  TerminalWindowController window(work_, 8787, agent_);
  TerminalView* view = window.terminalView();
  window.show();
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("ready"); }));
  // Keys that type text beyond ASCII, as an input method gives them.
  QTest::keyClicks(view, "hello wide ");
  QKeyEvent wide(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("\u65e5\u672c"));
  QCoreApplication::sendEvent(view, &wide);
  type(view, " world");
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("got:hello"); }));
  const int got = rowHolding(view, "got:hello");
  const int ready = rowHolding(view, "ready");
  ASSERT_GE(got, 0);
  QGuiApplication::clipboard()->clear();
  EXPECT_FALSE(view->hasSelection());
  view->copy();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString()) << "nothing selected, nothing copied";

  // "hello wide 日本" within a row: the wide characters take two cells each.
  drag(view, {got, 4}, {got, 4 + 11 + 4});
  EXPECT_EQ(view->selectedText(), QString::fromUtf8("hello wide \u65e5\u672c"));
  // Selected cells show inverted: the black background turns white.
  const QImage shot = view->grab().toImage();
  const QSize cell = view->cellSize();
  EXPECT_EQ(shot.pixelColor(5 * cell.width() + 1, got * cell.height() + 1), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(1, got * cell.height() + 1), QColor(Qt::black));

  QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  QCoreApplication::sendEvent(view, &override);
  EXPECT_TRUE(override.isAccepted()) << "the view's own key, before any shortcut";
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("hello wide \u65e5\u672c"));

  // Backwards over three rows (the typed line's echo between): each row's
  // part, trailing blanks dropped.
  ASSERT_EQ(got, ready + 2);
  drag(view, {got, 8}, {ready, 2});
  EXPECT_EQ(view->selectedText(), QString::fromUtf8("ady\nhello wide \u65e5\u672c world\ngot:hell"));
  // Double-click: the word.
  const QPointF word(7 * cell.width() + 1, got * cell.height() + cell.height() / 2);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, word, view->mapToGlobal(word), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QCoreApplication::sendEvent(view, &dbl);
  EXPECT_EQ(view->selectedText(), "got:hello");

  // Select All and the Edit menu's way in: the slots on the focus widget.
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(view->selectedText().startsWith("ready\n"));
  EXPECT_TRUE(QMetaObject::invokeMethod(view, "selectAll"));
  EXPECT_TRUE(QMetaObject::invokeMethod(view, "copy"));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains(QString::fromUtf8("got:hello wide \u65e5\u672c world")));

  // The program runs on and reads what is typed next; typing ends the
  // selection.
  EXPECT_TRUE(view->isRunning());
  type(view, "after");
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("got:after"); }));
  EXPECT_FALSE(view->hasSelection());
}

// An agent that ended (Ctrl+C at its prompt ends it) leaves its screen and
// a way on: Enter starts a new session; other keys do nothing.
TEST_F(TerminalWindow, EnterAfterTheAgentEndedStartsANewSession) {
  TerminalWindowController window(work_, 8787, agent_);
  TerminalView* view = window.terminalView();
  ASSERT_TRUE(waitUntil([&] { return view->screenText().contains("ready"); }));
  const pid_t first = view->childPid();
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(waitUntil([&] { return window.windowTitle() == "Fennowl Local Terminal [exited]"; }));
  EXPECT_TRUE(view->screenText().contains("Press Enter to start a new session."));
  QTest::keyClicks(view, "x");
  QTest::keyClick(view, Qt::Key_Return, Qt::ShiftModifier);
  QTest::qWait(50);
  EXPECT_FALSE(view->isRunning());

  std::filesystem::remove(work_ / "dump.txt");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return view->isRunning() && window.windowTitle() == "Agent Title"; }));
  EXPECT_NE(view->childPid(), first);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(work_ / "dump.txt") && dump().count("cwd"); }));
  EXPECT_EQ(dump()["arg"], (std::vector<std::string>{work_.string(), "--api-url", "http://127.0.0.1:8787",
                                                      "--dangerously-skip-permissions"}));
  type(view, "again");
  EXPECT_TRUE(waitUntil([&] { return view->screenText().contains("got:again"); }));
}

TEST_F(TerminalWindow, ClosingTheControllerSendsSigtermToTheChild) {
  pid_t pid = -1;
  {
    TerminalWindowController window(work_, 8787, agent_);
    ASSERT_TRUE(waitUntil([&] { return window.terminalView()->screenText().contains("ready"); }));
    pid = window.terminalView()->childPid();
    ASSERT_GT(pid, 0);
  }
  // The shell dies of SIGTERM (or hang-up); collect it to see. The view may
  // already have collected a child that died at once: then it is gone.
  int status = 0;
  bool reapedHere = false;
  ASSERT_TRUE(waitUntil([&] {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    reapedHere = r == pid;
    return reapedHere || (r == -1 && errno == ECHILD);
  }));
  if (reapedHere) {
    EXPECT_TRUE(WIFSIGNALED(status));
  }
}

// A child that ignores SIGTERM and the hang-up of its terminal: the view's
// end kills it (and what it started) and reaps it; nothing runs on.
TEST(TerminalViewEnd, KillsAChildThatIgnoresSigterm) {
  pid_t pid = -1;
  {
    TerminalView view;
    view.setKillAfterMs(300);
    std::string error;
    ASSERT_TRUE(view.start("/bin/sh",
                           {"sh", "-c", "trap '' TERM HUP; sleep 1000 & echo ready; while :; do sleep 0.05; done"},
                           TerminalView::defaultEnvironment(), "/", &error))
        << error;
    ASSERT_TRUE(waitUntil([&] { return view.screenText().contains("ready"); }));
    pid = view.childPid();
  }
  // Reaped by the view: no such child any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(TerminalWindow, MissingAgentLeavesAMessageAndTheWindowAlive) {
  TerminalWindowController window(work_, 8787, tmp_.path() / "no-such-agent");
  EXPECT_FALSE(window.terminalView()->isRunning());
  EXPECT_TRUE(window.terminalView()->screenText().contains("fennowl-agent was not found"));
  EXPECT_EQ(window.windowTitle(), "Fennowl Local Terminal [exited]");
}

TEST(TerminalAgentLookup, BundleThenBuildTreeThenHome) {
  const auto c = TerminalWindowController::agentCandidates(std::filesystem::path("/b/build/Fennowl.app"), "/h");
  EXPECT_EQ(c, (std::vector<std::filesystem::path>{"/b/build/Fennowl.app/Contents/MacOS/fennowl-agent",
                                                   "/b/build/fennowl-agent", "/h/fennowl/build/fennowl-agent"}));
}

TEST(TerminalViewCells, ColoursAttributesAndDefaults) {
  TerminalView view;
  view.resize(400, 200);
  // Red foreground, then reverse video, then bold underline; then defaults.
  view.feed("\033[31mR\033[0m\033[7mV\033[0m\033[1;4mB\033[0m D");
  EXPECT_EQ(view.rowText(0), "RVB D");
  const QImage img = view.grab().toImage();
  const QSize cell = view.cellSize();
  auto cellHas = [&](int col, auto pred) {
    for (int y = 0; y < cell.height(); ++y)
      for (int x = col * cell.width(); x < (col + 1) * cell.width(); ++x)
        if (pred(img.pixelColor(x, y))) return true;
    return false;
  };
  // The red glyph has reddish pixels; the reversed cell is filled with the
  // default foreground; a blank cell stays black.
  EXPECT_TRUE(cellHas(0, [](QColor c) { return c.red() > 200 && c.red() > c.green() + 60; }));
  EXPECT_EQ(img.pixelColor(cell.width() + 1, 1).rgb(), view.defaultForeground().rgb());
  EXPECT_EQ(img.pixelColor(cell.width() * 20 + 1, cell.height() * 3).rgb(), QColor(Qt::black).rgb());
  EXPECT_EQ(view.defaultForeground(), QColor::fromRgbF(0.9f, 0.9f, 0.9f));
}

// The agent's colours and the window's own (its menu bar's titles) read on
// black at WCAG AA (4.5:1); the colours the view paints are the palette's.
TEST(TerminalColours, EveryTextColourReadsOnTheBackground) {
  TerminalView view;
  const QColor background = view.defaultBackground();
  EXPECT_GE(style::contrastRatio(view.defaultForeground(), background), 4.5);
  const auto& palette = TerminalView::ansiPalette();
  for (std::size_t i = 1; i < palette.size(); ++i)
    EXPECT_GE(style::contrastRatio(palette[i], background), 4.5) << "colour " << i << " " << palette[i].name().toStdString();
  // Reverse video: black on the light colours.
  for (std::size_t i : {7u, 15u}) EXPECT_GE(style::contrastRatio(palette[i], palette[0]), 4.5);

  TerminalWindowController window(std::filesystem::temp_directory_path(), 8787, std::filesystem::path("/nonexistent"));
  const QPalette p = window.palette();
  for (const auto& [text, back] : std::vector<std::pair<QPalette::ColorRole, QPalette::ColorRole>>{
           {QPalette::WindowText, QPalette::Window},
           {QPalette::Text, QPalette::Base},
           {QPalette::ButtonText, QPalette::Button},
           {QPalette::ButtonText, QPalette::Window},
           {QPalette::HighlightedText, QPalette::Highlight}})
    EXPECT_GE(style::contrastRatio(p.color(text), p.color(back)), 4.5) << text << " on " << back;

  // What the view paints: blue (34) and bright black (90) as the palette
  // has them.
  view.resize(400, 200);
  view.feed("\033[34mB\033[0m\033[90mG\033[0m");
  const QImage img = view.grab().toImage();
  const QSize cell = view.cellSize();
  const auto cellHasColour = [&](int col, const QColor& want) {
    for (int y = 0; y < cell.height(); ++y)
      for (int x = col * cell.width(); x < (col + 1) * cell.width(); ++x)
        if (img.pixelColor(x, y).rgb() == want.rgb()) return true;
    return false;
  };
  EXPECT_TRUE(cellHasColour(0, palette[4]));
  EXPECT_TRUE(cellHasColour(1, palette[8]));
}

}  // namespace
}  // namespace fennowl::app
