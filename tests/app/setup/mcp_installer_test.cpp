/*
 * Runs the installer that registers the fennowl-mcp program under "mcpServers" in the user's
 * .claude.json, using real files in temporary folders. A typical test writes a starting file,
 * calls install(), and then compares the file's bytes, its mode and the names left in its folder.
 * install() returns nothing on success and a message on failure, and after a refusal the old
 * content must still be there. The cases that need fewer rights or a file-size limit call
 * install() in a forked child, which sends the message back through a pipe, while the parent
 * checks the files.
 */
#include "setup/mcp_installer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/bundle.h"
#include "test_support.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// No test creates a program at this path: install() has to write it into the settings without
// asking that it exists.
const std::string kBinary = "/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp";

// Compared byte for byte, so the two-space indent and the final line feed are part of what is
// expected of a newly written file.
const std::string kOnlyEntry =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"fennowl\": {\n"
    "      \"command\": \"/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp\"\n"
    "    }\n"
    "  }\n"
    "}\n";

// Follows symbolic links, as stat does. The mask drops the file type bits and keeps the
// permission, set-id and sticky bits. The struct starts zeroed, so after a failed stat the result
// is 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Runs `body` in a child process and returns what it wrote to its pipe; the
// child may lower its privileges or limits without touching the tests.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The body works on a copy of the parent's memory, so a failed expectation inside it would not
    // reach the parent's test result. It must return what it learned as text; changes to files on
    // disk are seen by both processes.
    const std::string out = body();
    // _exit ends the child at once, without running exit handlers or flushing output buffers
    // copied from the parent. A normal return would carry on with the remaining tests in a second
    // process.
    [[maybe_unused]] const auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has to give up its own write end before this loop. read() reports the end of the
  // data when no process holds that end open, so the loop would otherwise wait forever.
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Reaps the child so that no zombie process stays behind. A child that dies before writing gives
  // an empty string, which matches none of the messages the tests expect.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Directory iteration has no defined order, hence the sort. Names starting with a dot are
// included, so a temporary file left beside the settings shows up here.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MCPInstaller, PathsComeFromHomeAndBundle) {
  EXPECT_EQ(MCPInstaller::claudeConfigPath("/home/ann"), "/home/ann/.claude.json");
  EXPECT_EQ(MCPInstaller::mcpBinaryPath(Bundle("/Apps/Fennowl.app")), kBinary);
  // forUser must combine the two static paths checked above, so that both ways of building an
  // installer agree.
  const auto installer = MCPInstaller::forUser("/home/ann", Bundle("/Apps/Fennowl.app"));
  EXPECT_EQ(installer.configPath(), "/home/ann/.claude.json");
  EXPECT_EQ(installer.binaryPath(), kBinary);
}

TEST(MCPInstaller, AMissingRegisteredProgramIsOnlyAnAbsolutePathToNothing) {
  TempDir dir;
  // An empty file is enough for the second case: the check asks whether something exists at the
  // path, not whether it can run.
  write_file(dir / "fennowl-mcp", "");
  const std::string gone = (dir / "gone" / "fennowl-mcp").string();
  // Just the first case yields a path. A bare command name is no proof of a missing program, and a
  // command, entry or file of the wrong shape yields nothing instead of an error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"mcpServers": {"fennowl": {"command": ")" + gone + R"("}}})", gone},
      {R"({"mcpServers": {"fennowl": {"command": ")" + (dir / "fennowl-mcp").string() + R"("}}})", std::nullopt},
      {R"({"mcpServers": {"fennowl": {"command": "fennowl-mcp"}}})", std::nullopt},  // found on PATH
      {R"({"mcpServers": {"fennowl": {"command": 7}}})", std::nullopt},
      {R"({"mcpServers": {"fennowl": "x"}})", std::nullopt},
      {R"({"mcpServers": {}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    write_file(dir / ".claude.json", text);
    EXPECT_EQ(MCPInstaller(dir / ".claude.json", kBinary).missingRegisteredProgram(), want);
  }
  // Without a settings file nothing is registered, so nothing can be missing.
  EXPECT_EQ(MCPInstaller(dir / "none.json", kBinary).missingRegisteredProgram(), std::nullopt);
}

