// Step mode: the agent reports its work as a fixed plan of steps that a
// program reading the JSON-lines stream can show as a checklist.
//
// The model opens a step itself with a line "STEP: <identifier>". The tracker
// watches the streamed answer for such lines, files the rest of the text and
// the tool runs under the open step and turns it all into events for the
// caller to send, in order. Outside step mode the tracker is inert: every
// operation returns no events and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_events.h"

namespace fennowl::agent {

// The step identifiers the model is asked to use and their titles, in plan
// order.
struct PlanStep {
  std::string_view id;
  std::string_view title;
};
inline constexpr PlanStep kStepPlan[] = {
    {"parse_target", "Parse Target"},     {"dns", "DNS Resolution"},      {"connectivity", "Connectivity Check"},
    {"route_analysis", "Route Analysis"}, {"port_check", "Port Check"},   {"service_check", "Service Check"},
    {"synthesis", "Diagnosis"},
};

// The titles of the plan, in order (what the Plan event carries).
std::vector<std::string> plan_titles();

// Title of a step identifier (exact match in the plan), else the identifier.
std::string step_display_title(std::string_view id);

// Sent as a "user" message when the model describes a command instead of
// calling the bash tool, together with a warning.
inline constexpr std::string_view kNarrationReprompt =
    "You wrote a command as text instead of calling the bash tool. You MUST use the bash tool to execute commands. "
    "Call the bash tool now with the command you just described.";
inline constexpr std::string_view kNarrationWarning = "Model narrated instead of calling tool — re-prompting.";

class StepTracker {
 public:
  explicit StepTracker(bool step_mode) : step_mode_(step_mode) {}

  // One piece of streamed answer text.
  std::vector<AgentEvent> feed_text(std::string_view piece);

  // Treats an unfinished marker line (also one indented by white space) as
  // complete; an unfinished ordinary line stays pending.
  std::vector<AgentEvent> flush_pending_marker();

  // Files one tool run under the open step.
  void record_tool_result(bool success, std::string_view display, std::string_view output);

  // The events that close the step `id` (its text and results are read,
  // not cleared).
  std::vector<AgentEvent> close_step(std::string_view id);

  // End of the turn: files the unfinished line and closes the open step.
  std::vector<AgentEvent> flush();

  // What to do with an answer that has no tool calls and was not cut off.
  struct TextResponse {
    std::vector<AgentEvent> events;  // to send in order (ends with the warning when re-prompting)
    bool reprompt = false;           // push kNarrationReprompt as a "user" message and run another round
  };
  // A step that expects a command (not "parse_target" or "synthesis") in
  // which no tool ran is re-prompted at most twice.
  TextResponse handle_text_response();

  bool step_mode() const { return step_mode_; }
  const std::optional<std::string>& current_step() const { return current_step_; }
  const std::string& step_text() const { return step_text_; }
  const std::string& pending_line() const { return pending_line_; }
  const std::vector<bool>& results() const { return results_; }
  std::uint32_t narration_retries() const { return narration_retries_; }
  StepStatus worst_status() const { return worst_status_; }

 private:
  void open_step(std::string id, std::vector<AgentEvent>& out);
  void file_line(std::string_view line);

  std::string pending_line_;
  std::string step_text_;
  std::vector<bool> results_;
  std::optional<std::string> current_step_;
  std::uint32_t narration_retries_ = 0;
  bool step_mode_;
  StepStatus worst_status_ = StepStatus::Pass;
};

}  // namespace fennowl::agent
