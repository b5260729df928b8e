// The exported transcript and its file name.
#include "sessions/transcript.h"

#include <gtest/gtest.h>

namespace fennowl::app {
namespace {

TEST(Transcript, ReadsAsTheConversation) {
  ChatMessage answer = ChatMessage::assistant("Here it is.\n\n```cpp\nint x;\n```\n", std::nullopt, "let me see");
  answer.answer = AnswerInfo{};
  answer.answer->model = "qwen3.5-9b (LOCAL :8787)";
  // This message has neither text nor an answer, so the export expects a bare "## Assistant"
  // heading followed directly by the tool call.
  ChatMessage calls = ChatMessage::assistant("", std::vector<ToolCall>{{"c1", "bash", R"({"command":"ls"})"}});
  ChatMessage failed = ChatMessage::assistant("");
  failed.answer = AnswerInfo{};
  failed.answer->errorMessage = "request exceeds the available context size";
  // The tool output contains a run of three backticks, which would close an ordinary fence early,
  // so the expected fence around it has four.
  const std::vector<ChatMessage> messages = {
      ChatMessage::user("Hello, who are you?\n"),
      answer,
      calls,
      ChatMessage::tool("a ``` b\nc.txt", "c1"),
      ChatMessage::user("and now?"),
      failed,
  };
  // The title's line feed becomes a space, because a Markdown heading ends with its line. The
  // failed answer has no model name, so its heading has no parentheses.
  EXPECT_EQ(transcriptMarkdown("Hello,\nwho", messages, "Exported 2026-12-18"),
            "# Hello, who\n\n"
            "_Exported 2026-12-18_\n\n"
            "## You\n\nHello, who are you?\n\n"
            "## Assistant (qwen3.5-9b (LOCAL :8787))\n\n"
            "Thinking:\n\n```text\nlet me see\n```\n\n"
            "Here it is.\n\n```cpp\nint x;\n```\n\n"
            "## Assistant\n\n"
            "Tool call `bash`:\n\n```json\n{\"command\":\"ls\"}\n```\n\n"
            "### Tool result\n\n````text\na ``` b\nc.txt\n````\n\n"
            "## You\n\nand now?\n\n"
            "## Assistant\n\n**Failed:** request exceeds the available context size\n");
}

TEST(Transcript, FileNamesFileManagersTakeAsTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, who are you? Exchange 1.", "Hello, who are you Exchange 1"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
      {"  ..hidden..name..  ", "hidden.name"},
      {"tabs\tand\nlines\r\n", "tabs and lines"},
      {"rm -rf $HOME; `x` 'y' !z #1 & {a} [b]", "rm -rf HOME x y z 1 a b"},
      {"???", "Chat 1234"},
      {"", "Chat 1234"},
      {"Ünïcödé 🙂 chat", "Ünïcödé 🙂 chat"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFileStem(in, "Chat 1234"), want) << in;
  EXPECT_EQ(cleanFileStem(std::string(200, 'x'), "c").size(), 80u);  // one word: cut inside it
  // Longer names end with a whole word; a word ending at the 80th character stays.
  const std::string words = std::string(70, 'a') + " abcdefghijkl";
  // The text has 70 + 1 + 12 = 83 characters. The limit of 80 falls inside the second word, so the
  // whole word goes, with the space before it.
  EXPECT_EQ(cleanFileStem(words, "c"), std::string(70, 'a'));
  EXPECT_EQ(cleanFileStem(std::string(75, 'a') + " bcde fg", "c"), std::string(75, 'a') + " bcde");
  // A character of several code points is never split.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string emoji;
  for (int i = 0; i < 90; ++i) emoji += family;
  // One family is five code points in 18 bytes, so 80 of them make 1440 bytes. The limit thus
  // counts visible characters, not bytes or code points.
  EXPECT_EQ(cleanFileStem(emoji, "c").size(), 80 * family.size());
  EXPECT_EQ(cleanFileStem("ab" + std::string(100, '\xC3') , "c"), "ab");  // not UTF-8: replaced, then cut
}

}  // namespace
}  // namespace fennowl::app
