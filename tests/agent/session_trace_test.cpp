/*
 * Exercises the session trace from both ends: messages are appended through a writer, the
 * resulting JSON Lines file is compared byte for byte, and the loader turns it back into messages.
 * Other tests hand the loader prepared files, valid and broken, and check the two helpers for
 * folder names and time stamps. Failures in the writer surface as log lines rather than return
 * values, so those tests search the engine log, which is one file shared by the whole process. The
 * home override and the file size limit are process-wide too, so a test that changes them has to
 * put them back before the next one runs.
 */
#include "agent/session_trace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/logging.h"
#include "test_support.h"

namespace fennowl::session_trace {
namespace {

using fennowl::test::read_file;
using fennowl::test::TempDir;
using fennowl::test::write_file;
using llm::FunctionCall;
using llm::Message;
using llm::ToolCall;
namespace fs = std::filesystem;

// One engine log for the whole test process; tests look for their own lines.
class EngineLogEnvironment : public ::testing::Environment {
 public:
  // The folder must exist before logging starts, because the log file is created inside it. A
  // failed assertion here is fatal, since the log checks further down would have nothing to read.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ASSERT_TRUE(logging::init(dir_->path()).ok());
  }
  void TearDown() override { dir_.reset(); }
  static std::string text() { return read_file(dir_->path() / "fennowl-engine.log"); }

 private:
  // Static because text() is called from free functions that have no environment object. It is
  // null before SetUp and after TearDown, so text() may only be called while tests are running.
  static inline std::unique_ptr<TempDir> dir_;
};
// Registration happens during static initialisation, before the tests run, so no custom main is
// needed. GoogleTest takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] auto* const engine_log_env = ::testing::AddGlobalTestEnvironment(new EngineLogEnvironment);

// Messages of the engine log written by the trace code.
std::vector<std::pair<std::string, std::string>> trace_log_lines() {
  // Re-reads and re-parses the whole log on each call, so the result includes lines from earlier
  // tests in the same process. A line that is not JSON makes parse throw and fails the calling
  // test.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(EngineLogEnvironment::text());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j["source"] == "session_trace") out.emplace_back(j["level"], j["message"]);
  }
  return out;
}

// Exact match on level and text, at any position in the log. An earlier test could have written
// the same text, so a message proves most when it contains something unique, such as a trace path.
bool logged(const std::string& level, const std::string& message) {
  auto lines = trace_log_lines();
  return std::find(lines.begin(), lines.end(), std::make_pair(level, message)) != lines.end();
}

using test::lines_of;

Message assistant_with_calls(std::optional<std::string> content, std::optional<std::string> reasoning,
                             std::vector<ToolCall> calls) {
  Message m{"assistant", std::move(content), std::move(reasoning), std::move(calls), std::nullopt};
  // An empty list becomes nullopt, because the loader reports a message without calls that way and
  // the comparison of messages tells the two apart.
  if (m.tool_calls->empty()) m.tool_calls.reset();
  return m;
}

ToolCall call(std::string id, std::string name, std::string args) {
  return ToolCall{std::move(id), "function", FunctionCall{std::move(name), std::move(args)}};
}

class WithHome : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary home, so traces from one test are not seen by another and the
  // real home directory is left alone.
  void SetUp() override { paths::set_home_override_for_testing(home_.path().string()); }
  void TearDown() override { paths::clear_home_override_for_testing(); }
  TempDir home_;
};

using SessionTrace = WithHome;

