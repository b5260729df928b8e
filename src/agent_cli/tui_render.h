// Terminal rendering of agent events: streamed answer text, dim reasoning,
// tool activity, warnings and the orchestration's notices.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent_events.h"
#include "agent/event_channel.h"
#include "base/runtime.h"

namespace fennowl::tui {

// What the rendering takes from the process settings (see `from_env`).
struct RenderSettings {
  bool color = true;   // ANSI colours; off when NO_COLOR is set (to anything, even empty) or stdout is no terminal
  bool debug = false;  // FENNOWL_DEBUG is set: "[DEBUG]" lines
  // Name of the model in use for the debug model line; empty or nullopt
  // prints no line. The terminal interface passes a reader of its
  // current-model cell.
  std::function<std::optional<std::string>()> model_name;

  // NO_COLOR, FENNOWL_DEBUG and FENNOWL_MODEL as the process settings
  // (settings.h) hold them now; the model name is read at each use.
  static RenderSettings from_env();
  // The same.
  static RenderSettings process();
};

// Rendering state of one drain (or of one one-shot run).
struct OutputState {
  OutputState() : OutputState(RenderSettings::process()) {}
  explicit OutputState(RenderSettings s) : debug(s.debug), settings(std::move(s)) {}

  bool thinking_open = false;  // dim reasoning is being written on the current line
  bool answer_open = false;    // answer text has been started and its line is not closed
  bool progress_open = false;  // a tool-progress line is on screen
  bool debug = false;
  bool model_shown = false;  // the debug model line was printed for this turn
  RenderSettings settings;
};

// Appends the terminal text of `ev` to `out`; true when the turn is complete
// (only for Done).
bool render_event(const agent::AgentEvent& ev, OutputState& st, std::string& out);

// Renders `ev` to `out` (one write, then a flush; errors are ignored).
bool print_event(const agent::AgentEvent& ev, OutputState& st, std::FILE* out = stdout);

// The printing sink of one-shot text runs: every event goes through
// `print_event` with one state shared by the copies of the sink.
agent::EventSink printing_sink(std::FILE* out = stdout, RenderSettings settings = RenderSettings::process());

// Whether the kind stops the waiting spinner (something visible arrived).
bool stops_spinner(const agent::AgentEvent& ev);

// Reads the agent-event channel and prints each event until the turn's Done
// or the channel's end. While nothing visible has arrived a spinner turns
// ("|", "/", "-", "\" one per `frame_interval`) and is erased with "\r \r".
// `rx` belongs to the caller, which awaits the call at once.
rt::Task<void> drain_until_complete(agent::EventReceiver& rx, std::FILE* out, RenderSettings settings,
                                    std::chrono::milliseconds frame_interval = std::chrono::milliseconds(120));

}  // namespace fennowl::tui
