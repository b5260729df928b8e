#include "sessions/chat_session.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "session_home.h"

namespace fennowl::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Role = ChatMessage::Role;
using testing::SessionHome;

class Sessions : public SessionHome {
 protected:
  // A session file with a header and the given entries, written through the
  // persistence layer.
  std::shared_ptr<ChatSession> madeSession(const std::string& firstMessage, bool archived = false) {
    auto s = std::make_shared<ChatSession>();
    s->conversation.push_back(ChatMessage::user(firstMessage));
    s->persistMessage(s->conversation.back());
    if (archived) s->persistArchived(true);
    // Distinct times, so the listing order is the order of making.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return s;
  }
};

TEST_F(Sessions, DisplayNames) {
  ChatSession s;
  const std::string forty(40, 'x');
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {forty, forty},
      {forty + "y", std::string(37, 'x') + "..."},
      {"  \n padded\t", "padded"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    s.name = c.name;
    EXPECT_EQ(s.displayName(), c.shown) << c.name;
  }
  s.isCorrupted = true;
  EXPECT_EQ(s.displayName(), "\u26A0\uFE0F Corrupted session");
}

TEST_F(Sessions, AutoNameFromFirstUserMessage) {
  ChatSession s;
  s.conversation = {ChatMessage::assistant("hi"), ChatMessage::user("   " + std::string(50, 'q') + "  "), ChatMessage::user("later")};
  s.autoNameFromFirstMessage();
  EXPECT_EQ(s.name, std::string(40, 'q'));
  s.name = "Mine";
  s.conversation[1].text = "other";
  s.autoNameFromFirstMessage();
  EXPECT_EQ(s.name, "Mine");
}

// A chat's title from its first message is plain text on one line, so the
// drawer shows words, not Markdown or a first line of a code block.
TEST_F(Sessions, TitlesFromAFirstMessageArePlainOneLineText) {
  struct Case {
    std::string text;
    std::string title;
  } cases[] = {
      {"```cpp\nint v00001 = 1;\nint v00002 = 2;\n```", "int v00001 = 1; int v00002 = 2;"},
      {"# Build a **snake** game\n\nwith `canvas`", "Build a snake game with canvas"},
      {"> quoted\n- item one\n2. item two", "quoted item one item two"},
      {"See [the docs](https://example.com/x) and ![a cat](cat.png)", "See the docs and a cat"},
      {"keep my_var_name and *this* and __that__", "keep my_var_name and this and that"},
      {"line one\r\nline\u2028two\t\ttabs", "line one line two tabs"},
      {"   " + std::string(50, 'q') + "  ", std::string(40, 'q')},
      {"", ""},
      {"```\n```", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatSession::titleOf(c.text), c.title) << c.text;
  // A megabyte of text is read only as far as its title needs.
  const std::string big = "```\n" + std::string(1 << 20, 'a');
  EXPECT_EQ(ChatSession::titleOf(big), std::string(40, 'a'));

  ChatSession s;
  s.conversation = {ChatMessage::user("```python\nprint('hi')\n```")};
  s.autoNameFromFirstMessage();
  EXPECT_EQ(s.name, "print('hi')");
  // A stored name with line breaks (a file of an earlier version) shows on
  // one line.
  s.name = "two\nlines";
  EXPECT_EQ(s.displayName(), "two lines");
}

TEST_F(Sessions, FileIsMadeLazilyAndChainsEntries) {
  ChatSession s;
  EXPECT_FALSE(s.fileURL);
  s.persistArchived(true);
  ASSERT_TRUE(s.fileURL);
  EXPECT_TRUE(s.isArchived);
  const auto lines = test::lines_of(test::read_file(*s.fileURL));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["cwd"], s.workingDirectory);
  const json custom = json::parse(lines[1]);
  EXPECT_FALSE(custom.contains("parentId"));
  EXPECT_EQ(custom["data"], (json{{"archived", true}}));

  const auto id = s.persistMessage(ChatMessage::user("x"));
  ASSERT_TRUE(id);
  EXPECT_EQ(json::parse(test::lines_of(test::read_file(*s.fileURL))[2])["parentId"], custom["id"]);
  EXPECT_EQ(s.lastEntryId, id);
}

