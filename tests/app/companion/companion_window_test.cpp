/*
 * Exercises the companion dashboard from the log on disk to the texts on screen. A test writes
 * JSON lines into a log under a temporary home folder, builds the controller with a fake server,
 * lets posted events run and then reads labels, rows and geometry. Order matters: lines written
 * before the first read arrive with the posted update, while later ones need a tick of the timer
 * or a direct read. Most tests set the clock themselves; the screenshot tests at the end run on
 * the real one.
 */
#include "companion/companion_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QTest>
#include <ctime>
#include <fstream>

#include "fake_services.h"
#include "test_support.h"
#include "ui/action_texts.h"
#include "ui/clamped_label.h"
#include "ui/readable_texts.h"
#include "ui/screenshots.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// `ago` before `now` as a time of today: the dashboard counts today's work,
// so shortly after midnight the same spacing is squeezed into the part of
// the day that has passed (the order of the entries stays).
system_clock::time_point earlierToday(system_clock::time_point now, std::chrono::minutes ago) {
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  const auto midnight = system_clock::from_time_t(std::mktime(&tm));
  // From 02:00 on, two hours back is still today and the plain subtraction is right. That holds
  // for an `ago` of up to 120 minutes, which callers must keep to.
  if (now - std::chrono::hours(2) >= midnight) return now - ago;
  const auto passed = now - midnight;
  // At 00:30, 1800 seconds have passed: 60 minutes ago becomes 1800 * 60 / 121, about 00:14:52,
  // and 5 minutes ago becomes 1800 * 115 / 121, about 00:28:30. Dividing by 121 instead of 120
  // keeps even an `ago` of 0 before now. The multiplication comes first so that the integer
  // division loses next to nothing.
  return midnight + passed * (120 - ago.count()) / 121;
}

// Noon keeps a test's day clear of midnight, so an hour either way stays on the same date. With
// tm_isdst at -1, mktime works out daylight saving itself; a fixed 0 would shift the result by an
// hour where summer time is in force.
system_clock::time_point localNoon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Builds one complete log line, line feed included, since the reader leaves a line without one for
// later. `detail` goes in unescaped, so it must hold no quote, backslash or control character. The
// cost is fixed at 0.15, which the tests meet again as "~$0.150".
std::string logLine(system_clock::time_point ts, const std::string& tool, const std::string& detail, std::int64_t in,
                 std::int64_t out) {
  return "{\"ts\":\"" + std::to_string(system_clock::to_time_t(ts)) + "\",\"tool\":\"" + tool + "\",\"detail\":\"" +
         detail + "\",\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" + std::to_string(out) +
         ",\"context_tokens\":0,\"latency_ms\":900,\"estimated_cloud_cost_usd\":0.15,\"cache_hit\":false,"
         "\"model\":\"local\"}\n";
}

