/*
 * Checks the factory that builds the companion window from the shell's services and the app
 * environment, and the running totals of a day. The window tests prepare the home folder, the fake
 * server and the defaults first, then build the window and read its texts through the controller.
 * The totals test needs no window: it feeds a changing list of entries to one object while the
 * time moves on.
 */
#include "companion/companion_wiring.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>

#include "core/model_selection.h"
#include "fake_services.h"
#include "test_support.h"
#include "ui/fake_shell_services.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;

TEST(CompanionWiring, ReadsTheLogOfTheHomeFolderAndNamesTheChosenModel) {
  test::TempDir home;
  const fs::path log = activityLogPath(home.path().string());
  fs::create_directories(log.parent_path());
  // The time lies centuries ahead, and entries dated after now count as today's, so the result is
  // the same whatever the date. Absent keys read as zero, which leaves 1500 tokens for "1.5k". The
  // temporary stream closes at the end of the statement, before the window can read.
  std::ofstream(log) << R"({"ts":"9999999999","tool":"local_summarize","detail":"ls","input_tokens":1500})" << "\n";

  testing::FakeShellServices shell;
  shell.servers_.pushPrimary({"m", "M", 8787, ServerState::running()});
  AppWindowEnvironment env;
  env.home = home.path().string();
  env.defaults = std::make_shared<InMemoryDefaults>();
  auto window = makeCompanionWindow(shell, env);
  // A reference cast throws if the factory returns another class, so no null check is needed.
  auto& dashboard = dynamic_cast<CompanionWindowController&>(*window);
  EXPECT_EQ(window->widget()->objectName(), "companionWindow");
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(dashboard.tasksLabel()->text(), "1");
  EXPECT_EQ(dashboard.computeLabel()->text(), "1.5k");
  // No bundle: no manifest, so no chosen model on disk; the name is the
  // running model's.
  EXPECT_EQ(dashboard.statusPrimary()->text(), "M (bundled) — Running");
}

// A file of the user's own that runs is named by its file, and it is no
// bundled model.
TEST(CompanionWiring, NamesTheUsersOwnFileThatRuns) {
  test::TempDir home;
  testing::FakeShellServices shell;
  shell.servers_.pushPrimary({userModelId("/models/tiny.gguf"), "tiny.gguf", 8787, ServerState::running()});
  AppWindowEnvironment env;
  env.home = home.path().string();
  env.defaults = std::make_shared<InMemoryDefaults>();
  // The stored choice is one general id, while the server runs the model under an id made from its
  // path.
  setOverrideModelId(*env.defaults, std::string(kUserModelId));
  auto window = makeCompanionWindow(shell, env);
  auto& dashboard = dynamic_cast<CompanionWindowController&>(*window);
  dashboard.serverStateDidChange(ServerState::running());
  EXPECT_EQ(dashboard.statusPrimary()->text(), "tiny.gguf — Running");
}

TEST(TodayTotals, CountsNewEntriesOnceAndEverythingAgainOnANewDay) {
  const auto day = [](int d, int hour) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = d;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  const auto stamp = [](std::chrono::system_clock::time_point t) {
    // With 10 input tokens, 1 output token, a latency of 5 and no cost, n counted entries sum to
    // {n, 10n, n, 5n}, so a double count stands out.
    return MCPActivityEntry{std::to_string(std::chrono::system_clock::to_time_t(t)), "t", "", 10, 1, 0, 5, 0, false, "", ""};
  };
  std::vector<MCPActivityEntry> entries{stamp(day(16, 23)), stamp(day(17, 1))};
  TodayTotals totals;
  EXPECT_EQ(totals.update(entries, day(17, 12)), (MCPSavingsSummary{1, 10, 1, 5}));
  entries.push_back(stamp(day(17, 13)));
  EXPECT_EQ(totals.update(entries, day(17, 14)), (MCPSavingsSummary{2, 20, 2, 10}));
  EXPECT_EQ(totals.update(entries, day(17, 14)), (MCPSavingsSummary{2, 20, 2, 10})) << "nothing counted twice";
  // Midnight belongs to the day it begins, so on the 18th this entry counts alone and those of the
  // 17th drop out.
  entries.push_back(stamp(day(18, 0)));
  EXPECT_EQ(totals.update(entries, day(18, 9)), (MCPSavingsSummary{1, 10, 1, 5}));
  EXPECT_EQ(totals.update(entries, day(18, 9)), summaryForToday(entries, day(18, 9)));
  // Leaves fewer entries than were already counted, and the time goes back two days. The running
  // sum is of no use then, and the result must match a fresh count.
  entries.resize(1);
  EXPECT_EQ(totals.update(entries, day(16, 23)), summaryForToday(entries, day(16, 23)));
}

}  // namespace
}  // namespace fennowl::app