TEST_F(Sessions, FailedAppendKeepsTheChain) {
  ChatSession s;
  const auto first = s.persistMessage(ChatMessage::user("x"));
  ASSERT_TRUE(first);
  // A folder in the file's place: it exists, so nothing is re-created, and
  // it cannot be opened for writing.
  fs::remove(*s.fileURL);
  fs::create_directory(*s.fileURL);
  EXPECT_FALSE(s.persistMessage(ChatMessage::user("y")));
  EXPECT_EQ(s.lastEntryId, first);
  s.persistRoutingMode(RoutingMode::smart);
  EXPECT_EQ(s.routingMode, RoutingMode::allLocal);
}

TEST_F(Sessions, QueuedMessagesKeepTheChainWithWrittenOnes) {
  ChatSession s;
  const auto first = s.persistMessage(ChatMessage::user("x"));
  ASSERT_TRUE(first);
  s.persistMessageLater(ChatMessage::assistant("a"), "m", "stop", 5, 6);
  s.persistMessageLater(ChatMessage::tool(std::string(1 << 20, 'o'), "call-1"));
  // A written entry comes after the queued ones and names the last of them.
  s.persistNameChange();
  s.persistMessageLater(ChatMessage::user("c"));
  s.settle();
  const auto lines = test::lines_of(test::read_file(*s.fileURL));
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 2; i < lines.size(); ++i)
    EXPECT_EQ(json::parse(lines[i])["parentId"], json::parse(lines[i - 1])["id"]) << i;
  EXPECT_EQ(json::parse(lines[2])["message"]["model"], "m");
  EXPECT_EQ(json::parse(lines[3])["message"]["content"][0]["text"].get<std::string>().size(), 1u << 20);
  EXPECT_EQ(json::parse(lines[4])["type"], "session_info");
  EXPECT_EQ(s.lastEntryId, json::parse(lines[5])["id"].get<std::string>());

  // A queued entry that cannot be written is left out of the chain.
  const std::string before = test::read_file(*s.fileURL);
  fs::remove(*s.fileURL);
  fs::create_directory(*s.fileURL);
  s.persistMessageLater(ChatMessage::user("lost"));
  s.settle();
  EXPECT_EQ(s.lastEntryId, json::parse(lines[5])["id"].get<std::string>());
  fs::remove(*s.fileURL);
  test::write_file(*s.fileURL, before);
  s.persistMessageLater(ChatMessage::user("d"));
  const auto reloaded = ChatSessionPersistence::loadConversation(*s.fileURL);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->messages.size(), 5u);
  EXPECT_EQ(reloaded->messages.back().text, "d");
}

TEST_F(Sessions, MissingFileIsRecreatedWithTheOldParent) {
  ChatSession s;
  const auto first = s.persistMessage(ChatMessage::user("x"));
  const fs::path old = *s.fileURL;
  fs::remove(old);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.persistNameChange();
  ASSERT_TRUE(s.fileURL);
  const auto lines = test::lines_of(test::read_file(*s.fileURL));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[1])["parentId"], *first);
}

TEST_F(Sessions, AFolderChosenAfterTheFileWasMadeSurvivesAReload) {
  const std::string chosen = (home.path() / "work" / "my project").string();
  const std::string later = (home.path() / "work" / "other").string();
  std::string madeIn;
  std::string freshId;
  {
    ChatSessionStore store;
    auto s = store.activeSession;
    madeIn = s->workingDirectory;
    s->persistRoutingMode(RoutingMode::smart);  // the file is made with the random folder
    ASSERT_TRUE(s->fileURL);
    s->persistWorkingDirectory(chosen);
    s->persistWorkingDirectory(later);
    EXPECT_EQ(s->workingDirectory, later);
    // A session without a file gets the folder in its header instead.
    auto fresh = store.newSession(std::nullopt);
    freshId = fresh->id;
    fresh->persistWorkingDirectory(chosen);
    EXPECT_FALSE(fresh->fileURL);
    store.rename(fresh, "Named");
    ASSERT_TRUE(fresh->fileURL);
    const auto lines = test::lines_of(test::read_file(*fresh->fileURL));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[0])["cwd"], chosen);
  }
  ChatSessionStore reloaded;
  ASSERT_EQ(reloaded.sessions.size(), 2u);
  for (const auto& s : reloaded.sessions) {
    EXPECT_EQ(s->workingDirectory, s->id == freshId ? chosen : later) << s->name;
    EXPECT_NE(s->workingDirectory, madeIn);
    EXPECT_FALSE(s->isCorrupted);
  }
  // The change is an entry of the chain; the header is never rewritten.
  for (const auto& s : reloaded.sessions) {
    if (s->id == freshId) continue;
    const auto lines = test::lines_of(test::read_file(*s->fileURL));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json::parse(lines[0])["cwd"], madeIn);
    EXPECT_EQ(json::parse(lines[3])["data"], (json{{"cwd", later}}));
    EXPECT_EQ(json::parse(lines[3])["parentId"], json::parse(lines[2])["id"]);
    EXPECT_EQ(s->routingMode, RoutingMode::smart);
  }
}

