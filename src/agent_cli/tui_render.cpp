/*
 * Turns agent events into terminal text. A renderer appends each event's text to a string and
 * records in OutputState which kind of line is still open; a printer writes that string to a FILE.
 * Two consumers sit on top: a sink that is handed events, and a coroutine that pulls them from a
 * channel and turns a spinner while it waits. What an event prints depends on the events before
 * it, so one stream must go through one OutputState in arrival order. Done clears the per-turn
 * flags and is what ends a drain.
 */
#include "agent_cli/tui_render.h"

#include <unistd.h>

#include "agent_cli/router.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "agent/settings.h"
#include "base/file_io.h"

namespace fennowl::tui {

namespace {

using namespace agent;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";
// The drain indexes this with frame % 4, so a change in the number of frames has to be made there
// too.
constexpr const char* kSpinnerFrames[] = {"|", "/", "-", "\\"};

void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
  if (color) out += style;
  out += text;
  if (color) out += kReset;
}

void warning_line(std::string& out, bool color, std::string_view text) {
  styled(out, color, kYellow, fmt::format("⚠ {}", text));
  out += '\n';
}

// Closes an open line: a line break, and the flag is cleared.
void close(std::string& out, bool& flag) {
  // A clear flag adds nothing, so callers can close every other kind of line unconditionally
  // without leaving blank lines.
  if (flag) {
    out += '\n';
    flag = false;
  }
}

}  // namespace

RenderSettings RenderSettings::from_env() {
  const auto& process = settings::process();
  RenderSettings s;
  // Colour codes only for a terminal: redirected output and log files get
  // plain text.
  s.color = !process.no_color() && ::isatty(STDOUT_FILENO) == 1;
  s.debug = process.debug();
  // Read at each use: the modes publish the model name after start-up.
  s.model_name = [] { return settings::process().model(); };
  return s;
}

RenderSettings RenderSettings::process() { return from_env(); }

// Written as a list of exclusions, so a kind newly added to AgentEvent stops the spinner unless it
// is named here. ToolProgress can be listed although it draws, because its text starts with a
// carriage return and a line erase that wipe the spinner frame.
bool stops_spinner(const AgentEvent& ev) {
  return !(std::holds_alternative<ToolProgress>(ev) || std::holds_alternative<TokenRate>(ev) ||
           std::holds_alternative<ContextUsage>(ev) || std::holds_alternative<UserPrompt>(ev) ||
           std::holds_alternative<Plan>(ev) || std::holds_alternative<Diagnosis>(ev) ||
           std::holds_alternative<StepStart>(ev) || std::holds_alternative<StepComplete>(ev));
}

