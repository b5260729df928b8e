// Helpers shared by the orchestration's source files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "model_manifest.h"
#include "agent_cli/orchestrator.h"
#include "agent/skills.h"

namespace fennowl::orchestrator::detail {

// Writes `text` to `out` and flushes, so that it stays in order with the
// event output written by other writers of the same stream.
void say(std::FILE* out, std::string_view text);

// The global skills (under the user data folder) and the project's skills.
std::vector<skills::SkillDef> session_skills(const std::filesystem::path& project);

// Adds the sibling servers on the nine ports above `base_port` that are not
// yet listed and prints the "Available models" line when there is more than
// one route. `routes` belongs to the caller, which awaits the call at once.
rt::Task<void> publish_routes(std::vector<ModelRoute>& routes, model_manifest::Manifest manifest,
                              std::uint16_t base_port);

// The agent settings of an interactive session.
agent::AgentOptions agent_options(const RunSettings& settings, const std::string& url,
                                  const std::string& system_prompt, std::uint32_t ctx_size);

// The one-shot run of a session: its settings, the server's URL, the
// assembled system prompt, the effective context size and the routes.
PromptRun prompt_run(const RunSettings& settings, const std::string& url, const std::string& system_prompt,
                     std::uint32_t ctx_size, std::vector<ModelRoute> routes);

}  // namespace fennowl::orchestrator::detail
