/*
 * Tests a state machine that turns page-out deltas and pressure levels into health changes, the
 * helpers that prepare its input, and the coroutine that ties them together. The state machine
 * tests call update() directly and compare one result per sample. The task tests spawn run() on a
 * strand, feed it scripted readings and pressure levels, and observe it through recorded log
 * entries and a published health value. Because a transition is logged before it is published,
 * these tests first wait for the log and then for the value.
 */
#include "agent_cli/memory_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fennowl::memory_monitor {
namespace {

namespace asio = rt::asio;
using H = SystemHealth;

// Only the page-out delta is set here; speed and pressure stay empty and the swap figures are 0.
MemorySample delta(std::uint64_t d) { return MemorySample{std::nullopt, d, 0, 0, std::nullopt}; }
// The delta is 0, so unless the level is Critical such a sample counts as a calm one.
MemorySample pressure(PressureLevel l) { return MemorySample{std::nullopt, 0, 0, 0, l}; }

// Feeds page-out deltas; returns, per sample, the new state when an event
// came back and "-" otherwise.
std::vector<std::string> feed(HealthStateMachine& m, const std::vector<std::uint64_t>& deltas) {
  // Keeps exactly one entry per sample, so the position of a state name shows which sample caused
  // the change.
  std::vector<std::string> out;
  for (auto d : deltas) {
    auto ev = m.update(delta(d));
    out.push_back(ev ? std::string(to_string(ev->health)) : "-");
  }
  return out;
}

std::vector<std::string> dashes(std::size_t n) { return std::vector<std::string>(n, "-"); }
std::vector<std::string> dashes_then(std::size_t n, std::string last) {
  auto v = dashes(n);
  v.push_back(std::move(last));
  return v;
}

// Puts a fresh machine into `target` through samples.
HealthStateMachine machine_in(H target, bool promotion = true) {
  // Each target is reached by the shortest run of samples: three high ones for Warning, a single
  // 5000 for Critical, 24 calm ones for PromotionAvailable. The last needs `promotion` to be true,
  // otherwise the state check below fails.
  HealthStateMachine m(promotion);
  if (target == H::Warning) feed(m, {150, 150, 150});
  if (target == H::Critical) m.update(delta(5000));
  if (target == H::PromotionAvailable) feed(m, std::vector<std::uint64_t>(24, 0));
  EXPECT_EQ(m.state(), target);
  return m;
}

TEST(HealthStateMachine, ThresholdsFromNormal) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> deltas;
    std::vector<std::string> expected;
    H final_state;
  };
  // A delta of 100 or more is high and one of 1000 or more is critical at once. Warning needs
  // three high samples in a row: in 150, 150, 99, 150, 150 the streak reaches 2, drops to 0 at the
  // 99 and reaches only 2 again, so the state stays Normal.
  const std::vector<Case> cases = {
      {"999 is not critical", {999}, {"-"}, H::Normal},
      {"1000 is critical", {1000}, {"Critical"}, H::Critical},
      {"three high samples warn", {150, 150, 150}, {"-", "-", "Warning"}, H::Warning},
      {"100 is high", {100, 100, 100}, {"-", "-", "Warning"}, H::Warning},
      {"99 is not high and resets", {150, 150, 99, 150, 150}, dashes(5), H::Normal},
      {"a 50 resets the high streak", {150, 150, 50, 150, 150}, dashes(5), H::Normal},
      {"a calm sample resets the high streak", {150, 150, 0, 150, 150}, dashes(5), H::Normal},
      {"high samples between 999 and critical", {999, 999, 999}, {"-", "-", "Warning"}, H::Warning},
  };
  for (const auto& c : cases) {
    HealthStateMachine m(true);
    EXPECT_EQ(feed(m, c.deltas), c.expected) << c.name;
    EXPECT_EQ(m.state(), c.final_state) << c.name;
  }
}