// The temporary home starts without the log's folders, so they are made first. The stream closes
// on return, which puts the bytes in the file before the caller lets the dashboard read.
void appendToLog(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// Lets the posted delegate call run.
void settle() {
  // One pass may not be enough, because a handler can post further events, such as the layout work
  // that follows a label's new text.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The dashboard of the screenshots: the real clock, an upgraded model.
std::unique_ptr<CompanionWindowController> screenshotDashboard(fakes::FakeModelServerSupervisor& server,
                                                               const fs::path& logPath) {
  // The server is held by pointer and must outlive the returned controller. No clock is set, so
  // callers have to date their lines on the day of the run.
  CompanionServices s;
  s.server = &server;
  s.activeModelName = [] { return std::string("Qwen3.5 9B MTP"); };
  s.hasUpgradedModel = [] { return true; };
  s.activityLogPath = logPath;
  return std::make_unique<CompanionWindowController>(std::move(s));
}

// Members are destroyed in reverse order, so the dashboard goes before the server, the clock value
// and the temporary folder it uses. `home` has to stay above `logPath`, which is built from it.
class Companion : public ::testing::Test {
 protected:
  test::TempDir home;
  fs::path logPath = activityLogPath(home.path().string());
  fakes::FakeModelServerSupervisor server;
  // The dashboard reads this and `upgraded` through lambdas that capture the fixture, so a test
  // moves time or changes the kind of model by assigning to them while the window exists.
  system_clock::time_point now = localNoon(2026, 12, 17);
  bool upgraded = false;
  std::unique_ptr<CompanionWindowController> dashboard;

  // Replaces any earlier dashboard, so references to the old one or its rows are dead afterwards.
  // The new controller is built before the old one is destroyed.
  CompanionWindowController& make() {
    CompanionServices s;
    s.server = &server;
    s.activeModelName = [] { return std::string("Qwen3.5 9B MTP"); };
    s.hasUpgradedModel = [this] { return upgraded; };
    s.mcpRegistration = [] { return MCPRegistration{MCPRegistration::Kind::configured, {}}; };
    s.activityLogPath = logPath;
    s.clock = [this] { return now; };
    dashboard = std::make_unique<CompanionWindowController>(std::move(s));
    return *dashboard;
  }

  // The dashboard shown at its smallest, laid out.
  CompanionWindowController& showAtMinimumSize() {
    make();
    // The rows come with the posted update, so it has to run before the resize; the second
    // settle() lets the layout take in the new size and the show.
    settle();
    dashboard->window()->resize(dashboard->window()->minimumSize());
    dashboard->window()->show();
    settle();
    return *dashboard;
  }

  // Gives tasks, tokens, bytes kept local and cost, in that order. Comparing the four together
  // also catches a tile that changed when it should not have.
  std::vector<std::string> tiles() const {
    return {dashboard->tasksLabel()->text().toStdString(), dashboard->computeLabel()->text().toStdString(),
            dashboard->privacyLabel()->text().toStdString(), dashboard->costLabel()->text().toStdString()};
  }
};

TEST_F(Companion, ShowsTodaysTotalsAndTheRows) {
  // 36 hours before noon on the 17th is 00:00 on the 16th: a row in the list, but not part of
  // today. Its million tokens would swamp the tiles if they were counted.
  appendToLog(logPath, logLine(now - std::chrono::hours(36), "local_summarize", "make", 500000, 500000));
  // At $15 and $75 per million tokens this line would come to 0.15 + 0.15 = 0.30, so the "~$0.150"
  // below shows that the line's own figure is used.
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(60)), "local_summarize", "cargo test", 10000, 2000));
  make();
  EXPECT_EQ(dashboard->window()->windowTitle(), QString::fromUtf8("Fennowl — Claude Companion"));
  EXPECT_EQ(dashboard->window()->size(), QSize(800, 600));
  EXPECT_EQ(tiles(), (std::vector<std::string>{"0", "0", "0 B", "~$0.000"})) << "the update is posted";
  // 10000 + 2000 tokens give "12.0k". The bytes go with the input alone, at four per token and
  // 1024 to the KB: 40000 / 1024 = 39.06, shown as "39.1 KB".
  settle();
  // One cost everywhere: the line's own estimate, on its row and in the tile.
  EXPECT_EQ(tiles(), (std::vector<std::string>{"1", "12.0k", "39.1 KB", "~$0.150"}));
  EXPECT_EQ(dashboard->costSubtitle()->text(), "vs Opus 4.7");

  const auto rows = dashboard->rows();
  // Stops the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->titleLabel()->text(), QString::fromUtf8("Summarize — cargo test"));
  EXPECT_EQ(rows[0]->costLabel()->text(), "~$0.150");
  EXPECT_EQ(rows[0]->detailLabel()->text(), "cargo test");
  EXPECT_EQ(rows[0]->savingsLabel()->text(),
            QString::fromUtf8("Processed locally — 10.0k tokens (~39.1 KB) of input stayed on your computer instead of "
                              "going to the cloud."));
  EXPECT_EQ(rows[1]->titleLabel()->text(), QString::fromUtf8("Summarize — make"));
  EXPECT_EQ(rows[1]->costLabel()->text(), "~$0.150");
}

