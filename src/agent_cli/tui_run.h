// The interactive terminal: prompt, one line read in raw mode on a blocking
// worker, slash commands and skills, commands to the agent task and the
// rendering of its events until each turn is complete.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/agent_task.h"
#include "base/error.h"
#include "agent/event_channel.h"
#include "agent_cli/orchestrator.h"
#include "base/runtime.h"
#include "agent/skills.h"

namespace fennowl::tui {

struct RunIo {
  // Reads one line (none at end of input), given a reader of the model name
  // for the prompt. Blocking. `tui::read_input` when empty.
  std::function<std::optional<std::string>(const std::function<std::string()>&)> read_line;
  // Where the line reader runs; `orchestrator::blocking_pool()` when null.
  rt::asio::thread_pool* blocking = nullptr;
  std::FILE* out = stdout;
};

// Runs until the input ends; then sends Quit. Fails only when the line
// reader itself fails. `events` belongs to the caller, which awaits the call
// at once.
rt::Task<Status> run(std::vector<skills::SkillDef> skills, agent::EventReceiver& events,
                     orchestrator::CommandSender commands, std::string project_name,
                     orchestrator::CurrentModel current_model, RunIo io = {});

// The prompt a skill runs as.
std::string skill_prompt(const std::string& content, const std::optional<std::string>& arguments);

}  // namespace fennowl::tui