TEST_F(Sessions, EmptyStoreHoldsOneUnsavedNewChat) {
  ChatSessionStore store;
  ASSERT_EQ(store.sessions.size(), 1u);
  EXPECT_EQ(store.activeSession, store.sessions[0]);
  EXPECT_EQ(store.activeSession->name, "New Chat");
  EXPECT_TRUE(store.activeSession->isLoaded);
  EXPECT_FALSE(store.activeSession->fileURL);
  EXPECT_TRUE(fs::is_empty(sessionsDir()));
}

TEST_F(Sessions, ANewChatMakesItsFolderOnlyWhenSomethingGoesIntoIt) {
  const fs::path root = ChatSession::projectsRoot();
  const auto folders = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++n;
    return n;
  };
  // Launches and new chats that record nothing leave no folder behind.
  for (int launch = 0; launch < 3; ++launch) {
    ChatSessionStore store;
    store.newSession();
  }
  EXPECT_EQ(folders(), 0u);

  ChatSessionStore store;
  const auto s = store.activeSession;
  EXPECT_TRUE(s->folderPending);
  EXPECT_FALSE(fs::exists(s->workingDirectory));
  // Messages alone go into the chat's file, not into its folder.
  s->conversation.push_back(ChatMessage::user("hello"));
  s->persistMessage(s->conversation.back());
  s->settle();
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(s->folderPending);

  // Read back at the next launch, the folder is still to be made, and no
  // new chat is handed its name.
  {
    ChatSessionStore again;
    const auto back = std::find_if(again.sessions.begin(), again.sessions.end(),
                                   [&](const auto& x) { return x->id == s->id; });
    ASSERT_NE(back, again.sessions.end());
    EXPECT_TRUE((*back)->folderPending);
    EXPECT_EQ((*back)->workingDirectory, s->workingDirectory);
    for (int i = 0; i < 3; ++i)
      EXPECT_NE(ChatSession::newProjectDirectory([&] { return static_cast<std::uint16_t>(
                    std::stoul(fs::path(s->workingDirectory).filename().string(), nullptr, 16)); }),
                s->workingDirectory);
  }

  const mode_t umaskWas = ::umask(022);  // the usual one, which leaves folders open to others
  s->ensureWorkingDirectory();
  ::umask(umaskWas);
  EXPECT_TRUE(fs::is_directory(s->workingDirectory));
  EXPECT_FALSE(s->folderPending);
  EXPECT_EQ(folders(), 1u);
  // The chat's folder and the projects folder are the user's alone.
  for (const fs::path& made : {fs::path(s->workingDirectory), root})
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;

  // A chosen folder is the user's: never made by the chat.
  auto chosen = store.newSession();
  chosen->persistWorkingDirectory((root / "gone").string());
  chosen->ensureWorkingDirectory();
  chosen->persistNameChange();
  EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST_F(Sessions, StoreLoadsNewestNonArchivedAndNamesFromFiles) {
  const auto a = madeSession("  first message that is long enough to be cut at forty chars");
  const auto b = madeSession("second");
  b->name = "Renamed";
  b->persistNameChange();
  madeSession("third", /*archived=*/true);

  ChatSessionStore store;
  ASSERT_EQ(store.sessions.size(), 3u);
  EXPECT_TRUE(store.sessions[0]->isArchived);
  EXPECT_EQ(store.activeSession->id, b->id);
  EXPECT_EQ(store.activeSession->name, "Renamed");
  EXPECT_TRUE(store.activeSession->isLoaded);
  ASSERT_EQ(store.activeSession->conversation.size(), 1u);
  // Named from the first message as plain text, trimmed.
  EXPECT_EQ(store.sessions[2]->name, "first message that is long enough to be");
  EXPECT_FALSE(store.sessions[2]->isLoaded);
}