// A line as the tool server writes it for `seq 1 200`: the whole command is
// shown, and the row and the tile show the estimate the line holds.
TEST_F(Companion, AWriterLineShowsTheWholeCommandAndItsOwnCost) {
  // `detail` stops at "seq 1" while `command` holds the whole text, so the test tells which key
  // the row takes. The cost tells its source too: a price worked out from the 844 input and 9
  // output tokens would be 0.01266 + 0.000675, or about 0.013, not the 0.016 of the line.
  const std::string ts = std::to_string(system_clock::to_time_t(earlierToday(now, std::chrono::minutes(5))));
  appendToLog(logPath, "{\"ts\":\"" + ts +
                           "\",\"tool\":\"local_summarize\",\"detail\":\"seq 1\",\"input_tokens\":844,"
                           "\"output_tokens\":9,\"context_tokens\":1022,\"latency_ms\":700,"
                           "\"estimated_cloud_cost_usd\":0.016,\"cache_hit\":false,\"model\":\"local\","
                           "\"command\":\"seq 1 200\"}\n");
  make();
  settle();
  ASSERT_EQ(dashboard->rows().size(), 1u);
  const auto* row = dashboard->rows()[0];
  EXPECT_EQ(row->titleLabel()->text(), QString::fromUtf8("Summarize \u2014 seq 1 200"));
  EXPECT_EQ(row->detailLabel()->text(), "seq 1 200");
  EXPECT_EQ(row->costLabel()->text(), "~$0.016");
  EXPECT_EQ(tiles()[3], "~$0.016");
}

// `in` has to be an ancestor of `w`, as mapTo requires. The result is in the coordinates of `in`,
// so rectangles of widgets with different parents can be compared.
QRect rectIn(const QWidget* w, const QWidget* in) { return QRect(w->mapTo(in, QPoint(0, 0)), w->size()); }

// At the window's minimum size the four numbers are whole inside their tiles
// and the list keeps its 200 pixels; the texts name this platform's machine
// and no button text marks a mnemonic.
TEST_F(Companion, AtItsMinimumSizeTheTilesShowTheirNumbersWhole) {
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(60)), "local_summarize", "cargo test", 1825000, 41200));
  make();
  settle();
  QWidget* w = dashboard->window();
  EXPECT_GE(w->minimumSize().width(), 600);
  EXPECT_GE(w->minimumSize().height(), 400);
  w->resize(600, 400);  // held at the minimum
  EXPECT_EQ(w->size(), w->minimumSize());
  // The layout gives the widgets their final sizes once the window is shown and the events have
  // run; measuring earlier would read stale geometry.
  w->show();
  settle();
  std::vector<QRect> tiles;
  for (QLabel* value : {dashboard->tasksLabel(), dashboard->computeLabel(), dashboard->privacyLabel(),
                        dashboard->costLabel()}) {
    SCOPED_TRACE(value->text().toStdString());
    // A label smaller than its size hint would cut its text even though its rectangle still lies
    // within the tile, so the containment check alone would miss that.
    EXPECT_GE(value->height(), value->sizeHint().height());
    EXPECT_GE(value->width(), value->sizeHint().width());
    QWidget* tile = value->parentWidget();
    EXPECT_TRUE(tile->rect().contains(rectIn(value, tile)));
    // Caption, value and subtitle all inside the tile.
    for (QLabel* l : tile->findChildren<QLabel*>())
      EXPECT_TRUE(tile->rect().contains(rectIn(l, tile))) << l->text().toStdString();
    // Kept in window coordinates, because a tile's own rect starts at 0,0 and the tiles would then
    // seem to overlap.
    tiles.push_back(rectIn(tile, w));
  }
  // Starting j at i + 1 takes each pair once, six pairs for the four tiles.
  for (std::size_t i = 0; i < tiles.size(); ++i)
    for (std::size_t j = i + 1; j < tiles.size(); ++j) EXPECT_FALSE(tiles[i].intersects(tiles[j])) << i << " " << j;
  auto* list = w->findChild<QScrollArea*>("companion-activity");
  ASSERT_NE(list, nullptr);
  EXPECT_GE(list->height(), 200);
  // QRect::bottom() is the last pixel row inside the rectangle, not the one after it: a list that
  // ends with a window 400 pixels high has a bottom of 399.
  EXPECT_LE(rectIn(list, w).bottom(), w->height() - 1);

  QStringList subtitles;
  // findChildren walks the whole widget tree and takes hidden labels too, so this shows that the
  // text exists, not that it is in view.
  for (QLabel* l : w->findChildren<QLabel*>()) subtitles << l->text();
  EXPECT_TRUE(subtitles.contains(QStringLiteral("never left your computer")));
  EXPECT_EQ(testing::mnemonicTexts(w), std::vector<std::string>{});
}

