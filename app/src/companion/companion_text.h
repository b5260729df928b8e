// The dashboard's texts: number formats, the activity rows and the cost
// explanation. No Qt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/mcp_activity.h"

namespace fennowl::app {

// "12.0k", "1.3M", "100.0B", "2.5T" or the count itself below 1,000
// (negatives included).
std::string formatTokenCount(std::int64_t count);
// "19.5 KB", "1.0 MB", "367.9 GB", "4.5 TB" or "1023 B".
std::string formatBytes(double bytes);
// "~$0.30": the cost of a tile, two decimals.
std::string formatTileCost(double usd);
// "~$0.003": the cost of one row, three decimals.
std::string formatRowCost(double usd);

// The word and the sentence of a tool ("Summarize", "Claude delegates …"); a
// tool outside the table is its own word with "Local model invocation.".
std::string toolDisplayWord(std::string_view tool);
std::string_view toolSentence(std::string_view tool);

// What one activity row shows.
struct ActivityRowText {
  std::string title;    // word, then " — " and the detail when there is one
  std::string cost;     // formatRowCost of the entry's tokens
  std::string sentence;
  std::string detail;
  std::string savings;  // empty without input tokens
};
ActivityRowText activityRowText(const MCPActivityEntry& entry, BaselineModel baseline);

// The four tile values.
struct TileTexts {
  std::string tasks;
  std::string tokens;
  std::string keptOnDevice;
  std::string cost;
};
TileTexts tileTexts(const MCPSavingsSummary& summary, BaselineModel baseline);
// The subtitle of the "Kept on device" tile: "never left your computer"
// (the platform's word for the machine).
std::string keptOnDeviceSubtitle();

// The text of the "How this is calculated" popover.
std::string costExplanation(BaselineModel baseline);

}  // namespace fennowl::app
