// The chat window's tool runs: each tool call runs on a thread of the
// global pool and hands its result back on the thread of a receiver (the
// main thread). The owner ends the runs still going when it goes.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

namespace fennowl::app::chatui {

class ToolRuns {
 public:
  ToolRuns() = default;
  // Ends the runs still going (`end`).
  ~ToolRuns();
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // Runs `work` on a pool thread, then `then` on `receiver`'s thread.
  void start(QObject* receiver, std::function<void()> work, std::function<void()> then);
  // The runs started whose result has not been handed back yet.
  int running() const { return running_; }
  // Ends the runs still going: a tool's command would run on after its
  // window (and hold up the app's exit until its own time-out), so every
  // running command is killed. A run that ends hands its result on to its
  // receiver; that must happen while the receiver is whole (its pending
  // events are dropped with it), never while it is being torn down or
  // after: this waits at most 5 s for the runs to leave their threads.
  void end();

 private:
  int running_ = 0;
  bool ended_ = false;
  // Runs still on their pool threads; each has handed its result on
  // (posted to its receiver) once the count no longer includes it.
  std::shared_ptr<std::atomic<int>> threads_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace fennowl::app::chatui
