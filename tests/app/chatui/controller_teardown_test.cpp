// A chat window destroyed with its controller.
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <signal.h>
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

}  // namespace
}  // namespace fennowl::app::chatui::ctrl_tests
