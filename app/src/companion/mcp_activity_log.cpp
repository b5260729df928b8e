#include "companion/mcp_activity_log.h"

namespace fennowl::app {

MCPActivityLog::MCPActivityLog(std::filesystem::path path, Clock clock, QObject* parent)
    : QObject(parent), tail_(std::move(path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  timer_.setInterval(kPollIntervalMs);
  connect(&timer_, &QTimer::timeout, this, [this] { readNewEntries(); });
}

void MCPActivityLog::startPolling() {
  readNewEntries();
  timer_.start();
}

void MCPActivityLog::stopPolling() { timer_.stop(); }

std::size_t MCPActivityLog::readNewEntries() {
  const std::uint64_t restarts = tail_.restarts();
  const std::size_t added = tail_.poll();
  const bool replaced = tail_.restarts() != restarts;
  // A file read again from its start is counted afresh.
  if (replaced) totals_ = TodayTotals();
  if (added == 0 && !replaced) return 0;
  const MCPSavingsSummary summary = totals_.update(tail_.entries(), clock_());
  // Posted, not called: the delegate runs after the poll has returned, and
  // not at all once the log is gone.
  QMetaObject::invokeMethod(
      this,
      [this, summary] {
        if (delegate_ != nullptr) delegate_->activityLogDidUpdate(tail_.entries(), summary);
      },
      Qt::QueuedConnection);
  return added;
}

}  // namespace fennowl::app