TEST_F(Sessions, ArchivingTheLastActiveMakesANewChat) {
  madeSession("old", /*archived=*/true);
  const auto live = madeSession("live");
  ChatSessionStore store;
  int changes = 0;
  store.onChange = [&] { ++changes; };
  ASSERT_EQ(store.activeSession->id, live->id);
  store.toggleArchive(store.activeSession);
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(store.sessions.size(), 3u);
  EXPECT_EQ(store.activeSession, store.sessions[0]);
  EXPECT_EQ(store.activeSession->name, "New Chat");

  // Un-archiving never moves the active session.
  store.toggleArchive(store.sessions[1]);
  EXPECT_FALSE(store.sessions[1]->isArchived);
  EXPECT_EQ(store.activeSession, store.sessions[0]);
}

TEST_F(Sessions, NewRenameActivateAndFilter) {
  ChatSessionStore store;
  int changes = 0;
  store.onChange = [&] { ++changes; };
  const auto first = store.activeSession;
  const auto second = store.newSession(std::string("/somewhere/Alpha"));
  EXPECT_EQ(store.sessions.front(), second);
  EXPECT_EQ(store.activeSession, second);
  store.rename(first, "Budget review");
  EXPECT_TRUE(first->fileURL);
  second->conversation.push_back(ChatMessage::user("needle in here"));

  EXPECT_EQ(store.filtered("").size(), 2u);
  EXPECT_EQ(store.filtered("ALPHA"), std::vector{second});
  EXPECT_EQ(store.filtered("budget"), std::vector{first});
  EXPECT_EQ(store.filtered("needle"), std::vector{second});  // new sessions count as loaded
  EXPECT_EQ(store.filtered("t r"), std::vector{first});

  auto stranger = std::make_shared<ChatSession>();
  const int before = changes;
  store.activate(stranger);
  EXPECT_EQ(changes, before);
  EXPECT_EQ(store.activeSession, second);
  store.activate(first);
  EXPECT_EQ(store.activeSession, first);
  EXPECT_EQ(changes, before + 1);

  store.toggleArchive(first);
  EXPECT_EQ(store.activeSession, second);
  EXPECT_TRUE(store.filtered("budget").empty());
  store.showArchived = true;
  EXPECT_EQ(store.filtered("budget"), std::vector{first});
}

TEST_F(Sessions, UnloadedConversationsAreNotSearched) {
  const auto s = madeSession("unique-word");
  madeSession("other");
  ChatSessionStore store;
  ASSERT_NE(store.activeSession->id, s->id);
  const auto listed = std::find_if(store.sessions.begin(), store.sessions.end(), [&](auto& x) { return x->id == s->id; });
  ASSERT_NE(listed, store.sessions.end());
  // Named "unique-word" from its first message, so search the message only.
  (*listed)->name = "x";
  EXPECT_TRUE(store.filtered("unique-word").empty());
  store.activate(*listed);
  EXPECT_EQ(store.filtered("unique-word").size(), 1u);
}

TEST_F(Sessions, NewProjectFoldersAreNeverReused) {
  const fs::path root = ChatSession::projectsRoot();
  fs::create_directory(root / "00aa");
  test::write_file(root / "00aa" / "index.html", "mine");
  std::vector<std::uint16_t> draws = {0x00aa, 0x00aa, 0xbeef};
  std::size_t next = 0;
  const std::string made = ChatSession::newProjectDirectory([&] { return draws.at(next++); });
  EXPECT_EQ(made, (root / "beef").string());
  EXPECT_FALSE(fs::exists(made));  // made when its chat needs it
  EXPECT_EQ(test::read_file(root / "00aa" / "index.html"), "mine");
  // Handed out, even though not made yet: not handed out again.
  draws = {0xbeef, 0xbeef, 0x1234};
  next = 0;
  EXPECT_EQ(ChatSession::newProjectDirectory([&] { return draws.at(next++); }), (root / "1234").string());

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(seen.insert(ChatSession::newProjectDirectory()).second);
}

}  // namespace
}  // namespace fennowl::app
