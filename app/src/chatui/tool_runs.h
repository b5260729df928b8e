// The chat window's tool runs: each tool call runs on a thread of the
// global pool and hands its result back on the main thread. The owner ends
// the runs still going when it goes, without waiting for them: a run that
// ends later finds nobody to hand its result to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "tools/chat_tools.h"

namespace fennowl::app::chatui {

class ToolRuns {
 public:
  // `finished`: the run's work is done; false when the run was ended
  // before it (its result will never come).
  using Done = std::function<void(bool finished)>;

  ToolRuns();
  // Ends the runs still going (`end`).
  ~ToolRuns();
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // Runs `work` on a pool thread with the run's stop (for the tool call
  // it makes), then `done` on the main thread (where this is called). Main
  // thread only.
  using Work = std::function<void(const ToolCallStop& stop)>;
  void start(Work work, Done done);
  // The runs started that have not handed their result back.
  int running() const;
  // Stop: the tool call of every run still going ends now (its command
  // killed with everything it started, its wait for the browser ended) and
  // hands its result back soon after, as a run that finished does.
  // Background jobs that earlier commands left run on.
  void stop();
  // Ends the runs still going, at once: every tool call still running is
  // told to end (commands killed, the browser's waits ended), so are the
  // background jobs earlier commands left running, each run's
  // `done` is called with false before this returns, and what the runs
  // hand on later goes nowhere. Nothing here waits for a pool thread: a
  // browser call waits for the main thread, which would wait for it.
  void end();

 private:
  struct Entry {
    Done done;
    std::shared_ptr<ToolCallStop> stop;
  };
  struct State {
    std::uint64_t next = 1;
    std::map<std::uint64_t, Entry> runs;
  };
  // Shared with the runs' posts by a weak token: gone with this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fennowl::app::chatui
