/*
 * Splits streamed model text into steps and reports them as events; outside step mode nothing is
 * collected or reported. feed_text cuts the text into lines: a marker line opens a step, while
 * other lines and tool results gather in shared buffers until close_step turns them into a
 * StepComplete. The final step has no later marker to close it, so flush must be called at the
 * end.
 */
#include "agent/step_tracker.h"

#include "agent/agent_text.h"
#include "base/file_io.h"
#include "base/utf8_text.h"

#include <fmt/format.h>

namespace fennowl::agent {

namespace {

constexpr std::string_view kMarker = "STEP: ";

using utf8_text::is_blank;
using utf8_text::trim;


// The identifier of a marker line ("STEP: " at the very start), or empty.
std::string_view marker_id(std::string_view line) {
  if (line.size() < kMarker.size() || line.substr(0, kMarker.size()) != kMarker) return {};
  return trim(line.substr(kMarker.size()));
}

}  // namespace

std::vector<std::string> plan_titles() {
  std::vector<std::string> out;
  for (const auto& s : kStepPlan) out.emplace_back(s.title);
  return out;
}

std::string step_display_title(std::string_view id) {
  for (const auto& s : kStepPlan)
    if (s.id == id) return std::string(s.title);
  return std::string(id);
}

void StepTracker::open_step(std::string id, std::vector<AgentEvent>& out) {
  // The previous step has to be closed before the buffers are cleared below, because close_step
  // builds its event from them.
  if (current_step_) {
    for (auto& ev : close_step(*current_step_)) out.push_back(std::move(ev));
  }
  out.push_back(StepStart{id, step_display_title(id)});
  current_step_ = std::move(id);
  step_text_.clear();
  results_.clear();
  narration_retries_ = 0;
}

void StepTracker::file_line(std::string_view line) {
  if (!step_text_.empty()) step_text_ += '\n';
  step_text_ += line;
}

std::vector<AgentEvent> StepTracker::feed_text(std::string_view piece) {
  std::vector<AgentEvent> out;
  if (!step_mode_) return out;
  // A marker can arrive split over several pieces, so text waits here for its line feed: "STE"
  // followed by "P: logs\n" opens the step "logs".
  pending_line_ += piece;
  std::size_t nl = 0;
  while ((nl = pending_line_.find('\n')) != std::string::npos) {
    std::string line = pending_line_.substr(0, nl);
    pending_line_.erase(0, nl + 1);
    const std::string_view id = marker_id(line);
    if (!id.empty()) {
      open_step(std::string(id), out);
    } else if (!is_blank(line)) {
      file_line(line);
    }
  }
  return out;
}

std::vector<AgentEvent> StepTracker::flush_pending_marker() {
  std::vector<AgentEvent> out;
  if (!step_mode_) return out;
  const std::string_view id = marker_id(trim(pending_line_));
  if (!id.empty()) {
    // The identifier is a view into pending_line_, so it is copied before that string is cleared.
    std::string owned(id);
    pending_line_.clear();
    open_step(std::move(owned), out);
  }
  return out;
}

void StepTracker::record_tool_result(bool success, std::string_view display, std::string_view output) {
  if (!step_mode_) return;
  results_.push_back(success);
  if (!step_text_.empty()) step_text_ += '\n';
  step_text_ += fmt::format("$ {}", display);
  if (!output.empty()) {
    step_text_ += '\n';
    step_text_ += output;
  }
}

std::vector<AgentEvent> StepTracker::close_step(std::string_view id) {
  std::vector<AgentEvent> out;
  if (!step_mode_) return out;

  std::size_t ok = 0;
  for (bool r : results_) ok += r ? 1 : 0;
  // A step without tool results passes, since 0 equals 0; two successes out of three give Warn and
  // none out of two gives Fail. The synthesis step drops this value and takes the worst status
  // gathered from the steps closed before it.
  StepStatus status = ok == results_.size() ? StepStatus::Pass : ok > 0 ? StepStatus::Warn : StepStatus::Fail;
  const bool synthesis = id == "synthesis";
  if (synthesis) {
    status = worst_status_;
  } else {
    worst_status_ = worse(worst_status_, status);
  }

  const auto lines = file_io::split_lines(step_text_);
  std::string_view summary;
  bool found = false;
  // The summary is the first non-blank line that does not start with "$", which skips the command
  // lines written by record_tool_result; if there is none, the first non-blank line serves.
  for (auto l : lines) {
    const auto t = trim(l);
    if (!t.empty() && t.front() != '$') {
      summary = l;
      found = true;
      break;
    }
  }
  if (!found) {
    for (auto l : lines) {
      if (!is_blank(l)) {
        summary = l;
        break;
      }
    }
  }

  out.push_back(StepComplete{std::string(id), std::string(summary), step_text_, status});
  if (synthesis && !step_text_.empty()) out.push_back(Diagnosis{step_text_});
  return out;
}

std::vector<AgentEvent> StepTracker::flush() {
  std::vector<AgentEvent> out;
  if (!step_mode_) return out;
  if (!pending_line_.empty()) {
    file_line(pending_line_);
    pending_line_.clear();
  }
  if (current_step_) {
    std::string id = std::move(*current_step_);
    current_step_.reset();
    out = close_step(id);
  }
  return out;
}

StepTracker::TextResponse StepTracker::handle_text_response() {
  TextResponse r;
  if (!step_mode_) return r;
  // A marker without a line feed is handled first, so that the check below looks at the step it
  // opens.
  r.events = flush_pending_marker();
  const bool narrated =
      current_step_ && *current_step_ != "parse_target" && *current_step_ != "synthesis" && results_.empty();
  if (narrated) {
    ++narration_retries_;
    // The first two narrated answers in a step ask again and the third gives up; open_step resets
    // the count.
    r.reprompt = narration_retries_ < 3;
  }
  if (r.reprompt) r.events.push_back(Warning{std::string(kNarrationWarning)});
  return r;
}

}  // namespace fennowl::agent
