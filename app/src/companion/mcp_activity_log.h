// Polls the activity log every 2 s on the main thread and tells its delegate
// about every poll that found new entries (or found the file trimmed or
// replaced), with all entries so far and today's totals.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "companion/mcp_activity.h"

namespace fennowl::app {

class MCPActivityLogDelegate {
 public:
  virtual ~MCPActivityLogDelegate() = default;
  virtual void activityLogDidUpdate(const std::vector<MCPActivityEntry>& entries, const MCPSavingsSummary& summary) = 0;
};

class MCPActivityLog : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int kPollIntervalMs = 2000;

  // Follows the file at `path`; `clock` gives "now" for today's totals.
  explicit MCPActivityLog(std::filesystem::path path, Clock clock = {}, QObject* parent = nullptr);

  // Held, not owned; the owner outlives the log or clears it.
  void setDelegate(MCPActivityLogDelegate* delegate) { delegate_ = delegate; }
  // Reads at once, then every 2 s.
  void startPolling();
  void stopPolling();
  bool isPolling() const { return timer_.isActive(); }
  // One poll; the delegate hears of new entries (or of entries replaced by
  // a shorter file's) from the event loop, after this returns. Returns the
  // number of new entries.
  std::size_t readNewEntries();

  const std::vector<MCPActivityEntry>& entries() const { return tail_.entries(); }
  std::uint64_t offset() const { return tail_.offset(); }

 private:
  ActivityLogTail tail_;
  TodayTotals totals_;
  Clock clock_;
  MCPActivityLogDelegate* delegate_ = nullptr;
  QTimer timer_;
};

}  // namespace fennowl::app
