/*
 * Checks the parsers that turn Linux vmstat and meminfo text into a page-out count and swap
 * megabytes, the mapping from dispatch flags to pressure levels, and the channel that carries such
 * levels from an ordinary thread to a coroutine. The channel tests build a sender and a receiver
 * on a runtime's executor and end the connection from either side, by closing the sender or by
 * destroying the receiver. The listener tests, built only off Apple systems, start a real listener
 * and look at its reports and at the receiver it returns.
 */
#include "agent_cli/memory_ffi.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fennowl::memory_ffi {
namespace {

namespace asio = rt::asio;

std::string fixture(const std::string& name) {
  return test::read_file(std::filesystem::path(FENNOWL_TEST_FIXTURES) / "memory" / name);
}

TEST(LinuxParsers, VmstatPswpout) {
  EXPECT_EQ(parse_vmstat_pswpout(fixture("vmstat_linux.txt")), 98765u);
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // A count of 0 is a valid reading and differs from nullopt, which stands for a missing row or a
  // value that is not a number. Tabs and a trailing carriage return are accepted around the
  // number.
  const std::vector<Case> cases = {
      {"pswpin 1\npswpout 0\n", 0},
      {"pswpout\t12\r\n", 12},
      {"pswpoutx 5\npswpout 6\n", 6},  // the name must match exactly
      {"pswpout abc\n", std::nullopt},
      {"pswpout\n", std::nullopt},
      {"pgpgout 5\n", std::nullopt},  // no swap counter (kernel without swap support)
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vmstat_pswpout(c.text), c.want) << c.text;
}

TEST(LinuxParsers, MeminfoSwap) {
  auto s = parse_meminfo_swap(fixture("meminfo_linux.txt"));
  // The three values must agree with each other: 1536 used plus 512 free makes 2048.
  EXPECT_DOUBLE_EQ(s.total_mb, 2048.0);
  EXPECT_DOUBLE_EQ(s.used_mb, 1536.0);
  EXPECT_DOUBLE_EQ(s.free_mb, 512.0);

  // No swap configured; rows missing; "SwapCached" is not "SwapTotal".
  auto none = parse_meminfo_swap("SwapCached: 100 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  EXPECT_EQ(none.total_mb, 0.0);
  EXPECT_EQ(none.used_mb, 0.0);
  // The rows are in kB, so 2048 kB becomes 2.0 MB. Without a SwapFree row the used amount is
  // reported as 0, not as the full 2 MB.
  auto missing = parse_meminfo_swap("MemTotal: 1000 kB\nSwapTotal: 2048 kB\n");
  EXPECT_DOUBLE_EQ(missing.total_mb, 2.0);
  EXPECT_EQ(missing.used_mb, 0.0);
}

TEST(PressureLevels, DispatchFlags) {
  // The highest of the two deciding bits wins: 0x6 holds both 0x2 and 0x4 and gives Critical,
  // while 0x3 gives Warn because bit 0x1 does not change the level.
  const std::vector<std::pair<unsigned long, PressureLevel>> cases = {
      {0x0, PressureLevel::Normal}, {0x1, PressureLevel::Normal},   {0x2, PressureLevel::Warn},
      {0x4, PressureLevel::Critical}, {0x6, PressureLevel::Critical}, {0x3, PressureLevel::Warn},
  };
  for (auto [flags, level] : cases) EXPECT_EQ(level_from_dispatch_flags(flags), level) << flags;
  EXPECT_EQ(fmt::format("{}/{}/{}", PressureLevel::Normal, PressureLevel::Warn, PressureLevel::Critical),
            "Normal/Warn/Critical");
}

TEST(PressureChannel, DeliversInOrderFromAnotherThreadAndEndsWhenClosed) {
  rt::Runtime rt(1, 1);
  auto [tx, rx] = pressure_channel(rt.executor());
  // The loop ends when recv() yields an empty optional, which happens once the channel is closed
  // and drained. The receiver is taken by reference, so it must outlive the coroutine.
  auto collect = [](PressureReceiver& r) -> rt::Task<std::vector<PressureLevel>> {
    std::vector<PressureLevel> got;
    while (auto level = co_await r.recv()) got.push_back(*level);
    co_return got;
  };
  auto fut = asio::co_spawn(rt.io(), collect(rx), asio::use_future);
  // The thread works on its own copy of the sender. Closing that copy closes the channel for the
  // original too, as the refused send at the end of the test shows.
  std::thread producer([tx = tx] {
    for (auto l : {PressureLevel::Warn, PressureLevel::Critical, PressureLevel::Normal}) {
      tx.send(l);
      // The pause usually makes the receiver wait for each level instead of finding all three
      // queued.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tx.close();
  });
  producer.join();
  // The bounded wait turns a lost close into a failed assertion; get() alone would block forever.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (std::vector<PressureLevel>{PressureLevel::Warn, PressureLevel::Critical,
                                                   PressureLevel::Normal}));
  EXPECT_TRUE(rx.finished());
  EXPECT_FALSE(tx.send(PressureLevel::Warn));
}

