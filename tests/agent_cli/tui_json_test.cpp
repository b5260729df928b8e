/*
 * Pins the exact bytes that JsonEventWriter puts out for agent events, one JSON object per line.
 * Each test hands a writer a CapturedFile, passes events to it in order and compares the whole
 * captured text, so a stray newline or reordered key fails. The writer carries state from one call
 * to the next, namely whether a reasoning block is open and which tool started last, so the order
 * of the calls matters in the tests that send several events to one writer.
 */
#include "agent_cli/tui_json.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include "event_printing.h"

#include <cmath>
#include <limits>

namespace fennowl::tui {
namespace {

using namespace agent;
using test::CapturedFile;

// The empty capability list is deliberate: it is what makes capability_top come out as null in the
// classification line, while the other two heads yield their label.
classifier::ClassificationOutput sample_classification() {
  return {{"intent", {{"conversation", 0.9F}, {"bugfix", 0.1F}}},
          {"capability", {}},
          {"difficulty", {{"trivial", 0.8F}}}};
}

TEST(JsonEvents, OneLinePerEventWithSortedKeys) {
  // The expected line is stored without its final newline, which the comparison adds.
  struct Case {
    AgentEvent ev;
    const char* line;
  };
  // JSON has no spelling for NaN or infinity, so both rates must come out as null to keep the line
  // parseable.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // ToolDone carries a success flag, not an exit code: true is written as 0 and false as 1. The
  // classify time is the largest unsigned 64-bit value, which would change if it passed through a
  // signed integer or a double. That case's second literal uses the delimiter j because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {Text{"hi"}, R"({"content":"hi","event":"text"})"},
      {ToolProgress{std::nullopt, 512}, R"({"args_bytes":512,"event":"tool_progress","tool":null})"},
      {ToolProgress{"bash", 1024}, R"({"args_bytes":1024,"event":"tool_progress","tool":"bash"})"},
      {ToolStart{"bash", "ls -la"}, R"({"command":"ls -la","event":"tool_start","tool":"bash"})"},
      {ToolDone{"a\tb \"q\"", false}, R"({"event":"tool_done","exit_code":1,"output":"a\tb \"q\"","tool":"bash"})"},
      {ToolDone{"", true}, R"({"event":"tool_done","exit_code":0,"output":"","tool":"bash"})"},
      {TokenRate{16.0}, R"({"event":"token_rate","tok_per_sec":16.0})"},
      {TokenRate{42.125}, R"({"event":"token_rate","tok_per_sec":42.125})"},
      {TokenRate{0.1}, R"({"event":"token_rate","tok_per_sec":0.1})"},
      {TokenRate{nan}, R"({"event":"token_rate","tok_per_sec":null})"},
      {TokenRate{inf}, R"({"event":"token_rate","tok_per_sec":null})"},
      {Warning{"careful"}, R"({"event":"warning","message":"careful"})"},
      {Done{}, R"({"event":"done","status":"complete"})"},
      {UserPrompt{"check x"}, R"({"event":"user_prompt","text":"check x"})"},
      {Plan{{"Parse Target", "DNS Resolution"}}, R"({"event":"plan","items":["Parse Target","DNS Resolution"]})"},
      {Plan{}, R"({"event":"plan","items":[]})"},
      {Diagnosis{"all good"}, R"({"event":"diagnosis","text":"all good"})"},
      {StepStart{"dns", "DNS Resolution"}, R"({"event":"step_start","step":"dns","title":"DNS Resolution"})"},
      {StepComplete{"dns", "ok", "ok\n$ dig", StepStatus::Warn},
       R"({"detail":"ok\n$ dig","event":"step_complete","status":"warn","step":"dns","summary":"ok"})"},
      {MemoryWarning{120, 2048.5, std::nullopt},
       R"({"event":"memory_warning","pageout_rate":120,"swap_used_mb":2048.5,"tok_per_sec":null})"},
      {MemoryWarning{0, 0.0, 3.0},
       R"({"event":"memory_warning","pageout_rate":0,"swap_used_mb":0.0,"tok_per_sec":3.0})"},
      {ModelSwap{"L", "M", "pressure"}, R"({"event":"model_swap","from_model":"L","reason":"pressure","to_model":"M"})"},
      {PromotionAvailable{"L"}, R"({"event":"promotion_available","to_model":"L"})"},
      {CommandOutput{"usage"}, R"({"event":"command_output","text":"usage"})"},
      {Classification{router::RoutingDecision::conversation("conversational intent (score=0.900)"),
                      sample_classification(), 18446744073709551615ULL},
       R"({"capability_top":null,"classify_us":18446744073709551615,"difficulty_top":"trivial",)"
       R"j("event":"classification","intent_top":"conversation","route":"Conversation: conversational intent (score=0.900)"})j"},
      {ModelSwitch{"S", "trivial"}, R"({"event":"model_switch","model":"S","reason":"trivial"})"},
  };
  for (const auto& c : cases) {
    // A new file and writer per case keep state from leaking between rows; the ToolDone rows rely
    // on no tool having started.
    CapturedFile f;
    JsonEventWriter w(f.get());
    w.write_event(c.ev);
    EXPECT_EQ(f.text(), std::string(c.line) + "\n") << kind_name(c.ev);
  }
}

