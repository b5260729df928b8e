// Text shaping of the agent turn loop: what the model sees of a tool result,
// what the user sees of a tool call and its output, and the context estimate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/llm.h"

namespace fennowl::agent {

inline constexpr std::size_t kMaxLinesForModel = 2000;
inline constexpr std::size_t kMaxBytesForModel = 64000;
inline constexpr std::size_t kDisplayLines = 20;
inline constexpr std::uint64_t kBytesPerToken = 4;

// What the model sees of a tool result: more than 2000 lines become the first
// and last ten with a marker; more than 64000 bytes are cut at a character
// boundary with "\n...(truncated)".
std::string truncate_for_context(std::string_view text);

// What the front end shows of a finished tool call.
std::string format_tool_output_for_display(std::string_view name, const nlohmann::json& args,
                                           std::string_view output);

// One-line display of a tool call's arguments.
std::string format_args_display(std::string_view name, const nlohmann::json& args);

// Estimated tokens of a conversation: per message, the bytes of its content,
// tool names and argument texts, divided by four (rounded down), summed.
std::uint64_t context_estimate(const std::vector<llm::Message>& messages);

}  // namespace fennowl::agent
