// The dashboard over an activity log that is trimmed or replaced while it
// runs: what the file holds now is shown, nothing is counted twice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <ctime>
#include <fstream>

#include "companion/companion_window.h"
#include "fake_services.h"
#include "test_support.h"

namespace fennowl::app::activity_trim_tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// One log line, with the time as whole seconds in a string and a closing line feed. `detail` goes
// in unescaped, so it must hold no quotes or backslashes.
std::string line(system_clock::time_point ts, const std::string& detail, std::int64_t in) {
  return "{\"ts\":\"" + std::to_string(system_clock::to_time_t(ts)) +
         "\",\"tool\":\"local_summarize\",\"detail\":\"" + detail + "\",\"input_tokens\":" + std::to_string(in) +
         ",\"output_tokens\":10,\"latency_ms\":100}\n";
}

// The stream closes on return, so the bytes are in the file before the reader is asked to look.
void write(const fs::path& p, const std::string& bytes, std::ios::openmode mode) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | mode);
  out << bytes;
}

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

TEST(CompanionActivityLog, ATrimmedOrReplacedLogIsShownAsItIsNow) {
  test::TempDir home;
  const fs::path log = activityLogPath(home.path().string());
  // Local noon keeps well away from a change of day. Months count from 0, so 11 is December, and
  // -1 lets mktime work out daylight saving time.
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 11;
  noon.tm_mday = 17;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const auto now = system_clock::from_time_t(std::mktime(&noon));
  fakes::FakeModelServerSupervisor server;
  CompanionServices s;
  s.server = &server;
  s.activeModelName = [] { return std::string("Model"); };
  s.hasUpgradedModel = [] { return false; };
  s.activityLogPath = log;
  // The clock stands at the moment the lines are stamped with, so the result does not depend on
  // the day the test runs.
  s.clock = [now] { return now; };

  write(log, line(now, "one", 1000) + line(now, "two", 2000) + line(now, "three", 3000), std::ios::trunc);
  CompanionWindowController dashboard(std::move(s));
  MCPActivityLog& reader = dashboard.activityLog();
  // From here on the log is read only when the test asks, so no timed read can fall between a
  // change and its check.
  reader.stopPolling();
  settle();
  ASSERT_EQ(dashboard.tasksLabel()->text(), "3");

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string tasks;
    std::vector<std::string> details;  // newest first
  };
  // The spare file lies in the log's own directory, which keeps the rename within one file system.
  const fs::path spare = log.parent_path() / "trimmed.jsonl";
  // The cases run in order, each on the file the one before it left. The first rewrite is one byte
  // longer than the old content ("four" replaces "one", all else is equal in length), so a reader
  // watching only for a shrinking file would miss it.
  const std::vector<Case> cases = {
      // Cut to its last two lines in place, and one more appended.
      {"truncated in place",
       [&] { write(log, line(now, "two", 2000) + line(now, "three", 3000) + line(now, "four", 4000), std::ios::trunc); },
       "3",
       {"four", "three", "two"}},
      // Rewritten beside and renamed over, one line shorter.
      {"replaced",
       [&] {
         write(spare, line(now, "three", 3000) + line(now, "four", 4000), std::ios::trunc);
         fs::rename(spare, log);
       },
       "2",
       {"four", "three"}},
      // Then it grows again: only the new line is added.
      {"appended", [&] { write(log, line(now, "five", 5000), std::ios::app); }, "3", {"five", "four", "three"}},
      {"emptied", [&] { write(log, "", std::ios::trunc); }, "0", {}},
  };
  for (const auto& c : cases) {
    c.change();
    reader.readNewEntries();
    settle();
    EXPECT_EQ(dashboard.tasksLabel()->text().toStdString(), c.tasks) << c.name;
    // All lines carry the same time, so newest first here means the reverse of their order in the
    // file.
    std::vector<std::string> details;
    for (auto* row : dashboard.rows()) details.push_back(row->detailLabel()->text().toStdString());
    EXPECT_EQ(details, c.details) << c.name;
  }
}

}  // namespace
}  // namespace fennowl::app::activity_trim_tests
