#include "chatui/tool_runs.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

ToolRuns::~ToolRuns() { end(); }

void ToolRuns::start(QObject* receiver, std::function<void()> work, std::function<void()> then) {
  auto promise = std::make_shared<QPromise<void>>();
  QFuture<void> future = promise->future();
  promise->start();
  ++running_;
  ++*threads_;
  QThreadPool::globalInstance()->start([promise, work = std::move(work), threads = threads_] {
    work();
    promise->finish();
    --*threads;
  });
  future.then(receiver, [this, then = std::move(then)] {
    --running_;
    then();
  });
}

void ToolRuns::end() {
  if (running_ <= 0 || ended_) return;
  ended_ = true;
  ChatToolExecutor::killRunningCommands();
  QDeadlineTimer deadline(5000);
  while (threads_->load() > 0 && !deadline.hasExpired()) QThread::msleep(1);
}

}  // namespace fennowl::app::chatui