// Covers the full round trip: file location and mode, exact bytes of each record, then loading.
// The inputs are picked so that what comes back differs from what went in wherever the format
// normalises something.
TEST_F(SessionTrace, WritesOwnerOnlyFileInProjectFolderAndLoadsItBack) {
  const fs::path project = "/Users/ann/web";
  auto writer = open_session_writer(project);
  ASSERT_TRUE(writer);

  // Location and name: <home>/.fennowl/agent/sessions/--Users-ann-web--/<time>_<id>.jsonl
  const fs::path file = writer->path();
  EXPECT_EQ(file.parent_path(), home_.path() / ".fennowl" / "agent" / "sessions" / "--Users-ann-web--");
  const std::string id = writer->session_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  std::smatch name;
  // Kept in a named variable because the match results point into this string and are read again
  // below.
  const std::string filename = file.filename().string();
  ASSERT_TRUE(std::regex_match(filename, name,
                               std::regex(R"((\d{4}-\d\d-\d\dT\d\d)-(\d\d)-(\d\d)-(\d{3})Z_(.*)\.jsonl)")))
      << filename;
  EXPECT_EQ(name[5], id);
  // The file name carries the header's time with dashes in place of colons and the dot. Undoing
  // that turns 2025-03-07T14-05-09-042Z into 2025-03-07T14:05:09.042Z, which must equal the
  // header's timestamp.
  const std::string started = fmt::format("{}:{}:{}.{}Z", name[1].str(), name[2].str(), name[3].str(), name[4].str());

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged("info", "writing session trace to " + file.string()));

  const std::string big(20000, 'z');  // spans several 8 KiB reads
  // A system message produces no record and uses up no number, so the user message after it is
  // still cv00000001 and has the session id as its parent.
  writer->append_message(Message::system("system prompt, never traced"), "2025-03-07T14:05:09.042Z");
  writer->append_message(Message::user("héllo \"x\"\n\t\x01/"), "2025-03-07T14:05:09.042Z");
  // The first call's arguments are valid JSON and are stored as a nested object with sorted keys.
  // The second's are cut off, cannot be parsed, and are stored as a plain string instead.
  writer->append_message(assistant_with_calls("I will look.", "Thinking first.",
                                               {call("c1", "read_file", R"({ "b": 1, "a": [1, 2] })"),
                                                call("c2", "bash", R"({"command": "ls)")}),
                         "2025-03-07T14:05:10.000Z");
  writer->append_message(Message::tool("c1", big), "2025-03-07T14:05:11.000Z");
  writer->append_message(Message{"tool", std::nullopt, std::nullopt, std::nullopt, "c2"}, "2025-03-07T14:05:12.000Z");
  // Empty content and empty reasoning produce no blocks, so only the tool call is written. The
  // next two messages have no blocks at all, and their records leave out the content key.
  writer->append_message(assistant_with_calls("", "", {call("c3", "ls", R"("quoted")")}), "2025-03-07T14:05:13.000Z");
  writer->append_message(assistant_with_calls(std::nullopt, std::nullopt, {}), "2025-03-07T14:05:14.000Z");
  writer->append_message(Message::assistant(""), "2025-03-07T14:05:15.000Z");
  EXPECT_EQ(writer->last_id(), "cv00000007");

  // Compared as text, so key order and spacing count as part of the format. Doubled braces appear
  // only in the entries that go through fmt::format, where they stand for single ones; the plain
  // raw strings use single braces.
  const std::vector<std::string> expected = {
      fmt::format(R"({{"type":"session","version":3,"harness":"fennowl","id":"{}","timestamp":"{}","cwd":"/Users/ann/web"}})",
                  id, started),
      fmt::format(R"({{"type":"message","id":"cv00000001","parentId":"{}","timestamp":"2025-03-07T14:05:09.042Z",)"
                  R"("message":{{"role":"user","content":[{{"type":"text","text":"héllo \"x\"\n\t\u0001/"}}]}}}})",
                  id),
      R"({"type":"message","id":"cv00000002","parentId":"cv00000001","timestamp":"2025-03-07T14:05:10.000Z",)"
      R"("message":{"role":"assistant","content":[{"type":"thinking","thinking":"Thinking first."},)"
      R"({"type":"text","text":"I will look."},)"
      R"({"type":"toolCall","id":"c1","name":"read_file","arguments":{"a":[1,2],"b":1}},)"
      R"({"type":"toolCall","id":"c2","name":"bash","arguments":"{\"command\": \"ls"}]}})",
      R"({"type":"message","id":"cv00000003","parentId":"cv00000002","timestamp":"2025-03-07T14:05:11.000Z",)"
      R"("message":{"role":"toolResult","content":[{"type":"text","text":")" +
          big + R"("}],"toolCallId":"c1"}})",
      R"({"type":"message","id":"cv00000004","parentId":"cv00000003","timestamp":"2025-03-07T14:05:12.000Z",)"
      R"("message":{"role":"toolResult","content":[{"type":"text","text":""}],"toolCallId":"c2"}})",
      R"({"type":"message","id":"cv00000005","parentId":"cv00000004","timestamp":"2025-03-07T14:05:13.000Z",)"
      R"("message":{"role":"assistant","content":[{"type":"toolCall","id":"c3","name":"ls","arguments":"quoted"}]}})",
      R"({"type":"message","id":"cv00000006","parentId":"cv00000005","timestamp":"2025-03-07T14:05:14.000Z",)"
      R"("message":{"role":"assistant"}})",
      R"({"type":"message","id":"cv00000007","parentId":"cv00000006","timestamp":"2025-03-07T14:05:15.000Z",)"
      R"("message":{"role":"assistant"}})",
  };
  const std::string text = read_file(file);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(lines_of(text), expected);

  auto loaded = load_trace(file);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Differs from the appended list on purpose: the system message is gone, c1's arguments are
  // compact and sorted, the tool result without content comes back as an empty string, and the
  // empty assistant text comes back as nullopt.
  const std::vector<Message> want = {
      Message::user("héllo \"x\"\n\t\x01/"),
      assistant_with_calls("I will look.", "Thinking first.",
                           {call("c1", "read_file", R"({"a":[1,2],"b":1})"), call("c2", "bash", R"({"command": "ls)")}),
      Message::tool("c1", big),
      Message::tool("c2", ""),
      // A JSON string literal comes back as its contents.
      assistant_with_calls(std::nullopt, std::nullopt, {call("c3", "ls", "quoted")}),
      assistant_with_calls(std::nullopt, std::nullopt, {}),
      assistant_with_calls(std::nullopt, std::nullopt, {}),
  };
  EXPECT_EQ(*loaded, want);
}

// Two writers for the same project share a folder, yet the session id in the file name keeps them
// apart even when both open within the same millisecond.
TEST_F(SessionTrace, EveryWriterStartsItsOwnFile) {
  auto a = open_session_writer("/p");
  auto b = open_session_writer("/p");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session_id(), b->session_id());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path().filename(), "--p--");
}

