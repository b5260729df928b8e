// The operating system's side of memory monitoring.
//
// Two things come from the platform:
//   - memory-pressure notifications, pushed from a thread of their own into an
//     unbounded channel that a coroutine on the runtime reads. On Linux they
//     are the kernel's pressure-stall triggers on /proc/pressure/memory
//     ("some" stalls give Warn, "full" stalls give Critical), waited on with
//     poll(); on macOS a libdispatch memory-pressure source;
//   - one sample of the machine's paging: the page-out counter and the swap
//     in use. On Linux "pswpout" of /proc/vmstat and SwapTotal / SwapFree of
//     /proc/meminfo; on macOS the vm_stat and "sysctl -n vm.swapusage" texts.
// The text parsers of both platforms are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"

namespace fennowl::memory_ffi {

// One memory-pressure notification.
enum class PressureLevel { Normal, Warn, Critical };

// "Normal", "Warn", "Critical".
std::string_view to_string(PressureLevel level);

// ---------------------------------------------------------------------------
// Pressure channel: unbounded, many producers on any thread, one consumer
// coroutine. Sending never blocks.

namespace detail {
struct PressureQueue;
}

class PressureSender {
 public:
  PressureSender() = default;
  explicit PressureSender(std::shared_ptr<detail::PressureQueue> q) : q_(std::move(q)) {}
  // Queues `level` and wakes the receiver; false (nothing queued) when the
  // channel is closed or the receiver is gone.
  bool send(PressureLevel level) const;
  // No further levels will come; the receiver drains what is queued.
  void close() const;

 private:
  std::shared_ptr<detail::PressureQueue> q_;
};

class PressureReceiver {
 public:
  PressureReceiver() = default;  // a receiver whose channel is closed and empty
  PressureReceiver(std::shared_ptr<detail::PressureQueue> q, std::shared_ptr<void> source);
  PressureReceiver(PressureReceiver&&) noexcept;
  PressureReceiver& operator=(PressureReceiver&&) noexcept;
  PressureReceiver(const PressureReceiver&) = delete;
  PressureReceiver& operator=(const PressureReceiver&) = delete;
  // Closes the channel and stops the notification source that feeds it.
  ~PressureReceiver();

  // The oldest queued level, if any.
  std::optional<PressureLevel> try_recv();
  // Waits until a level is queued (true) or the channel is closed with
  // nothing left in it (false). Takes nothing out of the queue, so a wait
  // that is cancelled loses no level.
  rt::Task<bool> ready();
  // Waits for the next level; none once the channel is closed and drained.
  rt::Task<std::optional<PressureLevel>> recv();
  // Closed by the sending side and drained.
  bool finished() const;

 private:
  std::shared_ptr<detail::PressureQueue> q_;
  std::shared_ptr<void> source_;  // keeps the notification source alive
};

// A fresh channel whose receiver wakes on `ex`.
std::pair<PressureSender, PressureReceiver> pressure_channel(rt::asio::any_io_executor ex);

// Called once with a human-readable text when a notification source cannot be
// set up; the monitor then runs on samples alone.
using Reporter = std::function<void(std::string)>;

// Installs the platform's memory-pressure source and returns the receiving
// end of its channel. A source that cannot be opened is reported once through
// `report`, and the returned receiver is closed (or fed by what did open).
// The source lives as long as the receiver.
PressureReceiver start_pressure_listener(rt::asio::any_io_executor ex, Reporter report = {});

namespace platform {
using memory_ffi::start_pressure_listener;
}

// The same on a given pressure file (Linux); for tests and odd mounts.
PressureReceiver start_pressure_listener_at(rt::asio::any_io_executor ex, const std::string& path,
                                            Reporter report = {});

// The level of a libdispatch memory-pressure flag set: the critical bit (0x4)
// gives Critical, else the warn bit (0x2) Warn, else Normal.
PressureLevel level_from_dispatch_flags(unsigned long flags);

// Pressure-stall triggers written to the pressure file: stall time and
// window in microseconds (a two-second window, which unprivileged processes
// may also install).
inline constexpr std::string_view kPsiWarnTrigger = "some 200000 2000000";
inline constexpr std::string_view kPsiCriticalTrigger = "full 100000 2000000";
inline constexpr std::string_view kPsiMemoryPath = "/proc/pressure/memory";

// ---------------------------------------------------------------------------
// Paging samples.

struct SwapUsage {
  double total_mb = 0;
  double used_mb = 0;
  double free_mb = 0;
};

// One reading of the machine's paging counters.
struct PagingSample {
  // Cumulative page-out count; none when the text held no readable count.
  std::optional<std::uint64_t> pageouts;
  double swap_used_mb = 0;
  double swap_total_mb = 0;
};

// Reads a sample of this machine. None when the page-out source could not be
// read at all (the sample is skipped). Blocking: it may run a program.
std::optional<PagingSample> read_paging_sample();
using PagingReader = std::function<std::optional<PagingSample>()>;

// Linux: the "pswpout" counter of /proc/vmstat text.
std::optional<std::uint64_t> parse_vmstat_pswpout(std::string_view text);
// Linux: swap size and use from /proc/meminfo text (SwapTotal, SwapFree, in
// MB of 1024 kB); zeros for rows that are missing.
SwapUsage parse_meminfo_swap(std::string_view text);

// macOS: the count of vm_stat's "Pageouts:" line; none when there is no such
// line or its value is not a number.
std::optional<std::uint64_t> parse_pageouts(std::string_view vm_stat_text);
// macOS: the total, used and free swap of "sysctl -n vm.swapusage" output.
SwapUsage parse_swap_usage(std::string_view sysctl_text);
// The number of megabytes after the first `label` in `text`, 0 when the label
// is missing or no number follows.
double extract_mb(std::string_view text, std::string_view label);

}  // namespace fennowl::memory_ffi

template <>
struct fmt::formatter<fennowl::memory_ffi::PressureLevel> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fennowl::memory_ffi::PressureLevel l, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fennowl::memory_ffi::to_string(l), ctx);
  }
};
