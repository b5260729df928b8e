// Chat sessions: one conversation with its name, working folder, routing
// mode, archived state and file, and the store of all sessions that the chat
// window and its drawer show.
//
// A session gets its file only when it first records something. Every new
// chat works in a fresh folder under the projects root. Main thread only;
// messages recorded with `persistMessageLater` are written on the session
// files' writer thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/session_persistence.h"
#include "chat/messages.h"
#include "chat/router.h"

namespace fennowl::app {

class ChatSession {
 public:
  inline static const std::string kNewChatName = "New Chat";

  ChatSession(std::string id, std::string name, std::string workingDirectory, std::vector<ChatMessage> conversation,
              TimePoint createdAt, TimePoint lastActiveAt, std::optional<std::filesystem::path> fileURL,
              std::optional<std::string> lastEntryId, bool isCorrupted = false, bool isArchived = false,
              bool isLoaded = false, RoutingMode routingMode = RoutingMode::allLocal);
  // A new random id, "New Chat" and a new project folder; the rest empty,
  // both dates now.
  ChatSession();

  // ~/Library/Application Support/Fennowl/projects, created on every call
  // (a failure is ignored).
  static std::string projectsRoot();
  static std::string defaultWorkingDirectory() { return projectsRoot(); }
  // A folder of four random hexadecimal digits under the projects root that
  // does not exist and was not handed out before by this process. It is not
  // made here: a chat makes it when a tool first works in it
  // (`ensureWorkingDirectory`), so chats whose tools write nothing leave
  // no empty folders behind.
  static std::string newProjectDirectory();
  // The same with the random numbers drawn by `draw`.
  static std::string newProjectDirectory(const std::function<std::uint16_t()>& draw);
  // Whether `path` is a folder of the projects root that is not there (a
  // chat read back whose folder was never made); if so it is held as handed
  // out, so that no new chat gets it.
  static bool claimUnmadeProjectDirectory(const std::string& path);

  std::string id;
  std::string name;
  std::string workingDirectory;
  std::vector<ChatMessage> conversation;
  TimePoint createdAt;
  TimePoint lastActiveAt;
  std::optional<std::filesystem::path> fileURL;
  std::optional<std::string> lastEntryId;
  bool isCorrupted = false;
  bool isArchived = false;
  bool isLoaded = false;
  RoutingMode routingMode = RoutingMode::allLocal;
  // `workingDirectory` is a new-chat folder that is still to be made.
  bool folderPending = false;

  // "⚠️ Corrupted session", or the trimmed name on one line (each run of
  // white space and line breaks a single space) cut to 37 characters and
  // "..." when longer than 40.
  std::string displayName() const;
  // A chat's title from the text of its first message: plain text on one
  // line (Markdown's fences, heading, quote and list marks, emphasis, code
  // marks and link targets left out; line breaks as spaces), trimmed, at
  // most `limit` characters (40 for a chat's name). Reads no more than the
  // first few kilobytes.
  static std::string titleOf(std::string_view text, std::size_t limit = 40);
  std::string folderName() const;

  // Names a "New Chat" after its first user message (its `titleOf`).
  void autoNameFromFirstMessage();
  // Whether the session now has a file (made when missing). A pending
  // working folder stays pending: it is made when a tool works in it.
  bool ensurePersisted();
  // Makes a pending new-chat folder (and the projects root); a failure is
  // logged and the path used all the same.
  void ensureWorkingDirectory();

  // Each records one entry with the last entry id as its parent; the id of
  // the new entry becomes the last one only when the line was written.
  std::optional<std::string> persistMessage(const ChatMessage& message, const std::optional<std::string>& model = {},
                                            const std::optional<std::string>& stopReason = {}, long long promptTokens = 0,
                                            long long completionTokens = 0);
  // The same without waiting for the encoding and the write: the entry is
  // written on the writer thread. Entries written so keep the chain (a
  // failed one is left out and the next names the last one written);
  // `lastEntryId` catches up in `settle`.
  void persistMessageLater(ChatMessage message, std::optional<std::string> model = {},
                           std::optional<std::string> stopReason = {}, long long promptTokens = 0,
                           long long completionTokens = 0);
  // Waits for this session's entries recorded with `persistMessageLater`;
  // the file then holds them and `lastEntryId` is current. The other
  // persist calls settle first.
  void settle();
  void persistNameChange();
  void persistCompaction(std::string_view summary, std::string_view firstKeptEntryId, long long tokensBefore);
  void persistRoutingMode(RoutingMode mode);
  void persistArchived(bool archived);
  // Sets the working folder. When the session has a file already, whose
  // header names the folder it was made with, the change is recorded in it
  // (a "fennowl" custom entry {"cwd": path}, which the listing honours);
  // otherwise the file made later carries it in its header.
  void persistWorkingDirectory(std::string path);

  // Fills `conversation` from the file, once.
  void loadConversationIfNeeded();

 private:
  // The entry the next queued one names as its parent, kept by the writer
  // thread while queued entries are written.
  struct Chain {
    std::mutex mu;
    std::optional<std::string> last;
  };
  std::shared_ptr<Chain> chain_ = std::make_shared<Chain>();
  bool queued_ = false;  // entries queued since the last settle

  std::optional<std::string> record(const std::function<std::optional<std::string>(const std::filesystem::path&)>& append);
};

class ChatSessionStore {
 public:
  // Loads the sessions from their files (newest first); with none, one new
  // chat. The active session is the first one not archived.
  ChatSessionStore();
  // Waits for the sessions' queued writes.
  ~ChatSessionStore();
  ChatSessionStore(const ChatSessionStore&) = delete;
  ChatSessionStore& operator=(const ChatSessionStore&) = delete;

  std::vector<std::shared_ptr<ChatSession>> sessions;
  std::shared_ptr<ChatSession> activeSession;
  std::function<void()> onChange;
  bool showArchived = false;

  std::shared_ptr<ChatSession> newSession(std::optional<std::string> workingDirectory = std::nullopt);
  void activate(const std::shared_ptr<ChatSession>& session);
  void rename(const std::shared_ptr<ChatSession>& session, std::string_view newName);
  void toggleArchive(const std::shared_ptr<ChatSession>& session);
  std::vector<std::shared_ptr<ChatSession>> filtered(std::string_view search) const;

 private:
  static std::shared_ptr<ChatSession> freshSession(std::optional<std::string> workingDirectory);
  void changed();
};

}  // namespace fennowl::app