TEST_F(SessionTrace, FailedRecordsLeaveAGapAndTheChainNamesTheLastWrittenRecord) {
  auto writer = open_session_writer("/proj");
  ASSERT_TRUE(writer);
  const std::string id = writer->session_id();
  const std::string ts = "2025-03-07T14:05:09.042Z";

  writer->append_message(Message::user("bad \xff byte"), ts);  // cannot be turned into JSON
  // This record succeeds as number 2 with the session id as parent, since number 1 was spent on
  // the failed one. Its size of 1 MiB also matters below: the size limit applies to the engine log
  // as well, and a limit above 1 MiB leaves the log room for the expected warning.
  writer->append_message(Message::user(std::string(1 << 20, 'a')), ts);
  EXPECT_EQ(writer->last_id(), "cv00000002");

  // The file may not grow any further: the next record fails part-way.
  const auto size_before = fs::file_size(writer->path());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with EFBIG instead, and that is the "File too large" in the log.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Ten spare bytes let the start of the record reach the file before the limit stops it. Only the
  // soft limit is lowered, so an unprivileged process can raise it again afterwards.
  tight.rlim_cur = size_before + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  writer->append_message(Message::user("does not fit"), ts);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(fs::file_size(writer->path()), size_before) << "a cut-off record must not stay in the file";
  // If the fragment had stayed, this record would be glued onto it and the line would not parse.
  writer->append_message(Message::user("after"), ts);

  auto lines = lines_of(read_file(writer->path()));
  // Header, record 2 and record 4. Numbers 1 and 3 were used by the failed records and are not
  // handed out again, while the parent link skips them: record 4 points to record 2.
  ASSERT_EQ(lines.size(), 3u);
  auto second = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(second["id"], "cv00000002");
  EXPECT_EQ(second["parentId"], id);
  auto third = nlohmann::ordered_json::parse(lines[2]);
  EXPECT_EQ(third["id"], "cv00000004");
  EXPECT_EQ(third["parentId"], "cv00000002");
  EXPECT_EQ(writer->last_id(), "cv00000004");

  auto log = trace_log_lines();
  EXPECT_THAT(log, ::testing::Contains(::testing::Pair(
                       "warn", ::testing::StartsWith("failed to serialize trace message: [json.exception.type_error.316]"))));
  EXPECT_TRUE(logged("warn", "failed to append trace line: File too large"));

  auto loaded = load_trace(writer->path());
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1], Message::user("after"));
}

