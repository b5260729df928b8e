/*
 * One coroutine watches the machine's memory and publishes a HealthEvent whenever its health state
 * changes. The loop in run waits for either the next timer deadline or a queued pressure level,
 * and both paths feed the same HealthStateMachine, so updates never overlap and need no lock. A
 * timer tick first turns the cumulative page-out counter into a delta, while a pressure level goes
 * in directly. An event is logged before it is moved into the watch channel.
 */
#include "agent_cli/memory_monitor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

namespace fennowl::memory_monitor {

namespace asio = rt::asio;

std::string_view to_string(SystemHealth health) {
  switch (health) {
    case SystemHealth::Normal: return "Normal";
    case SystemHealth::Warning: return "Warning";
    case SystemHealth::Critical: return "Critical";
    case SystemHealth::PromotionAvailable: return "PromotionAvailable";
  }
  return "Normal";
}

// Critical is tested ahead of the per-state rules, so it can be entered from any other state. The
// remaining rules need unbroken runs of samples, counted in high_count_ and calm_count_.
std::optional<HealthEvent> HealthStateMachine::update(const MemorySample& s) {
  // Reads state_ when called, so call it only after assigning the new state; the event then
  // carries the state just entered.
  auto event = [&]() -> std::optional<HealthEvent> {
    return HealthEvent{s.tok_per_sec, s.pageout_delta, s.swap_used_mb, s.swap_total_mb, s.pressure, state_};
  };
  const bool critical = s.pressure == PressureLevel::Critical || s.pageout_delta >= kCriticalPageouts;
  if (critical) {
    high_count_ = 0;
    calm_count_ = 0;
    // Already Critical: further critical samples publish nothing, so subscribers hear of it once.
    if (state_ == SystemHealth::Critical) return std::nullopt;
    state_ = SystemHealth::Critical;
    return event();
  }
  switch (state_) {
    case SystemHealth::Critical:
    case SystemHealth::PromotionAvailable:
      return std::nullopt;
    case SystemHealth::Warning:
      // One sample above the calm limit restarts the run: deltas 0, 5, 3, 6 leave the count at 0,
      // and six more calm samples are needed.
      if (s.pageout_delta > kCalmPageouts) {
        calm_count_ = 0;
        return std::nullopt;
      }
      if (++calm_count_ < kCalmSamplesToLeaveWarning) return std::nullopt;
      calm_count_ = 0;
      state_ = SystemHealth::Normal;
      return event();
    case SystemHealth::Normal:
      // Warning needs three high samples in a row. Deltas 150, 50, 200, 300 give counts 1, 0, 1, 2
      // and no change; another 100 would trigger it.
      if (s.pageout_delta >= kHighPageouts) {
        calm_count_ = 0;
        if (++high_count_ < kHighSamplesForWarning) return std::nullopt;
        high_count_ = 0;
        state_ = SystemHealth::Warning;
        return event();
      }
      if (s.pageout_delta <= kCalmPageouts && promotion_allowed_) {
        high_count_ = 0;
        if (++calm_count_ < kCalmSamplesForPromotion) return std::nullopt;
        calm_count_ = 0;
        state_ = SystemHealth::PromotionAvailable;
        return event();
      }
      // Reached by deltas from 6 to 99, and by calm ones when promotion is not allowed. Both runs
      // are broken.
      high_count_ = 0;
      calm_count_ = 0;
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t PageoutTracker::next(std::optional<std::uint64_t> count) {
  if (!count) return 0;  // unreadable: keep the previous count
  std::uint64_t delta = 0;
  // The comparison keeps the unsigned subtraction from wrapping after a counter reset. Readings
  // 100, none, 160, 40, 50 give 0, 0, 60, 0, 10.
  if (previous_ && *count >= *previous_) delta = *count - *previous_;
  previous_ = count;
  return delta;
}

namespace {

struct Monitor {
  HealthSender health;
  SpeedReceiver speed;
  Options opts;
  HealthStateMachine machine;
  PageoutTracker pageouts;

  void log(LogLevel level, const std::string& message, const nlohmann::json& data) const {
    if (opts.log) opts.log(level, message, data);
  }

  // Takes one sample and feeds it to the machine. A failed read leaves both the tracker and the
  // counts as they were, so it neither breaks nor extends a run.
  rt::Task<void> tick() {
    std::optional<memory_ffi::PagingSample> sample;
    if (opts.blocking) {
      // Only a pointer crosses to the pool: the reader stays owned here.
      const memory_ffi::PagingReader* reader = &opts.read_sample;
      sample = co_await rt::spawn_blocking(*opts.blocking, [reader] { return (*reader)(); });
    } else {
      sample = opts.read_sample();
    }
    if (!sample) co_return;  // the counters could not be read at all: skip this tick

    const std::uint64_t delta = pageouts.next(sample->pageouts);
    const std::optional<double> tok_per_sec = speed.borrow();
    nlohmann::json data = {{"pageout_delta", delta},
                           {"swap_used_mb", sample->swap_used_mb},
                           {"swap_total_mb", sample->swap_total_mb},
                           {"tok_per_sec", tok_per_sec ? nlohmann::json(*tok_per_sec) : nlohmann::json(nullptr)}};
    log(LogLevel::Info, "poll cycle", data);

    auto event = machine.update({tok_per_sec, delta, sample->swap_used_mb, sample->swap_total_mb, std::nullopt});
    if (!event) co_return;
    log(LogLevel::Warn, fmt::format("state transition \u2192 {}", event->health),
        {{"health", to_string(event->health)}, {"pageout_delta", delta}, {"swap_used_mb", sample->swap_used_mb}});
    health.publish(std::move(event));
  }

  // Takes no paging sample, so the zeros stand in for the figures and an event published from here
  // reports no swap use. The page-out tracker is not touched, and the next tick still measures
  // from the last reading.
  void pressure(PressureLevel level) {
    auto event = machine.update({speed.borrow(), 0, 0.0, 0.0, level});
    if (!event) return;
    log(LogLevel::Warn, fmt::format("pressure event \u2192 {}", event->health),
        {{"health", to_string(event->health)}, {"pressure", memory_ffi::to_string(level)}});
    health.publish(std::move(event));
  }
};

}  // namespace

rt::Task<void> run(HealthSender health, SpeedReceiver speed, memory_ffi::PressureReceiver pressure, Options options) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;

  if (!options.read_sample) options.read_sample = memory_ffi::read_paging_sample;
  // Copied out, like the promotion flag below, because options is moved into the Monitor.
  const auto period = options.period;
  HealthStateMachine machine(options.promotion_allowed);
  Monitor m{std::move(health), std::move(speed), std::move(options), machine, {}};

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();  // the first tick is immediate
  for (;;) {
    timer.expires_at(next_tick);
    bool ticked = true;
    // A finished channel is left out of the wait, leaving the timer as the only thing to wake the
    // loop.
    if (!pressure.finished()) {
      // Whichever comes first; a level that arrives meanwhile stays queued.
      auto first = co_await (timer.async_wait(asio::use_awaitable) || pressure.ready());
      // Index 0 is the timer. When a level wins, next_tick stays unchanged, so notifications do
      // not postpone the sampling.
      ticked = first.index() == 0;
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (ticked) {
      // A plain periodic timer; after a sample that overran, start afresh.
      next_tick += period;
      // With a 5 s period, a tick due at 0 that ends at 12 makes the one due at 5 run at once.
      // next_tick becomes 10, already past, so it moves to 17 and missed ticks are not made up in
      // a burst.
      if (const auto now = Clock::now(); next_tick < now) next_tick = now + period;
      co_await m.tick();
    } else if (auto level = pressure.try_recv()) {
      m.pressure(*level);
    }
  }
}

}  // namespace fennowl::memory_monitor