// A row's lines that run past their room end in "…" and show whole as a
// tool tip.
TEST_F(Companion, ACutRowLineShowsWholeAsAToolTip) {
  std::string detail = "cargo test";
  // Brings the command to 780 characters, more than two lines can hold at the minimum width.
  for (int i = 0; i < 30; ++i) detail += " --package crate-number-" + std::to_string(i);
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(60)), "local_summarize", detail, 100, 20));
  showAtMinimumSize();
  ASSERT_EQ(dashboard->rows().size(), 1u);
  // The cast gives null for a label of another class, which the assertion below turns into a
  // failed test instead of a crash.
  auto* line = qobject_cast<ClampedLabel*>(dashboard->rows()[0]->detailLabel());
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->displayedLines().size(), 2);
  EXPECT_TRUE(line->displayedLines().back().endsWith(QChar(0x2026)));
  EXPECT_EQ(line->toolTipText(), QString::fromStdString(detail));
}

// A title too long for its row ends in "…" and shows whole as a tool tip; totals too large for their unit go on to the next.
TEST_F(Companion, ALongTitleEndsInAnEllipsisAndLargeTotalsScale) {
  std::string detail = "pytest";
  for (int i = 0; i < 20; ++i) detail += " tests/test_module_" + std::to_string(i) + ".py";
  // 99,999,000,000 + 1,000,000 makes exactly 100,000,000,000, the "100.0B" checked at the end.
  // Counts of this size do not fit in 32 bits.
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(60)), "local_summarize", detail, 99'999'000'000, 1'000'000));
  showAtMinimumSize();
  ASSERT_EQ(dashboard->rows().size(), 1u);
  auto* title = qobject_cast<ClampedLabel*>(dashboard->rows()[0]->titleLabel());
  ASSERT_NE(title, nullptr);
  const QString whole = QString::fromUtf8("Summarize \u2014 ") + QString::fromStdString(detail);
  EXPECT_EQ(title->text(), whole);
  ASSERT_EQ(title->displayedLines().size(), 1);
  const QString shown = title->displayedLines().front();
  ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // chopped(1) takes off the ellipsis, and what is left must be the beginning of the full title; a
  // text shortened in the middle would fail here.
  EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_LT(shown.size(), whole.size());
  EXPECT_EQ(title->toolTipText(), whole);
  EXPECT_EQ(tiles()[1], "100.0B");
}

TEST_F(Companion, WithoutALogNothingChanges) {
  make();
  settle();
  EXPECT_EQ(tiles(), (std::vector<std::string>{"0", "0", "0 B", "~$0.000"}));
  EXPECT_TRUE(dashboard->rows().empty());
  // Polling goes on without a file, so a log that is created later is still picked up.
  EXPECT_TRUE(dashboard->activityLog().isPolling());
  EXPECT_EQ(dashboard->activityLog().offset(), 0u);
}

TEST_F(Companion, FollowsLinesAppendedWhileItRuns) {
  make();
  settle();
  // The next tick of the 2 s timer finds them.
  appendToLog(logPath, logLine(now, "local_ask", "", 0, 40));
  appendToLog(logPath, logLine(now, "local_magic", "x", 100, 0));
  // This wait runs the event loop, where the timer fires, so no settle() is needed. The 15 seconds
  // are only a ceiling for slow machines: the wait ends as soon as the count is 2.
  QTRY_COMPARE_WITH_TIMEOUT(dashboard->tasksLabel()->text(), QString("2"), 15000);
  const auto rows = dashboard->rows();
  ASSERT_EQ(rows.size(), 2u);
  // Both lines carry the same time, so the order comes from the file, with the later line on top.
  // A tool without a word of its own is shown by its raw name and a general sentence.
  EXPECT_EQ(rows[0]->titleLabel()->text(), QString::fromUtf8("local_magic — x"));
  EXPECT_EQ(rows[0]->sentenceLabel()->text(), "Local model invocation.");
  EXPECT_EQ(rows[1]->titleLabel()->text(), "Ask") << "no detail, the word alone";
  EXPECT_EQ(rows[1]->detailLabel()->text(), "");
  EXPECT_TRUE(rows[1]->savingsLabel()->isHidden()) << "no input tokens, no savings line";
  EXPECT_EQ(rows[1]->costLabel()->text(), "~$0.150");
}

