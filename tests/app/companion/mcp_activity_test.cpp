/*
 * Tests what lies beneath the dashboard's numbers, without any window. Text becomes an entry in
 * the line parser, entries become a day's summary, and the tail reader applies the parser to a
 * file that grows, is cut or is swapped between polls. The parser and summary tests pass values in
 * directly. The tail tests write real bytes to a temporary file and check, after a poll, the count
 * returned, the entries held, and the offset or the number of restarts.
 */
#include "companion/mcp_activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>

#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A point in local time.
system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime decide whether daylight saving applies on that date, so the hour given is the hour
  // on the local clock.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

std::string secondsText(system_clock::time_point t) { return std::to_string(system_clock::to_time_t(t)); }

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

TEST(MCPActivityLine, ReadsEveryFieldOfAWriterLine) {
  const auto e = parseActivityLine(
      R"({"ts":"1765958400","tool":"local_summarize","detail":"cargo test","input_tokens":12000,"output_tokens":300,)"
      R"("context_tokens":5000,"latency_ms":1234,"estimated_cloud_cost_usd":0.097,"cache_hit":true,"model":"local"})");
  ASSERT_TRUE(e.has_value());
  // The fields stand in the order of the line's keys. The last one is the command, empty here
  // because the line has no such key.
  EXPECT_EQ(*e, (MCPActivityEntry{"1765958400", "local_summarize", "cargo test", 12000, 300, 5000, 1234, 0.097, true,
                                  "local", ""}));
}

TEST(MCPActivityLine, AMissingOrWronglyTypedKeyGivesTheDefault) {
  struct Case {
    std::string line;
    MCPActivityEntry want;
  };
  // Integer fields take a number with a whole value however it is written, so 12.0 gives 12 and
  // 3e2 gives 300, while 2.5 or the text "5" falls back to 0. 18446744073709551615 is beyond a
  // signed 64-bit integer and gives 0 instead of wrapping to -1; 9223372036854775807, the largest
  // that fits, is kept. A negative latency is kept as well. A wrong type spoils only its own
  // field, never the whole line.
  const std::vector<Case> cases{
      {R"({"ts":"17","tool":"local_ask"})", {"17", "local_ask", "", 0, 0, 0, 0, 0.0, false, "", ""}},
      {R"({"ts":17,"tool":["x"],"detail":null,"input_tokens":"5","output_tokens":2.5,"cache_hit":1,"model":{}})",
       {}},
      {R"({"input_tokens":12.0,"output_tokens":3e2,"latency_ms":-4,"estimated_cloud_cost_usd":2})",
       {"", "", "", 12, 300, 0, -4, 2.0, false, "", ""}},
      {R"({"input_tokens":18446744073709551615,"context_tokens":9223372036854775807})",
       {"", "", "", 0, 0, 9223372036854775807, 0, 0.0, false, "", ""}},
      // The last of a repeated key counts, even when its type is wrong.
      {R"({"tool":"a","tool":"b","detail":"x","detail":false})", {"", "b", "", 0, 0, 0, 0, 0.0, false, "", ""}},
      // Nested values of unknown keys and nested keys of the same names are ignored.
      {R"({"extra":{"tool":"inner","input_tokens":9},"list":[{"ts":"1"}],"tool":"outer"})",
       {"", "outer", "", 0, 0, 0, 0, 0.0, false, "", ""}},
      {"{\"tool\":\"cr\"}\r", {"", "cr", "", 0, 0, 0, 0, 0.0, false, "", ""}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    const auto e = parseActivityLine(c.line);
    ASSERT_TRUE(e.has_value()) << c.line;
    EXPECT_EQ(*e, c.want) << c.line;
  }
}

TEST(MCPActivityLine, OnlyAJsonObjectIsAnEntry) {
  // Besides other JSON values this covers an object cut short, a second object after the first, a
  // trailing comma, and bytes that are not UTF-8: \xC3 opens a two-byte character, but \x28 cannot
  // continue it.
  for (const std::string line : {"[1,2]", "\"ts\"", "42", "true", "null", "{\"tool\":\"x\"", "{\"tool\":\"x\"} {}",
                                 "not json", "{\"tool\":\"\xC3\x28\"}", "{\"a\":1,}"}) {
    EXPECT_FALSE(parseActivityLine(line).has_value()) << line;
  }
}

TEST(MCPActivityTimestamp, ParsesTheWholeTextAsCDoes) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases{
      {"1765958400", 1765958400.0}, {"1.5", 1.5},          {"1e3", 1000.0},  {"+7", 7.0},
      {"0x10", 16.0},               {"-2", -2.0},          {"", std::nullopt}, {" 17", std::nullopt},
      {"\t17", std::nullopt},       {"17 ", std::nullopt}, {"17s", std::nullopt}, {"1,5", std::nullopt},
      {"nan", std::nullopt},        {"abc", std::nullopt},
  };
  // Exponents, a sign and hexadecimal are accepted, as strtod would, but the number must fill the
  // whole text. Leading blanks, which strtod skips, are refused here, and so is "nan", while "inf"
  // passes.
  for (const auto& [text, want] : cases) EXPECT_EQ(parseTimestamp(text), want) << "'" << text << "'";
  EXPECT_TRUE(std::isinf(*parseTimestamp("inf")));
}