TEST(JsonEvents, KindsWithoutALineWriteNothing) {
  // Spelling out AgentEvent gives the braced list a single element type, which the range-for needs
  // to deduce it.
  for (const AgentEvent& ev : {AgentEvent(ContextUsage{10, 20}), AgentEvent(ServerRestarted{1})}) {
    CapturedFile f;
    JsonEventWriter w(f.get());
    w.write_event(ev);
    EXPECT_EQ(f.text(), "") << kind_name(ev);
  }
}

TEST(JsonEvents, StringEscaping) {
  EXPECT_EQ(json_line(nlohmann::json{{"s", std::string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f é →")}}),
            "{\"s\":\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é →\"}\n");
  // Bytes that are not UTF-8 are replaced, never a failure.
  EXPECT_EQ(json_line(nlohmann::json{{"s", std::string("a\xff") + "b"}}), "{\"s\":\"a\xEF\xBF\xBD" "b\"}\n");
}

// Chunks are joined with nothing between them, and one newline is added before the end marker.
// Text between the markers is not JSON, so a consumer has to watch for them.
TEST(JsonEvents, ReasoningIsWrittenRawBetweenMarkers) {
  CapturedFile f;
  JsonEventWriter w(f.get());
  w.write_event(Thinking{"Let me"});
  w.write_event(Thinking{" think.\nMore"});
  w.write_event(Done{});
  EXPECT_EQ(f.text(),
            "{\"event\":\"thinking_start\"}\n"
            "Let me think.\nMore\n"
            "{\"event\":\"thinking_end\"}\n"
            "{\"event\":\"done\",\"status\":\"complete\"}\n");
}

TEST(JsonEvents, ReasoningBlockIsClosedByAKindThatWritesNothing) {
  CapturedFile f;
  JsonEventWriter w(f.get());
  w.write_event(Thinking{"hmm"});
  w.write_event(ContextUsage{1, 2});
  w.write_event(Thinking{"again"});
  w.write_event(ServerRestarted{1});
  // No block is open any more, so this second event adds no further end marker.
  w.write_event(ServerRestarted{2});
  EXPECT_EQ(f.text(),
            "{\"event\":\"thinking_start\"}\nhmm\n{\"event\":\"thinking_end\"}\n"
            "{\"event\":\"thinking_start\"}\nagain\n{\"event\":\"thinking_end\"}\n");
}

// ToolDone has no tool name of its own, so the writer reports the one from the latest ToolStart
// and falls back to "bash" before any start.
TEST(JsonEvents, ToolDoneNamesTheToolThatRan) {
  CapturedFile f;
  JsonEventWriter w(f.get());
  w.write_event(ToolDone{"x", true});  // no call seen yet
  w.write_event(ToolStart{"read_file", "src/main.cpp"});
  w.write_event(ToolDone{"1 line", true});
  w.write_event(ToolStart{"bash", "make"});
  w.write_event(ToolDone{"error", false});
  EXPECT_EQ(f.text(),
            R"({"event":"tool_done","exit_code":0,"output":"x","tool":"bash"})"
            "\n"
            R"({"command":"src/main.cpp","event":"tool_start","tool":"read_file"})"
            "\n"
            R"({"event":"tool_done","exit_code":0,"output":"1 line","tool":"read_file"})"
            "\n"
            R"({"command":"make","event":"tool_start","tool":"bash"})"
            "\n"
            R"({"event":"tool_done","exit_code":1,"output":"error","tool":"bash"})"
            "\n");
}

TEST(JsonEvents, HardwareAndSystemPromptLines) {
  CapturedFile f;
  JsonEventWriter w(f.get());
  // Memory figures are rounded to one decimal: 15.96 - 6.04 = 9.92 gives 9.9, and 15.96 gives
  // 16.0.
  w.write_hw_info("Apple M2 Pro", 15.96 - 6.04, "remote", 15.96);
  // 0.25 is exact in binary, so it is a true tie: it must give 0.3, where rounding half to even
  // would give 0.2. The layer count stays a JSON string even when it is numeric.
  w.write_hw_info("cpu", 0.25, "99", 0.0);  // halves away from zero
  w.write_system_prompt("You are\n\"helpful\".");
  EXPECT_EQ(f.text(),
            R"({"chip":"Apple M2 Pro","event":"hw_info","gpu_layers":"remote","ram_total_gb":16.0,"ram_used_gb":9.9})"
            "\n"
            R"({"chip":"cpu","event":"hw_info","gpu_layers":"99","ram_total_gb":0.0,"ram_used_gb":0.3})"
            "\n"
            R"({"event":"system_prompt","text":"You are\n\"helpful\"."})"
            "\n");
}

}  // namespace
}  // namespace fennowl::tui