TEST_F(Companion, ALineCaughtHalfWrittenIsReadWhenWhole) {
  make();
  MCPActivityLog& log = dashboard->activityLog();
  // With the timer stopped, lines are read only by the direct calls below, so each expected count
  // belongs to one known step.
  log.stopPolling();
  const std::string whole = logLine(now, "local_summarize", "npm test", 3000, 100);
  appendToLog(logPath, whole.substr(0, 40));
  EXPECT_EQ(log.readNewEntries(), 0u);
  // Takes everything from byte 40 up to, but not including, the line feed: the full length less
  // the 40 bytes written and the one held back.
  appendToLog(logPath, whole.substr(40, whole.size() - 41));
  EXPECT_EQ(log.readNewEntries(), 0u);
  appendToLog(logPath, "\n");
  EXPECT_EQ(log.readNewEntries(), 1u);
  settle();
  // 3000 + 100 tokens give "3.1k", and 3000 * 4 / 1024 = 11.72 gives "11.7 KB".
  EXPECT_EQ(tiles(), (std::vector<std::string>{"1", "3.1k", "11.7 KB", "~$0.150"}));
}

TEST_F(Companion, TotalsOfADayEndAtMidnightWhenNewLinesArrive) {
  appendToLog(logPath, logLine(now, "local_summarize", "a", 1000, 0));
  make();
  MCPActivityLog& log = dashboard->activityLog();
  log.stopPolling();
  settle();
  EXPECT_EQ(dashboard->tasksLabel()->text(), "1");
  // Past midnight: nothing new, so the last totals stay.
  now = localNoon(2026, 12, 18) - std::chrono::hours(11);  // 01:00 the next day
  // The clock has moved on but no line came. Totals are worked out again only when entries arrive,
  // so the old day's count stays on screen.
  EXPECT_EQ(log.readNewEntries(), 0u);
  settle();
  EXPECT_EQ(dashboard->tasksLabel()->text(), "1");
  // A new line: the totals count the new day only.
  appendToLog(logPath, logLine(now, "local_summarize", "b", 2000, 0));
  EXPECT_EQ(log.readNewEntries(), 1u);
  settle();
  // Only the 2000 tokens of the new line count; with the earlier 1000 the tile would read "3.0k".
  // The bytes are 2000 * 4 / 1024 = 7.81 KB.
  EXPECT_EQ(tiles(), (std::vector<std::string>{"1", "2.0k", "7.8 KB", "~$0.150"}));
  EXPECT_EQ(dashboard->rows().size(), 2u) << "the list keeps yesterday's calls";
}

TEST_F(Companion, ShowsTheNewestFiftyNewestFirst) {
  std::string lines;
  // Writes 51 lines, one more than the list holds, with cmd0 the oldest. They share one time, so
  // the file order decides which line drops out.
  for (int i = 0; i < 51; ++i) lines += logLine(now, "local_summarize", "cmd" + std::to_string(i), i, 0);
  appendToLog(logPath, lines);
  make();
  settle();
  const auto rows = dashboard->rows();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front()->detailLabel()->text(), "cmd50");
  EXPECT_EQ(rows.back()->detailLabel()->text(), "cmd1");
  // The tile counts the dropped line as well: the limit is on the rows, not on the totals.
  EXPECT_EQ(dashboard->tasksLabel()->text(), "51");
  int visible = 0;
  // The window is not shown in this test, so isVisible() would be false for each row. isHidden()
  // tells whether the row itself was hidden.
  for (auto* r : dashboard->window()->findChildren<ActivityRowView*>()) visible += r->isHidden() ? 0 : 1;
  EXPECT_EQ(visible, 50);
}

