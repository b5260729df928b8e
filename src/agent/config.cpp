/*
 * Builds the JSON array that describes the tools a model may call. `tool_definitions` appends one
 * entry per tool, `tool` wraps name, description and parameter schema in the function-calling
 * envelope, and `param` makes the schema of a single parameter. The order of the calls is the
 * order in the array.
 */
#include "agent/config.h"

#include <initializer_list>
#include <string>

#include <fmt/format.h>

namespace fennowl::config {

namespace {

nlohmann::json param(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

// `required` names keys of `properties`. A parameter left out of it is optional to the model, as
// `start_line` is.
nlohmann::json tool(const char* name, std::string description, nlohmann::json properties,
                    std::initializer_list<const char*> required) {
  // Starts as an explicit array so that a tool with nothing required gets `[]` rather than null.
  auto req = nlohmann::json::array();
  for (const char* r : required) req.push_back(r);
  return {
      {"type", "function"},
      {"function",
       {
           {"name", name},
           {"description", description},
           {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}}},
       }},
  };
}

}  // namespace

nlohmann::json tool_definitions(std::uint64_t bash_timeout_secs) {
  auto tools = nlohmann::json::array();
  // The library turns a braced list into an object when each element is a pair that begins with a
  // string; that is how the properties become an object keyed by parameter name.
  tools.push_back(tool("read_file", "Read the contents of a file. Returns the file content with line numbers.",
                       {
                           {"path", param("string", "Path to the file to read (relative to project directory)")},
                           {"start_line", param("integer", "Optional start line (1-indexed)")},
                           {"end_line", param("integer", "Optional end line (1-indexed, inclusive)")},
                       },
                       {"path"}));
  tools.push_back(tool("write_file",
                       "Write content to a file. Creates parent directories if needed. Overwrites existing content.",
                       {
                           {"path", param("string", "Path to the file to write (relative to project directory)")},
                           {"content", param("string", "Content to write to the file")},
                       },
                       {"path", "content"}));
  tools.push_back(
      tool("edit_file", "Replace an exact string match in a file. The old_string must appear exactly once in the file.",
           {
               {"path", param("string", "Path to the file to edit (relative to project directory)")},
               {"old_string", param("string", "The exact string to find and replace (must be unique in the file)")},
               {"new_string", param("string", "The string to replace it with")},
           },
           {"path", "old_string", "new_string"}));
  // The number is the caller's and is only stated here, so it must be the limit the command is
  // really run with.
  tools.push_back(tool("bash", fmt::format("Execute a shell command. Times out after {} seconds.", bash_timeout_secs),
                       {
                           {"command", param("string", "The shell command to execute")},
                       },
                       {"command"}));
  // `path` is optional, hence the empty last list; `format_args_display` shows "." for a call
  // without it.
  tools.push_back(tool("ls", "List directory contents.",
                       {
                           {"path", param("string",
                                          "Path to the directory to list (relative to project directory). Defaults "
                                          "to current directory.")},
                       },
                       {}));
  return tools;
}

}  // namespace fennowl::config
