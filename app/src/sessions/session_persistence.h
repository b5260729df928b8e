// Writing and reading chat session files (see session_format.h): creating a
// file with its header, appending entries, listing the files with a summary
// of each for the session drawer, and rebuilding a conversation.
//
// Nothing is cached: every call opens, reads or appends the file anew. All
// calls block the calling thread (the chat window's main thread), except
// what is handed to `writeLater`: that runs on one writer thread, in the
// order it was handed over, and every reader here waits for it first.
// Diagnostics go to the console as lines that begin "[CV] ".
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sessions/session_format.h"
#include "chat/messages.h"

namespace fennowl::app {

using session_format::TimePoint;

// The summary of one session file.
struct ChatSessionMetadata {
  std::string sessionId;  // upper-case UUID text
  std::filesystem::path fileURL;
  std::string cwd;  // the header's, or the last recorded change
  TimePoint createdAt;
  std::optional<std::string> displayName;  // the last session_info name
  TimePoint lastActiveAt;
  int messageCount = 0;
  bool isCorrupted = false;
  std::optional<std::string> firstUserMessage;
  bool isArchived = false;
  long long routingModeRaw = 0;
};

struct LoadedConversation {
  std::vector<ChatMessage> messages;
  // The id the next appended entry names as its parent.
  std::optional<std::string> lastEntryId;
  bool isCorrupted = false;
};

class ChatSessionPersistence {
 public:
  ChatSessionPersistence() = delete;

  // ~/Library/Application Support/Fennowl/Sessions, created (with its
  // parents) on every call; a failure to create it is ignored.
  static std::filesystem::path sessionsDirectory();

  // Writes the header line as the whole new file (atomically). None on
  // failure.
  static std::optional<std::filesystem::path> createSessionFile(std::string_view id, std::string_view cwd);

  // Each append adds one entry to an existing file (it never creates one)
  // and returns the new entry's id, or none when the line did not reach the
  // file (missing file, write error, a record that cannot be encoded).
  static std::optional<std::string> appendMessage(const std::filesystem::path& file,
                                                  const std::optional<std::string>& parentId,
                                                  const ChatMessage& message, const std::optional<std::string>& model,
                                                  const std::optional<std::string>& stopReason, long long promptTokens,
                                                  long long completionTokens);
  static std::optional<std::string> appendSessionInfo(const std::filesystem::path& file,
                                                      const std::optional<std::string>& parentId,
                                                      std::string_view name);
  static std::optional<std::string> appendCompaction(const std::filesystem::path& file,
                                                     const std::optional<std::string>& parentId,
                                                     std::string_view summary, std::string_view firstKeptEntryId,
                                                     long long tokensBefore);
  static std::optional<std::string> appendCustom(const std::filesystem::path& file,
                                                 const std::optional<std::string>& parentId,
                                                 std::string_view customType, const nlohmann::json& data);

  // Runs `write` on the writer thread after everything handed over before
  // it. The writer thread is started on first use and finishes the queue
  // before the program ends.
  static void writeLater(std::function<void()> write);
  // Returns once everything handed to `writeLater` so far has run.
  static void waitForWrites();

  // Every "*.jsonl" file of the folder, summarised, the most recently active
  // first (a stable order among equals).
  static std::vector<ChatSessionMetadata> listSessions();
  static ChatSessionMetadata parseMetadata(const std::filesystem::path& file);

  // The conversation of a file: every message, and each compaction's
  // summary (a system message that begins with kSummaryPrefix) before the
  // first message it kept (or where the conversation ended when it was
  // recorded); none when the file cannot be read or has no valid header.
  static std::optional<LoadedConversation> loadConversation(const std::filesystem::path& file);
};

namespace session_format {
// The text that opens a compacted conversation, before the summary.
inline constexpr std::string_view kSummaryPrefix = "[Conversation summary \u2014 earlier context was compacted]\n\n";
}  // namespace session_format

}  // namespace fennowl::app
