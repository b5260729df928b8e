/*
 * Checks the companion's texts as pure functions: token and byte counts, the tiles' totals, an
 * activity row's title, cost and savings, and the cost explanation. The formatters are tested
 * first because their results appear again inside the tile and row texts. Expected strings are
 * compared whole, so a change of wording, rounding or price has to be made here too.
 */
#include "companion/companion_text.h"

#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

TEST(CompanionText, FormatsTokenCounts) {
  // The unit is chosen after rounding: 999949 is 999.9k, but 999999 would round to 1000.0k and so
  // becomes 1.0M. Negative counts are not scaled, and beyond T there is no larger unit.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {0, "0"},         {999, "999"},          {1000, "1.0k"},     {1050, "1.1k"},     {12000, "12.0k"},
      {999949, "999.9k"}, {999999, "1.0M"}, {1000000, "1.0M"}, {1260000, "1.3M"}, {-5000, "-5000"},
      // Large counts keep scaling: never "100000.0M".
      {100'000'000'000, "100.0B"}, {999'960'000'000, "1.0T"}, {2'500'000'000'000, "2.5T"},
      {INT64_MAX, "9223372.0T"},
  };
  for (const auto& [count, want] : cases) EXPECT_EQ(formatTokenCount(count), want) << count;
}

TEST(CompanionText, FormatsByteCounts) {
  // Units step by 1024, so 40000 / 1024 = 39.06 gives 39.1 KB. Below 1024 the fraction is cut, not
  // rounded: 1023.9 gives 1023 and -3.7 gives -3.
  const std::vector<std::pair<double, std::string>> cases{
      {0, "0 B"},         {1023, "1023 B"},      {1023.9, "1023 B"},      {1024, "1.0 KB"}, {20000, "19.5 KB"},
      {40000, "39.1 KB"}, {1048575, "1.0 MB"}, {1048576, "1.0 MB"}, {-3.7, "-3 B"},
      {376760.2 * 1048576, "367.9 GB"}, {1073741824, "1.0 GB"}, {5e12, "4.5 TB"}, {5e18, "4547473.5 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(formatBytes(bytes), want) << bytes;
}

TEST(CompanionText, TilesShowTodaysTotals) {
  const auto tiles = tileTexts(MCPSavingsSummary{1, 10000, 2000, 900, 0.013 + 0.003}, BaselineModel::opus47);
  EXPECT_EQ(tiles.tasks, "1");
  // Input and output together: 10000 + 2000.
  EXPECT_EQ(tiles.tokens, "12.0k");
  // Input only, at four bytes a token: 10000 tokens are 40000 bytes, or 39.1 KB.
  EXPECT_EQ(tiles.keptOnDevice, "39.1 KB");
  EXPECT_EQ(tiles.cost, "~$0.016") << "the lines' estimates added, three decimals as on the rows";
  const auto empty = tileTexts(MCPSavingsSummary{}, BaselineModel::opus47);
  EXPECT_EQ(empty.tasks, "0");
  EXPECT_EQ(empty.tokens, "0");
  EXPECT_EQ(empty.keptOnDevice, "0 B");
  EXPECT_EQ(empty.cost, "~$0.000");
}

TEST(CompanionText, RowsNameTheToolAndTheirSavings) {
  // The logged cost is deliberately far from what the tokens would give. At $15/M and $75/M, 5000
  // context and 2000 output tokens come to $0.225, so 9.990 can only be the logged value.
  MCPActivityEntry e{"1", "local_summarize", "cargo test", 10000, 2000, 5000, 10, 9.99, false, "local", ""};
  auto row = activityRowText(e, BaselineModel::opus47);
  EXPECT_EQ(row.title, "Summarize \xE2\x80\x94 cargo test");
  EXPECT_EQ(row.cost, "~$9.990") << "the logged estimate, as the tile adds it";
  EXPECT_EQ(row.sentence,
            "Claude delegates to a local model to summarize noisy command output, keeping verbose text out of the "
            "cloud context window.");
  EXPECT_EQ(row.detail, "cargo test");
  EXPECT_EQ(row.savings,
            "Processed locally \xE2\x80\x94 10.0k tokens (~39.1 KB) of input stayed on your computer instead of going to "
            "the cloud.");

  // No detail, no input tokens, a tool outside the table.
  e = MCPActivityEntry{"1", "local_magic", "", 0, 40, 0, 0, 0, false, "", ""};
  // With no detail the title has no dash, and an unknown tool appears under its raw name. The
  // savings sentence depends on input tokens alone, so the 40 output tokens do not bring it up.
  row = activityRowText(e, BaselineModel::opus47);
  EXPECT_EQ(row.title, "local_magic");
  EXPECT_EQ(row.sentence, "Local model invocation.");
  EXPECT_EQ(row.detail, "");
  EXPECT_EQ(row.savings, "");
  EXPECT_EQ(row.cost, "~$0.000");

  // A line with the whole command shows it, not its two-word label.
  e = MCPActivityEntry{"1", "local_summarize", "seq 1", 844, 9, 1022, 0, 0.016, false, "", "seq 1 200"};
  row = activityRowText(e, BaselineModel::opus47);
  EXPECT_EQ(row.title, "Summarize \xE2\x80\x94 seq 1 200");
  EXPECT_EQ(row.detail, "seq 1 200");
  EXPECT_EQ(row.cost, "~$0.016");
}

TEST(CompanionText, EveryToolOfTheServerHasAWord) {
  // "Local_Ask" shows that names match by exact case: it comes back unchanged, as an unknown tool
  // does.
  const std::vector<std::pair<std::string, std::string>> words{
      {"local_summarize", "Summarize"}, {"local_explain", "Explain"}, {"local_ask", "Ask"},
      {"local_web_fetch", "Fetch"},     {"local_review", "Review"},   {"local_draft", "Draft"},
      {"local_status", "Status"},       {"local_pass_fail", "Pass/Fail"}, {"Local_Ask", "Local_Ask"},
  };
  for (const auto& [tool, word] : words) {
    EXPECT_EQ(toolDisplayWord(tool), word);
    // Compares two truth values, so it fails both when a known tool has only the general sentence
    // and when the unknown one has its own.
    EXPECT_EQ(toolSentence(tool) == "Local model invocation.", tool == "Local_Ask") << tool;
  }
}

TEST(CompanionText, ExplainsTheCost) {
  EXPECT_EQ(costExplanation(BaselineModel::opus47),
            "Equivalent cost = (context tokens \xC3\x97 $15/M, or $1.875/M when Claude's prompt cache holds them) + "
            "(output tokens \xC3\x97 $75/M)\n\n"
            "Each activity row below shows the estimate the local tool server recorded for it; this tile adds them "
            "up. Output tokens are measured by your local llama-server; context tokens are the size of Claude's "
            "context when it delegated. Pricing reflects current Claude Opus 4.7 API rates.\n\n"
            "This is an estimate. Your actual savings depend on which model you'd otherwise use and whether your "
            "subscription absorbs that cost.");
}

}  // namespace
}  // namespace fennowl::app