TEST_F(Companion, TheStatusLineFollowsTheServer) {
  make();
  EXPECT_EQ(dashboard->statusPrimary()->text(), "Server not running");
  EXPECT_TRUE(dashboard->statusSecondary()->text().isEmpty());
  EXPECT_TRUE(dashboard->statusDot()->isHidden());
  EXPECT_EQ(dashboard->statusPrimary()->palette().color(QPalette::WindowText),
            style::Colors::textSecondary.resolve(dashboard->window()->palette()));

  // The fake is changed first and the dashboard told afterwards. The notification carries just a
  // state, so the list of models has to be in place by then.
  server.pushPrimary({"m9", "Qwen3.5 9B MTP", 8787, ServerState::running()});
  dashboard->serverStateDidChange(ServerState::running());
  EXPECT_EQ(dashboard->statusPrimary()->text(), "Qwen3.5 9B MTP (bundled) — Running");
  EXPECT_EQ(dashboard->statusSecondary()->text(), "— MCP Connected");
  EXPECT_FALSE(dashboard->statusDot()->isHidden());
  // The expected colour is worked out from the window's own palette, so the check holds in a light
  // or a dark appearance.
  EXPECT_EQ(dashboard->statusPrimary()->palette().color(QPalette::WindowText),
            style::readableText(DashboardPalette::statusOK.resolve(dashboard->window()->palette()),
                                dashboard->window()->palette()));

  // With two running models the names are joined, their count is added and "(bundled)" goes away.
  upgraded = true;
  server.putInstance({"m4", "Qwen3.5 4B MTP", 8788, ServerState::running()});
  dashboard->instanceStateDidChange("m4", ServerState::running());
  EXPECT_EQ(dashboard->statusPrimary()->text(), "Qwen3.5 9B MTP | Qwen3.5 4B MTP — 2 models — Running");

  // Replaces the whole list, so one model is left. As `upgraded` is now true, its name stands
  // without "(bundled)".
  server.setInstances({{"m9", "Qwen3.5 9B MTP", 8787, ServerState::running()}});
  dashboard->serverStateDidChange(ServerState::running());
  EXPECT_EQ(dashboard->statusPrimary()->text(), "Qwen3.5 9B MTP — Running");

  // A failed server reads like one that is not running: the reason "crashed" does not reach the
  // primary text.
  server.setState(ServerState::failed("crashed"));
  dashboard->serverStateDidChange(ServerState::failed("crashed"));
  EXPECT_EQ(dashboard->statusPrimary()->text(), "Server not running");
  EXPECT_TRUE(dashboard->statusDot()->isHidden());
  // Checks that the running colour returns after a failure and does not stay at whatever the
  // failed state had set.
  server.setState(ServerState::running());
  dashboard->serverStateDidChange(ServerState::running());
  EXPECT_EQ(dashboard->statusPrimary()->palette().color(QPalette::WindowText),
            style::readableText(DashboardPalette::statusOK.resolve(dashboard->window()->palette()),
                                dashboard->window()->palette()));
}

TEST_F(Companion, TheInfoButtonExplainsTheCost) {
  make();
  dashboard->window()->show();
  EXPECT_EQ(dashboard->costInfoButton()->accessibleName(), "How this is calculated");
  dashboard->costInfoButton()->click();
  QFrame* first = dashboard->costExplanationPopover();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->windowFlags().testFlag(Qt::Popup));
  const auto* label = first->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->text().startsWith(QString::fromUtf8("Equivalent cost = (context tokens × $15/M")));
  EXPECT_TRUE(label->text().contains("Claude Opus 4.7 API rates."));
  // `first` is not used after this second click. The popover is asked for again, so the test holds
  // whether the click keeps the frame or builds a new one.
  dashboard->costInfoButton()->click();
  EXPECT_NE(dashboard->costExplanationPopover(), nullptr);
  // An open popup takes the mouse and keyboard input, so it is closed before the test ends.
  dashboard->costExplanationPopover()->close();
  dashboard->window()->hide();
}

// Every text of the dashboard reads at 4.5:1 or more against what it is
// drawn on, in both appearances: the status line (running and not), the
// tiles, the rows and the cost explanation.
TEST_F(Companion, EveryTextIsReadableInBothAppearances) {
  appendToLog(logPath, logLine(now - std::chrono::minutes(50), "local_summarize", "cargo test", 18250, 412));
  appendToLog(logPath, logLine(now - std::chrono::minutes(5), "local_pass_fail", "npm run lint", 4200, 12));
  // In each round make() builds a new dashboard under the current appearance, which reads the log
  // from its start and finds the same two rows.
  testing::inEachAppearance([&](const char* appearance) {
    SCOPED_TRACE(appearance);
    make();
    settle();
    dashboard->window()->resize(900, 700);
    dashboard->window()->show();
    EXPECT_EQ(testing::unreadableTexts(dashboard->window()), std::vector<std::string>{}) << "not running";
    server.pushPrimary({"m9", "Qwen3.5 9B MTP", 8787, ServerState::running()});
    dashboard->serverStateDidChange(ServerState::running());
    ASSERT_EQ(dashboard->rows().size(), 2u);
    // A window without texts would also give an empty list of unreadable ones, so this lower bound
    // makes sure there was something to check.
    EXPECT_GE(testing::shownTexts(dashboard->window()).size(), 15u);
    EXPECT_EQ(testing::unreadableTexts(dashboard->window()), std::vector<std::string>{}) << "running";
    dashboard->costInfoButton()->click();
    ASSERT_NE(dashboard->costExplanationPopover(), nullptr);
    EXPECT_EQ(testing::unreadableTexts(dashboard->costExplanationPopover()), std::vector<std::string>{});
    dashboard->costExplanationPopover()->close();
    dashboard->window()->hide();
    // The fake server outlives the round. Without this reset the "not running" check of the next
    // appearance would meet a running server.
    server.setInstances({});
    server.setState(ServerState::notRunning());
  });
}

