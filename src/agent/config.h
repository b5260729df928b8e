// The tool definitions sent with every chat-completions request.
#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>


namespace fennowl::config {

// The five tools offered to the model (read_file, write_file, edit_file,
// bash, ls), in the chat-completions function-calling form, as a JSON
// array, the bash tool's description stating its time-out (seconds). Built
// afresh on every call.
nlohmann::json tool_definitions(std::uint64_t bash_timeout_secs);

}  // namespace fennowl::config