TEST(HealthStateMachine, LeavingWarningNeedsSixCalmSamplesInARow) {
  {
    auto m = machine_in(H::Warning);
    // Five calm, one of 6 (not calm), then six calm: Normal only at the end.
    EXPECT_EQ(feed(m, {0, 5, 1, 2, 3, 6, 0, 0, 0, 0, 0}), dashes(11));
    // The 6 wiped out the first five calm samples, so only the five zeros after it are counted.
    EXPECT_EQ(m.calm_count(), 5u);
    // 5 is the largest delta that is still calm, and it completes the run of six.
    EXPECT_EQ(feed(m, {5}), std::vector<std::string>{"Normal"});
    EXPECT_EQ(m.state(), H::Normal);
    // The count starts over with the new state, so the six samples that ended Warning are not
    // carried into Normal.
    EXPECT_EQ(m.calm_count(), 0u);
  }
  {
    // High (but not critical) samples keep Warning without a new event.
    auto m = machine_in(H::Warning);
    EXPECT_EQ(feed(m, {500, 500, 500, 500}), dashes(4));
    EXPECT_EQ(m.state(), H::Warning);
  }
  {
    // Warn and Normal notifications count as calm samples toward Normal.
    auto m = machine_in(H::Warning);
    // Five calm samples are one short of six, so none of these updates returns an event; the sixth
    // sample does, and its event carries that sample's own pressure level.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(m.update(pressure(PressureLevel::Warn)));
    auto ev = m.update(pressure(PressureLevel::Normal));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->health, H::Normal);
    EXPECT_EQ(ev->pressure, PressureLevel::Normal);
  }
}

TEST(HealthStateMachine, CriticalPressureWinsFromEveryStateAndIsFinal) {
  for (H start : {H::Normal, H::Warning, H::PromotionAvailable}) {
    auto m = machine_in(start);
    // The level alone decides here: the sample's page-out delta is 0, which would otherwise be
    // calm.
    auto ev = m.update(pressure(PressureLevel::Critical));
    ASSERT_TRUE(ev) << to_string(start);
    EXPECT_EQ(*ev, (HealthEvent{std::nullopt, 0, 0.0, 0.0, PressureLevel::Critical, H::Critical}));
    EXPECT_EQ(m.state(), H::Critical);
  }

  auto m = machine_in(H::Critical);
  // A second critical sample: counts reset, no event.
  EXPECT_FALSE(m.update(delta(150)));  // no-op in Critical
  EXPECT_FALSE(m.update(delta(5000)));
  EXPECT_FALSE(m.update(pressure(PressureLevel::Critical)));
  // Both counters stay at 0 in Critical, even after the high sample of 150.
  EXPECT_EQ(m.high_count(), 0u);
  EXPECT_EQ(m.calm_count(), 0u);
  // No way back, however calm the machine gets.
  EXPECT_EQ(feed(m, std::vector<std::uint64_t>(50, 0)), dashes(50));
  EXPECT_EQ(m.state(), H::Critical);
}

TEST(HealthStateMachine, Promotion) {
  {
    // With promotion switched off, calm samples in Normal are not even counted, so the counter is
    // still 0 after 100 of them.
    HealthStateMachine m(false);
    EXPECT_EQ(feed(m, std::vector<std::uint64_t>(100, 0)), dashes(100));
    EXPECT_EQ(m.state(), H::Normal);
    EXPECT_EQ(m.calm_count(), 0u);
  }
  {
    HealthStateMachine m(true);
    // The event comes with the 24th calm sample, after 23 without one.
    EXPECT_EQ(feed(m, std::vector<std::uint64_t>(24, 5)), dashes_then(23, "PromotionAvailable"));
    EXPECT_EQ(m.calm_count(), 0u);
    // Only Critical leads out of it.
    EXPECT_EQ(feed(m, {150, 150, 150, 50, 0}), dashes(5));
    EXPECT_EQ(m.state(), H::PromotionAvailable);
    EXPECT_EQ(feed(m, {1000}), std::vector<std::string>{"Critical"});
  }
  for (std::uint64_t breaker : {6, 99, 150}) {
    // A non-calm sample restarts the count of 24.
    HealthStateMachine m(true);
    // 23 calm samples and the breaker make 24, yet no event comes. The next run then needs all 24
    // again: had the earlier 23 been kept, its first zero would have triggered the promotion.
    std::vector<std::uint64_t> deltas(23, 0);
    deltas.push_back(breaker);
    EXPECT_EQ(feed(m, deltas), dashes(24)) << breaker;
    EXPECT_EQ(feed(m, std::vector<std::uint64_t>(24, 0)), dashes_then(23, "PromotionAvailable")) << breaker;
  }
}

