/*
 * Runs ChatSessionPersistence on real files under the temporary home that SessionHome sets up, so
 * paths, permissions and bytes are those of the disk. Some tests create a session and append to
 * it, passing the id returned by one append as the parent of the next; others write lines by hand
 * to stand for old, foreign or damaged files. The results are then read back through listSessions
 * and parseMetadata, which summarise a file, or loadConversation, which rebuilds its messages.
 * Much of what is checked is how much of a damaged file stays usable.
 */
#include "sessions/session_persistence.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "session_home.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Role = ChatMessage::Role;
using testing::SessionHome;

// A valid header for files written by hand. The \/ is an escape in the JSON itself and reads back
// as "/w".
const std::string kHeader =
    R"({"cwd":"\/w","id":"6F1C2B9E-0000-4000-8000-00000000ABCD","timestamp":"2025-12-17T09:07:02.045Z","type":"session","version":3})";

// Builds a message entry whose content is a plain string instead of blocks. The text is pasted in
// unescaped, so callers must pass text that is valid inside a JSON string. There is no parentId,
// which means loading these lines cannot depend on one.
std::string messageLine(const std::string& id, const std::string& role, const std::string& text,
                        const std::string& stamp = "2025-12-17T09:08:00.000Z") {
  return R"({"id":")" + id + R"(","message":{"content":")" + text + R"(","role":")" + role + R"("},"timestamp":")" +
         stamp + R"(","type":"message"})";
}

// Adds hand-written session files to the temporary home, for contents the persistence code would
// not produce itself.
class Persistence : public SessionHome {
 protected:
  // Ends each line with eol, the last one included, so a torn last line cannot be made with it. An
  // empty list gives an empty file.
  fs::path writeSession(const std::string& name, const std::vector<std::string>& lines, const char* eol = "\n") {
    fs::create_directories(sessionsDir());
    std::string text;
    for (const auto& l : lines) text += l + eol;
    const fs::path p = sessionsDir() / name;
    test::write_file(p, text);
    return p;
  }
};

