// Tool runs on pool threads, handed back on the main thread, and ended
// without waiting for them.
#include <QTest>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "chatui/tool_runs.h"
#include "wait_until.h"

namespace fennowl::app::chatui {
namespace {

using fennowl::app::testing::waitUntil;

TEST(ToolRuns, ARunWorksOnAPoolThreadAndHandsItsResultBackOnTheMainThread) {
  ToolRuns runs;
  QThread* worker = nullptr;
  std::optional<bool> finished;
  QThread* handedBackOn = nullptr;
  runs.start([&](const ToolCallStop&) { worker = QThread::currentThread(); },
             [&](bool f) {
               finished = f;
               handedBackOn = QThread::currentThread();
             });
  EXPECT_EQ(runs.running(), 1);
  ASSERT_TRUE(waitUntil([&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  EXPECT_NE(worker, QThread::currentThread());
  EXPECT_EQ(handedBackOn, QThread::currentThread());
  EXPECT_EQ(runs.running(), 0);
}

// The owner goes while a run still works: it is told at once that the run
// will not finish, and the run's late end reaches nothing.
TEST(ToolRuns, AnOwnerThatGoesIsToldAtOnceAndHearsNothingLater) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  std::vector<bool> ends;
  auto runs = std::make_unique<ToolRuns>();
  std::atomic<bool> workDone{false};
  runs->start(
      [gate, &workDone](const ToolCallStop&) {
        std::unique_lock lock(gate->mu);
        gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
        workDone = true;
      },
      [&ends](bool finished) { ends.push_back(finished); });
  runs.reset();  // the work is still blocked: nothing waits for it
  EXPECT_EQ(ends, std::vector<bool>{false});
  EXPECT_FALSE(workDone);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  EXPECT_TRUE(workDone);
  QTest::qWait(50);
  EXPECT_EQ(ends, std::vector<bool>{false});
}

}  // namespace
}  // namespace fennowl::app::chatui
