/*
 * Feeds a step tracker the way a turn does and checks the events it returns. Text arrives in
 * pieces and is handled line by line: a "STEP: id" line closes the open step and opens the next,
 * and other lines are filed under the current one. Tool results are added to the same text and
 * decide the step's status. The last step closes only on flush, and handle_text_response decides
 * whether an answer that ran no tool is sent back to the model.
 */
#include "agent/step_tracker.h"

#include <gtest/gtest.h>

#include "event_printing.h"

namespace fennowl::agent {
namespace {

using Events = std::vector<AgentEvent>;

// Joins the events of successive calls in the order they were made, so that a whole turn can be
// compared with one list.
Events concat(Events a, Events b) {
  for (auto& e : b) a.push_back(std::move(e));
  return a;
}

TEST(StepTracker, PlanAndTitles) {
  EXPECT_EQ(plan_titles(), (std::vector<std::string>{"Parse Target", "DNS Resolution", "Connectivity Check",
                                                     "Route Analysis", "Port Check", "Service Check", "Diagnosis"}));
  EXPECT_EQ(step_display_title("dns"), "DNS Resolution");
  EXPECT_EQ(step_display_title("synthesis"), "Diagnosis");
  // An identifier without a known title is shown as it stands, so a step outside the plan still
  // has something to display.
  EXPECT_EQ(step_display_title("DNS"), "DNS");  // exact match only
  EXPECT_EQ(step_display_title("custom_step"), "custom_step");
}

TEST(StepTracker, InertOutsideStepMode) {
  // The input is a valid marker and a failed run, both of which would have an effect in step mode.
  StepTracker t(false);
  EXPECT_TRUE(t.feed_text("STEP: dns\nhello\n").empty());
  t.record_tool_result(false, "dig x", "boom");
  EXPECT_TRUE(t.flush_pending_marker().empty());
  EXPECT_TRUE(t.flush().empty());
  const auto r = t.handle_text_response();
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.reprompt);
  EXPECT_FALSE(t.current_step());
}

TEST(StepTracker, MarkerSplitAcrossPiecesOpensOnTheLineFeed) {
  StepTracker t(true);
  // "ST" has no line feed yet and may still become a marker, so it is held back; only the finished
  // first line is filed.
  EXPECT_TRUE(t.feed_text("Let me look.\nST").empty());
  EXPECT_EQ(t.step_text(), "Let me look.");  // filed before any step ...
  // The line is put together as "STEP: dns  \r" and the identifier is trimmed to "dns". No
  // StepComplete comes first, because no step was open.
  EXPECT_EQ(t.feed_text("EP: dns  \r\nResolving the name\n\n   \n"), (Events{StepStart{"dns", "DNS Resolution"}}));
  EXPECT_EQ(t.current_step(), "dns");
  EXPECT_EQ(t.step_text(), "Resolving the name");  // ... and discarded when the step opens; blank lines dropped
}

TEST(StepTracker, LinesThatAreNotMarkers) {
  struct Case {
    const char* text;
    // The text expected to be filed: the whole line without its line feed, as no step opens.
    const char* filed;
  };
  const Case cases[] = {
      {"STEP: \n", "STEP: "},                        // no identifier
      {"STEP:   \t\n", "STEP:   \t"},                  // identifier only white space
      {"  STEP: dns\n", "  STEP: dns"},              // indented: only at the very start of a line
      {"step: dns\n", "step: dns"},                  // upper case only
      {"STEP:dns\n", "STEP:dns"},                    // one space required
      {"text with\ttab  \n", "text with\ttab  "},    // filed untrimmed
  };
  for (const auto& c : cases) {
    StepTracker t(true);
    EXPECT_TRUE(t.feed_text(c.text).empty()) << c.text;
    EXPECT_EQ(t.step_text(), c.filed) << c.text;
    EXPECT_FALSE(t.current_step()) << c.text;
  }
}

TEST(StepTracker, IdentifierIsTrimmedOfUnicodeWhiteSpace) {
  StepTracker t(true);
  // The identifier sits between an ideographic space and a no-break space, which a trim that knows
  // only ASCII would leave in place, and then the title would not be found.
  EXPECT_EQ(t.feed_text("STEP: \u3000port_check\u00a0\r\n"), (Events{StepStart{"port_check", "Port Check"}}));
}

TEST(StepTracker, UnfinishedMarkerLine) {
  // Before a tool call (or at the end of a plain answer) the caller flushes
  // the pending marker: the step opens.
  {
    StepTracker t(true);
    EXPECT_TRUE(t.feed_text("STEP: dns").empty());
    EXPECT_EQ(t.flush_pending_marker(), (Events{StepStart{"dns", "DNS Resolution"}}));
    EXPECT_EQ(t.pending_line(), "");
  }
  // White space before the marker is accepted here.
  {
    StepTracker t(true);
    // The same leading spaces before a finished line make it ordinary text; only the flush of a
    // pending line is this lenient.
    t.feed_text("  STEP: dns ");
    EXPECT_EQ(t.flush_pending_marker(), (Events{StepStart{"dns", "DNS Resolution"}}));
  }
  // An ordinary unfinished line stays pending.
  {
    StepTracker t(true);
    t.feed_text("STEP: ");
    EXPECT_TRUE(t.flush_pending_marker().empty());
    EXPECT_EQ(t.pending_line(), "STEP: ");
  }
  // At the end of a turn without either, it is filed as text.
  {
    StepTracker t(true);
    t.feed_text("STEP: parse_target\nTarget is example.com\nSTEP: dns");
    // flush does not open a step for the pending marker. It files the line under parse_target and
    // closes that step, so the caller must use flush_pending_marker first if the marker is to
    // count.
    const Events ev = t.flush();
    ASSERT_EQ(ev.size(), 1U);
    const auto& done = std::get<StepComplete>(ev[0]);
    EXPECT_EQ(done.step, "parse_target");
    EXPECT_EQ(done.detail, "Target is example.com\nSTEP: dns");
    EXPECT_FALSE(t.current_step());
  }
}

TEST(StepTracker, StatusFromToolRuns) {
  struct Case {
    std::vector<bool> runs;
    StepStatus status;
  };
  // No failed run, or no run at all, is a pass; some failed is a warning whatever their order; all
  // failed is a failure. {false, true, false} is therefore Warn although most runs failed.
  const Case cases[] = {
      {{}, StepStatus::Pass},
      {{true, true}, StepStatus::Pass},
      {{true, false}, StepStatus::Warn},
      {{false, true, false}, StepStatus::Warn},
      {{false}, StepStatus::Fail},
      {{false, false}, StepStatus::Fail},
  };
  for (const auto& c : cases) {
    StepTracker t(true);
    t.feed_text("STEP: connectivity\n");
    for (bool ok : c.runs) t.record_tool_result(ok, "ping -c1 host", "");
    const Events ev = t.flush();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(std::get<StepComplete>(ev[0]).status, c.status) << c.runs.size();
    // With a single step closed, the worst status so far is that step's own.
    EXPECT_EQ(t.worst_status(), c.status);
  }
}

TEST(StepTracker, SynthesisReportsTheWorstOfTheOtherStepsAndTheDiagnosis) {
  StepTracker t(true);
  Events ev = t.feed_text("STEP: dns\nLooking up\n");
  // Filed as two lines, "$ dig example.com" and the output, after the prose that is already there.
  t.record_tool_result(true, "dig example.com", "93.184.216.34");
  ev = concat(ev, t.feed_text("STEP: port_check\n"));
  t.record_tool_result(false, "nc -z example.com 443", "");
  ev = concat(ev, t.feed_text("STEP: synthesis\nPort 443 is closed.\n"));
  // A failed run in synthesis itself does not count for it.
  ev = concat(ev, t.flush());

  // Each marker after the first closes the open step before it starts its own. A step without
  // output has only its "$ " line, as port_check shows. Synthesis ran nothing and would pass by
  // itself, but reports the Fail of port_check, the worst before it. Its detail is sent once more
  // as the Diagnosis.
  const Events want = {
      StepStart{"dns", "DNS Resolution"},
      StepComplete{"dns", "Looking up", "Looking up\n$ dig example.com\n93.184.216.34", StepStatus::Pass},
      StepStart{"port_check", "Port Check"},
      StepComplete{"port_check", "$ nc -z example.com 443", "$ nc -z example.com 443", StepStatus::Fail},
      StepStart{"synthesis", "Diagnosis"},
      StepComplete{"synthesis", "Port 443 is closed.", "Port 443 is closed.", StepStatus::Fail},
      Diagnosis{"Port 443 is closed."},
  };
  EXPECT_EQ(ev, want);
}

TEST(StepTracker, SynthesisOwnRunsDoNotCountAndEmptyTextHasNoDiagnosis) {
  StepTracker t(true);
  t.feed_text("STEP: synthesis\n");
  t.record_tool_result(false, "false", "");
  // The failed run would make another step Fail. Here it is only recorded as text, and that record
  // alone is enough for a Diagnosis.
  EXPECT_EQ(t.flush(), (Events{StepComplete{"synthesis", "$ false", "$ false", StepStatus::Pass},
                               Diagnosis{"$ false"}}));
  EXPECT_EQ(t.worst_status(), StepStatus::Pass);

  StepTracker quiet(true);
  quiet.feed_text("STEP: synthesis\n");
  // Nothing was filed, so the step completes but no Diagnosis follows.
  EXPECT_EQ(quiet.flush(), (Events{StepComplete{"synthesis", "", "", StepStatus::Pass}}));
}

TEST(StepTracker, SummaryPrefersProseOverCommandRecords) {
  struct Case {
    const char* prose_before;
    const char* display;
    const char* output;
    const char* prose_after;
    const char* summary;
  };
  // The summary is the first line that does not begin with "$ ", and the first command record if
  // there is none. The output "$ more" looks like a record itself, so that case falls back to the
  // curl line.
  const Case cases[] = {
      {"", "curl -I https://x", "", "Server answers 200\r", "Server answers 200"},  // "\r" of the line dropped
      {"", "curl -I https://x", "HTTP/2 200", "", "HTTP/2 200"},                    // output lines count as prose
      {"", "curl -I https://x", "$ more", "", "$ curl -I https://x"},               // only records: first record
      {"  indented prose", "ls", "", "", "  indented prose"},                       // kept untrimmed
  };
  for (const auto& c : cases) {
    StepTracker t(true);
    t.feed_text("STEP: service_check\n");
    // An empty string begins with its terminating zero, so no blank line is fed for it.
    if (*c.prose_before) t.feed_text(std::string(c.prose_before) + "\n");
    t.record_tool_result(true, c.display, c.output);
    if (*c.prose_after) t.feed_text(std::string(c.prose_after) + "\n");
    const Events ev = t.flush();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(std::get<StepComplete>(ev[0]).summary, c.summary) << c.display << " / " << c.output;
  }
  StepTracker empty(true);
  empty.feed_text("STEP: dns\n");
  EXPECT_EQ(empty.flush(), (Events{StepComplete{"dns", "", "", StepStatus::Pass}}));
}

TEST(StepTracker, NarratedCommandIsRepromptedTwicePerStep) {
  StepTracker t(true);
  t.feed_text("STEP: dns\nI would run dig example.com\n");
  for (int round = 1; round <= 2; ++round) {
    const auto r = t.handle_text_response();
    EXPECT_TRUE(r.reprompt) << round;
    EXPECT_EQ(r.events, (Events{Warning{std::string(kNarrationWarning)}}));
  }
  // The limit is two per step. The third answer is let through without a warning but is still
  // counted, so the counter reads 3.
  const auto third = t.handle_text_response();
  EXPECT_FALSE(third.reprompt);
  EXPECT_TRUE(third.events.empty());
  EXPECT_EQ(t.narration_retries(), 3U);

  // A new step (here opened by a marker at the very end of the answer)
  // starts counting again.
  t.feed_text("STEP: connectivity");
  const auto r = t.handle_text_response();
  EXPECT_TRUE(r.reprompt);
  // The marker has no line feed, so handle_text_response first opens the pending step: dns
  // completes, connectivity starts, and only then is the answer judged, now against the new step
  // with its counter at zero.
  ASSERT_EQ(r.events.size(), 3U);
  EXPECT_EQ(std::get<StepComplete>(r.events[0]).step, "dns");
  EXPECT_EQ(r.events[1], AgentEvent(StepStart{"connectivity", "Connectivity Check"}));
  EXPECT_EQ(r.events[2], AgentEvent(Warning{std::string(kNarrationWarning)}));
  EXPECT_EQ(t.narration_retries(), 1U);
}

TEST(StepTracker, PlainAnswerEndsTheTurnWhereNoCommandIsExpected) {
  // Target parsing and the diagnosis need no command, and before the first marker there is no step
  // to run one for. Other steps without a tool run would be sent back.
  for (const char* text : {"STEP: parse_target\nTarget: x\n", "STEP: synthesis\nAll good\n", "No marker yet\n"}) {
    StepTracker t(true);
    t.feed_text(text);
    const auto r = t.handle_text_response();
    EXPECT_FALSE(r.reprompt) << text;
    EXPECT_TRUE(r.events.empty()) << text;
  }
  // A step in which a tool already ran is not narration either.
  StepTracker t(true);
  t.feed_text("STEP: dns\n");
  // The run failed, but it is the attempt that counts, not its success.
  t.record_tool_result(false, "dig x", "");
  EXPECT_FALSE(t.handle_text_response().reprompt);
}

}  // namespace
}  // namespace fennowl::agent
