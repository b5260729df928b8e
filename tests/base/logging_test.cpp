/*
 * Exercises logging from a single formatted record up to the process-wide log, mostly by writing
 * into a temporary folder and reading fennowl-engine.log back. The text is split into lines, which
 * are then parsed as JSON or compared as they stand. For concurrency, threads share one logger,
 * while forked processes each open their own on the same file. The process-wide log and the home
 * override outlive a single call, so the first is tried in a separate process and the second is
 * cleared after each test that sets it.
 */
#include "base/logging.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "test_support.h"

namespace fennowl::logging {
namespace {

using fennowl::test::read_file;
using fennowl::test::TempDir;
using fennowl::test::write_file;

using test::lines_of;

// Takes ordered_json because plain json sorts its keys, which would hide a wrong order in the
// written record.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(LogRecord, KeysInOrderAndDataOnlyWhenGiven) {
  TempDir tmp;
  auto logger = EngineLogger::open(tmp.path());
  ASSERT_TRUE(logger) << logger.error().chain();
  // std::time gives whole seconds, so the record's fractional timestamp can be almost a second
  // later even on a fast machine; the tolerance of 5 covers that and a slow run.
  const double before = static_cast<double>(std::time(nullptr));
  logger->log("orchestrator", Level::Info, "Fennowl starting");
  // The braces build the object {"b":1,"a":[true,null]}: a pair that starts with a string becomes
  // a member, while {true, nullptr} does not and becomes an array. The message mixes a tab,
  // quotes, a two-byte UTF-8 character and a slash to show which of them get escaped.
  logger->log("memory_monitor", Level::Warn, "tab\t\"quoted\" \xc3\xa9/", nlohmann::json{{"b", 1}, {"a", {true, nullptr}}});

  const std::string text = read_file(tmp / "fennowl-engine.log");
  ASSERT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u);

  auto first = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"timestamp", "source", "level", "message"}));
  ASSERT_TRUE(first["timestamp"].is_number_float());
  EXPECT_NEAR(first["timestamp"].get<double>(), before, 5.0);
  // The timestamp differs on each run, so the comparison starts at the comma after it and covers
  // the rest of the line exactly.
  EXPECT_EQ(lines[0].substr(lines[0].find(",\"source\"")),
            R"(,"source":"orchestrator","level":"info","message":"Fennowl starting"})");

  // Compact, UTF-8 kept as it is, "data" last with its keys sorted.
  EXPECT_EQ(lines[1].substr(lines[1].find(",\"source\"")),
            "," R"("source":"memory_monitor","level":"warn","message":"tab\t\"quoted\" )"
            "\xc3\xa9/" R"(","data":{"a":[true,null],"b":1}})");
}

TEST(LogFile, OwnerOnlyInAPrivateFolderAndNeverThroughALink) {
  TempDir tmp;
  // Neither level of this path exists yet, so open has to create the folders as well as the file.
  const auto dir = tmp / "Logs/Fennowl";
  {
    auto logger = EngineLogger::open(dir);
    ASSERT_TRUE(logger) << logger.error().chain();
    logger->log("t", Level::Info, "x");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fennowl-engine.log").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted at the log's name is not followed.
  const auto other = tmp / "other";
  std::filesystem::create_directory(other);
  write_file(tmp / "victim", "keep");
  std::filesystem::create_symlink(tmp / "victim", other / "fennowl-engine.log");
  EXPECT_FALSE(EngineLogger::open(other));
  // A failed open alone would not show that the link's target was left as it was, so its content
  // is read back.
  EXPECT_EQ(read_file(tmp / "victim"), "keep");
}

TEST(LogRecord, TimestampIsShortestRoundTripFloat) {
  // Near 1.7e9 neighbouring doubles lie about 0.00000024 apart. Cut to six decimals, this value
  // would end in .042345, which is 0.0000003 away and reads back as a different double, so all
  // seven decimals have to be written.
  LogEntry e{1741355109.0423453, "s", Level::Info, "m", std::nullopt};
  auto line = to_line(e);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, line->find(",")), R"({"timestamp":1741355109.0423453)");
}

TEST(LogRecord, UnwritableRecordIsDroppedAndLoggingGoesOn) {
  TempDir tmp;
  write_file(tmp / "fennowl-engine.log", "earlier run\n");
  auto logger = EngineLogger::open(tmp.path());
  ASSERT_TRUE(logger);
  // The byte 0xff cannot occur in UTF-8. to_line reports such a record by returning nothing, and
  // log then leaves no partial line behind, which the count of two lines below confirms.
  EXPECT_FALSE(to_line(LogEntry{0, "s", Level::Info, "bad \xff utf-8", std::nullopt}));
  logger->log("s", Level::Info, "bad \xff utf-8");
  logger->log("s", Level::Info, "fine");
  auto lines = lines_of(read_file(tmp / "fennowl-engine.log"));
  ASSERT_EQ(lines.size(), 2u);  // appended, never truncated
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "fine");
}

// Every line of the file is one whole record: checks that nothing was
// interleaved and counts the records per source.
std::map<std::string, int> count_whole_records(const std::string& text, std::size_t message_size) {
  std::map<std::string, int> per_source;
  for (const auto& line : lines_of(text)) {
    // Parsing without exceptions turns a torn line into a recorded failure, and the lines after it
    // are still counted.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "torn record: " << line.substr(0, 80);
    if (j.is_discarded()) continue;
    // Catches a line that still parses although bytes of its message were lost or came from
    // another record.
    EXPECT_EQ(j["message"].get<std::string>().size(), message_size);
    per_source[j["source"].get<std::string>()]++;
  }
  return per_source;
}

