/*
 * Turns agent events into newline-delimited JSON on a C stream, with thinking text passed through
 * raw between a start and an end line. `write_event` first settles the thinking state, then looks
 * up the tool name, then has `json_event_object` build the object and `json_line` serialise it,
 * and `emit` writes and flushes the result. The open thinking block and the last started tool are
 * remembered between calls, so events must arrive in the order they happened. The free functions
 * at the end share one writer on stdout, and with it that state.
 */
#include "agent_cli/tui_json.h"

#include "agent_cli/router.h"

#include <cmath>

namespace fennowl::tui {

namespace {

using nlohmann::json;
using namespace agent;

// With no top entry the label is JSON null, so the key is still present in the output.
json top_label(const classifier::ClassifierResult& r) {
  const auto* t = r.top();
  return t == nullptr ? json(nullptr) : json(t->label);
}

json optional_string(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json optional_number(const std::optional<double>& d) { return d ? json(*d) : json(nullptr); }

// Halves round away from zero: 7.84 becomes 78.4, then 78, then 7.8, while 15.96 gives 16.0.
double round_tenth(double x) { return std::round(x * 10.0) / 10.0; }

}  // namespace

std::optional<json> json_event_object(const AgentEvent& ev, std::string_view tool_done_name) {
  // The branch is picked at compile time from the event's type. A type without a branch falls to
  // the last `else` and yields no object, without a compile error.
  return std::visit(
      [&](const auto& e) -> std::optional<json> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Text>) {
          return json{{"event", "text"}, {"content", e.text}};
        } else if constexpr (std::is_same_v<T, ToolProgress>) {
          return json{{"event", "tool_progress"}, {"args_bytes", e.args_bytes}, {"tool", optional_string(e.tool)}};
        } else if constexpr (std::is_same_v<T, ToolStart>) {
          return json{{"event", "tool_start"}, {"command", e.command}, {"tool", e.tool}};
        } else if constexpr (std::is_same_v<T, ToolDone>) {
          // The exit code is derived from `success` alone, so it is 0 or 1 and not the command's
          // own status. The name comes from the caller because this branch takes none from the
          // event.
          return json{{"event", "tool_done"},
                      {"exit_code", e.success ? 0 : 1},
                      {"output", e.output},
                      {"tool", tool_done_name}};
        } else if constexpr (std::is_same_v<T, TokenRate>) {
          return json{{"event", "token_rate"}, {"tok_per_sec", e.tok_per_sec}};
        } else if constexpr (std::is_same_v<T, Warning>) {
          return json{{"event", "warning"}, {"message", e.message}};
        } else if constexpr (std::is_same_v<T, Done>) {
          return json{{"event", "done"}, {"status", "complete"}};
        } else if constexpr (std::is_same_v<T, UserPrompt>) {
          return json{{"event", "user_prompt"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<T, Plan>) {
          return json{{"event", "plan"}, {"items", e.items}};
        } else if constexpr (std::is_same_v<T, Diagnosis>) {
          return json{{"event", "diagnosis"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<T, StepStart>) {
          return json{{"event", "step_start"}, {"step", e.step}, {"title", e.title}};
        } else if constexpr (std::is_same_v<T, StepComplete>) {
          return json{{"event", "step_complete"},
                      {"detail", e.detail},
                      {"status", to_string(e.status)},
                      {"step", e.step},
                      {"summary", e.summary}};
        } else if constexpr (std::is_same_v<T, MemoryWarning>) {
          return json{{"event", "memory_warning"},
                      {"pageout_rate", e.pageout_rate},
                      {"swap_used_mb", e.swap_used_mb},
                      {"tok_per_sec", optional_number(e.tok_per_sec)}};
        } else if constexpr (std::is_same_v<T, ModelSwap>) {
          return json{
              {"event", "model_swap"}, {"from_model", e.from_model}, {"reason", e.reason}, {"to_model", e.to_model}};
        } else if constexpr (std::is_same_v<T, PromotionAvailable>) {
          return json{{"event", "promotion_available"}, {"to_model", e.to_model}};
        } else if constexpr (std::is_same_v<T, CommandOutput>) {
          return json{{"event", "command_output"}, {"text", e.text}};
        } else if constexpr (std::is_same_v<T, Classification>) {
          return json{{"event", "classification"},
                      {"capability_top", top_label(e.classification.capability)},
                      {"classify_us", e.classify_us},
                      {"difficulty_top", top_label(e.classification.difficulty)},
                      {"intent_top", top_label(e.classification.intent)},
                      {"route", router::to_string(e.decision)}};
        } else if constexpr (std::is_same_v<T, ModelSwitch>) {
          return json{{"event", "model_switch"}, {"model", e.model}, {"reason", e.reason}};
        } else {
          // Thinking (written raw), ContextUsage, ServerRestarted.
          return std::nullopt;
        }
      },
      ev);
}

// The indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
// the newline added here is the only one. Ill-formed UTF-8 is replaced; the default handler would
// throw on it, for example on raw tool output.
std::string json_line(const json& obj) {
  std::string out = obj.dump(-1, ' ', false, json::error_handler_t::replace);
  out += '\n';
  return out;
}

// Flushes even for empty text, so a reader on a pipe sees each event at once. Write errors are
// ignored.
void JsonEventWriter::emit(const std::string& text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out_);
  (void)std::fflush(out_);
}

// Thinking "a", thinking "b", then Done gives the `thinking_start` line, "ab", a newline, the
// `thinking_end` line and the `done` line.
void JsonEventWriter::write_event(AgentEvent ev) {
  if (const auto* th = std::get_if<Thinking>(&ev)) {
    std::string out;
    // `exchange` returns the previous value, so only the first chunk of a block writes the start
    // line.
    if (!in_thinking_.exchange(true)) out = json_line(json{{"event", "thinking_start"}});
    out += th->text;
    emit(out);
    return;
  }
  std::string out;
  if (in_thinking_.exchange(false)) {
    // Raw thinking text need not end in a newline; without this one the end line would be glued to
    // it.
    out += '\n';
    out += json_line(json{{"event", "thinking_end"}});
  }
  std::string tool_name;
  {
    // The name is stored before it is copied, so a ToolStart updates it for the ToolDone that
    // follows. The lock covers only this name and is released before any output.
    std::lock_guard lk(tool_mu_);
    if (const auto* start = std::get_if<ToolStart>(&ev)) last_tool_ = start->tool;
    tool_name = last_tool_;
  }
  // An event without an object still closes an open thinking block, since `out` may already hold
  // the end line.
  if (auto obj = json_event_object(ev, tool_name)) out += json_line(*obj);
  if (!out.empty()) emit(out);
}

void JsonEventWriter::write_hw_info(std::string_view chip, double ram_used_gb, std::string_view gpu_layers,
                                    double ram_total_gb) {
  emit(json_line(json{{"event", "hw_info"},
                      {"chip", chip},
                      {"gpu_layers", gpu_layers},
                      {"ram_total_gb", round_tenth(ram_total_gb)},
                      {"ram_used_gb", round_tenth(ram_used_gb)}}));
}

void JsonEventWriter::write_system_prompt(std::string_view text) {
  emit(json_line(json{{"event", "system_prompt"}, {"text", text}}));
}

namespace {
// Built on the first call; C++ makes that initialisation thread-safe.
JsonEventWriter& stdout_writer() {
  static JsonEventWriter w(stdout);
  return w;
}
}  // namespace

void json_event(AgentEvent ev) { stdout_writer().write_event(std::move(ev)); }

void json_hw_info(std::string_view chip, double ram_used_gb, std::string_view gpu_layers, double ram_total_gb) {
  stdout_writer().write_hw_info(chip, ram_used_gb, gpu_layers, ram_total_gb);
}

void json_system_prompt(std::string_view text) { stdout_writer().write_system_prompt(text); }

}  // namespace fennowl::tui