bool render_event(const AgentEvent& ev, OutputState& st, std::string& out) {
  const bool color = st.settings.color;

  // Comes before the first answer or reasoning text of a turn. model_shown is set even when no
  // name was found, so the name is asked for once per turn. The check on model_name matters
  // because calling an empty std::function throws.
  if (st.debug && !st.model_shown && (std::holds_alternative<Text>(ev) || std::holds_alternative<Thinking>(ev))) {
    std::optional<std::string> model;
    if (st.settings.model_name) model = st.settings.model_name();
    if (model && !model->empty()) out += fmt::format("[DEBUG] model: {}\n", *model);
    st.model_shown = true;
  }

  // The branches are if constexpr because each one uses members that only its own event kind has;
  // a plain if would not compile for the others.
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Text>) {
          close(out, st.progress_open);
          close(out, st.thinking_open);
          // Only the first piece of an answer gets the line break and indent: "ab" followed by
          // "cd" yields "\n  abcd".
          if (!st.answer_open) {
            st.answer_open = true;
            out += "\n  ";
          }
          out += e.text;
        } else if constexpr (std::is_same_v<T, Thinking>) {
          close(out, st.progress_open);
          // The line break added here also ends an open answer line, so answer_open is cleared
          // directly; going through close would add a second break. The next Text then starts a
          // new indented line.
          if (!st.thinking_open) {
            st.thinking_open = true;
            st.answer_open = false;
            out += '\n';
          }
          // Every piece carries its own reset, so whatever event comes next starts in the normal
          // style.
          styled(out, color, kDim, e.text);
        } else if constexpr (std::is_same_v<T, ToolProgress>) {
          close(out, st.thinking_open);
          close(out, st.answer_open);
          st.progress_open = true;
          // Returns to the start of the line and erases to its end, so each progress event redraws
          // over the previous one, even when the new text is shorter. This is why thinking and
          // answer lines are closed first: their text would be erased.
          out += "\r\x1b[K  ";
          // For example, 1536 bytes are shown as "1.5 KiB"; until the tool's name is known the
          // line says "tool call".
          styled(out, color, kDim,
                 fmt::format("{} … {:.1f} KiB", e.tool ? *e.tool : std::string("tool call"),
                             static_cast<double>(e.args_bytes) / 1024.0));
        } else if constexpr (std::is_same_v<T, ToolStart>) {
          close(out, st.progress_open);
          close(out, st.thinking_open);
          close(out, st.answer_open);
          out += fmt::format("\n  {} {}\n", e.tool, e.command);
        } else if constexpr (std::is_same_v<T, ToolDone>) {
          const std::string_view marker = e.success ? "|" : "| x";
          file_io::for_each_line(
              e.output, [&](std::string_view line) { out += fmt::format("  {} {}\n", marker, line); },
              file_io::CarriageReturn::BeforeLineFeed);
        } else if constexpr (std::is_same_v<T, Warning>) {
          // A warning is a line of its own, never the tail of the answer.
          close(out, st.progress_open);
          close(out, st.thinking_open);
          close(out, st.answer_open);
          if (e.notice) {
            styled(out, color, kDim, e.message);
            out += '\n';
          } else {
            warning_line(out, color, e.message);
          }
        } else if constexpr (std::is_same_v<T, Done>) {
          // At most one of the three flags is set, since each kind that opens a line closes or
          // clears the other two, so a single break is enough.
          if (st.answer_open || st.thinking_open || st.progress_open) out += '\n';
          // That line break closed whatever line was open.
          st.answer_open = st.thinking_open = st.progress_open = false;
          // Matters for a state that outlives the turn, as in printing_sink: the next turn prints
          // its model line again.
          st.model_shown = false;
          return true;
        } else if constexpr (std::is_same_v<T, ServerRestarted>) {
          warning_line(out, color, fmt::format("llama-server restarted ({}/3). Retrying...", e.count));
        } else if constexpr (std::is_same_v<T, MemoryWarning>) {
          // Without a measured rate the suffix is left out entirely; a rate of 12.34 adds " tok/s:
          // 12.3".
          const std::string speed = e.tok_per_sec ? fmt::format(" tok/s: {:.1f}", *e.tok_per_sec) : std::string();
          warning_line(out, color,
                       fmt::format("Memory pressure: pageout_rate={}/s, swap={:.0f} MB{}", e.pageout_rate,
                                   e.swap_used_mb, speed));
        } else if constexpr (std::is_same_v<T, ModelSwap>) {
          out += fmt::format("Switched {} → {} — {}\n", e.from_model, e.to_model, e.reason);
        } else if constexpr (std::is_same_v<T, PromotionAvailable>) {
          out += fmt::format("System pressure has eased. You can switch back to {}.\n", e.to_model);
        } else if constexpr (std::is_same_v<T, CommandOutput>) {
          out += e.text;
          out += '\n';
        } else if constexpr (std::is_same_v<T, Classification>) {
          if (st.debug) {
            out += fmt::format("[DEBUG] classify ({} us): intent={} capability={} difficulty={}\n", e.classify_us,
                               classifier::top_display(e.classification.intent),
                               classifier::top_display(e.classification.capability),
                               classifier::top_display(e.classification.difficulty));
            out += fmt::format("[DEBUG] route: {}\n", router::to_string(e.decision));
          } else {
            styled(out, color, kDim, classifier::to_string(e.classification));
            styled(out, color, kDim, "Route: " + router::to_string(e.decision));
            out += '\n';
          }
        } else if constexpr (std::is_same_v<T, ModelSwitch>) {
          if (st.debug) {
            out += fmt::format("[DEBUG] switching to: {} ({})\n", e.model, e.reason);
          } else {
            styled(out, color, kDim, "Switching to " + e.model);
            out += '\n';
          }
        }
        // TokenRate, ContextUsage and the step-mode kinds show nothing here.
        return false;
      },
      ev);
}

bool print_event(const AgentEvent& ev, OutputState& st, std::FILE* out) {
  std::string text;
  const bool complete = render_event(ev, st, text);
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  return complete;
}

// Nothing here locks the shared state, so calls to the sink and its copies must not overlap. The
// FILE is borrowed and has to stay open as long as any copy may be called.
agent::EventSink printing_sink(std::FILE* out, RenderSettings settings) {
  auto st = std::make_shared<OutputState>(std::move(settings));
  return [st, out](AgentEvent ev) { (void)print_event(ev, *st, out); };
}

// Each call starts with a fresh state, so no open line or model flag carries over from an earlier
// turn. It returns right at Done, and anything queued behind that is left in the channel for the
// next call.
rt::Task<void> drain_until_complete(EventReceiver& rx, std::FILE* out, RenderSettings settings,
                                    std::chrono::milliseconds frame_interval) {
  OutputState st(std::move(settings));
  bool spinner = true;
  unsigned frame = 0;
  for (;;) {
    std::optional<AgentEvent> ev;
    if (spinner) {
      auto r = co_await rx.receive_for(frame_interval);
      if (r.status == EventReceiver::Status::Closed) co_return;
      if (r.status == EventReceiver::Status::Timeout) {
        // The carriage return draws each frame over the last: frame 5 has index 1 and shows "/".
        // When the unsigned counter wraps to 0 the sequence goes on unbroken, as its range is a
        // multiple of 4.
        const std::string s = fmt::format("\r{}", kSpinnerFrames[frame % 4]);
        (void)std::fwrite(s.data(), 1, s.size(), out);
        (void)std::fflush(out);
        ++frame;
        continue;
      }
      ev = std::move(r.event);
    } else {
      // With the spinner gone there is nothing to redraw, so this wait needs no timeout.
      ev = co_await rx.receive();
      if (!ev) co_return;
    }
    // Erasing has to come before printing, or the frame would stay in front of the event's text.
    // Once off, the spinner does not return during this call, however long the next event takes.
    // Done stops it too, so a turn without output leaves no frame behind.
    if (spinner && stops_spinner(*ev)) {
      (void)std::fwrite("\r \r", 1, 3, out);
      (void)std::fflush(out);
      spinner = false;
    }
    if (print_event(*ev, st, out)) co_return;
  }
}

}  // namespace fennowl::tui
