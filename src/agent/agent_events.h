// The events through which the agent runtime and the orchestration tell the
// front end what is happening. Producers never print; they hand events to a
// sink and the front end (terminal rendering or the JSON-lines stream)
// decides how each kind looks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/route_types.h"

namespace fennowl::agent {

// Outcome of one step. The declaration order is the severity order.
enum class StepStatus : std::uint8_t { Pass, Warn, Fail };

// "pass", "warn" or "fail".
std::string_view to_string(StepStatus s);

// The more severe of the two.
constexpr StepStatus worse(StepStatus a, StepStatus b) { return a < b ? b : a; }

// One piece of the model's answer as it streams.
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

// One piece of the model's reasoning as it streams.
struct Thinking {
  std::string text;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

// Tool-call arguments are streaming in: the latest tool call's name (absent
// while unknown) and the argument bytes received so far in this request.
struct ToolProgress {
  std::optional<std::string> tool;
  std::uint64_t args_bytes = 0;
  friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};

// A tool call starts: its name and the one-line display of its arguments.
struct ToolStart {
  std::string tool;
  std::string command;
  friend bool operator==(const ToolStart&, const ToolStart&) = default;
};

// A tool call ended: its display output and whether it succeeded.
struct ToolDone {
  std::string output;
  bool success = false;
  friend bool operator==(const ToolDone&, const ToolDone&) = default;
};

// Current generation speed of the running request.
struct TokenRate {
  double tok_per_sec = 0.0;
  friend bool operator==(const TokenRate&, const TokenRate&) = default;
};

// Estimated context tokens in use and the context size.
struct ContextUsage {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

// A warning or error for the user.
struct Warning {
  std::string message;
  // Something the user should know but need not act on (a feature that is
  // off, say): shown plainly, not as an alarm.
  bool notice = false;
  friend bool operator==(const Warning&, const Warning&) = default;
};

// The current turn or command is complete.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

// The local llama-server was restarted (count out of 3).
struct ServerRestarted {
  std::uint32_t count = 0;
  friend bool operator==(const ServerRestarted&, const ServerRestarted&) = default;
};

// Step mode: echo of the user's prompt.
struct UserPrompt {
  std::string text;
  friend bool operator==(const UserPrompt&, const UserPrompt&) = default;
};

// Step mode: the titles of the step plan, in order.
struct Plan {
  std::vector<std::string> items;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Step mode: the final diagnosis text.
struct Diagnosis {
  std::string text;
  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

// Step mode: a step begins.
struct StepStart {
  std::string step;
  std::string title;
  friend bool operator==(const StepStart&, const StepStart&) = default;
};

// Step mode: a step ended.
struct StepComplete {
  std::string step;
  std::string summary;
  std::string detail;
  StepStatus status = StepStatus::Pass;
  friend bool operator==(const StepComplete&, const StepComplete&) = default;
};

// Memory pressure seen by the memory monitor.
struct MemoryWarning {
  std::uint64_t pageout_rate = 0;
  double swap_used_mb = 0.0;
  std::optional<double> tok_per_sec;
  friend bool operator==(const MemoryWarning&, const MemoryWarning&) = default;
};

// The local model was replaced by another one.
struct ModelSwap {
  std::string from_model;
  std::string to_model;
  std::string reason;
  friend bool operator==(const ModelSwap&, const ModelSwap&) = default;
};

// A larger model could be used again.
struct PromotionAvailable {
  std::string to_model;
  friend bool operator==(const PromotionAvailable&, const PromotionAvailable&) = default;
};

// Output of a slash command of the terminal interface.
struct CommandOutput {
  std::string text;
  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// How a prompt was classified and routed, with the classification time in
// microseconds (64 bits hold more than half a million years).
struct Classification {
  router::RoutingDecision decision;
  classifier::ClassificationOutput classification;
  std::uint64_t classify_us = 0;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// The agent was pointed at another model.
struct ModelSwitch {
  std::string model;
  std::string reason;
  friend bool operator==(const ModelSwitch&, const ModelSwitch&) = default;
};

// The 21 kinds, in this order (renderers match on the kind).
using AgentEvent = std::variant<Text, Thinking, ToolProgress, ToolStart, ToolDone, TokenRate, ContextUsage, Warning,
                                Done, ServerRestarted, UserPrompt, Plan, Diagnosis, StepStart, StepComplete,
                                MemoryWarning, ModelSwap, PromotionAvailable, CommandOutput, Classification,
                                ModelSwitch>;

// The kind's name as written in code, e.g. "ToolStart" (for logs and tests).
std::string_view kind_name(const AgentEvent& ev);

// Anything that takes one event by value. A sink never waits, keeps the
// order of the calls and never fails towards the caller.
using EventSink = std::function<void(AgentEvent)>;

}  // namespace fennowl::agent