// Fixed dates would leave the tiles empty on another day, so the lines are dated with
// earlierToday, which keeps them in the current day and in order even just after midnight.
TEST(Screenshots, CompanionWindow) {
  test::TempDir home;
  const fs::path logPath = activityLogPath(home.path().string());
  const auto now = system_clock::now();
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(50)), "local_summarize", "cargo test", 18250, 412));
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(20)), "local_pass_fail", "npm run lint", 4200, 12));
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(5)), "local_summarize", "git log", 9800, 350));
  fakes::FakeModelServerSupervisor server;
  server.pushPrimary({"qwen3.5-9b-mtp-q4", "Qwen3.5 9B", 8787, ServerState::running()});
  // Lives outside the callback, which returns a plain window pointer; a controller local to the
  // callback would be destroyed before the picture is taken.
  std::unique_ptr<CompanionWindowController> dashboard;
  testing::grabInBothAppearances("companion", [&] {
    dashboard = screenshotDashboard(server, logPath);
    settle();
    EXPECT_EQ(dashboard->rows().size(), 3u);
    return dashboard->window();
  });
}

// Totals of a heavy day: billions of tokens, hundreds of gigabytes, and a
// command line too long for its row.
TEST(Screenshots, CompanionWindowWithLargeNumbers) {
  test::TempDir home;
  const fs::path logPath = activityLogPath(home.path().string());
  const auto now = system_clock::now();
  std::string detail = "pytest";
  for (int i = 0; i < 12; ++i) detail += " tests/test_module_" + std::to_string(i) + ".py";
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(50)), "local_summarize", detail, 99'000'000'000, 1'000'000'000));
  // Adds 101,500 tokens to the 100 billion of the first line, too few to move the tile off
  // "100.0B".
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(5)), "local_review", "git diff main", 98000, 3500));
  fakes::FakeModelServerSupervisor server;
  server.pushPrimary({"qwen3.5-9b-mtp-q4", "Qwen3.5 9B", 8787, ServerState::running()});
  std::unique_ptr<CompanionWindowController> dashboard;
  testing::grabInBothAppearances("companion-large-numbers", [&] {
    dashboard = screenshotDashboard(server, logPath);
    settle();
    EXPECT_EQ(dashboard->computeLabel()->text(), "100.0B");
    return dashboard->window();
  });
}

TEST(Screenshots, CompanionWindowAtItsMinimumSize) {
  test::TempDir home;
  const fs::path logPath = activityLogPath(home.path().string());
  const auto now = system_clock::now();
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(50)), "local_summarize", "cargo test --workspace", 1825000, 41200));
  appendToLog(logPath, logLine(earlierToday(now, std::chrono::minutes(5)), "local_review", "git diff main", 98000, 3500));
  fakes::FakeModelServerSupervisor server;
  server.pushPrimary({"qwen3.5-9b-mtp-q4", "Qwen3.5 9B", 8787, ServerState::running()});
  std::unique_ptr<CompanionWindowController> dashboard;
  testing::grabInBothAppearances("companion-minimum", [&] {
    dashboard = screenshotDashboard(server, logPath);
    settle();
    // Resized after settle(), when the posted update has put the rows in, so the picture is of a
    // filled window at its smallest.
    dashboard->window()->resize(dashboard->window()->minimumSize());
    return dashboard->window();
  });
}

}  // namespace
}  // namespace fennowl::app
