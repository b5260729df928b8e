/*
 * Drives ChatStreamStats with a hand-set clock, so every rate and delay here has an exact expected
 * value. A test moves t, feeds text pieces or usage counts, and reads the outcome through
 * metrics(). The clock is a lambda that reads the fixture's own t, so assigning t is enough to
 * move time for the next call.
 */
#include "chat/stats.h"

#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

struct StatsFixture : ::testing::Test {
  double t = 0;
  ChatStreamStats stats{[this] { return t; }};
  void pieceAt(double when, std::string_view text = "x") {
    t = when;
    stats.recordContentDelta(text);
  }
};

TEST_F(StatsFixture, NothingBeforeTheFirstPiece) {
  stats.markDispatched();
  EXPECT_FALSE(stats.recordContentDelta(""));
  t = 3;
  // The empty piece is refused, so there is no time to first token even though dispatch was at 0
  // and the clock now stands at 3.
  EXPECT_EQ(stats.metrics(), (ChatStreamMetrics{std::nullopt, 0, true, std::nullopt, std::nullopt, false}));
}

TEST_F(StatsFixture, OnePieceGivesNoRate) {
  pieceAt(1);
  EXPECT_EQ(stats.metrics().tokensPerSecond, std::nullopt);
  t = 5;
  stats.finish();
  // One piece spans no time between first and last, so there is still no rate although the clock
  // has moved on by 4 s.
  EXPECT_EQ(stats.metrics().tokensPerSecond, std::nullopt);
  EXPECT_TRUE(stats.metrics().isFinal);
}

TEST_F(StatsFixture, RateFromPiecesAndFrozenAtFinish) {
  t = 0.5;
  stats.markDispatched();
  pieceAt(1.0);
  pieceAt(1.5);
  pieceAt(2.0);
  t = 3.0;  // the live rate falls while the stream stalls
  // 3 pieces over the 2 s from the first piece (1.0) to now (3.0).
  EXPECT_DOUBLE_EQ(*stats.metrics().tokensPerSecond, 1.5);
  stats.finish();
  const auto m = stats.metrics();
  EXPECT_EQ(m.completionTokens, 3);
  EXPECT_TRUE(m.completionIsEstimate);
  EXPECT_DOUBLE_EQ(*m.ttftSeconds, 0.5);
  // finish() measures to the last piece, not to now: 3 / (2.0 - 1.0).
  EXPECT_DOUBLE_EQ(*m.tokensPerSecond, 3.0);
  // Later pieces are ignored; usage still counts but the rate stays.
  t = 10;
  EXPECT_FALSE(stats.recordContentDelta("late"));
  stats.applyUsage(7, std::nullopt);
  EXPECT_EQ(stats.metrics().promptTokens, 7);
  EXPECT_DOUBLE_EQ(*stats.metrics().tokensPerSecond, 3.0);
  stats.finish();
  EXPECT_DOUBLE_EQ(*stats.metrics().tokensPerSecond, 3.0);
}

TEST_F(StatsFixture, BurstGuardMeasuresFromDispatch) {
  t = 0.5;
  stats.markDispatched();
  pieceAt(1.0);
  pieceAt(1.5);
  pieceAt(2.0);
  stats.applyUsage(std::nullopt, 3000);
  stats.finish();
  // 3000 / (2.0 - 1.0) would give 3000; counting from dispatch gives 3000 / (2.0 - 0.5) = 2000.
  EXPECT_DOUBLE_EQ(*stats.metrics().tokensPerSecond, 2000.0);
  EXPECT_FALSE(stats.metrics().completionIsEstimate);
  EXPECT_EQ(stats.metrics().completionTokens, 3000);
}

TEST_F(StatsFixture, WithoutDispatchNoGuardAndNoTimeToFirstToken) {
  pieceAt(1.0);
  pieceAt(2.0);
  stats.applyUsage(std::nullopt, 3000);
  stats.finish();
  // With no dispatch time to fall back on, the span stays first to last piece: 3000 / (2.0 - 1.0).
  EXPECT_DOUBLE_EQ(*stats.metrics().tokensPerSecond, 3000.0);
  EXPECT_EQ(stats.metrics().ttftSeconds, std::nullopt);
}

TEST_F(StatsFixture, ClockGoingBackwardsGivesZeroTimeToFirstToken) {
  t = 5;
  stats.markDispatched();
  pieceAt(4);
  // 4 - 5 would be -1; the result is held at zero.
  EXPECT_DOUBLE_EQ(*stats.metrics().ttftSeconds, 0.0);
}

}  // namespace
}  // namespace fennowl::app
