/*
 * Turns counts, byte sizes, dollar amounts and logged tool calls into the strings the dashboard
 * shows. Token counts and byte sizes share one scaling helper, and the row texts and tile texts
 * are both put together from the same formatters. Tool names are looked up in a fixed table, with
 * a fallback for names outside it. Nothing here keeps state: a result depends on the arguments and
 * on constants.
 */
#include "companion/companion_text.h"

#include "core/platform_words.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <initializer_list>

namespace fennowl::app {

namespace {

struct ToolText {
  std::string_view tool;
  std::string_view word;
  std::string_view sentence;
};

// The size is written out by hand: one row more than it does not compile, and a size larger than
// the rows would leave blank entries that match an empty tool name.
constexpr std::array<ToolText, 8> kTools{{
    {"local_summarize", "Summarize",
     "Claude delegates to a local model to summarize noisy command output, keeping verbose text out of the cloud "
     "context window."},
    {"local_explain", "Explain",
     "Claude delegates to a local model to explain what code does, offloading routine comprehension to save cloud "
     "tokens."},
    {"local_ask", "Ask",
     "Claude delegates a simple question to a local model, saving tokens by offloading routine queries."},
    {"local_web_fetch", "Fetch",
     "Claude delegates web page reading to a local model, keeping large HTML pages out of the cloud context window."},
    {"local_review", "Review",
     "Claude delegates diff summarization to a local model, avoiding loading large diffs into the cloud context."},
    {"local_draft", "Draft",
     "Claude delegates boilerplate generation to a local model, offloading routine text/code generation."},
    {"local_status", "Status", "Claude checks the health and readiness of the local model."},
    {"local_pass_fail", "Pass/Fail",
     "Claude delegates to a local model for potentially noisy tasks where Claude needs to know just whether or not "
     "it succeeded."},
}};

const ToolText* findTool(std::string_view tool) {
  for (const auto& t : kTools)
    if (t.tool == tool) return &t;
  return nullptr;
}

}  // namespace

namespace {

// `value` in the largest of `units` (each `step` times the one before) that
// keeps it at 1 or more, with one decimal; a value that rounds up to a whole
// step is shown in the next unit ("1.0M", not "1000.0k").
std::string scaled(double value, double step, std::initializer_list<const char*> units) {
  const char* const* unit = units.begin();
  // The first unit already stands for one step, so this division is unconditional and callers pass
  // only values of at least one step.
  value /= step;
  // The test rounds to one decimal, as the format below does. 999,960 gives 999.96, which rounds
  // to 1000.0 and moves on to "1.0M"; 999,940 stays "999.9k". The last unit takes whatever is
  // left, however large.
  while (unit + 1 != units.end() && std::round(value * 10) >= step * 10) {
    value /= step;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, *unit);
}

}  // namespace

std::string formatTokenCount(std::int64_t count) {
  // Negative counts end here too, so scaled() gets nothing below 1,000.
  if (count < 1'000) return fmt::format("{}", count);
  return scaled(static_cast<double>(count), 1'000.0, {"k", "M", "B", "T"});
}

std::string formatBytes(double bytes) {
  // NaN fails this comparison and goes on to the whole-byte path.
  if (bytes >= 1'024.0) return scaled(bytes, 1'024.0, {" KB", " MB", " GB", " TB"});
  // Cut toward zero to a whole number; NaN shows as 0.
  const double whole = std::isnan(bytes) ? 0.0 : std::trunc(bytes);
  // Converting a double outside the int64 range is undefined in C++. The 1,024 test above bounds
  // the upper end, so only hugely negative values need the cut, and they show as 0.
  return fmt::format("{} B", whole < -9.2e18 ? std::int64_t{0} : static_cast<std::int64_t>(whole));
}

std::string formatTileCost(double usd) { return fmt::format("~${:.2f}", usd); }
std::string formatRowCost(double usd) { return fmt::format("~${:.3f}", usd); }

std::string toolDisplayWord(std::string_view tool) {
  const ToolText* t = findTool(tool);
  return std::string(t != nullptr ? t->word : tool);
}

std::string_view toolSentence(std::string_view tool) {
  const ToolText* t = findTool(tool);
  return t != nullptr ? t->sentence : std::string_view("Local model invocation.");
}

ActivityRowText activityRowText(const MCPActivityEntry& entry, BaselineModel baseline) {
  (void)baseline;  // the line's own estimate is the cost shown
  ActivityRowText row;
  // The whole command where the line has it; its label otherwise.
  const std::string& what = entry.command.empty() ? entry.detail : entry.command;
  row.title = toolDisplayWord(entry.tool);
  if (!what.empty()) row.title += " \xE2\x80\x94 " + what;
  row.cost = formatRowCost(entry.estimatedCloudCostUSD);
  row.sentence = std::string(toolSentence(entry.tool));
  row.detail = what;
  // Counts four bytes to a token: 5,000 tokens make 20,000 bytes and read "5.0k tokens (~19.5
  // KB)". Otherwise savings stays empty, which makes the row view hide that line.
  if (entry.inputTokens >= 1) {
    row.savings = "Processed locally \xE2\x80\x94 " + formatTokenCount(entry.inputTokens) + " tokens (~" +
                  formatBytes(static_cast<double>(entry.inputTokens) * 4.0) +
                  ") of input stayed on your " + std::string(kComputerWord) + " instead of going to the cloud.";
  }
  return row;
}

std::string keptOnDeviceSubtitle() { return "never left your " + std::string(kComputerWord); }

TileTexts tileTexts(const MCPSavingsSummary& summary, BaselineModel baseline) {
  (void)baseline;  // the lines' own estimates are the cost shown
  // The values follow the order of the fields in TileTexts. The token tile adds input and output,
  // while the kept-on-device size counts input alone.
  return TileTexts{
      fmt::format("{}", summary.tasksToday),
      formatTokenCount(summary.localInputTokens + summary.localOutputTokens),
      formatBytes(static_cast<double>(summary.localInputTokens) * 4.0),
      // The rows' estimates added up, shown as the rows show theirs.
      formatRowCost(std::round(summary.estimatedCloudCostUSD * 1000.0) / 1000.0),
  };
}

std::string costExplanation(BaselineModel baseline) {
  // The cached rate is an eighth of the input rate: $4 per million would read $0.500/M.
  return fmt::format(
      "Equivalent cost = (context tokens \xC3\x97 ${:.0f}/M, or ${:.3f}/M when Claude's prompt cache holds them) + "
      "(output tokens \xC3\x97 ${:.0f}/M)\n\n"
      "Each activity row below shows the estimate the local tool server recorded for it; this tile adds them up. "
      "Output tokens are measured by your local llama-server; context tokens are the size of Claude's context "
      "when it delegated. Pricing reflects current {} API rates.\n\n"
      "This is an estimate. Your actual savings depend on which model you'd otherwise use and whether your "
      "subscription absorbs that cost.",
      inputUSDPerMillion(baseline), inputUSDPerMillion(baseline) / 8.0, outputUSDPerMillion(baseline),
      displayName(baseline));
}

}  // namespace fennowl::app
