/*
 * Turns conversation values into the text of a chat-completions request and loads images for them.
 * ChatMessage::requestDict gives one message's JSON form; requestBody collects these into a body,
 * while the quicker path lets MessageEncodingCache::encode produce one string per message and
 * encodedRequestBody join them with the other members. That path writes through appendJson and
 * appendString, which return false on invalid UTF-8, so the caller gets an empty optional. The
 * state carried from one call to the next is the cache's entries, matched by position.
 */
#include "chat/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/utf8_text.h"
#include "file_rule.h"

namespace fennowl::app {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The extension after the last dot of the file name, without the dot;
// empty when there is none.
std::string extensionOf(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return lowerAscii(ext);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ChatImage::supportedExtensions() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"}};
  return table;
}

// Compares exactly, so "PNG" finds nothing; extensionOf lower-cases before the callers here get
// this far.
std::optional<std::string> ChatImage::mimeTypeForExtension(std::string_view ext) {
  for (const auto& [e, mime] : supportedExtensions())
    if (e == ext) return mime;
  return std::nullopt;
}

bool ChatImage::isImageFile(const std::filesystem::path& path) {
  return mimeTypeForExtension(extensionOf(path)).has_value();
}

std::optional<ChatImage> ChatImage::fromFile(const std::filesystem::path& path) {
  // The extension is checked first, so a file of an unlisted type is never opened.
  auto mime = mimeTypeForExtension(extensionOf(path));
  if (!mime) return std::nullopt;
  // The rule of every file put into a request, judged on the file opened:
  // a link to a secret or a hard link of a closed file is no image.
  file_rule::Rule rule;
  rule.cwd = path.parent_path();
  rule.max_bytes = kMaxImageFileBytes;
  file_rule::Outcome read = file_rule::read(path, rule);
  if (!read.ok()) return std::nullopt;
  return ChatImage{base64Encode(read.text), std::move(*mime)};
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, read as four 6-bit indexes from the top: "Man" is
    // 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills the first digit and two bits of the second, the rest being zero bits: "M" gives
  // "TQ==". Two bytes need three digits and one "=".
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string_view roleName(ChatMessage::Role role) {
  switch (role) {
    case ChatMessage::Role::user: return "user";
    case ChatMessage::Role::assistant: return "assistant";
    case ChatMessage::Role::system: return "system";
    case ChatMessage::Role::tool: return "tool";
  }
  // Reached only by a value outside the enumeration.
  return "user";
}

std::optional<ChatMessage::Role> roleFromString(std::string_view name) {
  // Searches through roleName, so the two directions cannot disagree on a spelling.
  for (auto r : {ChatMessage::Role::user, ChatMessage::Role::assistant, ChatMessage::Role::system,
                 ChatMessage::Role::tool})
    if (roleName(r) == name) return r;
  return std::nullopt;
}

nlohmann::json ChatMessage::requestDict() const {
  using nlohmann::json;
  json d = json::object();
  switch (role) {
    case Role::system:
      d["role"] = "system";
      d["content"] = text;
      break;
    case Role::tool:
      d["role"] = "tool";
      d["tool_call_id"] = toolCallId.value_or("");
      d["content"] = text;
      break;
    case Role::user:
      d["role"] = "user";
      // Without images the content is a plain string; with them it is an array of parts, the text
      // first and left out when empty.
      if (images.empty()) {
        d["content"] = text;
      } else {
        json parts = json::array();
        if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}});
        for (const auto& img : images) {
          std::string url;
          // 13 is the length of "data:" (5) plus ";base64," (8).
          url.reserve(img.mimeType.size() + img.base64Data.size() + 13);
          url.append("data:").append(img.mimeType).append(";base64,").append(img.base64Data);
          parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
        }
        d["content"] = std::move(parts);
      }
      break;
    case Role::assistant:
      d["role"] = "assistant";
      // An answer without text, such as one that only calls tools, sends null rather than an empty
      // string.
      d["content"] = text.empty() ? json(nullptr) : json(text);
      if (reasoning && !reasoning->empty()) d["reasoning_content"] = *reasoning;
      if (toolCalls && !toolCalls->empty()) {
        json calls = json::array();
        for (const auto& c : *toolCalls)
          calls.push_back({{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        d["tool_calls"] = std::move(calls);
      }
      break;
  }
  return d;
}

nlohmann::json requestBody(const std::vector<ChatMessage>& messages, const std::optional<std::string>& model,
                           const std::optional<std::vector<nlohmann::json>>& tools) {
  using nlohmann::json;
  json list = json::array();
  // The json type has no reserve of its own, so this reaches for the underlying array.
  list.get_ref<json::array_t&>().reserve(messages.size());
  for (const auto& m : messages) list.push_back(m.requestDict());
  json body = json::object();
  body["messages"] = std::move(list);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (model && !model->empty()) body["model"] = *model;
  if (tools && !tools->empty()) body["tools"] = *tools;
  return body;
}

namespace {

// Bytes a JSON string cannot hold as they are: control characters, the
// quote and the backslash.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// Whether any of the eight bytes of `w` is a control character, a quote or
// a backslash.
inline bool wordNeedsEscape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t below20 = (w - ones * 0x20) & ~w & highs;  // bytes < 0x20 (ASCII ones)
  return below20 || hasZero(w ^ (ones * '"')) || hasZero(w ^ (ones * '\\'));
}

// Copies unescaped stretches in one go: `run` marks the first byte not yet written, `i` the byte
// being looked at. The validity check comes before any output because bytes from 0x80 up are
// copied unchanged.
bool appendString(std::string& out, std::string_view s) {
  if (!utf8_text::is_valid(s)) return false;
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight bytes at a time while none needs escaping.
    if (i + 8 <= s.size()) {
      // memcpy reads the word without needing alignment or breaking aliasing rules.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!wordNeedsEscape(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscape.needs[c]) {
      ++i;
      continue;
    }
    // Writes the stretch before the special byte, then restarts the run just after it. For a"b
    // this writes a, then the escaped quote, and b is left for the append after the loop.
    out.append(s.data() + run, i - run);
    run = ++i;
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    std::size_t len = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      case '\b': esc[1] = 'b'; break;
      case '\f': esc[1] = 'f'; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex[c >> 4];
        esc[5] = hex[c & 15];
        len = 6;
      }
    }
    out.append(esc, len);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
  return true;
}

