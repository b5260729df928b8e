// Tool runs on pool threads, handed back on the receiver's thread.
#include <QObject>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include "chatui/tool_runs.h"
#include "wait_until.h"

namespace fennowl::app::chatui {
namespace {

TEST(ToolRuns, ARunWorksOnAPoolThreadAndHandsItsResultBackOnTheReceiversThread) {
  QObject receiver;
  ToolRuns runs;
  QThread* worker = nullptr;
  QThread* handedBackOn = nullptr;
  runs.start(
      &receiver, [&] { worker = QThread::currentThread(); }, [&] { handedBackOn = QThread::currentThread(); });
  EXPECT_EQ(runs.running(), 1);
  ASSERT_TRUE(fennowl::app::testing::waitUntil([&] { return handedBackOn != nullptr; }));
  EXPECT_NE(worker, QThread::currentThread());
  EXPECT_EQ(handedBackOn, QThread::currentThread());
  EXPECT_EQ(runs.running(), 0);
}

}  // namespace
}  // namespace fennowl::app::chatui
