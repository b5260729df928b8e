// What the command line chooses for the agent: the same for every agent of a
// session, from the parsed options to the agent object unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fennowl::agent {

inline constexpr std::uint32_t kDefaultMaxToolFailures = 3;

struct AgentSettings {
  // The request's "model" (for servers that route by it).
  std::string model_name = "local";
  // Consecutive failed tool calls that end a turn; kDefaultMaxToolFailures
  // when absent.
  std::optional<std::uint32_t> max_tool_failures;
  // Seconds a bash command may run.
  std::uint64_t bash_timeout = 60;
  // Bash commands run without the safety check.
  bool skip_permissions = false;

  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

}  // namespace fennowl::agent