TEST(HealthStateMachine, EventCarriesTheSample) {
  HealthStateMachine m(false);
  // 1200 is above the critical limit, so the first sample already gives an event. All five values
  // differ from their defaults or are explicitly empty, so a swapped or dropped field would show.
  const MemorySample s{42.5, 1200, 300.0, 2048.0, std::nullopt};
  auto ev = m.update(s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (HealthEvent{42.5, 1200, 300.0, 2048.0, std::nullopt, H::Critical}));
  EXPECT_EQ(fmt::format("{} {}", ev->health, PressureLevel::Warn), "Critical Warn");
  EXPECT_EQ(to_string(H::PromotionAvailable), "PromotionAvailable");
}

TEST(PageoutTracker, Deltas) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::uint64_t>> counts;
    std::vector<std::uint64_t> deltas;
  };
  // The tracker turns a running count into the growth since the last readable count. When the
  // count drops, as from 10000 to 20, the result is 0 instead of a wrapped unsigned difference,
  // and 20 becomes the new base, so 30 then gives 10.
  const std::vector<Case> cases = {
      {"first sample is 0", {123456}, {0}},
      {"999 apart", {10000, 10999}, {0, 999}},
      {"1000 apart", {10000, 11000}, {0, 1000}},
      {"counter reset", {10000, 20, 30}, {0, 0, 10}},
      // An unreadable count keeps the previous one: the next readable count
      // is not measured from 0.
      {"unreadable sample", {10000, std::nullopt, 10050}, {0, 0, 50}},
      {"unreadable first sample", {std::nullopt, 10000, 10004}, {0, 0, 4}},
  };
  for (const auto& c : cases) {
    PageoutTracker t;
    std::vector<std::uint64_t> got;
    for (auto n : c.counts) got.push_back(t.next(n));
    EXPECT_EQ(got, c.deltas) << c.name;
  }
}

std::string fixture(const std::string& name) {
  return test::read_file(std::filesystem::path(FENNOWL_TEST_FIXTURES) / "memory" / name);
}

