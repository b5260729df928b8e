// The JSON-lines event stream of one-shot runs (`-p --format json`): one
// compact JSON object per line with its keys in byte order, for other
// programs to read. Reasoning text is written raw between a
// {"event":"thinking_start"} and a {"event":"thinking_end"} line.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_events.h"

namespace fennowl::tui {

// The object written for an event, or nullopt for the kinds that have none
// (Thinking, ContextUsage, ServerRestarted). `tool_done_name` is the tool
// named in a "tool_done" record.
std::optional<nlohmann::json> json_event_object(const agent::AgentEvent& ev, std::string_view tool_done_name);

// `obj` written compactly, then "\n". Text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes.
std::string json_line(const nlohmann::json& obj);

// Writes the stream to one FILE. Each call writes its text with one write
// and then flushes; a failed write or flush is ignored.
class JsonEventWriter {
 public:
  explicit JsonEventWriter(std::FILE* out) : out_(out) {}

  void write_event(agent::AgentEvent ev);
  // Memory figures in GiB, each rounded to one decimal (halves away from 0).
  void write_hw_info(std::string_view chip, double ram_used_gb, std::string_view gpu_layers, double ram_total_gb);
  void write_system_prompt(std::string_view text);

 private:
  void emit(const std::string& text);

  std::FILE* out_;
  std::atomic<bool> in_thinking_{false};
  std::mutex tool_mu_;
  std::string last_tool_ = "bash";  // name of the latest ToolStart, reported by the next "tool_done"
};

// The process-wide writer on standard output.
void json_event(agent::AgentEvent ev);
void json_hw_info(std::string_view chip, double ram_used_gb, std::string_view gpu_layers, double ram_total_gb);
void json_system_prompt(std::string_view text);

// The JSON-lines sink of one-shot runs: `json_event` on standard output.
inline agent::EventSink json_lines_sink() { return [](agent::AgentEvent ev) { json_event(std::move(ev)); }; }

}  // namespace fennowl::tui
