/*
 * Finds the user's home and data folders and builds the JSON that describes the tools. home looks
 * at the test override first, under its mutex, and otherwise returns a value read once from the
 * environment; fennowl_home builds on it. The tool definitions are put together by param and tool
 * and share no state with the folders.
 */
#include "config.h"

#include "utf8_text.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace fennowl::config {
namespace {


// The null test comes first, so the UTF-8 check is never handed a null pointer.
std::optional<std::string> checked_home(const char* v) {
  if (v == nullptr || !utf8_text::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// `active` is kept apart from `value` because an active override with no value means an unset
// HOME, which differs from having no override. Both are read and written under `mu`.
struct HomeOverride {
  std::mutex mu;
  bool active = false;
  std::optional<std::string> value;
};

HomeOverride& home_override() {
  static HomeOverride o;
  return o;
}

}  // namespace

std::optional<std::string> home() {
  {
    // The inner block releases the lock before the environment is read; the override's value is
    // copied out while the lock is still held.
    auto& o = home_override();
    std::lock_guard lock(o.mu);
    if (o.active) return o.value;
  }
  // Initialised once, even with several threads arriving together. An active override returns
  // earlier, so HOME may first be read only after the override is cleared.
  static const std::optional<std::string> from_env = checked_home(std::getenv("HOME"));
  return from_env;
}

void set_home_override_for_testing(std::optional<std::string> value) {
  auto& o = home_override();
  std::lock_guard lock(o.mu);
  o.active = true;
  // Going through c_str cuts the value at its first null byte, as a real environment value would
  // be.
  o.value = value ? checked_home(value->c_str()) : std::nullopt;
}

void clear_home_override_for_testing() {
  auto& o = home_override();
  std::lock_guard lock(o.mu);
  o.active = false;
  o.value.reset();
}

// With HOME=/home/u this gives /home/u/.fennowl.
Result<std::filesystem::path> fennowl_home() {
  auto h = home();
  if (!h) return Error("$HOME environment variable must be set");
  return std::filesystem::path(*h) / ".fennowl";
}

namespace {

// The JSON library turns a braced list of pairs that each start with a string into an object, so
// this is one object with two keys, not an array of arrays.
nlohmann::json param(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

nlohmann::json tool(const char* name, const char* description, nlohmann::json properties,
                    std::initializer_list<const char*> required) {
  // Starting from an explicit array makes a tool with no required parameters, such as ls, send []
  // rather than null.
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

// Each name in a tool's required list has to match a key of its properties, which nothing here
// checks. Parameters left out of that list, such as start_line, are optional to the model. The
// descriptions only inform the model: limits they state, like the 120 seconds of bash, are not
// applied by this function.
nlohmann::json tool_definitions() {
  auto tools = nlohmann::json::array();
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
  tools.push_back(tool("bash", "Execute a shell command. Times out after 120 seconds.",
                       {
                           {"command", param("string", "The shell command to execute")},
                       },
                       {"command"}));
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
