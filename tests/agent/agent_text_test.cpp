/*
 * Checks how agent text is shortened for the context and for display, and how the size of a
 * conversation is estimated. The cases compare exact strings, so a changed marker, limit or line
 * end fails here. Long inputs come from numbered_lines(), whose numbering shows which lines were
 * kept.
 */
#include "agent/agent_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fennowl::agent {
namespace {

using nlohmann::json;

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}

TEST(TruncateForContext, LineLimitKeepsHeadAndTail) {
  std::string exact = numbered_lines(2000);
  EXPECT_EQ(truncate_for_context(exact), exact);

  std::string over = numbered_lines(2001);
  std::string cut = truncate_for_context(over);
  EXPECT_TRUE(cut.starts_with("line 1\nline 2\n"));
  EXPECT_NE(cut.find("line 10\n...(1981 lines omitted)\nline 1992\n"), std::string::npos);
  EXPECT_TRUE(cut.ends_with("line 2001"));
}

TEST(TruncateForContext, ByteLimitCutsAtCharacterBoundary) {
  std::string ascii(70000, 'a');
  EXPECT_EQ(truncate_for_context(ascii), std::string(64000, 'a') + "\n...(truncated)");

  // A three-byte character straddles byte 64000: it is kept whole.
  std::string text(63999, 'a');
  text += "\xE2\x82\xAC";  // euro sign at bytes 63999..64001
  text += std::string(100, 'b');
  std::string cut = truncate_for_context(text);
  EXPECT_EQ(cut, std::string(63999, 'a') + "\xE2\x82\xAC" + "\n...(truncated)");
}

TEST(FormatToolOutput, ReadFileNeverShowsContent) {
  EXPECT_EQ(format_tool_output_for_display("read_file", json{{"path", "a.txt"}}, "secret"), "read a.txt");
  EXPECT_EQ(format_tool_output_for_display("read_file", json{{"path", 3}}, "secret"), "read unknown");
}

TEST(FormatToolOutput, LongOutputKeepsTwentyLinesAndMarker) {
  std::string out = numbered_lines(25);
  std::string shown = format_tool_output_for_display("bash", json::object(), out);
  std::string expected;
  for (int i = 1; i <= 20; ++i) expected += fmt::format("line {}{}", i, i < 20 ? "\n" : "");
  expected += "\n\n...(5 more lines)";
  EXPECT_EQ(shown, expected);
  // Twenty lines are still within the limit, so the text keeps its final newline and gets no
  // marker.
  EXPECT_EQ(format_tool_output_for_display("bash", json::object(), numbered_lines(20)), numbered_lines(20));
}

TEST(FormatArgsDisplay, KnownToolsAndFallbacks) {
  struct Case {
    const char* tool;
    json args;
    std::string expected;
  } cases[] = {
      {"bash", {{"command", "ls -la"}}, "ls -la"},
      {"bash", json::object(), "?"},
      {"bash", {{"command", 5}}, "?"},
      {"read_file", {{"path", "src/a.rs"}}, "src/a.rs"},
      {"write_file", json::object(), "?"},
      {"edit_file", {{"path", "x"}}, "x"},
      {"ls", json::object(), "."},
      {"ls", {{"path", "src"}}, "src"},
      {"grep", {{"q", "x"}}, R"({"q":"x"})"},
  };
  // A missing argument and one of the wrong type both show as "?", but ls without a path shows the
  // current folder. grep has no rule of its own here, so its arguments appear as compact JSON.
  for (const auto& c : cases) EXPECT_EQ(format_args_display(c.tool, c.args), c.expected) << c.tool;
}

TEST(ContextEstimate, CountsContentAndToolCallsPerMessage) {
  std::vector<llm::Message> msgs;
  msgs.push_back(llm::Message::system(std::string(7, 'x')));  // 7/4 = 1
  llm::Message a;
  a.role = "assistant";
  a.reasoning_content = std::string(400, 'r');  // not counted
  a.tool_calls = std::vector<llm::ToolCall>{{"id-not-counted", "function", {"bash", R"({"command":"ls"})"}}};
  msgs.push_back(a);  // (4 + 16) / 4 = 5
  msgs.push_back(llm::Message::tool("c", std::string(3, 'y')));  // 0
  // Each message is divided by 4 and rounded down before adding: 1 + 5 + 0 = 6. Adding the 30
  // bytes first would give 30 / 4 = 7.
  EXPECT_EQ(context_estimate(msgs), 6u);
}

}  // namespace
}  // namespace fennowl::agent
