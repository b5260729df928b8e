/*
 * Runs the read, write, edit and ls tools on a temporary project folder and compares the text and
 * success flag they return with exact expected values. Most tests build a small tree, pass a table
 * of calls to run_cases, and then look at the disk, since a tool's message alone does not prove
 * what was written or left alone. A second folder beside the project holds the files that links
 * and ".." try to reach. The last fixture repeats its test under both path lookups by flipping a
 * switch that outlives a single test, so it is put back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <tolk/secrets.h>

#include "base/paths.h"
#include "test_support.h"
#include "agent/tools/edit_file.h"
#include "agent/tools/ls.h"
#include "agent/tools/paths.h"
#include "agent/tools/read_file.h"
#include "agent/tools/write_file.h"

namespace fennowl::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fennowl::test::read_file;
using fennowl::test::TempDir;
using fennowl::test::write_file;

// One row of a table: a call and what it must return. The output is compared whole, so a changed
// word or an added line feed fails the row.
struct Case {
  const char* name;
  // Not necessarily an object: a ReadFile row passes an array to check that malformed arguments
  // come back as an error message.
  json args;
  std::string output;
  bool success;
};

// <tmp>/project is the project; <tmp>/outside lies beside it.
class FileTools : public ::testing::Test {
 protected:
  // Both folders must exist before a test plants links or files in them. FileToolsLookup overrides
  // this and calls it first.
  void SetUp() override {
    fs::create_directories(project());
    fs::create_directories(outside());
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path outside() const { return dir_ / "outside"; }

  // Rows run in order on the same tree, so a row sees the files that earlier rows wrote. The
  // checks are EXPECT, not ASSERT, so one wrong row does not hide the ones after it.
  template <class Tool>
  void run_cases(Tool tool, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      ToolOutput out;
      // A tool arrives here as a function pointer, and default arguments are not part of a
      // pointer's type. A tool that takes SecretFiles must therefore be given it explicitly,
      // although direct calls such as read::execute(args, project()) may leave it out.
      if constexpr (std::is_invocable_v<Tool, const json&, const fs::path&, SecretFiles>) {
        out = tool(c.args, project(), SecretFiles::refused);
      } else {
        out = tool(c.args, project());
      }
      EXPECT_EQ(out.output, c.output) << c.name;
      EXPECT_EQ(out.success, c.success) << c.name;
    }
  }

  // GoogleTest builds a new fixture object for each test, so a test starts without the files of
  // the one before.
  TempDir dir_;
};

// The last line ends in a line feed too, so a reader that counted an empty eleventh line would
// fail the whole-file rows.
std::string ten_lines() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

TEST_F(FileTools, ReadFile) {
  write_file(project() / "ten.txt", ten_lines());
  // The last line has no line ending. The expected output shows three lines with the carriage
  // returns gone.
  write_file(project() / "crlf.txt", "a\r\nb\r\nc");
  write_file(project() / "empty.txt", "");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so the tool has to refuse the file and
  // cannot return its readable start.
  write_file(project() / "bad.bin", "ok\xff\xfe");
  write_file(project() / "unicode.txt", "h\xC3\xA9llo\n");
  fs::create_directories(project() / "sub");
  // Numbers are right-aligned in four columns, so 1 is padded with three spaces and 10 with two.
  // Lines are joined by line feeds, with none after the last.
  const std::string all =
      "   1: line1\n   2: line2\n   3: line3\n   4: line4\n   5: line5\n"
      "   6: line6\n   7: line7\n   8: line8\n   9: line9\n  10: line10";
  const std::string three = "   3: line3\n   4: line4\n   5: line5";
  run_cases(read::execute,
            {
                {"range", {{"path", "ten.txt"}, {"start_line", 3}, {"end_line", 5}}, three, true},
                {"whole", {{"path", "ten.txt"}}, all, true},
                {"start 0 is start 1", {{"path", "ten.txt"}, {"start_line", 0}}, all, true},
                {"start only", {{"path", "ten.txt"}, {"start_line", 9}}, "   9: line9\n  10: line10", true},
                {"end past the end", {{"path", "ten.txt"}, {"start_line", 10}, {"end_line", 99}}, "  10: line10", true},
                {"string numbers ignored", {{"path", "ten.txt"}, {"start_line", "3"}, {"end_line", "5"}}, all, true},
                {"negative ignored", {{"path", "ten.txt"}, {"start_line", -3}, {"end_line", -1}}, all, true},
                {"fraction ignored", {{"path", "ten.txt"}, {"start_line", 2.5}}, all, true},
                {"end 0", {{"path", "ten.txt"}, {"end_line", 0}}, "", true},
                {"start past the end", {{"path", "ten.txt"}, {"start_line", 50}}, "", true},
                {"start after end", {{"path", "ten.txt"}, {"start_line", 6}, {"end_line", 2}}, "", true},
                {"crlf", {{"path", "crlf.txt"}}, "   1: a\n   2: b\n   3: c", true},
                {"empty file", {{"path", "empty.txt"}}, "", true},
                {"utf-8", {{"path", "unicode.txt"}}, "   1: h\xC3\xA9llo", true},
                {"no path", json::object(), "Missing required parameter: path", false},
                {"path not text", {{"path", 7}}, "Missing required parameter: path", false},
                {"args not an object", json::array({"ten.txt"}), "Missing required parameter: path", false},
                {"missing file", {{"path", "nope.txt"}}, "Error reading nope.txt: No such file or directory", false},
                {"folder", {{"path", "sub"}}, "Error reading sub: Is a directory", false},
                {"not utf-8", {{"path", "bad.bin"}}, "Error reading bad.bin: stream did not contain valid UTF-8", false},
                {"outside", {{"path", "../outside/x"}}, "Error: Path ../outside/x is outside project directory", false},
            });
}

// Four columns are a minimum width, not a limit: 9999 fills them exactly, and 10000 must take a
// fifth instead of being cut or breaking the format.
TEST_F(FileTools, ReadFileWidensLineNumbersPastFourDigits) {
  std::string big;
  for (int i = 0; i < 10001; ++i) big += "x\n";
  write_file(project() / "big.txt", big);
  auto out = read::execute({{"path", "big.txt"}, {"start_line", 9999}, {"end_line", 10001}}, project());
  EXPECT_EQ(out.output, "9999: x\n10000: x\n10001: x");
}

// Neither path contains "..", so a check of the text alone would let both through. The refusal has
// to come from where the links lead, yet the message names the path as the caller gave it.
TEST_F(FileTools, ReadFileRefusesLinksOutOfTheProject) {
  write_file(outside() / "secret.txt", "secret\n");
  fs::create_symlink(outside() / "secret.txt", project() / "link.txt");
  fs::create_directory_symlink("/etc", project() / "etc");
  auto out = read::execute({{"path", "link.txt"}}, project());
  EXPECT_EQ(out.output, "Error: Path link.txt is outside project directory");
  EXPECT_FALSE(out.success);
  out = read::execute({{"path", "etc/hostname"}}, project());
  EXPECT_EQ(out.output, "Error: Path etc/hostname is outside project directory");
}

TEST_F(FileTools, WriteFile) {
  // Longer than its replacement on purpose. Writing "new" over the start without truncating would
  // leave "new content that is longer", which the check of old.txt below would catch.
  write_file(project() / "old.txt", "old content that is longer\n");
  write_file(project() / "plain", "x");
  fs::create_directories(project() / "sub");
  // The count covers an unterminated last line: "one" is 1 line, "x\ny\n" is 2 and empty content
  // is 0. In the escape through a missing folder, "new/.." cancels out to the project and the
  // second ".." climbs above it, so the path is refused even though "new" does not exist.
  run_cases(write::execute,
            {
                {"two missing folders", {{"path", "a/b/one.txt"}, {"content", "one"}}, "Wrote 1 lines to a/b/one.txt", true},
                {"empty content", {{"path", "empty.txt"}, {"content", ""}}, "Wrote 0 lines to empty.txt", true},
                {"trailing line feed", {{"path", "two.txt"}, {"content", "x\ny\n"}}, "Wrote 2 lines to two.txt", true},
                {"replace", {{"path", "old.txt"}, {"content", "new"}}, "Wrote 1 lines to old.txt", true},
                {"climb in the missing part", {{"path", "new/../climbed.txt"}, {"content", "c"}},
                 "Wrote 1 lines to new/../climbed.txt", true},
                {"no path", {{"content", "x"}}, "Missing required parameter: path", false},
                {"no content", {{"path", "x.txt"}}, "Missing required parameter: content", false},
                {"content not text", {{"path", "x.txt"}, {"content", 3}}, "Missing required parameter: content", false},
                {"escape", {{"path", "../escape.txt"}, {"content", "x"}},
                 "Error: Path ../escape.txt is outside project directory", false},
                {"escape through missing folder", {{"path", "new/../../escape.txt"}, {"content", "x"}},
                 "Error: Path new/../../escape.txt is outside project directory", false},
                {"folder", {{"path", "sub"}, {"content", "x"}}, "Error writing sub: Is a directory", false},
                {"project folder", {{"path", "."}, {"content", "x"}}, "Error writing .: Is a directory", false},
            });
  EXPECT_EQ(read_file(project() / "a/b/one.txt"), "one");
  EXPECT_EQ(read_file(project() / "old.txt"), "new");
  EXPECT_EQ(read_file(project() / "climbed.txt"), "c");
  // The path new/../climbed.txt passes through "new" only on paper. Creating the folder on the way
  // would leave it behind.
  EXPECT_FALSE(fs::exists(project() / "new"));
  // Both escape rows would land here, directly in the temporary folder beside the project.
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));

  // "plain" is a regular file, so neither path can work, but they fail at different steps. With
  // plain/x.txt the parent already exists and the write itself fails; with plain/deeper/x.txt a
  // folder has to be made first, and that fails.
  auto under_file = write::execute({{"path", "plain/x.txt"}, {"content", "x"}}, project());
  EXPECT_EQ(under_file.output, "Error writing plain/x.txt: Not a directory");
  EXPECT_FALSE(under_file.success);
  auto deeper = write::execute({{"path", "plain/deeper/x.txt"}, {"content", "x"}}, project());
  EXPECT_EQ(deeper.output, "Error creating directories: Not a directory");
  EXPECT_FALSE(deeper.success);
}

TEST_F(FileTools, WriteFileNeverWritesThroughALinkOut) {
  // The target does not exist, so a check that looks only at existing targets would miss it. A
  // plain open with O_CREAT follows such a link and would create planted.txt outside.
  fs::create_symlink(outside() / "planted.txt", project() / "dangling");
  fs::create_symlink(outside() / "exists.txt", project() / "existing");
  write_file(outside() / "exists.txt", "keep");
  fs::create_directory_symlink(outside(), project() / "outdir");
  // The three ways out: a link to a missing file, a link to an existing file, and a linked folder
  // in the middle of the path.
  for (const char* path : {"dangling", "existing", "outdir/new.txt"}) {
    auto out = write::execute({{"path", path}, {"content", "pwned"}}, project());
    EXPECT_EQ(out.output, fmt::format("Error: Path {} is outside project directory", path));
    EXPECT_FALSE(out.success);
  }
  EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
  EXPECT_FALSE(fs::exists(outside() / "new.txt"));
  // This file existed beforehand, so its content is checked where the other two are checked for
  // absence.
  EXPECT_EQ(read_file(outside() / "exists.txt"), "keep");

  // A dangling link that stays inside the project is followed.
  fs::create_symlink(project() / "target.txt", project() / "inside_link");
  // The link itself is no reason to refuse; only its destination counts. The write creates
  // target.txt, the file that the link names.
  auto out = write::execute({{"path", "inside_link"}, {"content", "t"}}, project());
  EXPECT_TRUE(out.success) << out.output;
  EXPECT_EQ(read_file(project() / "target.txt"), "t");
}

TEST_F(FileTools, EditFile) {
  std::string seven;
  for (int i = 1; i <= 10; ++i) seven += (i == 7 ? std::string("seven begins here") : "line" + std::to_string(i)) + "\n";
  // Each successful edit below starts from this same text; without the reset, the second edit of
  // f.txt would see the result of the first.
  const auto reset = [&] {
    write_file(project() / "f.txt", seven);
    write_file(project() / "twice.txt", "dup x dup\n");
    write_file(project() / "empty.txt", "");
    write_file(project() / "abc.txt", "abc");
  };
  reset();
  // An empty old_string matches at each position, including the end: "abc" has 3 characters and so
  // 3 + 1 = 4 matches, which is refused as not unique. Repeated text is refused as well, never
  // replaced at the first match.
  const std::vector<Case> errors = {
      {"twice", {{"path", "twice.txt"}, {"old_string", "dup"}, {"new_string", "z"}},
       "Error: old_string found 2 times in twice.txt. It must be unique. Add more context to make it unique.", false},
      {"absent", {{"path", "f.txt"}, {"old_string", "nine"}, {"new_string", "z"}},
       "Error: old_string not found in f.txt. Make sure it matches exactly.", false},
      {"empty old on text", {{"path", "abc.txt"}, {"old_string", ""}, {"new_string", "z"}},
       "Error: old_string found 4 times in abc.txt. It must be unique. Add more context to make it unique.", false},
      {"no path", {{"old_string", "a"}, {"new_string", "b"}}, "Missing required parameter: path", false},
      {"no old", {{"path", "f.txt"}, {"new_string", "b"}}, "Missing required parameter: old_string", false},
      {"no new", {{"path", "f.txt"}, {"old_string", "a"}}, "Missing required parameter: new_string", false},
      {"missing file", {{"path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error reading nope.txt: No such file or directory", false},
      {"outside", {{"path", "../outside/f.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Error: Path ../outside/f.txt is outside project directory", false},
  };
  run_cases(edit::execute, errors);
  // A refused edit must leave the file as it was, and the message alone would not show that.
  EXPECT_EQ(read_file(project() / "twice.txt"), "dup x dup\n");
  EXPECT_EQ(read_file(project() / "abc.txt"), "abc");

  // The file name serves both as the path argument and as the file read back, so it is relative to
  // the project.
  struct Edit {
    const char* name;
    const char* file;
    const char* old_string;
    const char* new_string;
    std::string output;
    std::string after;
  };
  std::string mid = seven;
  // The 6 is the length of "begins". The new text brings a line feed, so the file gains a line.
  mid.replace(mid.find("begins"), 6, "starts\nand goes on");
  std::string start7 = seven;
  start7.replace(start7.find("seven"), 5, "SEVEN");
  std::string first = seven;
  // Removes "line1\n", five characters and the line feed, which is what the edit with an empty
  // new_string should do.
  first.erase(0, 6);
  const Edit edits[] = {
      {"middle of line 7", "f.txt", "begins", "starts\nand goes on", "Replaced 2 lines at line 7 in f.txt", mid},
      {"start of line 7", "f.txt", "seven", "SEVEN", "Replaced 1 lines at line 7 in f.txt", start7},
      {"start of file", "f.txt", "line1\n", "", "Replaced 0 lines at line 1 in f.txt", first},
      {"empty file, empty old", "empty.txt", "", "x\ny", "Replaced 2 lines at line 1 in empty.txt", "x\ny"},
  };
  for (const auto& e : edits) {
    reset();
    auto out = edit::execute({{"path", e.file}, {"old_string", e.old_string}, {"new_string", e.new_string}}, project());
    EXPECT_EQ(out.output, e.output) << e.name;
    EXPECT_TRUE(out.success) << e.name;
    EXPECT_EQ(read_file(project() / e.file), e.after) << e.name;
  }
}

TEST_F(FileTools, Ls) {
  const fs::path d = project() / "d";
  fs::create_directories(d / "sub");
  fs::create_directories(project() / "empty");
  // Created out of order, so the listing has to sort them. The last name holds a byte that is not
  // valid UTF-8; the listing shows the replacement character U+FFFD (EF BF BD) in its place.
  for (const char* f : {"a", "a.txt", "ab", "B", ".hidden", "bad\xff"}) write_file(d / f, "");
  fs::create_directory_symlink(d / "sub", d / "sublink");
  // Points outside and at nothing, yet it is listed with "@" and causes no error: ls describes the
  // entry itself and does not follow it.
  fs::create_symlink(outside() / "gone", d / "dangling");
  write_file(project() / "file.txt", "x");
  // Byte order puts "." (0x2E) before "B" (0x42) and "B" before "a" (0x61), and "a.txt" comes
  // before "ab" for the same reason. A link to a folder gets "@", not "/", but when given as the
  // path it is followed. A null path counts as not given.
  run_cases(ls::execute,
            {
                {"sorted by bytes", {{"path", "d"}},
                 ".hidden\nB\na\na.txt\nab\nbad\xEF\xBF\xBD\ndangling@\nsub/\nsublink@", true},
                {"link to a folder", {{"path", "d/sublink"}}, "(empty directory)", true},
                {"empty", {{"path", "empty"}}, "(empty directory)", true},
                {"default is the project", json::object(), "d/\nempty/\nfile.txt", true},
                {"file", {{"path", "file.txt"}}, "file.txt is not a directory", false},
                {"missing", {{"path", "nope"}}, "Directory not found: nope", false},
                {"outside", {{"path", ".."}}, "Error: Path .. is outside project directory", false},
                {"null path is the project", {{"path", nullptr}}, "d/\nempty/\nfile.txt", true},
            });
}

// A hard link has no target to resolve: the name lies inside the project while the data is shared
// with a file outside. Path checks cannot see this, so the tools must put a new file under the
// name and not write into the shared one.
TEST_F(FileTools, WritesReplaceAHardLinkedFileInsteadOfWritingThroughIt) {
  write_file(outside() / "shared.txt", "outside text\n");
  fs::create_hard_link(outside() / "shared.txt", project() / "hard.txt");
  // One name for each tool, because the first write already cuts its name loose from the shared
  // file.
  fs::create_hard_link(outside() / "shared.txt", project() / "hard2.txt");

  auto w = write::execute({{"path", "hard.txt"}, {"content", "mine"}}, project());
  EXPECT_EQ(w.output, "Wrote 1 lines to hard.txt");
  auto e = edit::execute({{"path", "hard2.txt"}, {"old_string", "outside"}, {"new_string", "inside"}}, project());
  EXPECT_EQ(e.output, "Replaced 1 lines at line 1 in hard2.txt");

  EXPECT_EQ(read_file(project() / "hard.txt"), "mine");
  // The edit still reads the shared text through the link; only the result goes into a separate
  // file.
  EXPECT_EQ(read_file(project() / "hard2.txt"), "inside text\n");
  EXPECT_EQ(read_file(outside() / "shared.txt"), "outside text\n");
  // The file starts with three names, and each replacement takes one away, leaving only the
  // outside one.
  EXPECT_EQ(fs::hard_link_count(outside() / "shared.txt"), 1u);
}

TEST_F(FileTools, WritesKeepTheModeOfAnExistingFile) {
  // Has execute bits, which a newly created text file normally lacks, so a replacement that forgot
  // to copy the mode would show.
  constexpr auto mode = static_cast<fs::perms>(0751);
  write_file(project() / "script.sh", "echo old\n");
  write_file(project() / "edited.sh", "echo old\n");
  fs::permissions(project() / "script.sh", mode);
  fs::permissions(project() / "edited.sh", mode);
  write_file(project() / "reference", "");  // what a newly created file gets here

  EXPECT_TRUE(write::execute({{"path", "script.sh"}, {"content", "echo new\n"}}, project()).success);
  EXPECT_TRUE(edit::execute({{"path", "edited.sh"}, {"old_string", "old"}, {"new_string", "new"}}, project()).success);
  EXPECT_TRUE(write::execute({{"path", "fresh.txt"}, {"content", "x"}}, project()).success);

  EXPECT_EQ(fs::status(project() / "script.sh").permissions(), mode);
  EXPECT_EQ(fs::status(project() / "edited.sh").permissions(), mode);
  EXPECT_EQ(read_file(project() / "edited.sh"), "echo new\n");
  // Compared with a reference file and not with a fixed number, because the mode of a new file
  // depends on the umask of the machine running the test.
  EXPECT_EQ(fs::status(project() / "fresh.txt").permissions(), fs::status(project() / "reference").permissions());
  // No new files are left beside the written ones.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(project())) names.push_back(entry.path().filename().string());
  // The order of directory_iterator is unspecified, so the names are sorted before being compared.
  // A temporary file left over from a replacement would appear as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edited.sh", "fresh.txt", "reference", "script.sh"}));
}

// Opening a FIFO for reading or writing waits for the other end: a tool
// that opened one would hang the turn.
TEST_F(FileTools, FifosAndSocketsAreRefusedWithoutOpeningThem) {
  ASSERT_EQ(::mkfifo((project() / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (project() / "sock").string();
  // The array sun_path is small and fixed, and a deep temporary folder could exceed it. The strict
  // comparison leaves room for the ending NUL, which the copy below includes through its + 1.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's entry in the file system.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  const auto edit_of = [](const char* path) { return json{{"path", path}, {"old_string", "a"}, {"new_string", "b"}}; };
  const auto write_of = [](const char* path) { return json{{"path", path}, {"content", "x"}}; };
  run_cases(read::execute,
            {{"read fifo", {{"path", "pipe"}}, "Error reading pipe: Not a regular file (a FIFO)", false},
             {"read socket", {{"path", "sock"}}, "Error reading sock: Not a regular file (a socket)", false}});
  // An edit reads before it writes, so its refusal says "Error reading", while the write tool's
  // says "Error writing".
  run_cases(edit::execute, {{"edit fifo", edit_of("pipe"), "Error reading pipe: Not a regular file (a FIFO)", false}});
  run_cases(write::execute,
            {{"write fifo", write_of("pipe"), "Error writing pipe: Not a regular file (a FIFO)", false},
             {"write socket", write_of("sock"), "Error writing sock: Not a regular file (a socket)", false}});
  run_cases(ls::execute, {{"ls fifo", {{"path", "pipe"}}, "pipe is not a directory", false}});
  // Replacing a file by name would work on a FIFO or socket without opening it, and would silently
  // destroy it. Both must still be what they were.
  EXPECT_TRUE(fs::is_fifo(project() / "pipe"));
  EXPECT_TRUE(fs::is_socket(project() / "sock"));
  ::close(sock);
}

TEST_F(FileTools, NulInAPathIsRefusedByEveryTool) {
  write_file(project() / "a.txt", "a\n");
  // The length is given because the constructor would otherwise stop at the NUL: 5 for "a.txt", 1
  // for the NUL and 8 for "/../../x" make 14. System calls stop there too and would see only
  // "a.txt", a file that exists, while a check of the full string would see something else.
  const std::string path("a.txt\0/../../x", 14);
  const std::string refused = "Error: Path contains a NUL character";
  run_cases(read::execute, {{"read", {{"path", path}}, refused, false}});
  run_cases(write::execute, {{"write", {{"path", path}, {"content", "x"}}, refused, false}});
  run_cases(edit::execute, {{"edit", {{"path", path}, {"old_string", "a"}, {"new_string", "b"}}, refused, false}});
  run_cases(ls::execute, {{"ls", {{"path", path}}, refused, false}});
  EXPECT_EQ(read_file(project() / "a.txt"), "a\n");
}

TEST_F(FileTools, FilesOverTheSizeLimitAreNotLoaded) {
  // Sparse: no disk space is used.
  const int fd = ::open((project() / "huge.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file with ftruncate leaves a hole that reads as zeros. The size is 67108864 +
  // 4096 = 67112960, the number in the expected message.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxToolFileBytes) + 4096), 0);
  ::close(fd);
  const std::string refused = "Error reading huge.log: File too large (67112960 bytes; files over 64 MiB are not read)";
  run_cases(read::execute, {{"read", {{"path", "huge.log"}}, refused, false}});
  run_cases(edit::execute,
            {{"edit", {{"path", "huge.log"}, {"old_string", "a"}, {"new_string", "b"}}, refused, false}});
}

// A secret's file is refused by every tool that reads or replaces it, by its
// name or by where a link leads, with the bash tool's refusal of a secret
// read; ls still lists its name, and a waived check gives it up.
TEST_F(FileTools, SecretFilesAreRefusedAsTheCommandCheckRefusesThem) {
  // Also used as old_string below, so that an edit let through by mistake would find its match and
  // succeed.
  const std::string marker = "marker-of-a-secret-41c7";
  fs::create_directories(project() / "config");
  // The last name differs from a usual one only in letter case, so the name check has to ignore
  // case.
  for (const char* name : {".env", ".envrc", ".env.local", "config/secrets.yml", "config/credentials.json",
                           "service-account-ci.json", "config/.ENV"}) {
    write_file(project() / name, marker + "\n");
  }
  write_file(project() / "notes.txt", "plain\n");
  // The name is harmless, so only following the link reveals the secret. The target is relative to
  // the folder that holds the link.
  fs::create_symlink(".env", project() / "innocent.txt");
  fs::create_directories(project() / "sub");
  const std::string refused = tolk::secret_read_refusal();
  // Pins the wording as well, since comparing the tools only with secret_read_refusal() would
  // accept any change to it. The three escaped bytes are a dash in UTF-8.
  EXPECT_EQ(refused,
            "Command requires confirmation: read-secret-path. Interactive approval not yet implemented \xE2\x80\x94 "
            "command denied.");
  // The same file is reached under several spellings. On a case-sensitive file system .Env does
  // not exist, yet the answer must be the refusal and not "No such file or directory": the name
  // decides first.
  for (const char* path : {".env", "./.env", "sub/../.env", ".envrc", ".env.local", "config/secrets.yml",
                           "config/credentials.json", "service-account-ci.json", "config/.ENV", "innocent.txt",
                           "config/../.Env"}) {
    // The row names say only which tool ran, so the trace adds the path to a failure message.
    SCOPED_TRACE(path);
    run_cases(read::execute, {{"read", {{"path", path}}, refused, false}});
    run_cases(edit::execute, {{"edit", {{"path", path}, {"old_string", marker}, {"new_string", "x"}}, refused, false}});
    run_cases(write::execute, {{"write", {{"path", path}, {"content", "x"}}, refused, false}});
  }
  // A new secret's file cannot be written either, as `echo x > .env` cannot.
  run_cases(write::execute, {{"new", {{"path", "sub/.env"}, {"content", "x"}}, refused, false}});
  // The folder "sub" exists, so only the refusal can have kept the file from being created.
  EXPECT_FALSE(fs::exists(project() / "sub/.env"));
  EXPECT_EQ(read_file(project() / ".env"), marker + "\n");

  run_cases(read::execute, {{"plain", {{"path", "notes.txt"}}, "   1: plain", true}});
  const ToolOutput listed = ls::execute({{"path", "."}}, project());
  EXPECT_TRUE(listed.success);
  // The line feed keeps .env.local and .envrc from matching. Both sort after .env, so .env is not
  // the last entry and a line feed does follow it.
  EXPECT_NE(listed.output.find(".env\n"), std::string::npos) << listed.output;

  // The waiver is an argument of this one call; the calls above, with SecretFiles::refused, got
  // the refusal for the same file.
  const ToolOutput waived = read::execute({{"path", ".env"}}, project(), SecretFiles::allowed);
  EXPECT_EQ(waived.output, "   1: " + marker);
}

// With the home folder as the project, its credential places are secret to
// the file tools too.
TEST_F(FileTools, TheHomeFoldersCredentialsAreRefusedWhenItIsTheProject) {
  fs::create_directories(project() / ".ssh");
  fs::create_directories(project() / ".config/gh");
  write_file(project() / ".ssh/id_ed25519", "key\n");
  write_file(project() / ".config/gh/hosts.yml", "token\n");
  write_file(project() / ".netrc", "machine x\n");
  write_file(project() / "notes.txt", "plain\n");
  // The names alone are not enough here: the places are looked up beneath the home folder, so the
  // project has to become the home folder first.
  paths::set_home_override_for_testing(project().string());
  const std::string refused = tolk::secret_read_refusal();
  // The last path differs in case and does not exist on a case-sensitive file system, but is
  // refused all the same.
  for (const char* path : {".ssh/id_ed25519", ".config/gh/hosts.yml", ".netrc", ".SSH/id_ed25519"}) {
    run_cases(read::execute, {{path, {{"path", path}}, refused, false}});
  }
  run_cases(read::execute, {{"plain", {{"path", "notes.txt"}}, "   1: plain", true}});
  // The override would otherwise reach later tests in the same process. The checks above are
  // non-fatal, so a failed one still gets here; an ASSERT in this body would return early and skip
  // it.
  paths::clear_home_override_for_testing();
}

// Both ways of looking paths up beneath the project: with openat2 and one
// component at a time.
class FileToolsLookup : public FileTools, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FileTools::SetUp();
    // The parameter says whether to use openat2, while the switch says whether to disable it,
    // hence the negation.
    disable_openat2_for_testing(!GetParam());
  }
  // GoogleTest runs this even after a failed assertion, so the tests that follow get the default
  // lookup back.
  void TearDown() override { disable_openat2_for_testing(false); }
};

TEST_P(FileToolsLookup, LinksThatStayInsideKeepWorking) {
  fs::create_directories(project() / "real");
  fs::create_directory_symlink("real", project() / "alias");
  // The target does not exist yet; the write through this link creates it.
  fs::create_symlink("real/target.txt", project() / "file_alias");
  // The calls build on each other: the write makes the missing folder "deep" behind the link, the
  // edit changes that file and the read sees the edit. Messages keep the path as given and do not
  // show the real folder.
  run_cases(write::execute, {{"write via folder link", {{"path", "alias/deep/a.txt"}, {"content", "one\n"}},
                              "Wrote 1 lines to alias/deep/a.txt", true},
                             {"write via file link", {{"path", "file_alias"}, {"content", "t"}},
                              "Wrote 1 lines to file_alias", true}});
  run_cases(edit::execute,
            {{"edit via folder link",
              {{"path", "alias/deep/a.txt"}, {"old_string", "one"}, {"new_string", "two"}},
              "Replaced 1 lines at line 1 in alias/deep/a.txt",
              true}});
  run_cases(read::execute, {{"read via folder link", {{"path", "alias/deep/a.txt"}}, "   1: two", true},
                            {"read via file link", {{"path", "file_alias"}}, "   1: t", true}});
  // The entries are those of "real", and target.txt has no "@" because the write made it a regular
  // file.
  run_cases(ls::execute, {{"ls via folder link", {{"path", "alias"}}, "deep/\ntarget.txt", true}});
  EXPECT_EQ(read_file(project() / "real/deep/a.txt"), "two\n");
  // Replacing the file at the path as given would have turned the link itself into a regular file.
  // The link has to be resolved before the replacement.
  EXPECT_TRUE(fs::is_symlink(project() / "file_alias"));
}

// Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string file_tools_lookup_name(const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "stepwise"; }

INSTANTIATE_TEST_SUITE_P(Lookup, FileToolsLookup, ::testing::Bool(), file_tools_lookup_name);

}  // namespace
}  // namespace fennowl::tools