TEST_F(SessionTrace, FolderThatCannotBeCreatedIsLoggedAndGivesNoWriter) {
  // A regular file sits where a directory is needed, so creating the folders beneath it fails with
  // "Not a directory". The pattern below leaves the file name open because it holds the current
  // time and a random id.
  write_file(home_.path() / ".fennowl" / "agent", "a file where the folder should be");
  auto writer = open_session_writer("/work/x");
  EXPECT_FALSE(writer);
  const auto dir = home_.path() / ".fennowl" / "agent" / "sessions" / "--work-x--";
  auto log = trace_log_lines();
  EXPECT_THAT(log, ::testing::Contains(::testing::Pair(
                       "warn", ::testing::MatchesRegex("could not open session trace " + dir.string() +
                                                       "/.*\\.jsonl: creating trace dir " + dir.string() +
                                                       ": Not a directory"))));
}

TEST(SessionTraceNoHome, MissingHomeGivesNoWriter) {
  // An override of nullopt acts as an unset HOME, unlike clearing the override. The check that
  // follows is non-fatal, so the clearing call is reached even when it fails.
  paths::set_home_override_for_testing(std::nullopt);
  EXPECT_FALSE(open_session_writer("/p"));
  paths::clear_home_override_for_testing();
  EXPECT_TRUE(logged("warn", "could not open session trace: $HOME environment variable must be set"));
}