TEST(LogConcurrency, ThreadsOfOneProcessNeverMixRecords) {
  TempDir tmp;
  auto logger = EngineLogger::open(tmp.path());
  ASSERT_TRUE(logger);
  const std::string message(3000, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) logger->log("thread" + std::to_string(t), Level::Info, message);
    });
  // All threads must end before the file is read, or some of the 4 * 500 = 2,000 records could
  // still be unwritten. The lambdas also use logger and message by reference.
  for (auto& th : threads) th.join();
  auto counts = count_whole_records(read_file(tmp / "fennowl-engine.log"), message.size());
  // Comparing whole maps catches lost records, repeated ones and unexpected source names alike.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"thread0", 500}, {"thread1", 500}, {"thread2", 500}, {"thread3", 500}}));
}

TEST(LogConcurrency, TwoProcessesAppendingToOneFileNeverMixRecords) {
  TempDir tmp;
  // Large records make a record split over two writes very likely to be
  // torn by the other process.
  const std::string message(20000, 'x');
  const int per_process = 400;
  std::vector<pid_t> children;
  for (const char* name : {"first", "second"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so each process has its own logger and file description, and
      // nothing held in one process's memory can keep the two apart.
      auto logger = EngineLogger::open(tmp.path());
      if (!logger) _exit(2);
      for (int i = 0; i < per_process; ++i) logger->log(name, Level::Info, message);
      // _exit ends the child without running destructors: its copy of tmp would otherwise remove
      // the folder that the parent and the other child still use.
      _exit(0);
    }
    children.push_back(pid);
  }
  // Both children must have ended with code 0 before the file is read; a child that could not open
  // the log ends with 2 and fails here.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto counts = count_whole_records(read_file(tmp / "fennowl-engine.log"), message.size());
  EXPECT_EQ(counts, (std::map<std::string, int>{{"first", per_process}, {"second", per_process}}));
}

class LogDir : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so an override does not leak into later tests of the same
  // process.
  void TearDown() override { paths::clear_home_override_for_testing(); }
};

TEST_F(LogDir, UnderHomeWithTmpStandingInForAMissingHome) {
  paths::set_home_override_for_testing("/home/ann");
  EXPECT_EQ(log_dir(), std::filesystem::path("/home/ann/Library/Logs/Fennowl"));
  // An override of nullopt acts as a missing HOME; it does not bring the real variable back.
  paths::set_home_override_for_testing(std::nullopt);
  EXPECT_EQ(log_dir(), std::filesystem::path("/tmp/Library/Logs/Fennowl"));
  // A home that is not valid UTF-8 is treated like a missing one and gives the same /tmp path.
  paths::set_home_override_for_testing("/home/\xff");
  EXPECT_EQ(log_dir(), std::filesystem::path("/tmp/Library/Logs/Fennowl"));
}

// The process-wide log is filled once: the scenario runs in a process of
// its own (the test program run afresh for this test alone), so it holds
// however often the test runs. That process removes its folder before it
// ends (std::_Exit runs no destructor).
TEST(ProcessLog, DroppedBeforeInitFirstInitWinsFailuresLeaveNoLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto scenario = [](const TempDir& tmp) {
    std::string failures;
    // Gathers failures as text, since gtest expectations failing in the child process would not
    // reach the parent's results; the exit code and standard error do.
    auto check = [&failures](bool ok, const std::string& what) {
      if (!ok) failures += what + "\n";
    };
    const auto first = tmp / "first";
    const auto second = tmp / "second" / "nested";

    log("s", Level::Info, "before init");
    check(!std::filesystem::exists(first), "a record before init creates no log");

    write_file(tmp / "plain-file", "");
    // The parent of the wanted folder is a regular file, so creating it fails with the system's
    // "Not a directory".
    auto failed = init(tmp / "plain-file" / "logs");
    check(!failed.ok() && failed.error().message() == "Not a directory",
          "init below a file: " + (failed.ok() ? std::string("ok") : failed.error().message()));
    // Must be dropped as well: a failed init leaves the process without a log and still lets a
    // later init succeed.
    log("s", Level::Info, "after failed init");

    check(init(first).ok(), "the first init");
    // The second init reports success and creates its file, yet records keep going to the first
    // log, as the empty file below shows.
    check(init(second).ok(), "the second init");
    check(std::filesystem::exists(second / "fennowl-engine.log"), "the second init creates its file");
    log("s", Level::Warn, "in use", nlohmann::json(7));

    check(read_file(second / "fennowl-engine.log").empty(), "the second log stays empty");
    const std::string text = read_file(first / "fennowl-engine.log");
    const auto lines = lines_of(text);
    // Stays npos unless there is exactly one line with a source key. The check below tests that
    // first, because substr with npos would throw.
    const auto tail = lines.size() == 1 ? lines[0].find(",\"source\"") : std::string::npos;
    check(tail != std::string::npos &&
              lines[0].substr(tail) == R"(,"source":"s","level":"warn","message":"in use","data":7})",
          "the first log holds the one record written after init: " + text);
    return failures;
  };
  EXPECT_EXIT(
      {
        std::string failures;
        {
          TempDir tmp;
          failures = scenario(tmp);
        }
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fennowl::logging
