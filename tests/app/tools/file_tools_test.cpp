/*
 * Runs the agent's tools through ChatToolExecutor and compares the text and success flag that come
 * back, along with the tool definitions the model is given. The FileTools tests each get a fresh
 * temporary folder, and most calls go through run(), which turns a JSON object into the text that
 * execute() parses. The FileToolSecrets tests build their own folders and check which paths are
 * refused. The browser handler and the home override outlive a single test, so the tests that set
 * them also clear them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.h"
#include "test_support.h"
#include "tools/chat_tools.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileTools : public ::testing::Test {
 protected:
  // Dumps the arguments to text first, because execute() takes a string and parses it itself.
  // Input that is not valid JSON cannot be built this way and has to go to execute() directly.
  ToolResult run(std::string_view name, const json& args) { return ChatToolExecutor::execute(name, args.dump(), cwd); }
  std::string lines(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::string("line ") + std::to_string(i);
    return s;
  }

  test::TempDir dir;
  // Must stay below dir: members are initialized in the order they are declared, and this one
  // reads dir's path.
  std::string cwd = dir.path().string();
};

TEST_F(FileTools, DefinitionsInOrderWithTheirRequiredLists) {
  const json& tools = agentTools();
  // An ASSERT, not an EXPECT: the loop below runs to tools.size() and indexes expected with it, so
  // a seventh tool would read past the end.
  ASSERT_EQ(tools.size(), 6u);
  const std::vector<std::pair<std::string, json>> expected = {
      {"read", {"path"}},   {"write", {"path", "content"}}, {"edit", {"path", "edits"}},
      {"bash", {"command"}}, {"grep", {"pattern"}},          {"headless_browser", {"action"}}};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["type"], "function");
    EXPECT_EQ(tools[i]["function"]["name"], expected[i].first);
    EXPECT_EQ(tools[i]["function"]["parameters"]["required"], expected[i].second);
    EXPECT_EQ(tools[i]["function"]["parameters"]["type"], "object");
  }
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(tools[2]["function"]["parameters"]["properties"]["edits"]["items"]["required"],
            (json{"oldText", "newText"}));
  EXPECT_EQ(tools[4]["function"]["parameters"]["properties"].size(), 7u);
  // The descriptions tell the model what the tools do: the time-out a
  // command gets without one of its own, the engine the browser is.
  EXPECT_EQ(tools[3]["function"]["parameters"]["properties"]["timeout"]["description"],
            "Timeout in seconds (optional, default 120)");
  // Ties the constant to the number written in the description above, so changing either one alone
  // fails here.
  EXPECT_EQ(ChatToolExecutor::defaultBashTimeoutSeconds, 120);
  const std::string browser = tools[5]["function"]["description"];
  EXPECT_EQ(browser.find("WebKit"), std::string::npos) << browser;
  EXPECT_NE(browser.find("Chromium engine built into the app"), std::string::npos) << browser;
}

TEST_F(FileTools, DispatcherErrors) {
  // Arguments are raw text so that malformed input can be tried. Valid JSON that is not an object,
  // such as [1] or 42, gets the same parse error as empty text. A value of the wrong type counts
  // as missing (path 7), tool names are case-sensitive ("Read"), and one entry that is not an
  // object (the 3) turns down the whole edits list.
  struct Case {
    std::string name, args, output;
  } cases[] = {
      {"read", "{}", "Error: read requires a 'path' argument"},
      {"read", "[1]", "Error: could not parse tool arguments as JSON: [1]"},
      {"read", "", "Error: could not parse tool arguments as JSON: "},
      {"read", "42", "Error: could not parse tool arguments as JSON: 42"},
      {"read", R"({"path": 7})", "Error: read requires a 'path' argument"},
      {"Read", "{}", "Error: unknown tool 'Read'. Available: read, write, edit, bash, grep, headless_browser"},
      {"write", R"({"path":"a"})", "Error: write requires a 'content' argument (string)"},
      {"write", R"({"content":"a"})", "Error: write requires a 'path' argument"},
      {"edit", R"({"path":"a"})", "Error: edit requires a non-empty 'edits' array"},
      {"edit", R"({"path":"a","edits":[]})", "Error: edit requires a non-empty 'edits' array"},
      {"edit", R"({"path":"a","edits":[{"oldText":"x","newText":"y"}, 3]})",
       "Error: edit requires a non-empty 'edits' array"},
      {"bash", R"({"command":""})", "Error: bash requires a 'command' argument"},
      {"grep", R"({})", "Error: grep requires a 'pattern' argument"},
  };
  for (const auto& c : cases) {
    const auto r = ChatToolExecutor::execute(c.name, c.args, cwd);
    EXPECT_EQ(r.output, c.output) << c.name << " " << c.args;
    EXPECT_FALSE(r.success);
  }
}

TEST_F(FileTools, ResolvePath) {
  // Doubled and trailing slashes are dropped, but ".." and "~" stay as written. Folding ".." as
  // plain text could name a different file when the folder before it is a symbolic link.
  EXPECT_EQ(ChatToolExecutor::resolvePath("/etc//hosts/", "/w"), "/etc/hosts");
  EXPECT_EQ(ChatToolExecutor::resolvePath("a/b", "/w/"), "/w/a/b");
  EXPECT_EQ(ChatToolExecutor::resolvePath("../up", "/w"), "/w/../up");
  EXPECT_EQ(ChatToolExecutor::resolvePath("~/x", "/w"), "/w/~/x");
}

TEST_F(FileTools, ReadSelections) {
  test::write_file(dir / "big.txt", lines(1, 2500) + "\n");
  test::write_file(dir / "five.txt", lines(1, 5) + "\n");
  test::write_file(dir / "two.txt", "a\nb\n");
  test::write_file(dir / "empty.txt", "");
  // Neither byte can occur anywhere in valid UTF-8.
  test::write_file(dir / "bad.txt", "\xff\xfe");
  fs::create_directory(dir / "folder");
  const std::string p = cwd + "/";
  struct Case {
    json args;
    std::string output;
    bool success;
  } cases[] = {
      {{{"path", "big.txt"}}, lines(1, 2000) + "\n\n[500 more lines. Use offset=2001 to continue.]", true},
      {{{"path", "big.txt"}, {"offset", 2001}}, lines(2001, 2500), true},
      {{{"path", "big.txt"}, {"offset", 2001.0}, {"limit", 2.5}}, lines(2001, 2500), true},
      {{{"path", "five.txt"}, {"offset", 0}, {"limit", 2}}, lines(1, 2) + "\n\n[3 more lines. Use offset=3 to continue.]", true},
      {{{"path", "five.txt"}, {"offset", -5}}, lines(1, 5), true},
      {{{"path", "five.txt"}, {"offset", 10}}, "Error: offset 10 exceeds file length (5 lines)", false},
      {{{"path", "five.txt"}, {"offset", 2}, {"limit", 0}}, "\n\n[4 more lines. Use offset=2 to continue.]", true},
      {{{"path", "five.txt"}, {"offset", 2}, {"limit", -1}}, "\n\n[4 more lines. Use offset=2 to continue.]", true},
      {{{"path", "five.txt"}, {"offset", 9223372036854775807LL}}, "Error: offset 9223372036854775807 exceeds file length (5 lines)", false},
      {{{"path", "five.txt"}, {"offset", 3}, {"limit", 9223372036854775807LL}}, lines(3, 5), true},
      {{{"path", "two.txt"}}, "a\nb", true},
      {{{"path", "empty.txt"}}, "Error: offset 1 exceeds file length (0 lines)", false},
      {{{"path", "missing.txt"}}, "Error: file not found: " + p + "missing.txt", false},
      {{{"path", "folder"}}, "Error: cannot open file: " + p + "folder", false},
      {{{"path", "bad.txt"}}, "Error: file is not valid UTF-8: " + p + "bad.txt", false},
  };
  for (const auto& c : cases) {
    const auto r = run("read", c.args);
    EXPECT_EQ(r.output, c.output) << c.args.dump();
    EXPECT_EQ(r.success, c.success) << c.args.dump();
  }
}

TEST_F(FileTools, ReadCapsBytesAtACharacter) {
  // 49,999 ASCII bytes and a two-byte character across the 50,000 mark.
  test::write_file(dir / "wide.txt", std::string(49999, 'a') + "\u00e9" + std::string(10, 'b') + "\nnext\n");
  // The cut falls back to 49,999 bytes so the two-byte character is not split; 50,000 / 1024
  // rounds down to the 48KB in the message. Both notices appear, the byte one first.
  const auto r = run("read", {{"path", "wide.txt"}, {"limit", 1}});
  EXPECT_EQ(r.output, std::string(49999, 'a') + "\n\n[... truncated at 48KB ...]\n\n[1 more lines. Use offset=2 to continue.]");
}

TEST_F(FileTools, WriteMakesFoldersAndCounts) {
  const auto r = run("write", {{"path", "a/b/c.txt"}, {"content", "x\ny\n"}});
  // The line count is the number of newlines plus one, so "x\ny\n" counts as 3 and empty content
  // as 1. Read counts differently: it adds no line for a final newline.
  EXPECT_EQ(r.output, "Wrote 4 bytes (3 lines) to " + cwd + "/a/b/c.txt");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(test::read_file(dir / "a/b/c.txt"), "x\ny\n");
  EXPECT_EQ(run("write", {{"path", "e.txt"}, {"content", ""}}).output, "Wrote 0 bytes (1 lines) to " + cwd + "/e.txt");
  // Outside the working folder on purpose: paths are not confined.
  test::TempDir other;
  const auto up = run("write", {{"path", other.path().string() + "/o.txt"}, {"content", "\u00e9"}});
  EXPECT_EQ(up.output, "Wrote 2 bytes (1 lines) to " + other.path().string() + "/o.txt");
  // An existing script stays executable.
  test::write_file(dir / "run.sh", "old");
  fs::permissions(dir / "run.sh", fs::perms::owner_all);
  run("write", {{"path", "run.sh"}, {"content", "new"}});
  EXPECT_EQ(fs::status(dir / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // e.txt was written above as a regular file, so it cannot serve as a folder. Only the start of
  // the message is compared, as the reason after the colon is left open.
  const auto intoFile = run("write", {{"path", "e.txt/inner.txt"}, {"content", "x"}});
  EXPECT_FALSE(intoFile.success);
  EXPECT_TRUE(intoFile.output.starts_with("Error: cannot write file " + cwd + "/e.txt/inner.txt: ")) << intoFile.output;
}

TEST_F(FileTools, EditIsSequentialExactAndAllOrNothing) {
  const std::string original = "alpha beta\ngamma gamma gamma\n";
  test::write_file(dir / "f.txt", original);
  auto edit = [&](json edits) { return run("edit", {{"path", "f.txt"}, {"edits", std::move(edits)}}); };
  struct Case {
    json edits;
    std::string output;
  } failures[] = {
      {json::array({{{"oldText", "gamma"}, {"newText", "x"}}}), "Error: edits[0] oldText is not unique (found 3 occurrences)"},
      {json::array({{{"oldText", ""}, {"newText", "x"}}}), "Error: edits[0] missing 'oldText'"},
      {json::array({{{"oldText", "alpha"}}}), "Error: edits[0] missing 'newText'"},
      {json::array({{{"oldText", "alpha"}, {"newText", "A"}}, {{"oldText", "delta"}, {"newText", "D"}}}),
       "Error: edits[1] oldText not found in file"},
  };
  // The last case is the one that proves nothing is half done: its first edit matches, its second
  // does not, and the file must still hold the original text.
  for (const auto& c : failures) {
    const auto r = edit(c.edits);
    EXPECT_EQ(r.output, c.output);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(test::read_file(dir / "f.txt"), original) << "the file stays as it was";
  }
  // The second edit finds text that only the first one wrote.
  const auto r = edit(json::array({{{"oldText", "beta"}, {"newText", "delta"}}, {{"oldText", "delta"}, {"newText", ""}}}));
  // "beta" becomes "delta", which is then removed, leaving "alpha " with its space. An empty
  // newText is a valid deletion, whereas an empty oldText is reported as missing.
  EXPECT_EQ(r.output, "Applied 2 edit(s) to " + cwd + "/f.txt");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(test::read_file(dir / "f.txt"), "alpha \ngamma gamma gamma\n");
  // The letter "a" now occurs 8 times, twice in "alpha" and twice in each "gamma".
  EXPECT_EQ(edit(json::array({{{"oldText", "a"}, {"newText", "b"}}})).output.rfind("Error: edits[0] oldText is not unique", 0), 0u);
  EXPECT_EQ(run("edit", {{"path", "nope.txt"}, {"edits", json::array({{{"oldText", "a"}, {"newText", "b"}}})}}).output,
            "Error: file not found: " + cwd + "/nope.txt");
}

TEST_F(FileTools, BrowserWithoutHandlerIsNotAvailable) {
  // The handler is shared by the whole process, so it is cleared first to make the result
  // independent of earlier tests.
  ChatToolExecutor::setBrowserHandler(nullptr);
  const auto r = run("headless_browser", {{"action", "open"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.output.starts_with("Error: "));
  // Echoes the action and the folder, so the comparison below shows that both reach the handler
  // and that its result comes back unchanged.
  ChatToolExecutor::setBrowserHandler([](const json& args, const std::string& c, CommandChecks, const ToolCallStop*) {
    return ToolResult{args["action"].get<std::string>() + "@" + c, true};
  });
  EXPECT_EQ(run("headless_browser", {{"action", "text"}}), (ToolResult{"text@" + cwd, true}));
  ChatToolExecutor::setBrowserHandler(nullptr);
}

}  // namespace
}  // namespace fennowl::app

namespace fennowl::app {
namespace {

// The secret rule of the file tools: by name, wherever the path leads, and
// only while the checks are on.
TEST(FileToolSecrets, RefusedByNameWhereverThePathLeads) {
  test::TempDir dir;
  const std::string cwd = dir.path().string();
  for (const char* name : {".env", "config/.env.local", "service-account-prod.json", "plain.txt"})
    test::write_file(dir / name, "S\n");
  // A relative link target is resolved from the link's own folder. The link names look harmless,
  // so a check on the given name alone would let them through.
  fs::create_symlink(".env", dir / "alias");
  fs::create_symlink("config/.env.local", dir / "notes.txt");
  // The explicit length 9 keeps the zero byte and the ".txt" after it; without it the string would
  // end at ".env". The whole name ends in .txt, yet a call that takes a C string would open .env.
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {".env", true},        {"config/.env.local", true}, {"service-account-prod.json", true},
      {"alias", true},       {"notes.txt", true},         {std::string(".env\0.txt", 9), true},
      {"./config/../.env", true}, {"plain.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const char* tool : {"read", "write", "edit", "grep"}) {
      const json args = {
          {"path", c.path}, {"pattern", "S"}, {"content", "W\n"}, {"edits", {{{"oldText", "S"}, {"newText", "E"}}}}};
      // Writing "W\n" to plain.txt would leave the edit that follows no "S" to replace.
      if (std::string_view(tool) == "write" && !c.refused) continue;  // keeps the file for the others
      const auto r = ChatToolExecutor::execute(tool, args.dump(), cwd);
      // Compares two booleans, so it also fails when plain.txt is refused. A grep without a match
      // is fine here, which matters because the edit has already turned that file's "S" into "E".
      EXPECT_EQ(r.output.starts_with("Error: refused: "), c.refused) << tool << ": " << r.output;
      EXPECT_TRUE(!c.refused || !r.success) << tool;
    }
  }
  // Shows that the refused write and edit calls, including those through the links, left the
  // targets untouched.
  EXPECT_EQ(test::read_file(dir / ".env"), "S\n");
  EXPECT_EQ(test::read_file(dir / "config/.env.local"), "S\n");
  // Without the checks the tools read and write them as any file.
  EXPECT_EQ(ChatToolExecutor::execute("read", R"({"path":"alias"})", cwd, CommandChecks::off).output, "S");
  EXPECT_TRUE(ChatToolExecutor::execute("write", R"({"path":".env","content":"W"})", cwd, CommandChecks::off).success);
  EXPECT_EQ(test::read_file(dir / ".env"), "W");
}

// One rule for every file tool: a hard link to a closed file that read
// refuses is not shown by grep either, whether named or found in a folder.
TEST(FileToolSecrets, GrepHidesWhatReadRefuses) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  // Set before any tool runs, so that the .ssh folder made below counts as the one in the user's
  // home.
  paths::set_home_override_for_testing(home.string());
  test::write_file(home / ".ssh/id_rsa", "PRIVATE-KEY-MARKER\n");
  test::write_file(dir / "proj/plain.txt", "PRIVATE-KEY-MARKER in the open\n");
  // A hard link is a second name for the same file, with no target path to follow, so neither the
  // name notes.txt nor resolving links gives it away. Both names must be on one file system, hence
  // the shared temporary folder.
  fs::create_hard_link(home / ".ssh/id_rsa", dir / "proj/notes.txt");
  const std::string cwd = (dir / "proj").string();

  const auto read = ChatToolExecutor::execute("read", R"({"path":"notes.txt"})", cwd);
  EXPECT_TRUE(read.output.starts_with("Error: refused: ")) << read.output;
  const auto found = ChatToolExecutor::execute("grep", R"({"pattern":"PRIVATE-KEY-MARKER"})", cwd);
  // The hit in plain.txt proves that the search ran; otherwise the missing notes.txt below would
  // mean nothing.
  EXPECT_NE(found.output.find("plain.txt"), std::string::npos) << found.output;
  EXPECT_EQ(found.output.find("notes.txt"), std::string::npos) << found.output;
  // The pattern is shorter than the marker, so a message that merely repeats the pattern cannot be
  // mistaken for leaked content.
  const auto named = ChatToolExecutor::execute("grep", R"({"pattern":"PRIVATE","path":"notes.txt"})", cwd);
  EXPECT_EQ(named.output.find("PRIVATE-KEY-MARKER"), std::string::npos) << named.output;
  paths::clear_home_override_for_testing();
}

}  // namespace
}  // namespace fennowl::app