TEST_F(Persistence, CreatesHeaderFileAndAppendsChainedEntries) {
  const std::string id = "6F1C2B9E-0000-4000-8000-00000000ABCD";
  const auto file = ChatSessionPersistence::createSessionFile(id, "/tmp/demo");
  ASSERT_TRUE(file);
  const std::string name = file->filename().string();
  // The name ends in the first eight digits of the id, in lower case.
  EXPECT_TRUE(name.ends_with("_6f1c2b9e.jsonl")) << name;
  // The stamp in the name depends on when the test runs, so only the length is compared: 24
  // characters of stamp, 9 for the underscore and digits, 6 for the extension.
  EXPECT_EQ(name.size(), std::string("2025-12-17T09-07-02.045Z_6f1c2b9e.jsonl").size());
  EXPECT_EQ(name.find(':'), std::string::npos);
  EXPECT_EQ(test::lines_of(test::read_file(*file)).size(), 1u);

  const auto first = ChatSessionPersistence::appendMessage(*file, std::nullopt, ChatMessage::user("hi"), {}, {}, 0, 0);
  ASSERT_TRUE(first);
  // The id returned by the first append goes in as the parent, which is what chains the two
  // entries.
  const auto second = ChatSessionPersistence::appendSessionInfo(*file, first, "Named");
  ASSERT_TRUE(second);
  const auto lines = test::lines_of(test::read_file(*file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(json::parse(lines[1]).contains("parentId"));
  EXPECT_EQ(json::parse(lines[2])["parentId"], *first);
  EXPECT_EQ(json::parse(lines[2])["name"], "Named");
}

TEST_F(Persistence, SessionFilesAndTheirFolderAreTheOwnersAlone) {
  // Uses EXPECT_EQ because ASSERT_EQ returns without a value, which a lambda that returns the mode
  // does not allow. The mask leaves only the permission bits.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  const auto file = ChatSessionPersistence::createSessionFile("6F1C2B9E-0000-4000-8000-00000000ABCD", "/w");
  ASSERT_TRUE(file);
  EXPECT_EQ(mode(*file), 0600u);
  EXPECT_EQ(mode(sessionsDir()), 0700u);
  // What an earlier version left readable by others becomes private: the
  // folder at the next use, a file at its next entry.
  ::chmod(sessionsDir().c_str(), 0755);
  ::chmod(file->c_str(), 0644);
  // Called for its side effect: asking for the folder also resets its mode.
  ChatSessionPersistence::sessionsDirectory();
  EXPECT_EQ(mode(sessionsDir()), 0700u);
  // The mode is repaired by the append itself, so a file that is never written to again keeps its
  // old one.
  ASSERT_TRUE(ChatSessionPersistence::appendSessionInfo(*file, std::nullopt, "n"));
  EXPECT_EQ(mode(*file), 0600u);
}

TEST_F(Persistence, AppendToMissingFileWritesNothingAndGivesNoId) {
  // Appending must not create the file, since it would then hold entries without a header.
  const fs::path gone = sessionsDir() / "gone.jsonl";
  EXPECT_FALSE(ChatSessionPersistence::appendSessionInfo(gone, std::nullopt, "x"));
  EXPECT_FALSE(fs::exists(gone));
  ASSERT_FALSE(console.empty());
  // The message names the file without its folder. It arrives through the sink that the fixture
  // installs.
  EXPECT_EQ(console.back(), "[CV] persist: cannot open gone.jsonl for writing");
}

// Seven files are written and five are listed: the hidden one and the one with another extension
// are skipped. One file differs from the next in a single respect, so each summary rule can be
// checked by itself.
TEST_F(Persistence, ListingSummaries) {
  writeSession("a.jsonl", {kHeader});
  // One good entry is enough for the listing to overlook the garbage after it. File d has a good
  // header but no usable entry among its further lines, and counts as corrupted.
  writeSession("b.jsonl", {kHeader, messageLine("00000001", "user", "hello", "2025-12-17T10:00:00.000Z"), "garbage"});
  writeSession("c.jsonl", {"{not json"});
  writeSession("d.jsonl", {kHeader, "garbage", "{}"});
  writeSession("e.jsonl",
               {kHeader,
                R"({"id":"1","timestamp":"2025-12-17T11:00:00.000Z","type":"session_info","name":"first"})",
                R"({"id":"2","timestamp":"2025-12-17T11:00:01.000Z","type":"session_info","name":"second"})",
                R"({"id":"3","timestamp":"2025-12-17T11:00:02.000Z","type":"custom","customType":"fennowl","data":{"routingMode":2,"archived":1}})",
                R"({"id":"4","timestamp":"2025-12-17T11:00:03.000Z","type":"custom","customType":"other","data":{"routingMode":3,"archived":true}})",
                R"({"id":"5","timestamp":"2025-12-17T12:00:00.000Z","type":"compaction","summary":"s","firstKeptEntryId":"x","tokensBefore":1})"});
  writeSession(".hidden.jsonl", {kHeader});
  writeSession("f.json", {kHeader});

  const auto list = ChatSessionPersistence::listSessions();
  ASSERT_EQ(list.size(), 5u);
  // The list is ordered by activity, so it is indexed by file name here to keep the field checks
  // independent of that order.
  std::map<std::string, ChatSessionMetadata> by;
  for (const auto& m : list) by[m.fileURL.filename().string()] = m;

  const auto& a = by.at("a.jsonl");
  EXPECT_FALSE(a.isCorrupted);
  EXPECT_EQ(a.messageCount, 0);
  EXPECT_FALSE(a.displayName);
  // With no entries, the header's stamp also serves as the last activity.
  EXPECT_EQ(a.lastActiveAt, a.createdAt);
  EXPECT_EQ(a.cwd, "/w");

  const auto& b = by.at("b.jsonl");
  EXPECT_FALSE(b.isCorrupted);
  EXPECT_EQ(b.messageCount, 1);
  EXPECT_EQ(b.firstUserMessage, "hello");

  const auto& c = by.at("c.jsonl");
  EXPECT_TRUE(c.isCorrupted);
  EXPECT_EQ(c.cwd, "");
  EXPECT_TRUE(by.at("d.jsonl").isCorrupted);

  const auto& e = by.at("e.jsonl");
  // The last name in the file wins, which lets a rename be a plain append.
  EXPECT_EQ(e.displayName, "second");
  // Only the "fennowl" entry is consulted: the later one of type "other" says 3 and is ignored.
  EXPECT_EQ(e.routingModeRaw, 2);
  EXPECT_FALSE(e.isArchived);  // 1 is a number, not a flag; "other" carries no meaning
  // The foreign custom entry still counts for the time; the compaction does not.
  EXPECT_EQ(session_format::formatStamp(e.lastActiveAt), "2025-12-17T11:00:03.000Z");

  // Newest first: e (11:00:03), b (10:00), a and d (their headers, 09:07) before... c is "now".
  EXPECT_EQ(list[0].fileURL.filename(), "c.jsonl");
  // Positions after the third are left unchecked, because a and d have the same header stamp and
  // nothing here settles their order.
  EXPECT_EQ(list[1].fileURL.filename(), "e.jsonl");
  EXPECT_EQ(list[2].fileURL.filename(), "b.jsonl");
}

// Covers where a summary is placed among the messages, first with a kept entry that exists and
// then with one that does not.
TEST_F(Persistence, LoadsWithCompaction) {
  std::vector<std::string> lines = {kHeader};
  for (int i = 1; i <= 5; ++i) lines.push_back(messageLine("m" + std::to_string(i), "user", "t" + std::to_string(i)));
  lines.push_back(
      R"({"id":"k1","parentId":"m5","timestamp":"2025-12-17T09:09:00.000Z","type":"compaction","summary":"S","firstKeptEntryId":"m4","tokensBefore":100})");
  lines.push_back(messageLine("m6", "toolResult", "t6"));
  lines.push_back(R"({"id":"i1","timestamp":"2025-12-17T09:10:00.000Z","type":"session_info","name":"later"})");
  const auto loaded = ChatSessionPersistence::loadConversation(writeSession("s.jsonl", lines));
  ASSERT_TRUE(loaded);
  // Every message stays; the summary goes before the first one it kept.
  ASSERT_EQ(loaded->messages.size(), 7u);
  // Six messages and one summary make seven. The summary keeps from m4 on, so the order is t1, t2,
  // t3, S, t4, t5, t6.
  EXPECT_EQ(loaded->messages[0].text, "t1");
  EXPECT_EQ(loaded->messages[3].role, Role::system);
  EXPECT_EQ(loaded->messages[3].text, "[Conversation summary \u2014 earlier context was compacted]\n\nS");
  EXPECT_EQ(loaded->messages[4].text, "t4");
  EXPECT_EQ(loaded->messages[6].role, Role::tool);
  EXPECT_EQ(loaded->lastEntryId, "m6");  // the session_info after it does not count
  EXPECT_FALSE(loaded->isCorrupted);

  // A first kept entry that is no message: the summary goes where the
  // conversation ended when it was recorded; a second compaction's after it.
  lines.resize(7);
  // The resize leaves the header and m1 to m5 in slots 0 to 5, and slot 6 is overwritten here.
  // "zz" matches no message, so S goes after t5, the last one at that point.
  lines[6] = R"({"id":"k1","timestamp":"2025-12-17T09:09:00.000Z","type":"compaction","summary":"S","firstKeptEntryId":"zz","tokensBefore":1})";
  lines.push_back(messageLine("m6", "user", "t6"));
  lines.push_back(
      R"({"id":"k2","timestamp":"2025-12-17T09:11:00.000Z","type":"compaction","summary":"T","firstKeptEntryId":"m6","tokensBefore":1})");
  const auto twice = ChatSessionPersistence::loadConversation(writeSession("t.jsonl", lines));
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->messages.size(), 8u);
  // T belongs before m6, the very place where S already stands, and goes after it: t1 to t5, S, T,
  // t6.
  EXPECT_EQ(twice->messages[4].text, "t5");
  EXPECT_EQ(twice->messages[5].text, "[Conversation summary \u2014 earlier context was compacted]\n\nS");
  EXPECT_EQ(twice->messages[6].text, "[Conversation summary \u2014 earlier context was compacted]\n\nT");
  EXPECT_EQ(twice->messages[7].text, "t6");
  // A compaction does move the last entry id, unlike the session_info in the first half.
  EXPECT_EQ(twice->lastEntryId, "k2");
}

TEST_F(Persistence, StampsBeyondTheClocksSpanCountAsMissing) {
  // Taken before any reading, as the lower bound for the time that replaces the unusable header
  // stamp.
  const auto before = std::chrono::system_clock::now();
  writeSession("far.jsonl", {R"({"cwd":"\/w","id":"6F1C2B9E-0000-4000-8000-00000000ABCD","timestamp":"0000-01-01T00:00:00.000Z","type":"session","version":3})",
                             messageLine("00000001", "user", "hello", "9999-12-31T23:59:59.999Z")});
  const auto list = ChatSessionPersistence::listSessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].isCorrupted);
  EXPECT_EQ(list[0].messageCount, 1);
  // The header's stamp is replaced by the time of reading; the entry's
  // leaves the last activity where it was.
  EXPECT_GE(list[0].createdAt, before);
  EXPECT_EQ(list[0].lastActiveAt, list[0].createdAt);
  // An unusable stamp costs the entry only its time; the message itself still loads.
  const auto loaded = ChatSessionPersistence::loadConversation(list[0].fileURL);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), 1u);
  EXPECT_EQ(loaded->messages[0].text, "hello");
}