TEST(MCPInstaller, WritesOnlyTheEntryWhenThereIsNothingToKeep) {
  // No file, an empty one and one of white space all start from {}.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>(""),
                                                  std::optional<std::string>(" \n\t\r\n")}) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    // The unset optional leaves the folder empty, which is different from the second round's file
    // of zero bytes.
    if (before) write_file(installer.configPath(), *before);
    EXPECT_FALSE(installer.isInstalled());
    EXPECT_EQ(installer.install(), std::nullopt);
    EXPECT_EQ(read_file(installer.configPath()), kOnlyEntry);
    EXPECT_TRUE(installer.isInstalled());
    // The mode is checked in the first round alone, because in the others write_file created the
    // file and its mode is kept.
    if (!before) {
      EXPECT_EQ(modeOf(installer.configPath()), 0600u) << "a new file holds the user's settings";
    }
    EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{".claude.json"}) << "no temporary file is left";
  }
}

// Every other setting and server stays, in the file's order; the entry is
// added after the other servers; the file's last line feed, or its lack,
// stays as it was.
TEST(MCPInstaller, KeepsEveryOtherSettingAndServerInTheFilesOrder) {
  // The keys are out of alphabetical order on purpose: "zeta" before "alpha", "other" before
  // "aaa". A JSON type that sorts its keys would pass a comparison of values but fail this one of
  // bytes.
  const std::string before =
      R"({"zeta": [1, 2.5, "x", null], "alpha": {"nested": true}, "numStartups": 42,
                 "mcpServers": {"other": {"command": "/bin/other", "args": ["-v"]},
                                "aaa": {"type": "http", "url": "http://127.0.0.1:9"}}})";
  // Order and values survive but the layout does not: the whole file is written again with a
  // two-space indent, and even short arrays are spread over several lines.
  const std::string after =
      "{\n"
      "  \"zeta\": [\n"
      "    1,\n"
      "    2.5,\n"
      "    \"x\",\n"
      "    null\n"
      "  ],\n"
      "  \"alpha\": {\n"
      "    \"nested\": true\n"
      "  },\n"
      "  \"numStartups\": 42,\n"
      "  \"mcpServers\": {\n"
      "    \"other\": {\n"
      "      \"command\": \"/bin/other\",\n"
      "      \"args\": [\n"
      "        \"-v\"\n"
      "      ]\n"
      "    },\n"
      "    \"aaa\": {\n"
      "      \"type\": \"http\",\n"
      "      \"url\": \"http://127.0.0.1:9\"\n"
      "    },\n"
      "    \"fennowl\": {\n"
      "      \"command\": \"/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp\"\n"
      "    }\n"
      "  }\n"
      "}";
  // One round has no final line feed and the other has one. A file with content keeps its own
  // ending, while a file started from nothing gets a line feed.
  for (const std::string ending : {"", "\n"}) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    write_file(installer.configPath(), before + ending);
    ASSERT_EQ(installer.install(), std::nullopt);
    EXPECT_EQ(read_file(installer.configPath()), after + ending);
    // Installing again changes nothing.
    ASSERT_EQ(installer.install(), std::nullopt);
    // The second install reads the first one's output, so this also shows that the entry is not
    // added twice and that no line feeds pile up.
    EXPECT_EQ(read_file(installer.configPath()), after + ending);
  }
}

TEST(MCPInstaller, ReplacesAnOlderEntryOrAServersValueThatIsNoObject) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string entry = R"({"command":"/Apps/Fennowl.app/Contents/MacOS/fennowl-mcp"})";
  // The old entry is replaced as a whole, not merged: its "args" and "env" disappear. A
  // "mcpServers" value that is null, an array or a string gives way to a new object, while the
  // neighbouring "k" stays.
  const std::vector<Case> cases{
      {R"({"mcpServers": {"fennowl": {"command": "/old/fennowl-mcp", "args": ["x"], "env": {}}}})",
       R"({"mcpServers":{"fennowl":)" + entry + "}}"},
      {R"({"mcpServers": null, "k": 1})", R"({"k":1,"mcpServers":{"fennowl":)" + entry + "}}"},
      {R"({"mcpServers": [1, 2]})", R"({"mcpServers":{"fennowl":)" + entry + "}}"},
      {R"({"mcpServers": "none"})", R"({"mcpServers":{"fennowl":)" + entry + "}}"},
  };
  for (const auto& c : cases) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    write_file(installer.configPath(), c.before);
    ASSERT_EQ(installer.install(), std::nullopt) << c.before;
    // nlohmann::json sorts object keys, so "k" comes before "mcpServers" here although the file
    // had it second. This comparison is about content; order is covered by the test before.
    EXPECT_EQ(nlohmann::json::parse(read_file(installer.configPath())).dump(), c.after) << c.before;
  }
}