TEST(PressureChannel, SendingToAGoneReceiverIsRefused) {
  rt::Runtime rt(1, 1);
  auto [tx, rx] = pressure_channel(rt.executor());
  // Nobody is waiting yet, but the receiver exists, so the level is accepted. Moving it into a
  // scoped object then destroys it at the closing brace, and the next send returns false.
  EXPECT_TRUE(tx.send(PressureLevel::Warn));
  { PressureReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(PressureLevel::Critical));
  // A default-constructed receiver has no channel behind it: it counts as finished, and try_recv()
  // returns at once with nothing.
  PressureReceiver empty;
  EXPECT_TRUE(empty.finished());
  EXPECT_EQ(empty.try_recv(), std::nullopt);
}

TEST(PressureChannel, WaitsGivenUpLoseNothing) {
  // The monitor waits for a level or its next tick; when the tick comes
  // first the wait for a level is given up. Levels sent afterwards must
  // still be taken and arrive.
  rt::Runtime rt(2, 1);
  auto [tx, rx] = pressure_channel(rt.executor());
  auto race = [](PressureReceiver& r) -> rt::Task<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The operator finishes with whichever side completes first and cancels the other. The timer
    // is the left operand, so index 0 means that it won.
    auto first = co_await (timer.async_wait(asio::use_awaitable) || r.ready());
    co_return first.index();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rt.block_on(race(rx)), 0u);
  EXPECT_TRUE(tx.send(PressureLevel::Warn));
  EXPECT_TRUE(tx.send(PressureLevel::Critical));
  EXPECT_EQ(rt.block_on(rx.recv()), PressureLevel::Warn);
  EXPECT_EQ(rt.block_on(rx.recv()), PressureLevel::Critical);
}

#ifndef __APPLE__
TEST(PressureListener, UnopenableSourceIsReportedOnceAndClosesTheChannel) {
  rt::Runtime rt(1, 1);
  test::TempDir dir;
  std::vector<std::string> reports;
  // The reports are read right after this call without any waiting, so the failure has to be
  // reported before the call returns.
  auto rx = start_pressure_listener_at(rt.executor(), (dir / "no-such-pressure-file").string(),
                                       [&](std::string m) { reports.push_back(std::move(m)); });
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("no-such-pressure-file"), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("sampling only"), std::string::npos) << reports[0];
  EXPECT_TRUE(rx.finished());
}

TEST(PressureListener, InstallsTriggersAndStopsWithItsReceiver) {
  rt::Runtime rt(1, 1);
  std::vector<std::string> reports;
  // Held through a pointer so that the test can destroy the receiver at a chosen point and time
  // it.
  auto rx = std::make_unique<PressureReceiver>(
      start_pressure_listener(rt.executor(), [&](std::string m) { reports.push_back(std::move(m)); }));
  if (!reports.empty()) GTEST_SKIP() << "no pressure-stall triggers here: " << reports[0];
  EXPECT_FALSE(rx->finished());
  const auto start = std::chrono::steady_clock::now();
  rx.reset();  // stops and joins the listener thread
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}
#endif

TEST(PagingSample, ReadsThisMachine) {
  auto s = read_paging_sample();
  ASSERT_TRUE(s);
  EXPECT_GE(s->swap_total_mb, s->swap_used_mb);
  EXPECT_GE(s->swap_used_mb, 0.0);
}

}  // namespace
}  // namespace fennowl::memory_ffi