TEST_F(Persistence, CorruptedLinesAndLineEnds) {
  // Loading reports a garbage line that the listing overlooks beside a good entry, yet still
  // returns the messages it could read.
  const auto bad = ChatSessionPersistence::loadConversation(
      writeSession("bad.jsonl", {kHeader, messageLine("m1", "user", "one"), "garbage"}));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->isCorrupted);
  ASSERT_EQ(bad->messages.size(), 1u);

  // Windows line ends must not count as damage: the carriage return is left out of the record.
  const auto crlf = ChatSessionPersistence::loadConversation(
      writeSession("crlf.jsonl", {kHeader, messageLine("m1", "user", "one"), messageLine("m2", "assistant", "two")}, "\r\n"));
  ASSERT_TRUE(crlf);
  EXPECT_FALSE(crlf->isCorrupted);
  ASSERT_EQ(crlf->messages.size(), 2u);
  EXPECT_EQ(crlf->messages[1].text, "two");

  // Without a valid header there is no conversation at all, which differs from one marked as
  // corrupted. Empty and missing files are treated the same way.
  EXPECT_FALSE(ChatSessionPersistence::loadConversation(writeSession("nohead.jsonl", {"{}"})));
  EXPECT_FALSE(ChatSessionPersistence::loadConversation(writeSession("empty.jsonl", {})));
  EXPECT_FALSE(ChatSessionPersistence::loadConversation(sessionsDir() / "missing.jsonl"));
}