TEST(LoadTrace, OtherWritersFileWithRecordsOfOtherKinds) {
  auto loaded = load_trace(fs::path(FENNOWL_TEST_FIXTURES) / "session_trace" / "other_writer.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Only messages are expected back. Object arguments come back as compact JSON text, and an
  // assistant message with no content is kept as an empty entry, not dropped.
  const std::vector<Message> want = {
      Message::user("Fix the tests"),
      assistant_with_calls("Reading.", "Look first.",
                           {call("tc1", "read_file", R"({"end_line":9,"path":"src/a.rs"})"), call("tc2", "bash", "ls -la")}),
      Message::tool("tc1", "AB"),
      Message::tool("tc2", ""),
      assistant_with_calls(std::nullopt, std::nullopt, {}),
  };
  EXPECT_EQ(*loaded, want);
}

// White space is trimmed around a line, not inside its values: the text " b " keeps both spaces.
// Lines left empty by trimming are skipped, including those made only of non-ASCII spaces.
TEST(LoadTrace, LineEndingsAndWhiteSpace) {
  TempDir tmp;
  const std::string header = R"({"type":"session","version":3,"id":"s","timestamp":"t","cwd":"/"})";
  // CRLF, a last line without newline, lines of (Unicode) spaces, surrounding spaces.
  write_file(tmp / "t.jsonl", header + "\r\n \t \r\n\xc2\xa0\xe3\x80\x80\n" +
                                  "  " R"({"type":"message","id":"1","message":{"role":"user","content":[{"type":"text","text":"a"}]}})" +
                                  "\xe2\x80\x83\r\n" +
                                  R"({"type":"message","id":"2","message":{"role":"user","content":[{"type":"text","text":" b "}]}})");
  auto loaded = load_trace(tmp / "t.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(*loaded, (std::vector<Message>{Message::user("a"), Message::user(" b ")}));
}

TEST(LoadTrace, FailureMessages) {
  const std::string header = R"({"type":"session","version":3,"id":"s","timestamp":"t","cwd":"/"})";
  const std::string user = R"({"type":"message","id":"1","message":{"role":"user","content":[{"type":"text","text":"a"}]}})";
  struct Case {
    const char* name;
    std::string content;
    std::string chain;  // the error with its causes; ".*" where the JSON reader's words stand
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 on line 3", header + "\n" + user + "\n" + "{\"x\":\"\xff\"}\n" + user,
       "reading line 3 of trace: stream did not contain valid UTF-8"},
      {"header without cwd", R"({"type":"session","version":3,"id":"s","timestamp":"t"})" "\n" + user,
       R"(parsing trace line 1: \{"type":"session","version":3,"id":"s","timestamp":"t"\}: missing field `cwd`)"},
      {"header version not a u32", R"({"type":"session","version":-1,"id":"s","timestamp":"t","cwd":"/"})",
       R"(parsing trace line 1: .*: invalid value for `version`: -1, expected an unsigned 32-bit integer)"},
      {"blank lines count", header + "\n\n   \n" + R"({"type":"message","id":"1","message":{"role":"user","content":[{"type":"image","data":"..."}]}})",
       R"(parsing trace line 4: \{"type":"message".*\}: unknown content block type `image`, expected one of `text`, `thinking`, `toolCall`)"},
      {"content as a plain string", header + "\n" + R"({"type":"message","id":"1","message":{"role":"user","content":"hi"}})",
       R"(parsing trace line 2: .*: invalid type for `content`: string, expected an array of content blocks)"},
      {"no type", header + "\n" + R"({"id":"1","message":{"role":"user"}})",
       R"(parsing trace line 2: \{"id":"1","message":\{"role":"user"\}\}: missing field `type`)"},
      {"message without message", header + "\n" + R"({"type":"message","id":"1"})",
       R"(parsing trace line 2: .*: missing field `message`)"},
      {"tool call without arguments",
       header + "\n" + R"({"type":"message","id":"1","message":{"role":"assistant","content":[{"type":"toolCall","id":"c","name":"ls"}]}})",
       R"(parsing trace line 2: .*: missing field `arguments`)"},
      {"not JSON", header + "\n  {\"type\": \"message\",  \n",
       R"(parsing trace line 2: \{"type": "message",: \[json.exception.parse_error.101\] .*)"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "t.jsonl", c.content);
    auto loaded = load_trace(tmp / "t.jsonl");
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().chain(), ::testing::MatchesRegex(c.chain));
    // Exactly one cause sits below the outer message, which names the step and the line; the cause
    // says what was wrong with it.
    EXPECT_EQ(loaded.error().causes().size(), 1u);
  }

  // A file that cannot be opened fails before any line is read, so its error names the path and
  // the system's reason, with no line number.
  auto missing = load_trace(tmp / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "opening session trace " + (tmp / "missing.jsonl").string() +
                                         ": No such file or directory");
}

TEST(TraceNames, ProjectFolderNames) {
  // The name is a dash, the path with each slash turned into a dash, then two dashes. An absolute
  // path therefore starts with two dashes and a relative one with one. Spaces and valid UTF-8 are
  // kept, while each of the two invalid bytes in the last case becomes its own U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/ann/web", "--Users-ann-web--"},
      {"relative/dir", "-relative-dir--"},
      {"/with space/ü", "--with space-ü--"},
      {"/bad\xff\xc3/x", "--bad\xef\xbf\xbd\xef\xbf\xbd-x--"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(project_folder_name(path), folder) << path;
}

TEST(TraceNames, TimeStampsTruncateToMilliseconds) {
  using namespace std::chrono;
  // 42999 microseconds are 42.999 ms. Truncation gives 042, where rounding would give 043.
  const auto t = sys_days{2025y / March / 7} + 14h + 5min + 9s + 42999us;
  // The cast is needed because the tick length of system_clock differs between standard libraries,
  // and the sum above counts in microseconds.
  EXPECT_EQ(format_iso8601(time_point_cast<system_clock::duration>(t)), "2025-03-07T14:05:09.042Z");
  EXPECT_EQ(format_iso8601(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // The current time cannot be predicted, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(now_iso8601(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace fennowl::session_trace
