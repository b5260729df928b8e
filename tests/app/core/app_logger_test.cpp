// The app log: line contents, the start rule, appending across launches and
// two processes writing at once.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "core/app_logger.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;

// Parsing throws on a line that isn't whole JSON, so a torn or interleaved write fails the calling
// test instead of being skipped. Only empty lines are passed over.
std::vector<json> linesOf(const fs::path& file) {
  std::vector<json> out;
  for (const auto& l : test::lines_of(test::read_file(file))) {
    if (l.empty()) continue;
    out.push_back(json::parse(l));
  }
  return out;
}

const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1738314307));  // 2025-01-31T09:05:07Z

TEST(AppLogger, TimestampIsUtcToTheSecond) {
  // The 999 ms are dropped, not rounded: rounding would give 09:05:08.
  EXPECT_EQ(AppLogger::timestamp(kFixedTime + std::chrono::milliseconds(999)), "2025-01-31T09:05:07Z");
  EXPECT_EQ(AppLogger::pathFor("/home/u"), fs::path("/home/u/Library/Logs/Fennowl/fennowl-app.jsonl"));
}

TEST(AppLogger, NothingBeforeStartThenOneObjectPerLine) {
  TempDir tmp;
  const fs::path file = tmp.path() / "Library/Logs/Fennowl/fennowl-app.jsonl";  // folders missing
  {
    // The fixed clock lets the expected "ts" values below be compared exactly.
    AppLogger logger(file, [] { return kFixedTime; });
    logger.log("before_start");
    // Without the flush, a missing file could just mean the write was still queued.
    logger.flush();
    EXPECT_FALSE(fs::exists(file));
    logger.start();
    logger.log("model_load", json{{"model", "Small"}});
    // Fields of the caller replace the logger's own: "event" wins over the name "renamed", and
    // "ts" over the clock.
    logger.log("renamed", json{{"event", "server_running"}, {"ts", "mine"}, {"port", 8787}, {"path", "a/b"}});
    logger.log("app_launch");
    // An array has no keys to merge, so the check below asks only that the line still carries its
    // event name.
    logger.log("odd", json::array({1, 2}));
  }  // the destructor writes what is queued
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (json{{"ts", "2025-01-31T09:05:07Z"}, {"event", "model_load"}, {"model", "Small"}}));
  EXPECT_EQ(lines[1], (json{{"ts", "mine"}, {"event", "server_running"}, {"port", 8787}, {"path", "a/b"}}));
  EXPECT_EQ(lines[2], (json{{"ts", "2025-01-31T09:05:07Z"}, {"event", "app_launch"}}));
  EXPECT_EQ(lines[3]["event"], "odd");
}

TEST(AppLogger, LaunchesAppendAndBadPlacesStaySilent) {
  TempDir tmp;
  const fs::path file = tmp.path() / "log.jsonl";
  // Each logger is destroyed at the end of its round, so the first launch's line is written before
  // the second logger exists.
  for (int launch = 1; launch <= 2; ++launch) {
    AppLogger logger(file);
    logger.start();
    logger.log("app_launch", json{{"n", launch}});
  }
  const auto lines = linesOf(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["n"], 2);

  test::write_file(tmp.path() / "afile", "");
  // There is nothing to assert for these two loggers: the test passes when no call throws or
  // crashes.
  AppLogger blocked(tmp.path() / "afile/log.jsonl");  // the folder is a file
  blocked.start();
  blocked.log("x");
  blocked.flush();
  AppLogger nowhere(std::nullopt);
  nowhere.start();
  nowhere.log("x");
}

// Run as a child by the next test: logs FENNOWL_APPLOG_HELPER_LINES lines.
TEST(AppLoggerHelper, WriteLines) {
  const char* file = std::getenv("FENNOWL_APPLOG_HELPER_FILE");
  // In a normal run of the suite the variable is unset, so this writes nothing.
  if (!file) GTEST_SKIP() << "only as a child of TwoProcessesAtOnce";
  const int n = std::atoi(std::getenv("FENNOWL_APPLOG_HELPER_LINES"));
  AppLogger logger{fs::path(file)};
  logger.start();
  const std::string pad(300, 'p');
  for (int i = 0; i < n; ++i) logger.log("line", json{{"i", i}, {"pid", ::getpid()}, {"pad", pad}});
}

TEST(AppLogger, TwoProcessesAtOnceKeepEveryLine) {
  TempDir tmp;
  const fs::path file = tmp.path() / "shared.jsonl";
  constexpr int kLines = 200;
  std::vector<process::Child> children;
  for (int c = 0; c < 2; ++c) {
    process::Command cmd;
    // The child is this same test binary, narrowed by the filter to the helper test.
    cmd.program = fs::read_symlink("/proc/self/exe").string();
    cmd.args = {"--gtest_filter=AppLoggerHelper.WriteLines"};
    cmd.env = process::Environment::inherit(
        {{"FENNOWL_APPLOG_HELPER_FILE", file.string()}, {"FENNOWL_APPLOG_HELPER_LINES", std::to_string(kLines)}});
    cmd.out = process::Output::null();
    cmd.err = process::Output::null();
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child.ok());
    children.push_back(std::move(*child));
  }
  // Waiting starts only after both children are spawned; waiting inside the loop above would run
  // them one after the other.
  for (auto& c : children) {
    auto ran = c.wait_blocking();
    ASSERT_TRUE(ran.ok());
    // A skipped helper also exits with success, so only the counts below prove that lines were
    // written.
    EXPECT_TRUE(ran->finished.status.success());
  }
  std::map<std::int64_t, int> perPid;
  for (const auto& l : linesOf(file)) ++perPid[l.at("pid").get<std::int64_t>()];
  ASSERT_EQ(perPid.size(), 2u);
  for (const auto& [pid, n] : perPid) EXPECT_EQ(n, kLines) << pid;
}

}  // namespace
}  // namespace fennowl::app
