// The tool definitions sent with every chat-completions request.
#pragma once
#include <nlohmann/json.hpp>


namespace fennowl::config {

// The five tools offered to the model (read_file, write_file, edit_file,
// bash, ls), in the chat-completions function-calling form, as a JSON
// array. Built afresh on every call.
nlohmann::json tool_definitions();

}  // namespace fennowl::config
