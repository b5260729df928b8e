/*
 * Supplies the fixed texts that frame a model request and joins the system prompt with the tool
 * definitions into one head. requestHead() puts the working folder between its own opening
 * sentence and systemPromptTail(), which is why the tail begins with a blank line. The texts are
 * function-local statics handed out by reference, so they are built on first use and stay valid
 * until the program ends.
 */
#include "chatui/chat_prompts.h"

#include "sessions/chat_session.h"
#include "tools/chat_tools.h"

namespace fennowl::app::chatui::prompts {

// The tools are listed by hand here, while their definitions come from agentTools(): a tool added
// or renamed there does not change this text.
const std::string& systemPromptTail() {
  // After the working folder, from a blank line on.
  static const std::string text = "\n\n" R"(Available tools: read, write, edit, bash, grep, headless_browser.
- Use `read` to examine files instead of cat or sed.
- Use `write` to create or overwrite files.
- Use `edit` for precise changes to existing files.
- Use `bash` to run shell commands (build, test, open files, etc.).
- Use `grep` to search file contents.
- Use `headless_browser` to TEST any web page you write: open the
  file, check console for JS errors, send keys, eval JS to verify
  behavior. After writing HTML/JS, always test it this way and fix
  what you find before declaring it done.

When the user asks you to implement something, use the tools to do the work.
When you are done, provide a brief summary of what you did.
Do not describe what you plan to do — just do it.)";
  return text;
}

const std::string& planningPrompt() {
  static const std::string text = R"(You are a planning agent. Produce a detailed implementation plan for the user's request.
The plan will be executed by a less capable local model that has access to file-system tools
(read, write, edit, bash, grep).

Your plan must be precise and actionable:
- Name every file to be created or modified, with its path relative to the working directory
- Name every function, class, struct, or method to be implemented
- Specify the exact behavior and signature of each function
- Include error-handling requirements
- Specify dependencies between steps (what must exist before what)
- Order the steps so they can be executed sequentially, one file at a time
- Include a verification step at the end (build, test, or run)

Do NOT implement anything yourself. Do NOT use tools. Only produce the plan as text.)";
  return text;
}

const std::string& implementMessage() {
  static const std::string text =
      "Implement the plan above precisely. Create every file and function described. Follow every detail \u2014 "
      "file paths, function names, signatures, error handling. Use the tools to write code, run builds, and "
      "verify your work.";
  return text;
}

ContextKeeper::Head requestHead(const std::shared_ptr<ChatSession>& session) {
  // A null session and a session with an empty folder both take the default folder.
  const std::string wd = session && !session->workingDirectory.empty() ? session->workingDirectory
                                                                       : ChatSession::defaultWorkingDirectory();
  // Converted once, on the first call; later calls reuse the list, so a later change in what
  // agentTools() returns would not show up here.
  static const std::vector<nlohmann::json> tools = [] {
    std::vector<nlohmann::json> out;
    for (const auto& d : agentTools()) out.push_back(d);
    return out;
  }();
  // For the folder /home/a/game the prompt reads "Your working directory is: /home/a/game", then a
  // blank line, then "Available tools: ...".
  return {{ChatMessage::system("You are a coding assistant with access to tools. Your working directory is: " + wd +
                               systemPromptTail())},
          tools};
}

}  // namespace fennowl::app::chatui::prompts
