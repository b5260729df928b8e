/*
 * Runs the interactive loop: it prints a prompt, has one line read on a worker thread, parses it
 * into an action, and either answers that itself or sends a command to the agent task. After a
 * drained command it prints the agent's events until the turn completes, and only then prompts
 * again, so such a command must lead to a Done event or a closed channel, or the prompt never
 * comes back.
 */
#include "agent_cli/tui_run.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agent_cli/tui_input.h"
#include "agent_cli/tui_render.h"

// GCC 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch in large coroutines (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace fennowl::tui {

namespace {

// Flushes each time so that the text is on screen before the loop blocks on the line reader or
// waits for the agent.
void write(std::FILE* out, std::string_view text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
}

using orchestrator::TuiCommand;

// A send that finds the agent task gone is dropped without a message; the
// drain then returns at once on the closed channel.
rt::Task<void> send_and_drain(orchestrator::CommandSender commands, agent::EventReceiver& events,
                              std::FILE* out, TuiCommand cmd) {
  if (co_await commands.send(std::move(cmd))) {
    // Taken anew for each turn, so the drain works with the process settings as they are at that
    // moment.
    RenderSettings settings = RenderSettings::process();
    co_await drain_until_complete(events, out, std::move(settings));
  }
}

}  // namespace

// An empty but present argument string still selects the form with arguments; only nullopt drops
// it. Content "Do X" with arguments "a b" becomes "Execute the following skill with arguments: a
// b", a blank line, then "Do X".
std::string skill_prompt(const std::string& content, const std::optional<std::string>& arguments) {
  if (!arguments) return fmt::format("Execute the following skill:\n\n{}", content);
  return fmt::format("Execute the following skill with arguments: {}\n\n{}", *arguments, content);
}

rt::Task<Status> run(std::vector<skills::SkillDef> skills, agent::EventReceiver& events,
                     orchestrator::CommandSender commands, std::string project_name,
                     orchestrator::CurrentModel current_model, RunIo io) {
  std::FILE* out = io.out;
  auto* pool = io.blocking ? io.blocking : &orchestrator::blocking_pool();
  auto read_line = io.read_line ? io.read_line
                                : [](const std::function<std::string()>& name) { return read_input(name); };
  // The line reader receives this function on the worker thread, so get() must be callable from
  // there as well as from this coroutine. A null current_model gives an empty name.
  const std::function<std::string()> model_name = [current_model] {
    return current_model ? current_model->get() : std::string();
  };

  write(out, fmt::format("Working in {}. Ask me to read, write, or edit code.\n", project_name));

  for (;;) {
    write(out, "\n" + prompt_text(model_name(), color_enabled()));

    std::optional<std::string> line;
    try {
      // Capturing by reference is enough because this coroutine stays suspended, with both objects
      // alive in its frame, until the worker has finished.
      auto work = [&read_line, &model_name] { return read_line(model_name); };
      line = co_await rt::spawn_blocking(*pool, std::move(work));
    } catch (const std::exception& e) {
      co_return Error("The line reader failed", e.what());
    }

    InputAction action = parse_input(line ? std::optional<std::string_view>(*line) : std::nullopt, skills);
    if (action.is<InputAction::Eof>()) {
      TuiCommand quit = TuiCommand::Quit{};
      (void)co_await commands.send(std::move(quit));
      co_return Status{};
    }
    if (action.is<InputAction::Empty>()) continue;
    // Clear is sent without a drain, so the agent task must not answer it with a Done: that would
    // stay queued and end the next command's drain too early.
    if (action.is<InputAction::Clear>()) {
      TuiCommand clear = TuiCommand::Clear{};
      (void)co_await commands.send(std::move(clear));
      write(out, "Conversation cleared.\n");
      continue;
    }
    if (action.is<InputAction::Help>()) {
      write(out, help_text(skills));
      continue;
    }
    if (const auto* d = action.get_if<InputAction::Dump>()) {
      TuiCommand cmd = TuiCommand::Dump{d->argument};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
    if (const auto* cd = action.get_if<InputAction::Cd>()) {
      TuiCommand cmd = TuiCommand::ChangeDirectory{cd->path};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
    // Showing the directory has no command of its own; an empty path in ChangeDirectory stands for
    // it.
    if (action.is<InputAction::CdShow>()) {
      TuiCommand cmd = TuiCommand::ChangeDirectory{""};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
    if (const auto* m = action.get_if<InputAction::Model>()) {
      TuiCommand cmd = TuiCommand::SwitchModel{m->alias};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
    if (const auto* u = action.get_if<InputAction::UnknownCommand>()) {
      write(out, fmt::format("Unknown command /{}. Type /help to see available commands.\n", u->name));
      continue;
    }
    if (const auto* msg = action.get_if<InputAction::Message>()) {
      // Echoed before the command is sent, so the line stands above everything the turn prints.
      write(out, fmt::format("\n  You: {}\n", msg->text));
      TuiCommand cmd = TuiCommand::Message{msg->text};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
    if (const auto* sk = action.get_if<InputAction::Skill>()) {
      const skills::SkillDef* skill = nullptr;
      // The action carries only the skill's name. With duplicate names the first entry in the list
      // wins.
      for (const auto& s : skills)
        if (s.name == sk->name) {
          skill = &s;
          break;
        }
      if (!skill) {
        write(out, fmt::format("Unknown command /{}. Type /help to see available commands.\n", sk->name));
        continue;
      }
      // Read before anything is announced or sent, so a skill that cannot be read costs no turn
      // and the loop just prompts again.
      auto content = skills::read_skill_content(*skill);
      if (!content) {
        write(out, fmt::format("Error reading skill '{}': {}\n", sk->name, content.error()));
        continue;
      }
      write(out, fmt::format("\n  Skill: /{}\n", sk->name));
      // The agent task gets an ordinary message; the echo above names the skill instead of showing
      // the whole prompt.
      TuiCommand cmd = TuiCommand::Message{skill_prompt(*content, sk->arguments)};
      co_await send_and_drain(commands, events, out, std::move(cmd));
      continue;
    }
  }
}

}  // namespace fennowl::tui