TEST(MCPInstaller, AnyValueOfTheEntryCountsAsInstalled) {
  // The key's presence decides, whatever its value: null, another program's path and a number all
  // count.
  for (const std::string_view text : {R"({"mcpServers": {"fennowl": null}})",
                                 R"({"mcpServers": {"fennowl": {"command": "/elsewhere"}}})",
                                 R"({"mcpServers": {"fennowl": 3}})"}) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    write_file(installer.configPath(), std::string(text));
    EXPECT_TRUE(installer.isInstalled()) << text;
    EXPECT_EQ(read_file(installer.configPath()), text) << "checking never writes";
  }
  // The name must be a key of the "mcpServers" object in a top-level object. A string in an array,
  // a key at the top level and an object wrapped in an array do not count.
  for (const std::string_view text : {R"({"mcpServers": {"other": {}}})", R"({"mcpServers": ["fennowl"]})",
                                 R"({"fennowl": {}})", R"([{"mcpServers": {"fennowl": {}}}])"}) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    write_file(installer.configPath(), std::string(text));
    EXPECT_FALSE(installer.isInstalled()) << text;
  }
}

TEST(MCPInstaller, LeavesAFileThatIsNoJsonObjectByteForByte) {
  // The first and third texts are valid JSON but not objects. The others fail strict parsing:
  // plain words, trailing text, a trailing comma, a byte that is not UTF-8, and a comment.
  // Starting over from {} in these cases would destroy what the user wrote.
  for (const std::string& text : {std::string("[1,2]"), std::string("not json"), std::string("\"fennowl\""),
                                 std::string("{\"a\": 1} trailing"), std::string("{\"a\": 1,}"),
                                 std::string("{\"a\": \"\xFF\"}"), std::string("// comment\n{}")}) {
    TempDir home;
    const MCPInstaller installer(home / ".claude.json", kBinary);
    write_file(installer.configPath(), std::string(text));
    const auto failure = installer.install();
    ASSERT_TRUE(failure.has_value()) << text;
    // The message has to name the file and say what was expected of it, so that the user can
    // repair it by hand.
    EXPECT_NE(failure->find(installer.configPath().string()), std::string::npos) << *failure;
    EXPECT_NE(failure->find("JSON object"), std::string::npos) << *failure;
    EXPECT_EQ(read_file(installer.configPath()), text);
    EXPECT_FALSE(installer.isInstalled());
  }
}

TEST(MCPInstaller, AFolderInPlaceOfTheFileIsReportedNotReplaced) {
  TempDir home;
  const MCPInstaller installer(home / ".claude.json", kBinary);
  fs::create_directory(installer.configPath());
  // Any message will do here; what matters is that the folder survives and does not count as an
  // installation.
  EXPECT_TRUE(installer.install().has_value());
  EXPECT_TRUE(fs::is_directory(installer.configPath()));
  EXPECT_FALSE(installer.isInstalled());
}

TEST(MCPInstaller, KeepsTheModeOfAnExistingFile) {
  TempDir home;
  const MCPInstaller installer(home / ".claude.json", kBinary);
  write_file(installer.configPath(), "{}");
  ::chmod(installer.configPath().c_str(), 0644);
  ASSERT_EQ(installer.install(), std::nullopt);
  // 0644 differs from the 0600 of a new file, so this fails if the replacement gets the new file's
  // mode instead of the old one's.
  EXPECT_EQ(modeOf(installer.configPath()), 0644u);
  EXPECT_TRUE(installer.isInstalled());
}

