#include "chatui/tool_runs.h"

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>
#include <mutex>
#include <utility>

#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

namespace {

// Where the pool threads post the ends of their runs: an object of the main
// thread that lives as long as the application, rather than the window
// that started the run (which may be gone by then). Once the application
// ends, a run posts nothing.
struct Mailbox {
  std::mutex mu;
  QObject* context = nullptr;
};

Mailbox& mailbox() {
  static Mailbox box;
  return box;
}

// On the main thread, with the application running.
void openMailbox() {
  Mailbox& box = mailbox();
  std::lock_guard lock(box.mu);
  if (box.context != nullptr) return;
  box.context = new QObject;
  qAddPostRoutine([] {
    Mailbox& b = mailbox();
    QObject* context = nullptr;
    {
      std::lock_guard l(b.mu);
      context = std::exchange(b.context, nullptr);
    }
    delete context;  // with what was posted to it and not yet delivered
  });
}

// From any thread: `work` later on the main thread, unless the
// application has ended.
void postToMain(std::function<void()> work) {
  Mailbox& box = mailbox();
  std::lock_guard lock(box.mu);
  if (box.context != nullptr) QMetaObject::invokeMethod(box.context, std::move(work), Qt::QueuedConnection);
}

}  // namespace

ToolRuns::ToolRuns() = default;

ToolRuns::~ToolRuns() { end(); }

int ToolRuns::running() const { return static_cast<int>(state_->runs.size()); }

void ToolRuns::start(Work work, Done done) {
  openMailbox();
  const std::uint64_t id = state_->next++;
  auto stop = std::make_shared<ToolCallStop>();
  state_->runs.emplace(id, Entry{std::move(done), stop});
  // The thread holds only the work, its stop and a weak token: what `done`
  // holds (a turn, its session) stays with the main thread.
  QThreadPool::globalInstance()->start(
      [work = std::move(work), stop, alive = std::weak_ptr<State>(state_), id]() mutable {
        work(*stop);
        work = nullptr;
        postToMain([alive, id] {
          const auto state = alive.lock();
          if (!state) return;
          const auto it = state->runs.find(id);
          if (it == state->runs.end()) return;  // ended meanwhile
          Done d = std::move(it->second.done);
          state->runs.erase(it);
          d(true);
        });
      });
}

void ToolRuns::stop() {
  for (auto& [id, entry] : state_->runs) entry.stop->request();
}

void ToolRuns::end() {
  stop();
  // Also when no run is going: the background jobs earlier commands left
  // end with the runs' owner.
  ChatToolExecutor::endRunningCalls();
  if (state_->runs.empty()) return;
  auto runs = std::exchange(state_->runs, {});
  for (auto& [id, entry] : runs) entry.done(false);
}

}  // namespace fennowl::app::chatui