// A crash or a full disk can leave the last line half written, even inside a
// character: the records before it still load, and what is written next lands
// on a line of its own instead of joining the torn one.
TEST_F(Persistence, ATornLastLineLosesNothingWrittenAfterIt) {
  const std::string whole = messageLine("m1", "user", "one");
  // Each accented letter takes two bytes in UTF-8, written out so that the cut below can fall
  // between them.
  const std::string accentedRaw = messageLine("m2", "assistant", "caf\xc3\xa9 \xc3\xa9t\xc3\xa9");
  struct Case {
    const char* name;
    std::string tail;
  };
  // The second tail is cut one byte after the first accented letter begins, so it ends in a lone
  // \xc3 and is not valid UTF-8. A reader that rejected the whole file for that would lose the
  // message before it.
  const std::vector<Case> cases = {
      {"half-line.jsonl", whole.substr(0, whole.size() / 2)},
      {"inside-a-character.jsonl", accentedRaw.substr(0, accentedRaw.find("\xc3\xa9") + 1)},
      {"only-a-brace.jsonl", "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(sessionsDir());
    const fs::path file = sessionsDir() / c.name;
    // No newline follows the tail; that is the state an interrupted write leaves.
    test::write_file(file, kHeader + "\n" + messageLine("m0", "user", "before") + "\n" + c.tail);

    const auto torn = ChatSessionPersistence::loadConversation(file);
    ASSERT_TRUE(torn);
    EXPECT_TRUE(torn->isCorrupted);
    ASSERT_EQ(torn->messages.size(), 1u);
    EXPECT_EQ(torn->messages[0].text, "before");

    // The first append is the one that has to end the torn line. The next passes no parent and its
    // message still loads, so messages are not gathered by following parents.
    ASSERT_TRUE(ChatSessionPersistence::appendMessage(file, std::string("m0"), ChatMessage::user("after the tear"), {}, {}, 0, 0));
    ASSERT_TRUE(ChatSessionPersistence::appendMessage(file, std::nullopt, ChatMessage::assistant("answer"), {}, {}, 0, 0));
    const auto text = test::read_file(file);
    EXPECT_NE(text.find(c.tail + "\n{"), std::string::npos) << "the torn line was ended first";

    const auto loaded = ChatSessionPersistence::loadConversation(file);
    ASSERT_TRUE(loaded);
    // The torn line is kept as it was, so the file stays marked as corrupted although every
    // complete message is there.
    EXPECT_TRUE(loaded->isCorrupted);
    ASSERT_EQ(loaded->messages.size(), 3u);
    EXPECT_EQ(loaded->messages[0].text, "before");
    EXPECT_EQ(loaded->messages[1].text, "after the tear");
    EXPECT_EQ(loaded->messages[2].text, "answer");
    EXPECT_EQ(ChatSessionPersistence::parseMetadata(file).messageCount, 3);
  }
}

TEST_F(Persistence, RoundTripOfEveryRole) {
  const auto file = ChatSessionPersistence::createSessionFile(session_format::newUuid(), "/w");
  ASSERT_TRUE(file);
  // The slashes and the check mark have to survive escaping, and the image and the call id have to
  // come back unchanged.
  const std::vector<ChatMessage> messages = {
      ChatMessage::user("look/at this", {{"QUJD", "image/png"}}),
      ChatMessage::assistant("", std::vector<ToolCall>{{"c1", "read", R"({"path":"a/b","n":2})"}},
                             std::string("thinking")),
      ChatMessage::tool("contents", std::string("c1")),
      ChatMessage::assistant("done \u2713"),
  };
  std::optional<std::string> parent;
  // The counts 5 and 7 are passed for every role, but only answers bring them back.
  for (const auto& m : messages) parent = ChatSessionPersistence::appendMessage(*file, parent, m, {}, {}, 5, 7);
  const auto loaded = ChatSessionPersistence::loadConversation(*file);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Arguments are compared as parsed JSON, since they are stored as an object and their keys may
    // return in another order, here "n" before "path".
    if (messages[i].toolCalls) {
      EXPECT_EQ(json::parse(loaded->messages[i].toolCalls->at(0).arguments), json::parse(messages[i].toolCalls->at(0).arguments));
      continue;
    }
    ChatMessage expected = messages[i];
    // An answer comes back with the counts it was recorded with.
    if (expected.role == Role::assistant) {
      expected.answer.emplace();
      expected.answer->stopReason = "stop";
      expected.answer->promptTokens = 5;
      expected.answer->completionTokens = 7;
    }
    EXPECT_EQ(loaded->messages[i], expected) << i;
  }
  EXPECT_EQ(loaded->lastEntryId, parent);
}

