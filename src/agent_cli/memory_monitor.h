// The memory monitor of local mode.
//
// A sampling task wakes every 5 seconds, reads the machine's page-out counter
// and swap use, and also serves the operating system's memory-pressure
// notifications as they come. Each observation goes through a small state
// machine (Normal, Warning, Critical, PromotionAvailable); every change of
// state is logged and published on a watch channel, where the model-downgrade
// task reacts to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "agent_cli/memory_ffi.h"
#include "base/runtime.h"
#include "base/watch.h"

namespace fennowl::memory_monitor {

using memory_ffi::PressureLevel;
using memory_ffi::extract_mb;
using memory_ffi::parse_pageouts;
using memory_ffi::parse_swap_usage;

// The monitor's view of the machine.
enum class SystemHealth { Normal, Warning, Critical, PromotionAvailable };

// "Normal", "Warning", "Critical", "PromotionAvailable".
std::string_view to_string(SystemHealth health);

// One observation handed to the state machine.
struct MemorySample {
  std::optional<double> tok_per_sec;  // the agent's latest generation speed
  std::uint64_t pageout_delta = 0;    // page-outs since the previous sample
  double swap_used_mb = 0;
  double swap_total_mb = 0;
  std::optional<PressureLevel> pressure;  // set only for a pressure notification
  friend bool operator==(const MemorySample&, const MemorySample&) = default;
};

// What is published on every change of state: the sample that caused it and
// the new state.
struct HealthEvent {
  std::optional<double> tok_per_sec;
  std::uint64_t pageout_delta = 0;
  double swap_used_mb = 0;
  double swap_total_mb = 0;
  std::optional<PressureLevel> pressure;
  SystemHealth health = SystemHealth::Normal;
  friend bool operator==(const HealthEvent&, const HealthEvent&) = default;
};

// Page-outs per sample and sample counts.
inline constexpr std::uint64_t kCriticalPageouts = 1000;  // at least this many: critical
inline constexpr std::uint64_t kHighPageouts = 100;       // at least this many: counts toward Warning
inline constexpr std::uint64_t kCalmPageouts = 5;         // at most this many: a calm sample
inline constexpr std::uint64_t kHighSamplesForWarning = 3;
inline constexpr std::uint64_t kCalmSamplesToLeaveWarning = 6;
inline constexpr std::uint64_t kCalmSamplesForPromotion = 24;  // two minutes of ticks
inline constexpr std::chrono::seconds kSamplePeriod{5};

// Turns samples into health states. Critical is final; PromotionAvailable
// leaves only for Critical.
class HealthStateMachine {
 public:
  explicit HealthStateMachine(bool promotion_allowed) : promotion_allowed_(promotion_allowed) {}

  // Advances the machine; the event when the state changed.
  std::optional<HealthEvent> update(const MemorySample& sample);

  SystemHealth state() const { return state_; }
  std::uint64_t high_count() const { return high_count_; }
  std::uint64_t calm_count() const { return calm_count_; }
  bool promotion_allowed() const { return promotion_allowed_; }

 private:
  std::uint64_t high_count_ = 0;
  std::uint64_t calm_count_ = 0;
  SystemHealth state_ = SystemHealth::Normal;
  bool promotion_allowed_;
};

// Turns successive readings of the cumulative page-out counter into deltas.
// The first reading gives 0; a counter that went down (reset) gives 0 and
// becomes the new base; a sample without a readable count gives 0 and keeps
// the previous count, so the next readable count is measured against it
// rather than against 0.
class PageoutTracker {
 public:
  std::uint64_t next(std::optional<std::uint64_t> count);
  std::optional<std::uint64_t> previous() const { return previous_; }

 private:
  std::optional<std::uint64_t> previous_;
};

// Engine-log records of the monitor (source kLogSource). `data` is a JSON
// object (keys in sorted order).
inline constexpr std::string_view kLogSource = "memory_monitor";
enum class LogLevel { Info, Warn };
using LogFn = std::function<void(LogLevel level, const std::string& message, const nlohmann::json& data)>;

using HealthSender = Watch<std::optional<HealthEvent>>::Sender;
using SpeedReceiver = Watch<std::optional<double>>::Receiver;

struct Options {
  bool promotion_allowed = false;
  std::chrono::steady_clock::duration period = kSamplePeriod;
  // Reads one paging sample (blocking); the platform's reader when empty.
  memory_ffi::PagingReader read_sample;
  // Where `read_sample` runs; on the task's own thread when null.
  rt::asio::thread_pool* blocking = nullptr;
  // Receives the engine-log records; records are dropped when empty.
  LogFn log;
};

// The sampling task: a tick every `period` (the first at once) and every
// level from `pressure` go through the state machine; each change of state is
// logged and published on `health`. Never returns on its own.
rt::Task<void> run(HealthSender health, SpeedReceiver speed, memory_ffi::PressureReceiver pressure, Options options);

}  // namespace fennowl::memory_monitor

template <>
struct fmt::formatter<fennowl::memory_monitor::SystemHealth> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(fennowl::memory_monitor::SystemHealth h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(fennowl::memory_monitor::to_string(h), ctx);
  }
};
