// A chat window destroyed with its controller.
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <signal.h>
#include <condition_variable>
#include <mutex>
#include <set>

#include "chatui/elided_label.h"
#include "controller_fixture.h"

namespace fennowl::app::chatui::ctrl_tests {
namespace {

// Watches every event of the application: counts the folder menus the
// controller fills and, once told the window is going, clicks the folder
// label with the first event that label gets.
class TeardownSpy : public QObject {
 public:
  explicit TeardownSpy(QWidget* label) : label_(label) {}
  bool tearingDown = false;
  std::set<QObject*> folderMenus;  // the menus filled
  std::vector<QEvent::Type> labelEvents;  // what the label got while the window went

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ActionAdded && watched->objectName() == QLatin1String("chat-folder-menu"))
      folderMenus.insert(watched);
    if (tearingDown && watched == label_ && !clicking_) {
      labelEvents.push_back(event->type());
      if (labelEvents.size() == 1) {
        clicking_ = true;
        const QPointF at(2, 2);
        QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(label_, &press);
        clicking_ = false;
      }
    }
    return false;
  }

 private:
  QWidget* label_;
  bool clicking_ = false;
};

TEST_F(ControllerTest, AWindowGoingWithItsControllerSendsItNoEvents) {
  make();
  view()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view()));
  QWidget* label = view()->folderLabel();
  ASSERT_TRUE(label->property("folderMenu").toBool());
  TeardownSpy spy(label);
  qApp->installEventFilter(&spy);

  // While the window lives a click on the label opens the folder menu.
  QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(spy.folderMenus.size(), 1u);
  for (QMenu* menu : view()->findChildren<QMenu*>(QStringLiteral("chat-folder-menu"))) delete menu;
  const std::size_t before = spy.folderMenus.size();

  spy.tearingDown = true;
  controller.reset();
  qApp->removeEventFilter(&spy);
  // The label heard of the teardown, and the click it got then reached no
  // controller.
  EXPECT_FALSE(spy.labelEvents.empty());
  EXPECT_EQ(spy.folderMenus.size(), before);
}

// The window goes while a tool's command runs: the command (and what it
// started) goes with it instead of running on to its own time-out.
TEST_F(ControllerTest, AWindowGoingEndsTheCommandOfARunningTool) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t1", "bash", R"({"command":"echo $$ > pid; sleep 300 & wait","timeout":600})"),
                  sse::finish("tool_calls"), sse::done()});
  auto& c = make();
  type(QStringLiteral("Run it"));
  const fs::path pidFile = fs::path(active()->workingDirectory) / "pid";
  ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }));
  const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(pidFile)));
  ASSERT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(c.isStreaming());
  controller.reset();
  // Killed at once; its thread collects it (no event loop needed).
  const QDeadlineTimer deadline(10000);
  while (::kill(pid, 0) == 0 && !deadline.hasExpired()) QThread::msleep(10);
  EXPECT_NE(::kill(pid, 0), 0);
  // The sleep it started was in its process group.
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
}

// Closing the window (it is hidden, the controller stays) ends the command
// a tool runs and the background job an earlier command left.
TEST_F(ControllerTest, ClosingTheWindowEndsItsCommandsAndJobs) {
  startPrimary();
  local.push_sse({sse::tool_call(0, "t0", "bash", R"({"command":"sleep 301 & echo $! > job; echo started"})"),
                  sse::finish("tool_calls"), sse::done()});
  local.push_sse({sse::tool_call(0, "t1", "bash", R"({"command":"echo $$ > pid; sleep 302 & wait","timeout":600})"),
                  sse::finish("tool_calls"), sse::done()});
  make();
  view()->show();
  type(QStringLiteral("Run them"));
  const fs::path dir = fs::path(active()->workingDirectory);
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "pid") && fs::file_size(dir / "pid") > 0; }));
  ASSERT_TRUE(fs::exists(dir / "job"));
  const pid_t job = static_cast<pid_t>(std::stol(test::read_file(dir / "job")));
  const pid_t pid = static_cast<pid_t>(std::stol(test::read_file(dir / "pid")));
  ASSERT_EQ(::kill(job, 0), 0);
  view()->close();
  const QDeadlineTimer deadline(10000);
  while ((::kill(pid, 0) == 0 || ::kill(job, 0) == 0) && !deadline.hasExpired()) QTest::qWait(20);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_NE(::kill(job, 0), 0);
}

// A browser call waits for the main thread (its page lives there) while the
// window goes: the teardown ends the call instead of waiting for it, and
// the chat keeps a result for it; what the call hands on later reaches
// nothing.
TEST_F(ControllerTest, AWindowGoingDuringABrowserCallEndsItWithoutWaitingForIt) {
  struct Page {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool ended = false;
  };
  auto page = std::make_shared<Page>();
  ChatToolExecutor::setBrowserHandler(
      [page](const nlohmann::json&, const std::string&, CommandChecks, const ToolCallStop*) -> ToolResult {
        std::unique_lock lock(page->mu);
        page->entered = true;
        page->cv.notify_all();
        // The page never answers here: the main thread does not serve it.
        page->cv.wait_for(lock, std::chrono::seconds(60), [&] { return page->ended; });
        return {page->ended ? "Error: ended" : "page text", !page->ended};
      },
      [page] {
        std::lock_guard lock(page->mu);
        page->ended = true;
        page->cv.notify_all();
      });
  startPrimary();
  local.push_sse({sse::tool_call(0, "b1", "headless_browser", R"({"action":"open","target":"index.html"})"),
                  sse::tool_call(1, "b2", "headless_browser", R"({"action":"text"})"), sse::finish("tool_calls"),
                  sse::done()});
  make();
  type(QStringLiteral("Test the page"));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(page->mu);
    return page->entered;
  }));
  const fs::path file = activeFile();
  controller.reset();
  {
    std::lock_guard lock(page->mu);
    EXPECT_TRUE(page->ended);
  }
  // Both calls have a result: the one that ran says the window closed; the
  // turn ends stopped.
  const auto lines = fileMessages(file);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].stopReason, "aborted");
  EXPECT_EQ(lines[2].role, "toolResult");
  EXPECT_EQ(lines[2].text.rfind("Error: the chat window closed while this tool ran", 0), 0u) << lines[2].text;
  EXPECT_EQ(lines[3].text.rfind("Error: not run", 0), 0u) << lines[3].text;
  // The run leaves its thread and posts its end, which finds nobody.
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  QTest::qWait(50);
  EXPECT_EQ(fileMessages(file).size(), 5u);
  ChatToolExecutor::setBrowserHandler(nullptr);
}

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