TEST(MCPInstaller, FollowsASymbolicLinkAndKeepsIt) {
  TempDir home;
  fs::create_directory(home / "dotfiles");
  write_file(home / "dotfiles" / "claude.json", R"({"theme": "dark"})");
  ::chmod((home / "dotfiles" / "claude.json").c_str(), 0640);
  fs::create_symlink("dotfiles/claude.json", home / ".claude.json");
  // The installer is given the link, whose relative target is resolved from the link's own folder,
  // not from the working directory.
  const MCPInstaller installer(home / ".claude.json", kBinary);

  ASSERT_EQ(installer.install(), std::nullopt);
  // symlink_status looks at the link itself; a plain status would follow it and describe the
  // target. Renaming a new file over the link would turn it into a regular file and leave the one
  // in dotfiles stale.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(installer.configPath())));
  EXPECT_EQ(fs::read_symlink(installer.configPath()), "dotfiles/claude.json");
  const auto written = nlohmann::json::parse(read_file(home / "dotfiles" / "claude.json"));
  EXPECT_EQ(written["theme"], "dark");
  EXPECT_EQ(written["mcpServers"]["fennowl"]["command"], kBinary);
  EXPECT_EQ(modeOf(home / "dotfiles" / "claude.json"), 0640u);
  // The folder of the link's target must be free of temporary files too.
  EXPECT_EQ(namesIn(home / "dotfiles"), std::vector<std::string>{"claude.json"});
}

TEST(MCPInstaller, AFileTheUserMayNotWriteIsRefused) {
  TempDir home;
  const MCPInstaller installer(home / ".claude.json", kBinary);
  const std::string before = R"({"theme": "light"})";
  write_file(installer.configPath(), before);
  ::chmod(installer.configPath().c_str(), 0444);
  // Root writes any file: check as an ordinary user then.
  const bool asRoot = ::geteuid() == 0;
  // The ordinary user, id 65534 here, gets the file and may write in the folder. The refusal must
  // then come from the file's read-only mode: a rename over it needs rights on the folder alone
  // and would succeed.
  if (asRoot) {
    ::chmod(home.path().c_str(), 0777);
    ASSERT_EQ(::chown(installer.configPath().c_str(), 65534, 65534), 0);
  }
  const std::string failure = inChild([&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
    return installer.install().value_or("no failure");
  });
  EXPECT_EQ(failure, "Failed to write " + installer.configPath().string() + ": Permission denied");
  EXPECT_EQ(read_file(installer.configPath()), before);
  EXPECT_EQ(modeOf(installer.configPath()), 0444u);
  EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{".claude.json"});
}

TEST(MCPInstaller, AnInterruptedWriteLeavesTheOldFileWhole) {
  TempDir home;
  const MCPInstaller installer(home / ".claude.json", kBinary);
  const std::string before = R"({"projects": {"/src/a": {"allowedTools": []}}, "userID": "abc"})";
  write_file(installer.configPath(), before);
  // A file-size limit below the new content makes the write fail half-way,
  // as a full disk would.
  const std::string failure = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is in bytes, far below the size of the new JSON. With SIGXFSZ ignored, an
    // oversized write returns an error instead of killing the child. The limit applies to files,
    // so the message still gets through the pipe.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return installer.install().value_or("no failure");
  });
  EXPECT_EQ(failure, "Failed to write " + installer.configPath().string() + ": File too large");
  // The old text is itself longer than 16 bytes, so truncating the file and writing in place could
  // not leave it whole under this limit.
  EXPECT_EQ(read_file(installer.configPath()), before);
  EXPECT_EQ(namesIn(home.path()), std::vector<std::string>{".claude.json"});
  EXPECT_FALSE(installer.isInstalled());
}

TEST(MCPInstaller, AFolderThatCannotBeWrittenIsReported) {
  TempDir home;
  fs::create_directory(home / "locked");
  ::chmod((home / "locked").c_str(), 0555);
  const MCPInstaller installer(home / "locked" / ".claude.json", kBinary);
  const bool asRoot = ::geteuid() == 0;
  // The other user must be able to pass through the outer folder, so that the refusal comes from
  // "locked", whose mode 0555 allows entering and listing but not creating files.
  if (asRoot) ::chmod(home.path().c_str(), 0777);
  const std::string failure = inChild([&] {
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("setuid failed");
    return installer.install().value_or("no failure");
  });
  EXPECT_EQ(failure, "Failed to write " + installer.configPath().string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(installer.configPath()));
}

}  // namespace
}  // namespace fennowl::app