TEST(MCPActivitySummary, CountsFromTheLocalStartOfTheDay) {
  const auto now = localTime(2026, 12, 17, 15, 30, 0);
  const auto midnight = localTime(2026, 12, 17, 0, 0, 0);
  EXPECT_EQ(localStartOfDay(now), static_cast<double>(system_clock::to_time_t(midnight)));
  // The context count of 99 has no place in the summary, and the cost of 9.9 is the same for each
  // entry, so the sum shows how many were counted.
  const auto entry = [](std::string ts, std::int64_t in, std::int64_t out, std::int64_t latency) {
    return MCPActivityEntry{std::move(ts), "local_summarize", "", in, out, 99, latency, 9.9, true, "m", ""};
  };
  // The entries that must not count carry 1000 in each number, so one that slipped in would be
  // plain to see in the totals.
  const std::vector<MCPActivityEntry> entries{
      entry(secondsText(midnight), 100, 10, 5),                            // counts: exactly midnight
      entry(secondsText(midnight - std::chrono::seconds(1)), 1000, 1000, 1000),  // yesterday 23:59:59
      entry(" " + secondsText(now), 1000, 1000, 1000),                     // leading space
      entry("", 1000, 1000, 1000),                                         // ts was no string
      entry(secondsText(now + std::chrono::hours(48)), 20, 2, 7),          // the future counts
      entry(secondsText(now) + ".25", 3, 4, 1),                            // a fraction is fine
  };
  // Three entries count: 100 + 20 + 3 = 123 in, 10 + 2 + 4 = 16 out and 5 + 7 + 1 = 13 latency.
  // The cost is written as a sum because the comparison is exact, and adding doubles step by step
  // can differ from 29.7 in the last bit.
  EXPECT_EQ(summaryForToday(entries, now), (MCPSavingsSummary{3, 123, 16, 13, 9.9 + 9.9 + 9.9}));
  EXPECT_EQ(summaryForToday({}, now), MCPSavingsSummary{});
  // The next day nothing of these is today's but the future one.
  EXPECT_EQ(summaryForToday(entries, localTime(2026, 12, 18, 0, 0, 1)), (MCPSavingsSummary{1, 20, 2, 7, 9.9}));
}

