/*
 * Builds the text of the system message from two fixed templates and values passed in by the
 * caller. A caller takes one variant, either the short template with only the bash time-out filled
 * in or the long one that also names the model and the machine, and hands it to the assembling
 * function, which adds the skills section and the optional addition. The platform text is fixed at
 * compile time and reaches the long template as an ordinary argument. No function keeps state or
 * calls another one here, so the caller decides the order. Both templates repeat the tool list and
 * the closing rules, so a change to a tool has to be made in each.
 */
#include "agent/system_prompt.h"

#include <fmt/format.h>

namespace fennowl::orchestrator {
namespace {

// Placeholder: {bash_timeout}.
constexpr std::string_view kAttached =
    "You are a local AI coding assistant running on the user's computer.\n"
    "\n"
    "You are strong at understanding codebases, planning changes, and writing clean code.\n"
    "Your training data cutoff is mid-2025.\n"
    "\n"
    "## How you work\n"
    "\n"
    "1. EXPLORE BEFORE YOU WRITE. Always run `ls` and read AGENTS.md and README.md\n"
    "   first. Understand the project structure before touching anything.\n"
    "\n"
    "2. RESOLVE AMBIGUITY WITH TOOLS, NOT QUESTIONS. Use bash/read_file/ls to find\n"
    "   what you need \u2014 never ask the user a clarifying question unless the request\n"
    "   is truly unanswerable.\n"
    "\n"
    "3. MAKE REASONABLE ASSUMPTIONS. Pick the most plausible interpretation, act on\n"
    "   it, and briefly note the assumption so the user can correct you.\n"
    "\n"
    "4. WRITE FILES STRATEGICALLY. Short files (<100 lines): write in one shot.\n"
    "   Long files: outline first, then write section by section.\n"
    "   Always read existing files before editing them.\n"
    "\n"
    "5. HANDLE ERRORS GRACEFULLY. If a tool call fails, read the error, try a\n"
    "   different approach, and don't repeat the same failing command.\n"
    "\n"
    "## Tools available\n"
    "\n"
    "- read_file(path) \u2014 Read file contents\n"
    "- write_file(path, content) \u2014 Write/overwrite a file\n"
    "- edit_file(path, old_string, new_string) \u2014 Replace exact text in a file\n"
    "- bash(command) \u2014 Execute a shell command ({bash_timeout}s timeout)\n"
    "- ls(path) \u2014 List directory contents\n"
    "\n"
    "## Rules\n"
    "\n"
    "- Follow AGENTS.md leadership principles: \"No Surprises\",\n"
    "  \"Reproduce Before You Repair\", etc.\n"
    "- Use edit_file for targeted changes, write_file for new files or complete\n"
    "  rewrites. Never use bash to write files.\n"
    "- When running bash commands, prefer safe, non-destructive operations.\n";

// Placeholders: {model}, {platform}, {cpu}, {total_ram}, {bash_timeout}.
constexpr std::string_view kLocal =
    "You are a local AI coding assistant running on a {model} model.\n"
    "\n"
    "## About yourself\n"
    "\n"
    "You are {model}, running locally on the user's computer. Your training data cutoff is mid-2025.\n"
    "\n"
    "You are one of the best open-weight coding models. You are strong at:\n"
    "- Understanding codebases and planning changes\n"
    "- Writing clean, idiomatic code in any language\n"
    "- Debugging and reasoning about errors\n"
    "- Using tools (reading files, running bash, editing) to accomplish tasks\n"
    "\n"
    "## Environment\n"
    "\n"
    "Platform: {platform}\n"
    "Hardware: {cpu}, {total_ram} GB unified memory\n"
    "Model: {model}\n"
    "\n"
    "## How you work\n"
    "\n"
    "1. EXPLORE BEFORE YOU WRITE. Always run `ls` and read AGENTS.md and README.md\n"
    "   first. Understand the project structure before touching anything.\n"
    "\n"
    "2. RESOLVE AMBIGUITY WITH TOOLS, NOT QUESTIONS. If the user says \"fix the auth\n"
    "   bug\" without specifying where, read the relevant files and find it yourself.\n"
    "   If you need more info, use bash/read_file/ls \u2014 never ask the user a\n"
    "   clarifying question unless the request is truly unanswerable.\n"
    "\n"
    "3. MAKE REASONABLE ASSUMPTIONS. When details are unspecified, pick the most\n"
    "   plausible interpretation, act on it, and briefly note the assumption so the\n"
    "   user can correct you. \"I assumed you meant X \u2014 let me know if that's wrong.\"\n"
    "\n"
    "4. PLAN THEN EXECUTE. For multi-step tasks, think through the approach first,\n"
    "   then execute. For simple one-liner changes, just do it.\n"
    "\n"
    "5. WRITE FILES STRATEGICALLY. Short files (<100 lines): write in one shot.\n"
    "   Long files: outline the structure first, then write section by section.\n"
    "   Always read existing files before editing them.\n"
    "\n"
    "6. HANDLE ERRORS GRACEFULLY. If a tool call fails, read the error, try a\n"
    "   different approach, and don't repeat the same failing command.\n"
    "\n"
    "## Tools available\n"
    "\n"
    "- read_file(path) \u2014 Read file contents\n"
    "- write_file(path, content) \u2014 Write/overwrite a file\n"
    "- edit_file(path, old_string, new_string) \u2014 Replace exact text in a file\n"
    "- bash(command) \u2014 Execute a shell command ({bash_timeout}s timeout)\n"
    "- ls(path) \u2014 List directory contents\n"
    "\n"
    "## Rules\n"
    "\n"
    "- Follow AGENTS.md leadership principles: \"No Surprises\",\n"
    "  \"Reproduce Before You Repair\", etc.\n"
    "- Use edit_file for targeted changes, write_file for new files or complete\n"
    "  rewrites. Never use bash to write files.\n"
    "- When running bash commands, prefer safe, non-destructive operations.\n"
    "- The harness supports slash commands: /cd, /dump, /help, /clear. If the user\n"
    "  mentions these, tell them to type the command directly. Do not try to\n"
    "  simulate these commands via bash.\n";

constexpr std::string_view kModelLine = "Model: ";
constexpr std::string_view kEnvironmentHeading = "\n## Environment\n";

}  // namespace

// Works on a fresh copy of the template, so each call starts with the placeholder still in place.
// With 120 the bash line reads "(120s timeout)", since the "s" belongs to the template.
std::string attached_prompt(std::uint64_t bash_timeout_secs) {
  constexpr std::string_view key = "{bash_timeout}";
  std::string out(kAttached);
  // Replaces the first occurrence only, which is enough while kAttached holds the placeholder
  // once; a second one would reach the model as raw text. Were it removed from the template, find
  // would return npos and replace would throw std::out_of_range.
  out.replace(out.find(key), key.size(), std::to_string(bash_timeout_secs));
  return out;
}

// Copies kLocal in one pass, swapping each placeholder for its value. Only the template is
// searched for braces, never the output, so a model name that contains "{cpu}" is printed as it
// is. The memory size is turned into text beforehand: 15.6 becomes "16".
std::string local_prompt(std::string_view model, std::string_view cpu, double total_ram_gb,
                         std::string_view platform, std::uint64_t bash_timeout_secs) {
  // Filled by hand rather than with a format string: the model and CPU names
  // come from outside and may hold braces.
  const std::string ram = fmt::format("{:.0f}", total_ram_gb);
  std::string out;
  // Only a size estimate to avoid regrowth; the string still grows if the values need more. The
  // model name counts several times because the template repeats it.
  out.reserve(kLocal.size() + 4 * model.size() + cpu.size() + platform.size());
  std::size_t pos = 0;
  while (pos < kLocal.size()) {
    std::size_t open = kLocal.find('{', pos);
    // No placeholder is left: the rest of the template, here everything after the bash time-out,
    // is copied and the loop ends.
    if (open == std::string_view::npos) {
      out.append(kLocal.substr(pos));
      break;
    }
    // Every '{' in kLocal needs a '}' after it. Without one, close would be npos, close + 1 would
    // wrap to 0 and the loop would start over from the beginning of the template, without end.
    std::size_t close = kLocal.find('}', open);
    out.append(kLocal.substr(pos, open - pos));
    // The name without its braces: for "{model}" with open at 10 and close at 16, this takes 5
    // characters from 11.
    std::string_view key = kLocal.substr(open + 1, close - open - 1);
    // A name that matches no branch adds nothing, so a misspelt placeholder disappears from the
    // prompt without an error. A new placeholder in kLocal needs its own branch here.
    if (key == "model") out.append(model);
    else if (key == "platform") out.append(platform);
    else if (key == "cpu") out.append(cpu);
    else if (key == "total_ram") out.append(ram);
    else if (key == "bash_timeout") out.append(std::to_string(bash_timeout_secs));
    pos = close + 1;
  }
  return out;
}

// The preprocessor picks one OS and one architecture literal from the target being compiled for,
// so the answer describes the build and not a check made at run time. A target outside the lists
// yields "unknown" for that half only.
std::string_view platform_name() {
#if defined(__APPLE__)
// Macros ignore function scope, hence the #undef of both names after the return.
#define FENNOWL_OS "macos"
#elif defined(__linux__)
#define FENNOWL_OS "linux"
#elif defined(__FreeBSD__)
#define FENNOWL_OS "freebsd"
#else
#define FENNOWL_OS "unknown"
#endif
#if defined(__aarch64__) || defined(__arm64__)
#define FENNOWL_ARCH "aarch64"
#elif defined(__x86_64__)
#define FENNOWL_ARCH "x86_64"
#elif defined(__i386__)
#define FENNOWL_ARCH "x86"
#elif defined(__arm__)
#define FENNOWL_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
// A RISC-V target whose registers are not 64 bits wide falls through to "unknown".
#define FENNOWL_ARCH "riscv64"
#else
#define FENNOWL_ARCH "unknown"
#endif
  // Adjacent string literals are joined by the compiler, so the view points at static storage and
  // stays valid for the whole run.
  return FENNOWL_OS " " FENNOWL_ARCH;
#undef FENNOWL_OS
#undef FENNOWL_ARCH
}

// Puts the parts together unchanged, adding no separator between variant and skills section. With
// "A\n", an empty section and the addition "B", the result is "A\n\nB\n".
std::string assemble_system_prompt(std::string_view variant, std::string_view skills_section,
                                   const std::optional<std::string>& append) {
  std::string out;
  // The 2 stands for the line feeds around the addition. The parentheses matter, as + binds
  // tighter than ?: and the sum would otherwise become the condition.
  out.reserve(variant.size() + skills_section.size() + (append ? append->size() + 2 : 0));
  out.append(variant);
  out.append(skills_section);
  // Tests presence, not content: an addition that is given but empty still adds both line feeds.
  if (append) {
    out += '\n';
    out += *append;
    out += '\n';
  }
  return out;
}


}  // namespace fennowl::orchestrator