TEST(MacParsers, Pageouts) {
  EXPECT_EQ(parse_pageouts(fixture("vm_stat.txt")), 1234u);
  // The first Pageouts: line decides, even when it is unreadable.
  EXPECT_EQ(parse_pageouts(fixture("vm_stat_unreadable.txt")), std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Trailing dots, a leading plus sign and surrounding blanks are accepted, but any other text
  // after the number makes the line unreadable. The 23-digit value does not fit into 64 bits and
  // is rejected, not wrapped or clamped.
  const std::vector<Case> cases = {
      {"Pageouts:                 1234.\n", 1234},
      {"  Pageouts: +77...\r\nSwapins: 0.\r\n", 77},
      {"Pageins: 5.\nPageouts:\t42", 42},
      {"Pageouts:", std::nullopt},
      {"Pageouts: -5.", std::nullopt},
      {"Pageouts: 12 pages.", std::nullopt},
      {"Pageouts: 99999999999999999999999.", std::nullopt},
      {"Pages free: 5.\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pageouts(c.text), c.want) << c.text;
}

TEST(MacParsers, SwapUsage) {
  auto s = parse_swap_usage(fixture("swapusage.txt"));
  EXPECT_DOUBLE_EQ(s.total_mb, 2048.0);
  EXPECT_DOUBLE_EQ(s.used_mb, 1536.25);
  EXPECT_DOUBLE_EQ(s.free_mb, 511.75);
  auto z = parse_swap_usage(fixture("swapusage_zero.txt"));
  EXPECT_EQ(z.total_mb, 0.0);
  EXPECT_EQ(z.used_mb, 0.0);

  // extract_mb() has no way to signal an error: a missing key, a missing number and a malformed
  // number such as 1.2.3 all give 0. Repeated equal signs and blanks before the number are
  // skipped.
  EXPECT_EQ(extract_mb("", "total"), 0.0);
  EXPECT_EQ(extract_mb("total = M", "total"), 0.0);
  EXPECT_EQ(extract_mb("total = 1.2.3M", "total"), 0.0);
  EXPECT_EQ(extract_mb("total==  64M", "total"), 64.0);
  EXPECT_EQ(parse_swap_usage("garbage").used_mb, 0.0);
}

// ---------------------------------------------------------------------------
// The sampling task

struct Record {
  LogLevel level;
  std::string message;
  nlohmann::json data;
};

// Collects log records written on a runtime thread and lets the test thread wait for them; the
// mutex guards the vector on both sides.
class Recorder {
 public:
  // The returned function keeps a pointer to this recorder, so the recorder must outlive the task
  // that logs through it.
  LogFn fn() {
    return [this](LogLevel l, const std::string& m, const nlohmann::json& d) {
      std::lock_guard lk(mu_);
      records_.push_back({l, m, d});
      cv_.notify_all();
    };
  }
  // Waits until `pred(records)` holds (or 5 s passed); returns a copy.
  template <class P>
  std::vector<Record> wait_for(P pred) {
    std::unique_lock lk(mu_);
    // The predicate runs with the lock held, once at the start and again after each wake-up. On a
    // timeout the records so far are still returned, so the caller has to check them itself.
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return pred(records_); });
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
};

// The health channel's value once one is published (the record of a
// transition is written just before the publication).
std::optional<HealthEvent> published(const Watch<std::optional<HealthEvent>>::Receiver& rx) {
  // Polls up to 1000 times with 5 ms between tries, about 5 seconds in all, and may still return
  // an empty value.
  for (int i = 0; i < 1000 && !rx.borrow(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rx.borrow();
}

std::size_t count(const std::vector<Record>& rs, const std::string& message) {
  std::size_t n = 0;
  for (const auto& r : rs) n += r.message == message;
  return n;
}

// A reader that plays back `script` and then reports unreadable counters.
memory_ffi::PagingReader scripted(std::vector<std::optional<memory_ffi::PagingSample>> script) {
  // The position sits behind a shared pointer because a mutex can be neither copied nor moved;
  // copies of the reader then also share one position and do not replay the script.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  return [state, script = std::move(script)]() -> std::optional<memory_ffi::PagingSample> {
    std::lock_guard lk(state->first);
    // Past its end the script yields no sample at all, which the task skips without logging, so
    // later ticks add no records.
    if (state->second >= script.size()) return std::nullopt;
    return script[state->second++];
  };
}

// An empty `n` gives a sample whose swap figures are readable but whose page-out count is not.
// That differs from having no sample.
memory_ffi::PagingSample pages(std::optional<std::uint64_t> n, double used = 0, double total = 0) {
  return {n, used, total};
}

TEST(MonitorTask, TicksLogAndPublishTransitions) {
  // Declared before the runtime and therefore destroyed after it, since the task's log function
  // points into the recorder.
  Recorder rec;
  Watch<std::optional<double>>::Sender speed_tx(std::nullopt);
  HealthSender health_tx(std::nullopt);
  rt::Runtime rt(1, 1);
  // The subscription has to be made before health_tx is moved into run() below.
  auto health_rx = health_tx.subscribe(rt.executor());
  auto [ptx, prx] = memory_ffi::pressure_channel(rt.executor());
  // Published before the task starts, so the very first poll record already shows 17.5 tokens per
  // second.
  speed_tx.publish(17.5);

  Options opts;
  opts.period = std::chrono::milliseconds(10);
  opts.blocking = &rt.blocking();
  opts.log = rec.fn();
  opts.read_sample = scripted({
      pages(10000, 1.5, 2048),
      std::nullopt,                // counters unreadable: tick skipped
      pages(std::nullopt, 1.5, 2048),  // no page-out count: kept, delta 0
      pages(10050, 1.5, 2048),     // measured from 10000, not from 0
      pages(12000, 100.0, 2048),   // critical
      pages(14000, 100.0, 2048),   // critical again: no transition
  });
  // On a strand, as the program spawns it: the race of its timer and its
  // pressure source cancels the loser, which must not run meanwhile.
  asio::co_spawn(asio::make_strand(rt.io()),
                 run(std::move(health_tx), speed_tx.subscribe(rt.executor()), std::move(prx), std::move(opts)),
                 asio::detached);

  // The script has six entries, but the unreadable one is skipped without a record, which leaves
  // five poll cycles.
  auto rs = rec.wait_for([](const auto& r) { return count(r, "poll cycle") >= 5; });
  ASSERT_EQ(count(rs, "poll cycle"), 5u);
  std::vector<std::uint64_t> deltas;
  for (const auto& r : rs)
    if (r.message == "poll cycle") deltas.push_back(r.data["pageout_delta"].get<std::uint64_t>());
  // Worked through: 10000 is the first count and gives 0, the missing count gives 0, 10050 - 10000
  // = 50, 12000 - 10050 = 1950 and 14000 - 12000 = 2000.
  EXPECT_EQ(deltas, (std::vector<std::uint64_t>{0, 0, 50, 1950, 2000}));

  EXPECT_EQ(rs[0].level, LogLevel::Info);
  // The JSON library keeps object keys sorted by default, so the dumped text does not depend on
  // the order in which the fields were set.
  EXPECT_EQ(rs[0].data.dump(),
            R"({"pageout_delta":0,"swap_total_mb":2048.0,"swap_used_mb":1.5,"tok_per_sec":17.5})");

  // Both 1950 and 2000 are critical deltas, but only the first one changes the state.
  ASSERT_EQ(count(rs, "state transition \u2192 Critical"), 1u);
  // The poll records for 0, 0, 50 and 1950 fill positions 0 to 3, and the transition follows the
  // poll that caused it.
  const auto& t = rs[4];
  EXPECT_EQ(t.message, "state transition \u2192 Critical");
  EXPECT_EQ(t.level, LogLevel::Warn);
  EXPECT_EQ(t.data.dump(), R"({"health":"Critical","pageout_delta":1950,"swap_used_mb":100.0})");

  auto ev = published(health_rx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (HealthEvent{17.5, 1950, 100.0, 2048.0, std::nullopt, H::Critical}));
}

TEST(MonitorTask, PressureNotificationsAreServedBetweenTicks) {
  Recorder rec;
  Watch<std::optional<double>>::Sender speed_tx(std::nullopt);
  HealthSender health_tx(std::nullopt);
  rt::Runtime rt(2, 1);
  auto health_rx = health_tx.subscribe(rt.executor());
  auto [ptx, prx] = memory_ffi::pressure_channel(rt.executor());

  Options opts;
  // With an hour between ticks, anything logged after the first poll must come from the pressure
  // channel.
  opts.period = std::chrono::hours(1);  // one tick, at once
  opts.log = rec.fn();
  opts.read_sample = scripted({pages(500)});
  asio::co_spawn(asio::make_strand(rt.io()),
                 run(std::move(health_tx), speed_tx.subscribe(rt.executor()), std::move(prx), std::move(opts)),
                 asio::detached);
  // Waiting for the first poll fixes the order: it is record 0, and the pressure record can only
  // come after it.
  rec.wait_for([](const auto& r) { return count(r, "poll cycle") == 1; });

  // A Warn level in Normal is a calm sample: nothing happens.
  ASSERT_TRUE(ptx.send(PressureLevel::Warn));
  ASSERT_TRUE(ptx.send(PressureLevel::Critical));
  auto rs = rec.wait_for([](const auto& r) { return r.size() >= 2; });
  // Two levels were sent but only one record was added, which shows that the Warn level left no
  // trace.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].message, "pressure event \u2192 Critical");
  EXPECT_EQ(rs[1].data.dump(), R"({"health":"Critical","pressure":"Critical"})");
  auto ev = published(health_rx);
  ASSERT_TRUE(ev);
  // No speed was ever published, so that field is empty, and the delta and swap figures are 0
  // because the event stems from a pressure level and not from a reading.
  EXPECT_EQ(*ev, (HealthEvent{std::nullopt, 0, 0.0, 0.0, PressureLevel::Critical, H::Critical}));

  // Once closed, only ticks are served (and nothing spins).
  ptx.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The predicate is true at once, so this merely takes a locked copy of the records after the
  // pause.
  EXPECT_EQ(rec.wait_for([](const auto&) { return true; }).size(), 2u);
}

}  // namespace
}  // namespace fennowl::memory_monitor
