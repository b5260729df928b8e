// The tool definitions exactly as the model sees them.
#include "tools/chat_tools.h"

namespace fennowl::app {

namespace {

using nlohmann::json;

// Builds one entry of a schema's "properties": a type and a text for the model. The result is a
// plain object, so a caller can add further keys, as build() does with "items" for the edits
// array.
json prop(const char* type, const std::string& description) {
  return json{{"type", type}, {"description", description}};
}

// Wraps a tool in the function-calling envelope, with its arguments described as a JSON Schema
// object. The braced lists passed as properties become a JSON object because each element is a
// pair that starts with a string. The required names become an array, and each of them should also
// be a key of properties.
json tool(const char* name, const char* description, json properties, std::vector<std::string> required) {
  return json{{"type", "function"},
              {"function",
               {{"name", name},
                {"description", description},
                {"parameters", {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}}}};
}

// Assembles the array in the order the model receives it. The names and argument keys are what the
// model sends back in a call, so renaming one here also means changing the code that reads the
// call.
json build() {
  json tools = json::array();
  tools.push_back(tool(
      "read",
      "Read the contents of a file. Supports text files. Output is truncated to 2000 lines or 50KB (whichever is hit "
      "first). Use offset/limit for large files. When you need the full file, continue with offset until complete.",
      {{"path", prop("string", "Path to the file to read (relative or absolute)")},
       {"offset", prop("number", "Line number to start reading from (1-indexed)")},
       {"limit", prop("number", "Maximum number of lines to read")}},
      {"path"}));
  // Both arguments are required, so an empty file is asked for with an empty content string rather
  // than by leaving content out.
  tools.push_back(tool("write",
                       "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. "
                       "Automatically creates parent directories.",
                       {{"path", prop("string", "Path to the file to write (relative or absolute)")},
                        {"content", prop("string", "Content to write to the file")}},
                       {"path", "content"}));
  // Built on its own first, because prop() gives a type and a description but an array also needs
  // a schema for its elements.
  json edits = prop("array",
                    "One or more targeted replacements. Each edit is matched against the original file, not "
                    "incrementally. Do not include overlapping or nested edits.");
  // Each element is an object with both strings required. The inner required list stays a JSON
  // array, since its elements are plain strings and not name and value pairs.
  edits["items"] = {
      {"type", "object"},
      {"properties",
       {{"oldText", prop("string",
                         "Exact text for one targeted replacement. It must be unique in the original file and must "
                         "not overlap with any other edits[].oldText in the same call.")},
        {"newText", prop("string", "Replacement text for this targeted edit.")}}},
      {"required", {"oldText", "newText"}}};
  // The finished edits schema goes in as a value beside path, so "items" has to be set before this
  // call.
  tools.push_back(tool(
      "edit",
      "Edit a single file using exact text replacement. Every edits[].oldText must match a unique, non-overlapping "
      "region of the original file. If two changes affect the same block or nearby lines, merge them into one edit "
      "instead of emitting overlapping edits. Do not include large unchanged regions just to connect distant changes.",
      {{"path", prop("string", "Path to the file to edit (relative or absolute)")}, {"edits", edits}},
      {"path", "edits"}));
  // The default timeout in the text comes from the executor's constant, so the two stay equal. The
  // limits of 2000 lines and 50KB are plain words and have to be edited by hand if the real limits
  // change.
  tools.push_back(tool("bash",
                       "Execute a bash command in the current working directory. Returns stdout and stderr. Output is "
                       "truncated to last 2000 lines or 50KB (whichever is hit first). Optionally provide a timeout in "
                       "seconds.",
                       {{"command", prop("string", "Bash command to execute")},
                        {"timeout", prop("number", "Timeout in seconds (optional, default " +
                                                        std::to_string(ChatToolExecutor::defaultBashTimeoutSeconds) + ")")}},
                       {"command"}));
  // Just the pattern is required. The defaults of the other arguments stand in their descriptions
  // and not in a "default" key, so the code that runs the call has to apply them itself.
  tools.push_back(tool(
      "grep",
      "Search file contents for a pattern. Returns matching lines with file paths and line numbers. Uses ripgrep (rg) "
      "when available, falls back to grep. Output is truncated to 100 matches. Long lines are truncated to 500 chars.",
      {{"pattern", prop("string", "Search pattern (regex or literal string)")},
       {"path", prop("string", "Directory or file to search (default: current directory)")},
       {"glob", prop("string", "Filter files by glob pattern, e.g. '*.ts' or '**/*.spec.ts'")},
       {"ignoreCase", prop("boolean", "Case-insensitive search (default: false)")},
       {"literal", prop("boolean", "Treat pattern as literal string instead of regex (default: false)")},
       {"context", prop("number", "Number of lines to show before and after each match (default: 0)")},
       {"limit", prop("number", "Maximum number of matches to return (default: 100)")}},
      {"pattern"}));
  // One tool covers several actions, and the other arguments each belong to one of them. The
  // schema does not express that link: a call with action "open" and no target still satisfies it.
  // A new action has to be added to the action text, since that is where the model learns the
  // choices.
  tools.push_back(tool(
      "headless_browser",
      "Test web pages in a headless browser (a Chromium engine built into the app, no install needed). Use this to "
      "verify HTML/JS you wrote "
      "actually works: open the file, check console for JS errors, send key presses to test gameplay, read page text, "
      "or eval JS to inspect state. Iterate until the page has no errors and behaves correctly.",
      {{"action", prop("string",
                       "One of: open (load a file path or URL), console (dump console logs + JS errors), key (send a "
                       "keyboard event, e.g. ArrowRight), eval (run JS and return the result), text (page's visible "
                       "text), screenshot (save PNG to path)")},
       {"target", prop("string", "For open: file path (relative to cwd) or http(s) URL")},
       {"js", prop("string", "For eval: JavaScript to execute in the page")},
       {"key", prop("string", "For key: KeyboardEvent key value, e.g. ArrowUp, ArrowLeft, Enter, ' '")},
       {"path", prop("string", "For screenshot: output PNG path (default screenshot.png)")}},
      {"action"}));
  return tools;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference can be held. The
// language makes this first initialisation happen once even when several threads call together.
const json& agentTools() {
  static const json tools = build();
  return tools;
}

}  // namespace fennowl::app
