// Session traces: every conversation is recorded as a JSON-lines file under
// ~/.fennowl/agent/sessions/<project>/ (one header record, then one record
// per message, appended as the conversation grows), and such files, also
// those of other writers using the same layout, are read back into chat
// messages.
//
// Traces hold the user's code and prompts: files are created readable and
// writable by the owner only, and never through a symbolic link.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "agent/llm.h"

namespace fennowl::session_trace {

// First line of every file ("type": "session").
struct SessionHeader {
  std::uint32_t version = 3;
  std::optional<std::string> harness;
  std::string id;
  std::string timestamp;
  std::string cwd;
  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

struct ContentBlock {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Thinking {
    std::string thinking;
    std::optional<std::string> thinking_signature;  // read, never written
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  std::variant<Text, Thinking, ToolCall> value;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

struct InnerMessage {
  std::string role;  // "user", "assistant" or "toolResult"
  std::vector<ContentBlock> content;  // the "content" key is left out when empty
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;  // read, never written
  std::optional<bool> is_error;          // read, never written
  friend bool operator==(const InnerMessage&, const InnerMessage&) = default;
};

// One traced message ("type": "message").
struct MessageRecord {
  std::string id;
  std::optional<std::string> parent_id;
  std::optional<std::string> timestamp;
  InnerMessage message;
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// One line of a trace file.
struct TraceRecord {
  struct ModelChange {
    nlohmann::json record;
  };
  struct ThinkingLevelChange {
    nlohmann::json record;
  };
  struct Unknown {
    std::string type;
  };
  std::variant<SessionHeader, MessageRecord, ModelChange, ThinkingLevelChange, Unknown> value;
};

// The record's line: compact JSON with its keys in the layout's order,
// followed by "\n". Fails when a text is not valid UTF-8.
Result<std::string> to_line(const TraceRecord& record);

// Reads one (trimmed, non-empty) line. The error is the JSON reader's or the
// layout check's message.
Result<TraceRecord> parse_record(std::string_view line);

// UTC time as "2025-03-07T14:05:09.042Z" (milliseconds truncated).
std::string format_iso8601(std::chrono::system_clock::time_point t);
std::string now_iso8601();

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

// "-" + the project path with every "/" turned into "-" + "--".
std::string project_folder_name(const std::filesystem::path& project_dir);

// A random version-4 UUID, lowercase and hyphenated.
std::string new_session_id();

// The inner message a chat message is traced as; nothing for "system".
std::optional<InnerMessage> to_inner_message(const llm::Message& m);

// The chat message a record stands for; nothing for roles that are skipped.
std::optional<llm::Message> to_chat_message(const InnerMessage& m);

// Appends message records to an open trace. Used from one task only.
class TraceWriter {
 public:
  // Takes ownership of `fd`, a file open for appending whose header record
  // (with `session_id`) is already written.
  TraceWriter(int fd, std::filesystem::path path, std::string session_id);
  TraceWriter(TraceWriter&& other) noexcept;
  TraceWriter& operator=(TraceWriter&& other) noexcept;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;
  ~TraceWriter();

  // Appends one record for `m` stamped `timestamp`; "system" messages are
  // not traced. Failures go to the engine log, never to the caller.
  void append_message(const llm::Message& m, std::string_view timestamp);

  const std::filesystem::path& path() const { return path_; }
  const std::string& session_id() const { return session_id_; }
  // Id of the last record that reached the file.
  const std::string& last_id() const { return last_id_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::string session_id_;
  std::string last_id_;
  std::uint64_t counter_ = 0;
};

// Creates a new trace for a session in `project_dir` and writes its header.
// Nothing when that fails (the failure is logged).
std::optional<TraceWriter> open_session_writer(const std::filesystem::path& project_dir);

// The chat messages of a trace file, in file order.
Result<std::vector<llm::Message>> load_trace(const std::filesystem::path& path);

}  // namespace fennowl::session_trace