TEST(MCPActivitySummary, PricesLikeTheBaselineModel) {
  EXPECT_EQ(displayName(BaselineModel::opus47), "Claude Opus 4.7");
  EXPECT_DOUBLE_EQ(equivalentCostUSD(BaselineModel::opus47, 1'000'000, 0), 15.0);
  EXPECT_DOUBLE_EQ(equivalentCostUSD(BaselineModel::opus47, 0, 1'000'000), 75.0);
  // 2,000 * 15 / 1,000,000 = 0.03 and 500 * 75 / 1,000,000 = 0.0375, together 0.0675.
  EXPECT_DOUBLE_EQ(equivalentCostUSD(BaselineModel::opus47, 2'000, 500), 0.0675);
}

// `path` is built from `dir`, and `tail` from `path`, so the members must stay in this order. The
// tail is created before the file exists.
class ActivityTail : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path path = dir / "mcp-activity.jsonl";
  ActivityLogTail tail{path};
};

TEST_F(ActivityTail, AMissingFileChangesNothingUntilItAppears) {
  EXPECT_EQ(tail.poll(), 0u);
  EXPECT_EQ(tail.offset(), 0u);
  append(path, "{\"tool\":\"a\"}\n{\"tool\":\"b\"}\n");
  EXPECT_EQ(tail.poll(), 2u);
  EXPECT_EQ(tail.entries()[1].tool, "b");
  EXPECT_EQ(tail.offset(), fs::file_size(path));
  EXPECT_EQ(tail.poll(), 0u) << "nothing new";
}

TEST_F(ActivityTail, ALineCaughtWithoutItsLineFeedWaitsForTheNextPoll) {
  append(path, "{\"tool\":\"a\"}\n{\"tool\":\"loc");
  EXPECT_EQ(tail.poll(), 1u);
  // The first line is 12 characters and its line feed. The offset stays behind the last complete
  // line, so the next poll reads the unfinished one again from its start.
  EXPECT_EQ(tail.offset(), 13u);
  EXPECT_EQ(tail.poll(), 0u);
  append(path, "al_ask\"}");
  EXPECT_EQ(tail.poll(), 0u) << "the object is whole but its line feed is not there yet";
  append(path, "\n");
  EXPECT_EQ(tail.poll(), 1u);
  EXPECT_EQ(tail.entries().back().tool, "local_ask");
}

TEST_F(ActivityTail, ABadLineSkipsOnlyItself) {
  append(path,
         "{\"tool\":\"a\"}\n"
         "{\"tool\":\"\xFF\xFE\"}\n"
         "not json\n"
         "\n"
         "[1]\n"
         "{\"tool\":\"b\"}\r\n");
  // The skipped lines are used up as well, not tried again: the next poll starts after them. The
  // "\r" before the last line feed does no harm.
  EXPECT_EQ(tail.poll(), 2u);
  EXPECT_EQ(tail.entries()[0].tool, "a");
  EXPECT_EQ(tail.entries()[1].tool, "b");
  append(path, "\n\n  \nnull\n");
  EXPECT_EQ(tail.poll(), 0u) << "blank lines and non-objects add nothing";
}

std::vector<std::string> tools(const ActivityLogTail& tail) {
  std::vector<std::string> out;
  for (const auto& e : tail.entries()) out.push_back(e.tool);
  return out;
}

TEST_F(ActivityTail, AShorterOrReplacedFileReplacesWhatWasRead) {
  append(path, "{\"tool\":\"a\"}\n{\"tool\":\"b\"}\n{\"tool\":\"c\"}\n");
  ASSERT_EQ(tail.poll(), 3u);
  EXPECT_EQ(tail.restarts(), 0u);
  // Trimmed in place to its last line: the kept line is not counted twice.
  fs::resize_file(path, 0);
  // The file is now 13 bytes long, less than the 39 already read, which gives the change away. The
  // poll returns the number of lines in the new content, and the old entries are dropped.
  append(path, "{\"tool\":\"c\"}\n");
  EXPECT_EQ(tail.poll(), 1u);
  EXPECT_EQ(tools(tail), std::vector<std::string>{"c"});
  EXPECT_EQ(tail.restarts(), 1u);

  // Replaced by another file, even a longer one: its own lines, not a
  // fragment from the old offset and not added to the old ones.
  const fs::path other = dir / "new.jsonl";
  append(other, "{\"tool\":\"c\"}\n{\"tool\":\"d\"}\n{\"tool\":\"e\"}\n");
  // Renaming puts a different file under the same path. With 39 bytes against the 13 read so far,
  // its size alone would look like an append.
  fs::rename(other, path);
  EXPECT_EQ(tail.poll(), 3u);
  EXPECT_EQ(tools(tail), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(tail.restarts(), 2u);

  // Rewritten in place with its first line dropped and more appended, all
  // between two polls, so that it is longer than what was read: its start
  // is no longer what it was.
  fs::resize_file(path, 0);
  // The file is the same one and has grown from 39 to 52 bytes, so neither size nor identity
  // tells. Only the first line, now "d" instead of "c", does.
  append(path, "{\"tool\":\"d\"}\n{\"tool\":\"e\"}\n{\"tool\":\"f\"}\n{\"tool\":\"g\"}\n");
  EXPECT_EQ(tail.poll(), 4u);
  EXPECT_EQ(tools(tail), (std::vector<std::string>{"d", "e", "f", "g"}));
  EXPECT_EQ(tail.restarts(), 3u);
  append(path, "{\"tool\":\"h\"}\n");
  EXPECT_EQ(tail.poll(), 1u) << "appending is no restart";
  EXPECT_EQ(tail.restarts(), 3u);

  // Emptied: nothing is left.
  fs::resize_file(path, 0);
  // The entries are gone although the poll returns 0, so a caller that looks only at the return
  // value would miss this; the restart count shows it.
  EXPECT_EQ(tail.poll(), 0u);
  EXPECT_TRUE(tail.entries().empty());
  EXPECT_EQ(tail.restarts(), 4u);
  EXPECT_EQ(tail.poll(), 0u);
  EXPECT_EQ(tail.restarts(), 4u) << "an empty file read from its start is no new restart";
}

TEST(ActivityLogPath, LivesInTheAppSupportFolder) {
  // The folder need not exist for this, so whoever writes the log has to create it first.
  EXPECT_EQ(activityLogPath("/home/ann"), "/home/ann/Library/Application Support/Fennowl/mcp-activity.jsonl");
}

}  // namespace
}  // namespace fennowl::app
