// The chat session file's readers on any file: the listing's summary and
// the conversation loader take every line without fault; the conversation
// holds every message that reads back and one summary per compaction; a
// chat's title from a message is one line of at most 40 characters; every
// stamp that reads writes back as itself; a header read from a line is
// written and read back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz_check.h"
#include "sessions/chat_session.h"
#include "sessions/session_format.h"
#include "tools/graphemes.h"
#include "sessions/session_persistence.h"

namespace sf = fennowl::app::session_format;
using fennowl::app::ChatSessionPersistence;

namespace {

void check_stamp(const std::string& text) {
  const auto t = sf::parseStamp(text);
  // A leap second reads as the first second of the next minute.
  if (t && text.size() == 24 && text.substr(17, 2) != "60") FUZZ_CHECK(sf::formatStamp(*t) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fennowl::fuzz::as_text(data, size);
  // The readers take a file: one in memory, named through /proc.
  static const int fd = memfd_create("session", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);

  const auto summary = ChatSessionPersistence::parseMetadata(path);
  FUZZ_CHECK(summary.messageCount >= 0);
  const auto conversation = ChatSessionPersistence::loadConversation(path);

  std::size_t messages = 0;
  std::size_t compactions = 0;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (first) {
      first = false;
      if (const auto header = sf::decodeHeader(line)) {
        check_stamp(header->timestamp);
        if (const auto created = sf::parseStamp(header->timestamp); created && header->timestamp.substr(17, 2) != "60") {
          const auto written = sf::encodeLine(sf::headerRecord(header->id, *created, header->cwd));
          FUZZ_CHECK(written.has_value());
          const auto back = sf::decodeHeader(std::string_view(*written).substr(0, written->size() - 1));
          FUZZ_CHECK(back && back->id == header->id && back->cwd == header->cwd &&
                     back->timestamp == header->timestamp);
        }
      }
      continue;
    }
    for (auto order : {sf::KindOrder::listing, sf::KindOrder::loading}) {
      if (const auto entry = sf::decodeEntry(line, order)) {
        check_stamp(entry->timestamp);
        (void)sf::extractText(entry->content);
        const auto message = sf::chatMessage(*entry);
        // A tool result's error state survives writing and reading back.
        if (message && message->role == fennowl::app::ChatMessage::Role::tool && order == sf::KindOrder::loading) {
          const auto at = sf::parseStamp("2026-12-17T09:07:02.045Z");
          nlohmann::json record = sf::entryRecord("message", "00000000", std::nullopt, *at);
          record["message"] = sf::messageBody(*message, std::nullopt, std::nullopt, 0, 0, *at);
          const auto written = sf::encodeLine(record);
          FUZZ_CHECK(written.has_value());
          const auto back = sf::decodeEntry(std::string_view(*written).substr(0, written->size() - 1), order);
          const auto reread = back ? sf::chatMessage(*back) : std::nullopt;
          FUZZ_CHECK(reread && reread->isError == message->isError && reread->text == message->text);
        }
        if (order == sf::KindOrder::loading) {
          messages += entry->kind == sf::Entry::Kind::message && message ? 1 : 0;
          compactions += entry->kind == sf::Entry::Kind::compaction ? 1 : 0;
        }
      }
    }
  }
  if (conversation) {
    FUZZ_CHECK(conversation->messages.size() == messages + compactions);
    for (const auto& m : conversation->messages) {
      const std::string title = fennowl::app::ChatSession::titleOf(m.text);
      FUZZ_CHECK(title.find('\n') == std::string::npos && title.find('\r') == std::string::npos);
      FUZZ_CHECK(fennowl::app::graphemes::count(title, 41) <= 40);
    }
  }
  return 0;
}
