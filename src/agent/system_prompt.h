// The built-in system prompt: the text the agent puts first in every
// conversation, and how it is assembled with the skills section and the
// user's own addition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennowl::orchestrator {

// The prompt used against a server the agent did not start. Its bash line
// states the time-out bash commands run under (--bash-timeout, seconds).
std::string attached_prompt(std::uint64_t bash_timeout_secs);

// The prompt used when the agent runs its own llama-server. `model` is the
// display name of the selected model (its name, a space and its quant),
// `cpu` the processor name, `total_ram_gb` the machine's memory in GB
// (printed rounded to a whole number), `platform` the OS and architecture,
// `bash_timeout_secs` the time-out of bash commands.
std::string local_prompt(std::string_view model, std::string_view cpu, double total_ram_gb,
                         std::string_view platform, std::uint64_t bash_timeout_secs);

// The OS and architecture of this build, e.g. "macos aarch64", "linux x86_64".
std::string_view platform_name();

// The system message: the variant text, then the skills section (empty or
// beginning with a line feed), then, when given, a line feed, the addition
// and a line feed.
std::string assemble_system_prompt(std::string_view variant, std::string_view skills_section,
                                   const std::optional<std::string>& append);

}  // namespace fennowl::orchestrator
