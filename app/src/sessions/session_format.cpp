/*
 * Turns the records of a chat session into single lines of JSON and reads such lines back. On the
 * way out, `headerRecord`, `entryRecord` and `messageBody` build JSON values and `encodeLine`
 * turns a value into text, or refuses it whole. On the way in, `decodeHeader` and `decodeEntry`
 * check the kinds of the fields they know before handing out a struct, and `chatMessage` makes a
 * message from a decoded entry. `chatMessage` and `extractText` read blocks without checking them
 * again, so they need content that has passed `decodeEntry`. Failures are reported as an empty
 * optional, and between calls only a per-thread text buffer and random device are kept.
 */
#include "sessions/session_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include "base/json_reader.h"
#include "base/json_text.h"

namespace fennowl::app::session_format {

using nlohmann::json;

// --- line encoding ---------------------------------------------------------------

namespace {

// Appends `v` to `out` as compact JSON, calling itself for members and elements. On false, `out`
// keeps whatever was appended before the failure, so the caller has to throw the text away as
// `encodeLine` does.
bool appendValue(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return true;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no notation for infinity or NaN. One such number anywhere in a value makes the
      // whole line fail, which is why `messageBody` tests its rates with `isfinite` before storing
      // them.
      if (!std::isfinite(d)) return false;
      char buf[64];
      // Writes the shortest digits that read back as the same double, at most 24 characters. A
      // whole number loses its fraction: 0.0 is written as 0 and comes back as an integer, so the
      // reading side must accept either kind of number.
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return true;
    }
    case json::value_t::string: {
      // JSON escapes never contain "/", so every one left is the text's own.
      thread_local std::string escaped;
      // The buffer is reused across calls on a thread to save allocations. Nothing recurses
      // between this clear and the last append below, so nested values cannot overwrite it while
      // it is in use.
      escaped.clear();
      json_text::append_string(escaped, v.get_ref<const std::string&>());
      // `run` is the start of the stretch not yet copied. Each slash ends a stretch and is
      // replaced by a backslash and a slash, so a/b is written as a\/b; the append after the loop
      // copies the rest, or the whole text when there is no slash.
      std::size_t run = 0;
      for (std::size_t i = escaped.find('/'); i != std::string::npos; i = escaped.find('/', i + 1)) {
        out.append(escaped, run, i - run);
        out += "\\/";
        run = i + 1;
      }
      out.append(escaped, run, std::string::npos);
      return true;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      // nlohmann keeps object members in a std::map: sorted by key bytes.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, json(key))) return false;
        out += ':';
        if (!appendValue(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

// The line break is part of the result, so a caller can append the string to a file as it is. A
// value that cannot be written gives nullopt and never half a line.
std::optional<std::string> encodeLine(const json& value) {
  std::string out;
  if (!appendValue(out, value)) return std::nullopt;
  out += '\n';
  return out;
}

// --- time stamps and ids -------------------------------------------------------------

std::string formatStamp(TimePoint t) {
  // Rounds down rather than toward zero, so that times before 1970 also land on the millisecond
  // they fall in.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Integer division truncates toward zero, so negative values are shifted first to get the floor.
  // For ms = -1 this gives secs = -1, and millis becomes -1 + 1000 = 999, which prints as
  // 23:59:59.999 of the last day of 1969. Without the shift, millis would be negative.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// Accepts just the 24-character shape that `formatStamp` writes, with three digits of milliseconds
// and a final Z; other ISO 8601 forms, such as one with an offset, give nullopt. The length test
// comes first because the fixed positions below are read without further bounds checks.
std::optional<TimePoint> parseStamp(std::string_view s) {
  if (s.size() != 24) return std::nullopt;
  // Reads `n` decimal digits from `pos` and fails on anything else, including a sign or a space,
  // which library number parsers may let through.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec, ms;
  if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) || s[10] != 'T' ||
      !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec) ||
      s[19] != '.' || !digits(20, 3, ms) || s[23] != 'Z')
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // `ok()` knows the lengths of months and leap years, so 30 February is refused. Second 60 is
  // allowed for leap seconds and simply counts on into the next minute: 23:59:60 becomes 00:00:00
  // of the following day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Counted in milliseconds first: the clock's own unit (nanoseconds on
  // Linux) spans only the years 1678 to 2261, and a stamp outside that span
  // is no time the clock can hold.
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
  // The limits are pulled in by a millisecond at each end because the cast to milliseconds drops
  // the remainder. Any `tp` between them can be converted to the clock's finer unit in the last
  // line without overflowing.
  constexpr auto kEarliest = time_point_cast<milliseconds>(system_clock::time_point::min()) + milliseconds{1};
  constexpr auto kLatest = time_point_cast<milliseconds>(system_clock::time_point::max()) - milliseconds{1};
  if (tp < kEarliest || tp > kLatest) return std::nullopt;
  return time_point_cast<system_clock::duration>(tp);
}

namespace {

// One device is kept per thread, so ids can be drawn on different threads without a lock and
// without opening the source anew for each number.
std::uint32_t secureRandom32() {
  thread_local std::random_device device;  // the kernel's random source
  return static_cast<std::uint32_t>(device());
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Zero padding keeps the length at eight: 255 becomes 000000ff. The digits are lower case, unlike
// those of `newUuid`.
std::string randomHex8() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", secureRandom32());
  return buf;
}

// A random (version 4) UUID in upper case, made from four 32-bit draws that fill four bytes each.
std::string newUuid() {
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = secureRandom32();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The standard fixes six bits: the high half of byte 6 is the version, 4, and the top two bits
  // of byte 8 are the variant, binary 10. A random 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
  // becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

// Brings a UUID to the upper-case form that `newUuid` produces, so that two spellings of one id
// compare equal as strings. It checks the 8-4-4-4-12 layout and the digits, not the version or
// variant bits; braces or missing dashes give nullopt.
std::optional<std::string> canonicalUuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? out[i] != '-' : !isHex(out[i])) return std::nullopt;
    if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

// --- records written -------------------------------------------------------------------

json headerRecord(std::string_view id, TimePoint created, std::string_view cwd) {
  // `decodeHeader` requires these five keys, so leaving one out would make the header unreadable.
  return json{{"type", "session"},
              {"version", 3},
              {"id", std::string(id)},
              {"timestamp", formatStamp(created)},
              {"cwd", std::string(cwd)}};
}

// Holds only what the kinds of entry have in common; the fields that `decodeKind` looks for are
// for the caller to add. Without a parent the key is left out rather than set to null, though a
// reader treats both alike.
json entryRecord(std::string_view type, std::string_view id, const std::optional<std::string>& parentId, TimePoint at) {
  json e{{"type", std::string(type)}, {"id", std::string(id)}, {"timestamp", formatStamp(at)}};
  if (parentId) e["parentId"] = *parentId;
  return e;
}

namespace {

json textBlock(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

// Goes through microseconds to keep a fraction of a millisecond: 1,234,567 microseconds become
// 1234.567. The message's own time is thus a number, while the entry around it carries a text
// stamp.
double millisSince1970(TimePoint at) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  return static_cast<double>(us) / 1000.0;
}

}  // namespace

// Builds the object that `decodeMessage` expects under an entry's "message" key. The counts,
// `model` and `stopReason` are used for assistant messages alone; for other roles they are
// ignored.
json messageBody(const ChatMessage& message, const std::optional<std::string>& model,
                 const std::optional<std::string>& stopReason, long long promptTokens, long long completionTokens,
                 TimePoint at) {
  using Role = ChatMessage::Role;
  json body = json::object();
  body["timestamp"] = millisSince1970(at);
  switch (message.role) {
    case Role::user:
    case Role::system:
      // A system message is stored under the user role, so `chatMessage` brings it back as a user
      // message. The difference is not kept in the file.
      body["role"] = "user";
      // Content is a plain string unless there are images, which need a list of blocks. A message
      // of images alone gets no empty text block; both forms are understood by `extractText`.
      if (message.role == Role::user && !message.images.empty()) {
        json blocks = json::array();
        if (!message.text.empty()) blocks.push_back(textBlock(message.text));
        for (const auto& image : message.images)
          blocks.push_back(json{{"type", "image"}, {"data", image.base64Data}, {"mimeType", image.mimeType}});
        body["content"] = std::move(blocks);
      } else {
        body["content"] = message.text;
      }
      break;
    case Role::assistant: {
      body["role"] = "assistant";
      // The blocks keep a fixed order: reasoning, then text, then tool calls. Empty parts are left
      // out, so an answer with none of them has an empty list as its content.
      json blocks = json::array();
      if (message.reasoning && !message.reasoning->empty())
        blocks.push_back(json{{"type", "thinking"}, {"thinking", *message.reasoning}});
      if (!message.text.empty()) blocks.push_back(textBlock(message.text));
      if (message.toolCalls) {
        for (const auto& call : *message.toolCalls) {
          // The arguments arrive as text and may be malformed or cut off; with exceptions turned
          // off, the parser returns a discarded value instead. Anything but an object is replaced
          // by an empty one, because `validBlock` rejects other kinds and the entire message would
          // then be unreadable.
          json args = json::parse(call.arguments, nullptr, false);
          if (args.is_discarded() || !args.is_object()) args = json::object();
          blocks.push_back(json{{"type", "toolCall"}, {"id", call.id}, {"name", call.name}, {"arguments", args}});
        }
      }
      body["content"] = std::move(blocks);
      body["api"] = "openai-completions";
      body["provider"] = "fennowl";
      body["model"] = model.value_or("local");
      // The zeros are needed as well: `validUsage` refuses usage that lacks any of these counts or
      // cost figures, and the message with it.
      body["usage"] = json{{"input", promptTokens},
                           {"output", completionTokens},
                           {"cacheRead", 0},
                           {"cacheWrite", 0},
                           {"totalTokens", promptTokens + completionTokens},
                           {"cost",
                            json{{"input", 0.0}, {"output", 0.0}, {"cacheRead", 0.0}, {"cacheWrite", 0.0}, {"total", 0.0}}}};
      // Without a given reason it depends on whether the list of tool calls is set at all, even if
      // it is empty.
      body["stopReason"] = stopReason ? *stopReason : (message.toolCalls ? "toolUse" : "stop");
      if (message.answer) {
        const AnswerInfo& a = *message.answer;
        if (a.errorMessage) body["errorMessage"] = *a.errorMessage;
        // Only values that are known go in, and an empty object is not written, since
        // `chatMessage` takes the mere presence of "stats" as a sign that the answer has details
        // to show.
        json stats = json::object();
        if (a.completionIsEstimate) stats["completionIsEstimate"] = true;
        if (a.tokensPerSecond && std::isfinite(*a.tokensPerSecond)) stats["tokensPerSecond"] = *a.tokensPerSecond;
        if (a.ttftSeconds && std::isfinite(*a.ttftSeconds)) stats["ttftSeconds"] = *a.ttftSeconds;
        if (a.route) stats["route"] = *a.route;
        if (!stats.empty()) body["stats"] = std::move(stats);
      }
      break;
    }
    case Role::tool:
      body["role"] = "toolResult";
      body["content"] = json::array({textBlock(message.text)});
      if (message.toolCallId) body["toolCallId"] = *message.toolCallId;
      // Written only for an error: files of earlier versions hold false for
      // every result, so a false read back tells nothing (chatMessage).
      if (message.isError) body["isError"] = true;
      break;
  }
  return body;
}

// --- records read ----------------------------------------------------------------------

namespace {

// A key that is absent or null counts as absent; present with another kind
// than asked for makes the record unreadable.
const json* member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

bool isWhole(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18;
}

// Call it only on a value that passed `isWhole`. The unsigned case is tested first because
// `is_number_integer` is true for unsigned numbers too.
long long wholeValue(const json& v) {
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return static_cast<long long>(v.get<double>());
}

// With a null `out` it only checks, which lets the validators use it without copying text.
bool requiredString(const json& obj, const char* key, std::string* out) {
  const json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return false;
  if (out) *out = v->get<std::string>();
  return true;
}

// An absent or null key succeeds and leaves `out` untouched; only a value of another kind fails.
bool optionalString(const json& obj, const char* key, std::optional<std::string>* out) {
  const json* v = member(obj, key);
  if (v == nullptr) return true;
  if (!v->is_string()) return false;
  if (out) *out = v->get<std::string>();
  return true;
}

bool optionalOfKind(const json& obj, const char* key, bool (json::*test)() const noexcept) {
  const json* v = member(obj, key);
  return v == nullptr || (v->*test)();
}

bool requiredWhole(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v != nullptr && isWhole(*v);
}

// The known fields are checked whatever the block's type, because `chatMessage` and `extractText`
// later fetch them as strings without testing. A type not known here passes and is skipped when
// the message is built.
bool validBlock(const json& b) {
  if (!b.is_object() || !requiredString(b, "type", nullptr)) return false;
  for (const char* key : {"text", "thinking", "id", "name", "data", "mimeType"})
    if (!optionalString(b, key, nullptr)) return false;
  return optionalOfKind(b, "arguments", &json::is_object);
}

// Usage may be absent from a message, but when present it must be complete: one missing count or
// cost figure fails the whole message.
bool validUsage(const json& u) {
  if (!u.is_object()) return false;
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite", "totalTokens"})
    if (!requiredWhole(u, key)) return false;
  const json* cost = member(u, "cost");
  if (cost == nullptr || !cost->is_object()) return false;
  for (const char* key : {"input", "output", "cacheRead", "cacheWrite", "total"}) {
    const json* v = member(*cost, key);
    if (v == nullptr || !v->is_number()) return false;
  }
  return true;
}

// Fills `e` while checking, so after a false return `e` may be half filled and must be dropped.
// `obj`, however, is changed only once every check has passed, so `decodeEntry` can still try it
// as another kind.
bool decodeMessage(json& obj, Entry& e) {
  const json* msg = member(obj, "message");
  if (msg == nullptr || !msg->is_object()) return false;
  if (!requiredString(*msg, "role", &e.role)) return false;
  const json* c = member(*msg, "content");
  if (c != nullptr) {
    if (c->is_array()) {
      for (const auto& b : *c)
        if (!validBlock(b)) return false;
    } else if (!c->is_string()) {
      return false;
    }
  }
  for (const char* key : {"api", "provider", "toolName"})
    if (!optionalString(*msg, key, nullptr)) return false;
  if (!optionalString(*msg, "model", &e.model) || !optionalString(*msg, "stopReason", &e.stopReason) ||
      !optionalString(*msg, "errorMessage", &e.errorMessage))
    return false;
  if (!optionalString(*msg, "toolCallId", &e.toolCallId)) return false;
  if (const json* u = member(*msg, "usage"); u != nullptr) {
    if (!validUsage(*u)) return false;
    // The pointers from `member` need no null test here, since `validUsage` has just found both
    // keys to be whole numbers.
    e.inputTokens = wholeValue(*member(*u, "input"));
    e.outputTokens = wholeValue(*member(*u, "output"));
  }
  // The statistics line of the answer; a value of another kind is ignored.
  if (const json* st = member(*msg, "stats"); st != nullptr && st->is_object()) e.stats = *st;
  if (!optionalOfKind(*msg, "isError", &json::is_boolean) || !optionalOfKind(*msg, "timestamp", &json::is_number))
    return false;
  if (const json* v = member(*msg, "isError")) e.isError = v->get<bool>();
  // Taken over rather than copied: a long conversation's text is most of
  // the file.
  if (c != nullptr) e.content = std::move(const_cast<json&>(*c));
  return true;
}

// Tests whether the record has the fields of `kind`; the record's own "type" is not looked at. As
// with messages, "data" is moved out of `obj` only on the way to success, so a failed attempt
// leaves the record intact for the next one.
bool decodeKind(json& obj, Entry::Kind kind, Entry& e) {
  switch (kind) {
    case Entry::Kind::message:
      return decodeMessage(obj, e);
    case Entry::Kind::sessionInfo:
      return requiredString(obj, "name", &e.name);
    case Entry::Kind::custom: {
      if (!requiredString(obj, "customType", &e.customType)) return false;
      const json* d = member(obj, "data");
      if (d == nullptr) return true;
      if (!d->is_object()) return false;
      e.data = std::move(const_cast<json&>(*d));
      return true;
    }
    case Entry::Kind::compaction: {
      if (!requiredString(obj, "summary", &e.summary) || !requiredString(obj, "firstKeptEntryId", &e.firstKeptEntryId))
        return false;
      const json* t = member(obj, "tokensBefore");
      if (t == nullptr || !isWhole(*t)) return false;
      e.tokensBefore = wholeValue(*t);
      return true;
    }
  }
  return false;
}

// One line as a JSON value; discarded when it is not well-formed. The
// project's reader copies runs of plain text at once, which is most of a
// session file.
json parseLine(std::string_view line) {
  auto r = json_reader::parse(line, [](json_reader::Reader& reader) { return reader.value(); });
  // Syntax errors are turned into a discarded value, so both decoders can reject them with the
  // same test as a value that is not an object.
  if (!r) return json(json::value_t::discarded);
  return std::move(*r);
}

}  // namespace

std::optional<Header> decodeHeader(std::string_view line) {
  const json obj = parseLine(line);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  Header h;
  std::string type;
  // The version must be a whole number but is not compared with the 3 that `headerRecord` writes.
  // The time stamp is only checked to be text and is handed on unparsed.
  if (!requiredString(obj, "type", &type) || !requiredString(obj, "id", &h.id) ||
      !requiredString(obj, "timestamp", &h.timestamp) || !requiredString(obj, "cwd", &h.cwd) ||
      !requiredWhole(obj, "version") || type != "session")
    return std::nullopt;
  return h;
}

// The kind is found by trying, not by the "type" text, which merely has to be a string: the first
// kind whose required fields are all there wins. The order matters for a record that fits two
// kinds. One with "customType" as well as "summary", "firstKeptEntryId" and "tokensBefore", and no
// "data", is a custom entry in the listing order and a compaction in the loading order.
std::optional<Entry> decodeEntry(std::string_view line, KindOrder order) {
  json obj = parseLine(line);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  Entry common;
  if (!requiredString(obj, "type", nullptr) || !requiredString(obj, "id", &common.id) ||
      !optionalString(obj, "parentId", &common.parentId) || !requiredString(obj, "timestamp", &common.timestamp))
    return std::nullopt;
  using K = Entry::Kind;
  static constexpr K listing[] = {K::message, K::sessionInfo, K::custom, K::compaction};
  static constexpr K loading[] = {K::message, K::sessionInfo, K::compaction, K::custom};
  for (const K kind : order == KindOrder::listing ? listing : loading) {
    // Each attempt starts from a fresh copy of the common fields, so nothing that a failed attempt
    // filled in shows up in the result.
    Entry e = common;
    e.kind = kind;
    if (decodeKind(obj, kind, e)) return e;
  }
  return std::nullopt;
}

// Joins the text blocks with nothing between them and skips other types. Missing content gives
// nullopt, while a list without text gives an empty string, so a caller can tell the two apart.
std::optional<std::string> extractText(const std::optional<json>& content) {
  if (!content) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  for (const auto& b : *content) {
    if (b.value("type", std::string()) != "text") continue;
    if (const json* t = member(b, "text")) text += t->get<std::string>();
  }
  return text;
}

// Restores what `messageBody` wrote, by role. A role other than the three handled here gives
// nullopt rather than an error, leaving the caller to decide about the entry.
std::optional<ChatMessage> chatMessage(const Entry& entry) {
  using Role = ChatMessage::Role;
  ChatMessage m;
  if (entry.role == "user") {
    m.role = Role::user;
    m.text = extractText(entry.content).value_or("");
    if (entry.content && entry.content->is_array()) {
      for (const auto& b : *entry.content) {
        const json* data = member(b, "data");
        const json* mime = member(b, "mimeType");
        // An image needs both its data and its type; a block that lacks one is left out and the
        // rest of the message is kept.
        if (b["type"] == "image" && data != nullptr && mime != nullptr)
          m.images.push_back({data->get<std::string>(), mime->get<std::string>()});
      }
    }
    return m;
  }
  if (entry.role == "assistant") {
    m.role = Role::assistant;
    // What an answer's bubble showed under it. Files of earlier versions
    // (model "local", no counts, "stop") carry nothing worth showing.
    const bool namedModel = entry.model && !entry.model->empty() && *entry.model != "local";
    // Endings other than these, such as "stop" or "toolUse", do not earn an answer its details on
    // their own, but are still copied once something else does.
    const bool notableEnd =
        entry.stopReason && (*entry.stopReason == "aborted" || *entry.stopReason == "length" ||
                             *entry.stopReason == "error" || *entry.stopReason == "refused" ||
                             *entry.stopReason == "toolLimit");
    if (namedModel || notableEnd || entry.inputTokens > 0 || entry.outputTokens > 0 || entry.stats) {
      AnswerInfo a;
      if (namedModel) a.model = entry.model;
      a.stopReason = entry.stopReason;
      a.errorMessage = entry.errorMessage;
      // A count of zero stays unset for the prompt, meaning unknown, while the completion count is
      // always set and negative values from the file are raised to zero.
      if (entry.inputTokens > 0) a.promptTokens = entry.inputTokens;
      a.completionTokens = std::max(0LL, entry.outputTokens);
      if (entry.stats) {
        const json& st = *entry.stats;
        // `decodeMessage` checks only that "stats" is an object, so the kind of each value is
        // tested here and a wrong one is passed over without losing the answer.
        if (const json* v = member(st, "completionIsEstimate"); v && v->is_boolean()) a.completionIsEstimate = v->get<bool>();
        if (const json* v = member(st, "tokensPerSecond"); v && v->is_number()) a.tokensPerSecond = v->get<double>();
        if (const json* v = member(st, "ttftSeconds"); v && v->is_number()) a.ttftSeconds = v->get<double>();
        if (const json* v = member(st, "route"); v && v->is_string()) a.route = v->get<std::string>();
      }
      m.answer = std::move(a);
    }
    // Assistant content may also be a bare string. `messageBody` writes a list, but
    // `decodeMessage` accepts both forms.
    if (entry.content && entry.content->is_string()) {
      m.text = entry.content->get<std::string>();
    } else if (entry.content) {
      for (const auto& b : *entry.content) {
        const auto& type = b["type"];
        if (type == "text") {
          if (const json* t = member(b, "text")) m.text += t->get<std::string>();
        } else if (type == "thinking") {
          const json* t = member(b, "thinking");
          // Reasoning is assigned where text is appended: `messageBody` writes at most one
          // thinking block, and with several the last one would remain.
          m.reasoning = t ? std::optional<std::string>(t->get<std::string>()) : std::nullopt;
        } else if (type == "toolCall") {
          ToolCall call;
          if (const json* v = member(b, "id")) call.id = v->get<std::string>();
          if (const json* v = member(b, "name")) call.name = v->get<std::string>();
          const json* args = member(b, "arguments");
          // The stored object becomes text again, since `ToolCall` holds its arguments as a
          // string. Spacing and key order may therefore differ from what was first received.
          call.arguments = args ? json_text::dump(*args) : "{}";
          // The list is created with the first call and stays unset for an answer without any,
          // which matters because `messageBody` picks its default stop reason by whether the list
          // is set.
          if (!m.toolCalls) m.toolCalls.emplace();
          m.toolCalls->push_back(std::move(call));
        }
      }
    }
    return m;
  }
  if (entry.role == "toolResult") {
    m.role = Role::tool;
    m.text = extractText(entry.content).value_or("");
    // Links the result to the `id` of the tool call it answers; it stays unset when the file names
    // none.
    m.toolCallId = entry.toolCallId;
    // true: an error. Absent: a result that was not. false: written by an
    // earlier version, which wrote it for every result: judged by its text
    // as that version's window did.
    if (entry.isError)
      m.isError = *entry.isError || m.text.starts_with("Error: ") || m.text.starts_with("ERROR");
    return m;
  }
  return std::nullopt;
}

}  // namespace fennowl::app::session_format
