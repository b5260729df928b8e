// The chat session file: one JSON object per line, a header first, then
// entries that are only ever appended, each naming the one before it as its
// parent.
//
// Lines are written compactly with sorted keys, "/" escaped as "\/", absent
// fields left out and floating-point numbers in their shortest form; time
// stamps are UTC with milliseconds ("2026-12-17T09:07:02.045Z"). Reading
// recognises a line by the keys it holds, not by its "type".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/messages.h"

namespace fennowl::app::session_format {

using TimePoint = std::chrono::system_clock::time_point;

// --- line encoding -------------------------------------------------------------

// `value` as one line (with its line feed); none when it holds a number JSON
// cannot represent (not-a-number, infinity).
std::optional<std::string> encodeLine(const nlohmann::json& value);

// --- time stamps and ids ---------------------------------------------------------

// "YYYY-MM-DDTHH:MM:SS.mmmZ", UTC.
std::string formatStamp(TimePoint t);
// Only the form formatStamp writes; none otherwise.
std::optional<TimePoint> parseStamp(std::string_view text);
// Eight lower-case hexadecimal digits of a secure random 32-bit number.
std::string randomHex8();
// A random (version 4) UUID in its upper-case text form.
std::string newUuid();
// `text` as an upper-case UUID when it is one (any letter case), else none.
std::optional<std::string> canonicalUuid(std::string_view text);

// --- records written ---------------------------------------------------------------

nlohmann::json headerRecord(std::string_view id, TimePoint created, std::string_view cwd);

// The common keys of an entry: type, id, parentId (when given), timestamp.
nlohmann::json entryRecord(std::string_view type, std::string_view id, const std::optional<std::string>& parentId,
                           TimePoint at);

// The "message" object of a message entry for `message`, as the application
// writes it for each role.
nlohmann::json messageBody(const ChatMessage& message, const std::optional<std::string>& model,
                           const std::optional<std::string>& stopReason, long long promptTokens,
                           long long completionTokens, TimePoint at);

// --- records read -------------------------------------------------------------------

struct Header {
  std::string id;
  std::string timestamp;
  std::string cwd;
};
// The header when `line` is one (all five keys, type "session").
std::optional<Header> decodeHeader(std::string_view line);

struct Entry {
  enum class Kind { message, sessionInfo, custom, compaction };
  Kind kind = Kind::message;
  std::string id;
  std::optional<std::string> parentId;
  std::string timestamp;
  // message
  std::string role;
  std::optional<nlohmann::json> content;  // a string or a list of blocks
  std::optional<std::string> toolCallId;
  std::optional<bool> isError;
  std::optional<std::string> model;
  std::optional<std::string> stopReason;
  std::optional<std::string> errorMessage;
  long long inputTokens = 0;
  long long outputTokens = 0;
  std::optional<nlohmann::json> stats;  // an object
  // session_info
  std::string name;
  // custom
  std::string customType;
  std::optional<nlohmann::json> data;  // an object
  // compaction
  std::string summary;
  std::string firstKeptEntryId;
  long long tokensBefore = 0;
};

// The order the kinds are tried in. Listing and loading differ in where they
// put custom and compaction entries (a line may fit both).
enum class KindOrder { listing, loading };

// The first kind in `order` whose required keys are present with the right
// JSON types; none when the line fits no kind.
std::optional<Entry> decodeEntry(std::string_view line, KindOrder order);

// The text of a content value: the string, or the "text" of every text block
// joined; none when there is no content.
std::optional<std::string> extractText(const std::optional<nlohmann::json>& content);

// The chat message of a message entry; none for a role the application does
// not read back ("system" and others).
std::optional<ChatMessage> chatMessage(const Entry& entry);

}  // namespace fennowl::app::session_format