// On false, `out` is left with a partial text that the caller must drop.
bool appendJson(std::string& out, const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::string: return appendString(out, v.get_ref<const std::string&>());
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendJson(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendString(out, it.key())) return false;
        out.push_back(':');
        if (!appendJson(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    default: out += v.dump(); return true;  // null, booleans, numbers
  }
}

// An estimate used only for reserving, so a wrong guess costs a reallocation or some memory, not
// correctness. Escapes are not counted; the 4 beside a key stands for its quotes, colon and comma.
// key() is asked of objects only, since it throws on arrays.
std::size_t roughSize(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
  std::size_t n = 16;
  if (v.is_structured())
    for (auto it = v.begin(); it != v.end(); ++it) n += roughSize(*it) + (v.is_object() ? it.key().size() + 4 : 1);
  return n;
}

}  // namespace

std::optional<std::string> compactJson(const nlohmann::json& value) {
  std::string out;
  const std::size_t size = roughSize(value);
  // An eighth on top leaves room for escapes.
  out.reserve(size + size / 8);
  if (!appendJson(out, value)) return std::nullopt;
  return out;
}

std::optional<std::vector<MessageEncodingCache::Piece>> MessageEncodingCache::encode(
    const std::vector<ChatMessage>& head, const std::vector<ChatMessage>& tail) {
  std::vector<const ChatMessage*> refs;
  refs.reserve(tail.size());
  for (const auto& m : tail) refs.push_back(&m);
  return encode(head, refs);
}

std::optional<std::vector<MessageEncodingCache::Piece>> MessageEncodingCache::encode(
    const std::vector<ChatMessage>& head, const std::vector<const ChatMessage*>& tail) {
  const std::size_t count = head.size() + tail.size();
  std::vector<Piece> out;
  out.reserve(count);
  // Entries past the end of a shorter conversation are dropped.
  if (entries_.size() > count) entries_.resize(count);
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const ChatMessage& m = i < head.size() ? head[i] : *tail[i - head.size()];
    // Equality covers the whole message, including fields requestDict leaves out, such as
    // `answer`, so a change there also encodes again. If message 3 of 5 changes, the others are
    // still reused; a message inserted in front shifts them all, and each is compared with a
    // different neighbour.
    if (i < entries_.size() && entries_[i].message == m) {
      // Shares the string with the cache instead of copying it.
      out.push_back(entries_[i].encoded);
      continue;
    }
    auto bytes = compactJson(m.requestDict());
    if (!bytes) {
      // The entries before the failing message stay usable for the next call.
      entries_.resize(i);
      return std::nullopt;
    }
    auto piece = std::make_shared<const std::string>(std::move(*bytes));
    if (i < entries_.size())
      entries_[i] = Entry{m, piece};
    else
      entries_.push_back(Entry{m, piece});
    out.push_back(std::move(piece));
  }
  return out;
}

std::optional<std::string> encodedRequestBody(const std::vector<MessageEncodingCache::Piece>& messages,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::vector<nlohmann::json>>& tools,
                                              const nlohmann::json& extra) {
  using nlohmann::json;
  // Everything but the messages, keyed (and so ordered) as requestBody's
  // object; the messages take their place among the keys.
  json body = requestBody({}, model, tools);
  // A "messages" member in `extra` replaces the conversation: the pieces are then ignored and its
  // own value is written.
  bool ownMessages = true;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      body[it.key()] = it.value();
      if (it.key() == "messages") ownMessages = false;
    }
  std::size_t size = 64;
  if (ownMessages)
    for (const auto& p : messages) size += p->size() + 1;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (!ownMessages || it.key() != "messages") size += roughSize(it.value()) + it.key().size() + 4;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    if (!appendString(out, it.key())) return std::nullopt;
    out.push_back(':');
    // requestBody was given no messages, so this key holds an empty array that only marks the
    // place where the pieces go.
    if (ownMessages && it.key() == "messages") {
      out.push_back('[');
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out.push_back(',');
        // Each piece is already finished JSON text and goes in as it is, without another check.
        out += *messages[i];
      }
      out.push_back(']');
    } else if (!appendJson(out, it.value())) {
      return std::nullopt;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace fennowl::app
