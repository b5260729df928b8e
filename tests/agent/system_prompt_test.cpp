/*
 * Pins the text of the system prompt in its two variants and the way the final prompt is put
 * together. The attached variant needs only the command time-out, while the local one is also
 * filled with model, processor, memory and platform. Assembly then appends the skills section and
 * an optional addition, relying on the line feeds at the ends of the parts.
 */
#include "agent/system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fennowl::orchestrator {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kEmDash = "\xE2\x80\x94";

// Counts occurrences that do not overlap, moving on by the length of what was found. That text
// must not be empty, or the search would stay in one place for ever.
std::size_t count(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(SystemPrompt, AttachedVariant) {
  const std::string p = attached_prompt(60);
  EXPECT_THAT(std::string(p), StartsWith("You are a local AI coding assistant running on the user's computer.\n\n"
                                         "You are strong at understanding codebases"));
  EXPECT_THAT(std::string(p), EndsWith("\n## Rules\n\n"
                                       "- Follow AGENTS.md leadership principles: \"No Surprises\",\n"
                                       "  \"Reproduce Before You Repair\", etc.\n"
                                       "- Use edit_file for targeted changes, write_file for new files or complete\n"
                                       "  rewrites. Never use bash to write files.\n"
                                       "- When running bash commands, prefer safe, non-destructive operations.\n"));
  // The time-out commands really get (--bash-timeout).
  EXPECT_THAT(p, HasSubstr("- bash(command) " + kEmDash + " Execute a shell command (60s timeout)\n"));
  EXPECT_THAT(attached_prompt(7), HasSubstr(" Execute a shell command (7s timeout)\n"));
  EXPECT_THAT(std::string(p), HasSubstr("   what you need " + kEmDash + " never ask the user a clarifying"));
  // The exact numbers of dashes and lines guard the whole text, including parts not quoted here.
  // An edit that adds or removes a line has to change them too.
  EXPECT_EQ(count(p, kEmDash), 6u);
  EXPECT_EQ(count(p, "\n"), 39u);
  // The attached variant is given no model name and does not offer the slash commands; both belong
  // to the local variant.
  EXPECT_THAT(std::string(p), Not(HasSubstr("Model: ")));
  EXPECT_THAT(std::string(p), Not(HasSubstr("slash commands")));
}

TEST(SystemPrompt, LocalVariantFillsEveryPlaceholder) {
  std::string p = local_prompt("Qwen3-Coder-30B Q4_K_M", "Apple M2 Max", 32.0, "macos aarch64", 90);
  EXPECT_THAT(p, StartsWith("You are a local AI coding assistant running on a Qwen3-Coder-30B Q4_K_M model.\n\n"
                            "## About yourself\n\n"
                            "You are Qwen3-Coder-30B Q4_K_M, running locally on the user's computer. Your training data "
                            "cutoff is mid-2025.\n"));
  EXPECT_THAT(p, HasSubstr("\n## Environment\n\n"
                           "Platform: macos aarch64\n"
                           "Hardware: Apple M2 Max, 32 GB unified memory\n"
                           "Model: Qwen3-Coder-30B Q4_K_M\n\n"
                           "## How you work\n"));
  EXPECT_THAT(p, HasSubstr("   user can correct you. \"I assumed you meant X " + kEmDash +
                           " let me know if that's wrong.\"\n"));
  EXPECT_THAT(p, EndsWith("- The harness supports slash commands: /cd, /dump, /help, /clear. If the user\n"
                          "  mentions these, tell them to type the command directly. Do not try to\n"
                          "  simulate these commands via bash.\n"));
  EXPECT_THAT(p, HasSubstr("- bash(command) " + kEmDash + " Execute a shell command (90s timeout)\n"));
  // Placeholders are written in braces, so none left means that each was filled. This works only
  // because the values passed in have no braces themselves.
  EXPECT_EQ(count(p, "{"), 0u);
  EXPECT_EQ(count(p, kEmDash), 7u);
  EXPECT_EQ(count(p, "\n"), 60u);
}

TEST(SystemPrompt, LocalVariantTakesOutsideTextLiterally) {
  // Braces in a model or CPU name are not placeholders.
  std::string p = local_prompt("m{cpu}", "CPU {model} @ 3GHz", 8, "linux x86_64", 60);
  EXPECT_THAT(p, HasSubstr("Hardware: CPU {model} @ 3GHz, 8 GB unified memory\nModel: m{cpu}\n"));
}

TEST(SystemPrompt, MemoryIsRoundedToWholeGigabytes) {
  struct Case {
    double gb;
    std::string shown;
  };
  // Rounds to the nearest number and does not cut off: 31.6 becomes 32 and 15.2 becomes 15.
  // Anything below half a gigabyte is shown as 0.
  for (const Case& c : {Case{16.0, "16"}, Case{31.6, "32"}, Case{63.99, "64"}, Case{15.2, "15"}, Case{0.3, "0"}}) {
    EXPECT_THAT(local_prompt("m", "cpu", c.gb, "p", 60),
                HasSubstr("Hardware: cpu, " + c.shown + " GB unified memory\n"))
        << c.gb;
  }
}

TEST(SystemPrompt, PlatformNameOfThisBuild) {
  std::string_view p = platform_name();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p, "linux x86_64");
#elif defined(__APPLE__) && defined(__aarch64__)
  EXPECT_EQ(p, "macos aarch64");
#else
  // On other builds only the form is checked: two parts, system and processor, with one space
  // between them.
  EXPECT_EQ(count(p, " "), 1u);
#endif
}

TEST(SystemPrompt, Assembly) {
  // Both this text and the skills section end with a line feed. Assembly counts on it, as one more
  // line feed is then enough to make a blank line.
  const std::string variant(attached_prompt(60));
  const std::string skills = "\n# Available Skills\nUsers can invoke these by typing /skillname.\n- /deploy\n";

  // Nothing added: the variant exactly.
  EXPECT_EQ(assemble_system_prompt(variant, "", std::nullopt), variant);
  // Skills follow directly; their leading line feed makes the blank line.
  EXPECT_EQ(assemble_system_prompt(variant, skills, std::nullopt), variant + skills);
  EXPECT_THAT(assemble_system_prompt(variant, skills, std::nullopt),
              HasSubstr("non-destructive operations.\n\n# Available Skills\n"));
  // The addition goes last, after a blank line, with its own line feed.
  EXPECT_EQ(assemble_system_prompt(variant, "", std::string("Use nohup.")), variant + "\nUse nohup.\n");
  // With both present the skills come first, and the addition is joined to them exactly as it is
  // to the bare variant above.
  EXPECT_EQ(assemble_system_prompt(variant, skills, std::string("Use nohup.")), variant + skills + "\nUse nohup.\n");
  // An empty addition still adds its two line feeds.
  EXPECT_EQ(assemble_system_prompt(variant, "", std::string()), variant + "\n\n");
}


}  // namespace
}  // namespace fennowl::orchestrator