TEST_F(Persistence, AnAnswersEndingAndStatisticsReadBack) {
  const auto file = ChatSessionPersistence::createSessionFile(session_format::newUuid(), "/w");
  ASSERT_TRUE(file);
  ChatMessage stopped = ChatMessage::assistant("half");
  // The values follow the field order: model, stop reason, error, prompt and completion counts,
  // estimate flag, tokens per second, seconds to the first token, route.
  stopped.answer = AnswerInfo{"Qwen Test",  "aborted", std::nullopt, 1200, 40, true, 31.5, 0.25,
                              "Qwen Test  \u00b7  local-conv (0.95)  \u00b7  :8787"};  // every field
  ChatMessage failed = ChatMessage::assistant("some");
  failed.answer = AnswerInfo{"Qwen Test",  "error",      "The connection to the model server failed: gone", {}, 3, false,
                             std::nullopt, std::nullopt, std::nullopt};
  std::optional<std::string> parent;
  for (const auto* m : {&stopped, &failed}) {
    // Model, reason and counts are passed on their own; the error text and statistics can only
    // come from the message's answer. The missing prompt count of the failed answer is written as
    // 0 and must read back as missing.
    const AnswerInfo& a = *m->answer;
    parent = ChatSessionPersistence::appendMessage(*file, parent, *m, a.model, a.stopReason, a.promptTokens.value_or(0),
                                                   a.completionTokens);
  }
  // The field names of the file stay those it always had; the statistics
  // line has an object of its own.
  const auto lines = test::lines_of(test::read_file(*file));
  ASSERT_EQ(lines.size(), 3u);
  const json first = json::parse(lines[1])["message"];
  EXPECT_EQ(first["stopReason"], "aborted");
  EXPECT_EQ(first["model"], "Qwen Test");
  EXPECT_EQ(first["usage"]["input"], 1200);
  EXPECT_EQ(first["usage"]["output"], 40);
  // Token counts stay in "usage" and are not repeated here.
  EXPECT_EQ(first["stats"],
            json::parse(R"({"completionIsEstimate":true,"tokensPerSecond":31.5,"ttftSeconds":0.25,)"
                        R"("route":"Qwen Test  \u00b7  local-conv (0.95)  \u00b7  :8787"})"));
  EXPECT_EQ(json::parse(lines[2])["message"]["errorMessage"], "The connection to the model server failed: gone");

  const auto loaded = ChatSessionPersistence::loadConversation(*file);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), 2u);
  EXPECT_EQ(loaded->messages[0], stopped);
  EXPECT_EQ(loaded->messages[1], failed);

  // An answer of an earlier version ("local", no counts, "stop", no stats)
  // and one whose stats are of the wrong kind: nothing to show, still read.
  const auto old = ChatSessionPersistence::loadConversation(writeSession(
      "old.jsonl",
      {kHeader,
       R"({"id":"a1","message":{"api":"openai-completions","content":[{"text":"hi","type":"text"}],"model":"local","provider":"fennowl","role":"assistant","stopReason":"queued","timestamp":1,"usage":{"cacheRead":0,"cacheWrite":0,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0,"total":0},"input":0,"output":0,"totalTokens":0}},"timestamp":"2025-12-17T09:08:00.000Z","type":"message"})",
       R"({"id":"a2","message":{"content":"yo","role":"assistant","stats":"fast"},"timestamp":"2025-12-17T09:08:00.000Z","type":"message"})"}));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->isCorrupted);
  ASSERT_EQ(old->messages.size(), 2u);
  // Equality with a bare assistant message means that no answer info was made: "local", zero
  // counts and "queued" leave nothing to keep.
  EXPECT_EQ(old->messages[0], ChatMessage::assistant("hi"));
  // Stats that are not an object are ignored without marking the file as corrupted.
  EXPECT_EQ(old->messages[1], ChatMessage::assistant("yo"));
}

}  // namespace
}  // namespace fennowl::app
