/*
 * Translates between two chat API shapes: Anthropic Messages requests become OpenAI
 * chat-completions requests, and the answers come back the other way, whole or as a stream of
 * server-sent events. A request is rebuilt member by member into a new object, and a whole answer
 * is parsed, checked and rebuilt in the same manner. For a stream, the translator cuts incoming
 * bytes into lines, and the builder turns each line into events while it tracks the open content
 * block, its index, the token counts and the stop reason. Plain text deltas take a short path that
 * must give the same events as the general one. Pieces are fed in order, then the end call handles
 * the last unfinished line and writes the closing events unless the stream was refused.
 */
#include "proxy/translate.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/utf8_text.h"

namespace fennowl::proxy {

namespace {

using nlohmann::json;

// member() returns a reference, so a missing member needs an object that outlives the call. Since
// a lookup in null gives null again, lookups can be chained without a check at each step.
const json kNull;

// The member `key` of `v`, or null when `v` is no object or lacks it.
const json& member(const json& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// True also for a member whose value is null, which member() alone can't tell from a missing one:
// for {"usage":null} this is true while member() gives null.
bool has(const json& v, std::string_view key) { return v.is_object() && v.contains(key); }

bool is_string(const json& v, std::string_view key, std::string_view expected) {
  const json& m = member(v, key);
  return m.is_string() && m.get_ref<const std::string&>() == expected;
}

// Invalid UTF-8 in a string is written as U+FFFD.
std::string compact(const json& v) { return json_text::dump(v); }

// The separator goes between entries, and empty entries count too: "a", "", "b" joined with a line
// feed give "a\n\nb".
std::string concat(const std::vector<std::string>& texts, std::string_view sep = {}) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// User message content: the text itself, or its text blocks, one line
// feed between two (as the system blocks are joined).
std::string user_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) return concat(collect_text_blocks(content), "\n");
  return {};
}

// Folds the blocks of one assistant turn into a single message: texts are gathered and joined,
// tool uses become a list beside them. The order among the blocks of one kind is kept, but not how
// texts and calls were interleaved. Blocks of other types are skipped.
json assistant_message(const json& entry) {
  json out = json::object();
  out["role"] = "assistant";
  const json& content = member(entry, "content");
  if (content.is_string()) {
    out["content"] = content;
  } else if (content.is_array()) {
    std::vector<std::string> texts;
    json calls = json::array();
    for (const json& block : content) {
      const json& type = member(block, "type");
      if (!type.is_string()) continue;
      const auto& t = type.get_ref<const std::string&>();
      if (t == "text") {
        const json& text = member(block, "text");
        if (text.is_string()) texts.push_back(text.get<std::string>());
      } else if (t == "tool_use") {
        json function = json::object();
        // The empty string stands in for a missing name; a name that is there is copied whatever
        // its type. The id below is treated alike.
        function["name"] = has(block, "name") ? member(block, "name") : json("");
        // The upstream format carries arguments as a string that holds JSON, so the input {"a":1}
        // is serialized into the text {"a":1}. A missing input gives an empty string, which is not
        // itself JSON.
        function["arguments"] = has(block, "input") ? compact(member(block, "input")) : std::string();
        json call = json::object();
        call["id"] = has(block, "id") ? member(block, "id") : json("");
        call["type"] = "function";
        call["function"] = std::move(function);
        calls.push_back(std::move(call));
      } else if (t == "thinking") {
        const json& thinking = member(block, "thinking");
        if (thinking.is_string()) out["reasoning_content"] = thinking;
      }
    }
    if (!texts.empty()) out["content"] = concat(texts, "\n");
    if (!calls.empty()) out["tool_calls"] = std::move(calls);
  }
  // A turn left with neither text nor tool calls (it held only redacted
  // thinking, or nothing) keeps its place with empty content: an assistant
  // message needs one of the two upstream, and dropping the turn would put
  // two user turns side by side, which chat templates that want the roles
  // to alternate refuse.
  if (!out.contains("content") && !out.contains("tool_calls")) out["content"] = "";
  return out;
}

// One tool_result block is enough to send the whole message through expand_tool_results; without
// one, the request builder uses user_text instead.
bool carries_tool_result(const json& entry) {
  if (!is_string(entry, "role", "user")) return false;
  const json& content = member(entry, "content");
  if (!content.is_array() || content.empty()) return false;
  for (const json& block : content)
    if (is_string(block, "type", "tool_result")) return true;
  return false;
}

// The client's tool choice, as a name ("any", "none", ...) or as an object
// with that name as its "type": "any" demands a tool call ("required"),
// "none" forbids one, a named tool becomes that function, anything else
// lets the model choose.
json tool_choice(const json& choice) {
  // Both forms of the choice are reduced to one name here, so the two comparisons below serve the
  // string "any" and the object {"type":"any"} alike.
  const json& type = choice.is_object() ? member(choice, "type") : choice;
  if (type.is_string()) {
    const auto& s = type.get_ref<const std::string&>();
    if (s == "any") return "required";
    if (s == "none") return "none";
  }
  // {"type":"tool","name":"f"} becomes {"type":"function","function":{"name":"f"}}. A named choice
  // that lacks its name falls through to "auto".
  if (choice.is_object() && is_string(choice, "type", "tool") && choice.contains("name")) {
    json function = json::object();
    function["name"] = choice["name"];
    json out = json::object();
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
  }
  return "auto";
}

// Gives nothing for a negative number, a fraction or a non-number, so that callers can keep their
// default or earlier count. The unsigned case comes first because its values may be too large for
// the signed read below.
std::optional<std::uint64_t> token_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A content_block_delta event, written directly in the same bytes the JSON
// writer makes for it (members in name order). `quoted` is the text already
// written as a JSON string, quotes included.
void append_delta_event(std::string& e, std::string_view kind, std::string_view field, std::string_view quoted,
                        std::int32_t index) {
  // The order must stay as it is to match the sorted output of the general writer: "delta",
  // "index", "type" outside, and inside a field name that sorts before "type". Field "text",
  // quoted text "Hi" and index 0 give
  // {"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"}.
  e += "event: content_block_delta\ndata: {\"delta\":{\"";
  e += field;
  e += "\":";
  e += quoted;
  e += ",\"type\":\"";
  e += kind;
  e += "\"},\"index\":";
  // The longest 32-bit value, -2147483648, takes 11 characters, so the conversion can't run out of
  // room and its error code needs no check.
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  e.append(digits, end);
  e += ",\"type\":\"content_block_delta\"}\n\n";
}

// Used by process_chunk, whose text comes out of a parsed JSON value and must be quoted again. The
// short path calls append_delta_event directly with text that is quoted already.
std::string delta_event(std::string_view kind, std::string_view field, const std::string& text, std::int32_t index) {
  std::string quoted;
  json_text::append_string(quoted, text);
  std::string e;
  e.reserve(quoted.size() + 112);
  append_delta_event(e, kind, field, quoted, index);
  return e;
}

// Reads the one chunk shape that makes up nearly all of a stream, a plain
// text delta:
//   {"id":"…","object":"…","created":N,"model":"…","system_fingerprint":"…",
//    "choices":[{"index":N,"delta":{"role":"…","content":"…"},
//                "finish_reason":null,"logprobs":null}]}
// with any of those members left out, in any order. Anything else (another
// member, a member twice, a value of another type, one choice more or less,
// a finish reason, text that is not strict JSON or not UTF-8) is not read
// here, and the chunk goes through the JSON parser as a whole.
class TextDeltaReader {
 public:
  // The chunk is viewed, not copied, and read() returns a view into it, so the caller's bytes must
  // outlive both the reader and its result.
  explicit TextDeltaReader(std::string_view s) : s_(s) {}

  // The delta's text as it stands in the chunk, a JSON string with its
  // quotes ("" when the delta has none), or nothing. `known_utf8`: the
  // chunk was already found to be UTF-8.
  std::optional<std::string_view> read(bool known_utf8 = false) {
    // string() lets through any byte from 0x20 up without looking at multi-byte sequences, so the
    // encoding has to be settled before scanning.
    if (!known_utf8 && !utf8_text::is_valid(s_)) return std::nullopt;
    std::string_view text = "\"\"";
    // One bit per member name. A name seen twice makes once() return false, which fails the whole
    // read and leaves the duplicate to the parser.
    unsigned seen = 0;
    auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    // Each branch must consume exactly the value of its key, leaving the position just behind it,
    // because object() next expects a comma or a closing brace.
    const bool ok = object([&](std::string_view key) {
      if (key == std::string_view("id")) return once(1) && string(nullptr);
      if (key == std::string_view("object")) return once(2) && string(nullptr);
      if (key == std::string_view("created")) return once(4) && number();
      if (key == std::string_view("model")) return once(8) && string(nullptr);
      if (key == std::string_view("system_fingerprint")) return once(16) && string(nullptr);
      if (key == std::string_view("choices")) return once(32) && choices(text);
      return false;
    });
    // "choices" is the one member that must be present; without it the chunk goes to the general
    // path, which decides whether to refuse it.
    if (!ok || !(seen & 32)) return std::nullopt;
    space();
    // Bytes left after the closing brace mean that the payload was not one JSON value.
    if (i_ != s_.size()) return std::nullopt;
    return text;
  }

  // A text from read() as the JSON writer writes it: the same bytes unless
  // it has escapes, which are written the writer's way.
  static std::string_view canonical(std::string_view quoted, std::string& scratch) {
    // The result points either into `quoted` or into `scratch`, so both must stay alive and
    // unchanged while it is used.
    if (quoted.find('\\') == std::string_view::npos) return quoted;
    std::string text;
    TextDeltaReader(quoted).string(&text);
    scratch.clear();
    json_text::append_string(scratch, text);
    return scratch;
  }

 private:
  // Accepts a list of exactly one object: an empty list fails where object() wants an opening
  // brace, and a second choice leaves a comma where the closing bracket must be.
  bool choices(std::string_view& text) {
    space();
    if (!take('[')) return false;
    unsigned seen = 0;
    auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    const bool ok = object([&](std::string_view key) {
      if (key == std::string_view("index")) return once(1) && number();
      // Only null passes. A real reason such as "stop" must reach process_chunk, which records it
      // and closes the block.
      if (key == std::string_view("finish_reason")) return once(2) && null();
      if (key == std::string_view("logprobs")) return once(4) && null();
      if (key == std::string_view("delta")) return once(8) && delta(text);
      return false;
    });
    space();
    return ok && take(']');
  }

  // The role is checked and dropped. Tool calls, reasoning text or a null content make this return
  // false, since their events need the general path.
  bool delta(std::string_view& text) {
    unsigned seen = 0;
    auto once = [&seen](unsigned bit) {
      if (seen & bit) return false;
      seen |= bit;
      return true;
    };
    return object([&](std::string_view key) {
      if (key == std::string_view("role")) return once(1) && string(nullptr);
      if (key == std::string_view("content")) {
        // object() has already skipped the space before the value, so the position is at the
        // opening quote and the view includes both quotes. For "Hi" starting at 10, string() stops
        // at 14 and four characters are taken.
        const std::size_t start = i_;
        if (!once(2) || !string(nullptr)) return false;
        text = s_.substr(start, i_ - start);
        return true;
      }
      return false;
    });
  }

  // Walks one JSON object and hands each key to the callback with the position at the value. It
  // stops with false as soon as the syntax or the callback fails; the position is then somewhere
  // in the middle, so the reader must not be used further.
  template <class F>
  bool object(F&& member) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return true;
    for (;;) {
      space();
      // Member names are plain: one written with escapes is left to the
      // parser.
      const std::size_t start = i_;
      if (!string(nullptr)) return false;
      // Cuts off the quotes: for "id" starting at 5 the position is now 9, and two characters from
      // 6 on are the key.
      const std::string_view key = s_.substr(start + 1, i_ - start - 2);
      if (key.find('\\') != std::string_view::npos) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!member(key)) return false;
      space();
      // After a comma another name must follow, so {"a":1,} fails at the closing brace, as strict
      // JSON demands.
      if (take(',')) continue;
      return take('}');
    }
  }

  void space() {
    // A quick way out for the usual case of no space. The cast keeps bytes from 0x80 up from
    // counting as negative where char is signed.
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') return;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool null() {
    // substr shortens itself near the end, so a cut-off "nul" simply compares unequal. A longer
    // word such as "nullx" passes here but fails in object(), which finds no comma or brace after
    // it.
    if (s_.substr(i_, 4) != "null") return false;
    i_ += 4;
    return true;
  }
  bool digits() {
    // Moves past the run of digits and reports whether there was at least one.
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    // The minus sign is optional, so the result is not looked at.
    take('-');
    if (take('0')) {
      // JSON allows no leading zeros: 0 and 0.5 pass, 01 is turned down.
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      // At most one sign is taken: the minus is tried only when there was no plus, so 1e+-5 fails
      // at the digits.
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }
  int hex4() {
    // The position never passes the end of the text, so this subtraction can't wrap around.
    if (s_.size() - i_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14, then 14 * 16 + 9
      // = 233. A character that is no hex digit gives -1, which no valid group can yield.
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }
  // A string; its text goes to `out` when given.
  bool string(std::string* out) {
    // Alternates between plain runs and single escapes until the closing quote, and leaves the
    // position right after it. An unfinished string, a raw control character or an unknown escape
    // gives false, with `out` possibly filled in part.
    if (!take('"')) return false;
    for (;;) {
      // A run of plain characters at once.
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      // Without `out` the string is just checked, which spares read() any copy of the text.
      if (out) out->append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      // The run above stops at a quote, a backslash or a control character. With the quote and the
      // control characters dealt with, what remains is a backslash.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int cp = hex4();
          // A low surrogate can't come first; together with the range check further down this
          // turns away unpaired halves, which have no valid UTF-8 form.
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take('\\') || !take('u')) return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) utf8_text::append(*out, static_cast<char32_t>(cp));
          // This continues the outer loop, not the switch, and so skips the append of `plain`,
          // which is still zero here.
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }

  std::string_view s_;
  // The next unread byte. It stays at or below the size of the text, which the substr calls and
  // hex4() rely on.
  std::size_t i_ = 0;
};

// The messages answer; `too_deep` is set when a tool call's arguments nest
// more than kMaxJsonDepth deep (their input is then empty).
json whole_answer(const json& response, std::string_view model, bool& too_deep);

}  // namespace

// Used here for tool call arguments, which arrive as JSON text of their own; the depth limit
// applies to that text separately from the answer around it.
Result<json> parse_json(std::string_view text) {
  json_reader::Options options;
  options.max_depth = kMaxJsonDepth;
  return json_reader::parse(text, [](json_reader::Reader& r) { return r.value(); }, options);
}

// Whole answers and stream chunks come through here. The depth limit is the same as in parse_json;
// the number option is the difference.
Result<json> parse_upstream_json(std::string_view text) {
  json_reader::Options options;
  options.max_depth = kMaxJsonDepth;
  options.huge_numbers_as_infinity = true;
  return json_reader::parse(text, [](json_reader::Reader& r) { return r.value(); }, options);
}

bool is_end_marker(std::string_view line) {
  if (line.find("[DONE]") == std::string_view::npos) return false;  // most lines, without trimming them
  line = utf8_text::trim(line);
  constexpr std::string_view kData = "data: ";
  // The payload must be the marker and nothing else, so a delta whose text happens to contain
  // [DONE] gets past the quick search above but is not taken for the end.
  return line.starts_with(kData) && utf8_text::trim(line.substr(kData.size())) == "[DONE]";
}

// Blocks of another type, or whose text is no string, are skipped, and an input that is no array
// gives an empty list. Empty texts are kept and so still take part in the joining.
std::vector<std::string> collect_text_blocks(const json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (const json& block : blocks) {
    if (!is_string(block, "type", "text")) continue;
    const json& text = member(block, "text");
    if (text.is_string()) out.push_back(text.get<std::string>());
  }
  return out;
}

// Splits one user message into several, because upstream a tool result is a message with its own
// role. The order of the blocks is kept: text a, text b, result r, text c become user "a\nb", tool
// r, user "c". For any other role the list is empty.
std::vector<json> expand_tool_results(const json& message) {
  std::vector<json> out;
  if (!is_string(message, "role", "user")) return out;
  const json& content = member(message, "content");
  if (!content.is_array()) return out;
  // Texts since the last tool result; flush() joins them into one user message and does nothing
  // when there are none, so two results in a row get no empty message between them.
  std::vector<std::string> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    json user = json::object();
    user["role"] = "user";
    user["content"] = concat(pending, "\n");
    out.push_back(std::move(user));
    pending.clear();
  };
  for (const json& block : content) {
    const json& type = member(block, "type");
    if (!type.is_string()) continue;
    if (type == "text") {
      const json& text = member(block, "text");
      if (text.is_string()) pending.push_back(text.get<std::string>());
    } else if (type == "tool_result") {
      // Text that stood before this result must be sent out first, or it would end up behind it.
      flush();
      const json& id = member(block, "tool_use_id");
      json tool = json::object();
      tool["role"] = "tool";
      tool["tool_call_id"] = id.is_string() ? id : json("");
      // The result's content may be a string or a list of blocks and is flattened to a string;
      // other forms, or none, give an empty one.
      tool["content"] = user_text(member(block, "content"));
      out.push_back(std::move(tool));
    }
  }
  // Text after the last result has no later result to push it out.
  flush();
  return out;
}

// A tool without a string name gives nothing, and the request builder then leaves it out of the
// list.
std::optional<json> tool_to_function(const json& tool) {
  const json& name = member(tool, "name");
  if (!name.is_string()) return std::nullopt;
  const json& description = member(tool, "description");
  json function = json::object();
  function["name"] = name;
  function["description"] = description.is_string() ? description : json("");
  // The schema is passed on unchanged; a tool without one gets a schema that accepts any object.
  function["parameters"] = has(tool, "input_schema") ? member(tool, "input_schema") : json{{"type", "object"}};
  json out = json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

// Starts from an empty object, so a member of the client's request that isn't handled below does
// not reach the upstream. The model comes from the argument, not from the body.
json anthropic_request_to_openai(const json& body, std::string_view model, bool takes_top_k) {
  json messages = json::array();
  const json& system = member(body, "system");
  if (system.is_string()) {
    messages.push_back(json{{"role", "system"}, {"content", system}});
  } else if (system.is_array()) {
    // The system prompt is a member of its own in the client's format and a leading message
    // upstream, so it is pushed before the conversation. Blocks that yield no text add no message.
    std::string joined = concat(collect_text_blocks(system), "\n");
    if (!joined.empty()) messages.push_back(json{{"role", "system"}, {"content", std::move(joined)}});
  }
  const json& entries = member(body, "messages");
  if (entries.is_array()) {
    for (const json& entry : entries) {
      // This test has to come before the plain user case, which would also match such a message
      // but would keep its text blocks alone and lose the tool results.
      if (carries_tool_result(entry)) {
        for (json& m : expand_tool_results(entry)) messages.push_back(std::move(m));
      } else if (is_string(entry, "role", "assistant")) {
        messages.push_back(assistant_message(entry));
      } else if (is_string(entry, "role", "user") && has(entry, "content")) {
        messages.push_back(json{{"role", "user"}, {"content", user_text(member(entry, "content"))}});
      }
    }
  }

  json out = json::object();
  out["model"] = std::string(model);
  out["messages"] = std::move(messages);
  const json& stream = member(body, "stream");
  const bool streaming = stream.is_boolean() && stream.get<bool>();
  out["stream"] = streaming;
  // In a stream the upstream reports token counts when asked to, and process_chunk takes the final
  // usage from them.
  if (streaming) out["stream_options"] = json{{"include_usage", true}};
  const json& tools = member(body, "tools");
  if (tools.is_array()) {
    json list = json::array();
    for (const json& tool : tools)
      if (auto f = tool_to_function(tool)) list.push_back(std::move(*f));
    // A list from which no tool survived is left out rather than sent empty.
    if (!list.empty()) out["tools"] = std::move(list);
  }
  for (std::string_view key : {"temperature", "top_p", "max_tokens"})
    if (has(body, key)) out[std::string(key)] = member(body, key);
  if (const json& stops = member(body, "stop_sequences"); stops.is_array() && !stops.empty()) out["stop"] = stops;
  // Sent on when the caller says the upstream takes it; a negative or fractional value is dropped.
  if (const json& top_k = member(body, "top_k"); takes_top_k && top_k.is_number_unsigned()) out["top_k"] = top_k;
  if (has(body, "tool_choice")) {
    // A choice given as a plain string has no members, so the lookup of the parallel setting below
    // finds null and adds nothing.
    const json& choice = member(body, "tool_choice");
    out["tool_choice"] = tool_choice(choice);
    // One tool call at most, when the client asks for that.
    if (const json& one = member(choice, "disable_parallel_tool_use"); one.is_boolean() && one.get<bool>())
      out["parallel_tool_calls"] = false;
  }
  return out;
}

// ---- answers ----

std::string map_finish_reason(std::string_view reason) {
  if (reason == "stop") return "end_turn";
  if (reason == "length") return "max_tokens";
  if (reason == "tool_calls") return "tool_use";
  // Reasons without a counterpart, such as "content_filter", pass through under their own name.
  // The whole answer and the stream share this mapping.
  return std::string(reason);
}

// The lenient form: it reports no errors. Missing parts get defaults, and arguments nested too
// deeply become an empty input without the caller being told; translate_whole_answer reports that
// case.
json openai_response_to_anthropic(const json& response, std::string_view model) {
  bool too_deep = false;
  return whole_answer(response, model, too_deep);
}

Result<json> translate_whole_answer(std::string_view answer, std::string_view model) {
  auto parsed = parse_upstream_json(answer);
  // Excessive depth is told apart from broken syntax, as the text may be valid JSON and "not JSON"
  // would mislead.
  if (!parsed && json_reader::is_too_deep(parsed.error()))
    return Error(ErrorKind::invalid_input, fmt::format("nested too deeply: {}", parsed.error().message()));
  if (!parsed) return Error(ErrorKind::invalid_input, fmt::format("not JSON: {}", parsed.error().message()));
  // Without this check an upstream error object would turn into an ordinary answer with one empty
  // text, since whole_answer fills in whatever is missing.
  if (!member(*parsed, "choices").is_array())
    return Error(ErrorKind::invalid_input, "not a chat completion (an object with a \"choices\" list)");
  bool too_deep = false;
  json out = whole_answer(*parsed, model, too_deep);
  if (too_deep)
    return Error(ErrorKind::invalid_input,
                 fmt::format("nested too deeply: tool call arguments nest more than {} levels", kMaxJsonDepth));
  return out;
}

namespace {

// Builds the answer from the first choice. Blocks come out as thinking, then text, then tool uses
// in their list order, whatever the order of the members in the response.
json whole_answer(const json& response, std::string_view model, bool& too_deep) {
  const json& choices = member(response, "choices");
  // With no choice this refers to the shared null, and the lookups below then fall to their
  // defaults.
  const json& choice = choices.is_array() && !choices.empty() ? choices[0] : kNull;
  const json& message = member(choice, "message");

  json content = json::array();
  const json& reasoning = member(message, "reasoning_content");
  if (reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty())
    content.push_back(json{{"type", "thinking"}, {"thinking", reasoning}});
  const json& text = member(message, "content");
  if (text.is_string() && !text.get_ref<const std::string&>().empty())
    content.push_back(json{{"type", "text"}, {"text", text}});
  const json& calls = member(message, "tool_calls");
  if (calls.is_array()) {
    for (const json& call : calls) {
      const json& function = member(call, "function");
      const json& arguments = member(function, "arguments");
      // Stays an empty object when the arguments are missing, empty or not JSON, so the block has
      // an input in each case.
      json input = json::object();
      if (arguments.is_string()) {
        const auto& args_text = arguments.get_ref<const std::string&>();
        if (auto parsed = parse_json(args_text)) {
          input = std::move(*parsed);
        } else if (json_reader::is_too_deep(parsed.error())) {
          too_deep = true;
        }
      }
      json block = json::object();
      block["type"] = "tool_use";
      block["id"] = has(call, "id") ? member(call, "id") : json("");
      block["name"] = has(function, "name") ? member(function, "name") : json("");
      block["input"] = std::move(input);
      content.push_back(std::move(block));
    }
  }
  // Keeps the content list from being empty when the upstream gave no text, reasoning or calls.
  if (content.empty()) content.push_back(json{{"type", "text"}, {"text", ""}});

  const json& finish = member(choice, "finish_reason");
  const json& usage = member(response, "usage");
  json out = json::object();
  out["id"] = has(response, "id") ? member(response, "id") : json("msg_proxy");
  out["type"] = "message";
  out["role"] = "assistant";
  out["model"] = std::string(model);
  out["content"] = std::move(content);
  // A missing or null reason counts as a normal end of turn.
  out["stop_reason"] = finish.is_string() ? map_finish_reason(finish.get_ref<const std::string&>()) : "end_turn";
  out["stop_sequence"] = nullptr;
  out["usage"] = json{{"input_tokens", token_count(member(usage, "prompt_tokens")).value_or(0)},
                      {"output_tokens", token_count(member(usage, "completion_tokens")).value_or(0)}};
  return out;
}

}  // namespace

// Writes one server-sent event; the empty line at the end is what tells the receiver that the
// event is complete.
std::string format_sse_event(std::string_view name, const json& data) {
  std::string out;
  out.reserve(name.size() + 64);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += compact(data);
  out += "\n\n";
  return out;
}

// ---- stream ----

void AnthropicStreamBuilder::close_into(std::vector<std::string>& out) {
  // Makes closing harmless when nothing is open, so callers need not check. The index is left
  // alone, which gives the stop event the same number as its start event.
  if (!block_open_) return;
  block_open_ = false;
  open_block_ = Block::none;
  out.push_back(format_sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", block_index_}}));
}

// At most one block is open at a time. The old one must be closed before the index moves on, or
// its stop event would carry the number of the new block.
void AnthropicStreamBuilder::open_into(std::vector<std::string>& out, Block kind, json content_block) {
  close_into(out);
  ++block_index_;
  block_open_ = true;
  open_block_ = kind;
  out.push_back(format_sse_event("content_block_start", json{{"type", "content_block_start"},
                                                             {"index", block_index_},
                                                             {"content_block", std::move(content_block)}}));
}

std::vector<std::string> AnthropicStreamBuilder::close_block_if_open() {
  std::vector<std::string> out;
  close_into(out);
  return out;
}

std::vector<std::string> AnthropicStreamBuilder::finish() {
  std::vector<std::string> out;
  if (finished_) return out;
  // Set before anything is written, so a second call, as from end() after an end marker, adds no
  // second set of closing events.
  finished_ = true;
  close_into(out);
  // Without a message_start there is no message to close.
  if (!started_) return out;
  json delta = json::object();
  // The reason and the counts go out here, not when they arrive, because a usage chunk can follow
  // the chunk that holds the finish reason.
  delta["stop_reason"] = stop_reason_.value_or("end_turn");
  delta["stop_sequence"] = nullptr;
  out.push_back(format_sse_event(
      "message_delta", json{{"type", "message_delta"},
                            {"delta", std::move(delta)},
                            {"usage", {{"input_tokens", input_tokens_}, {"output_tokens", output_tokens_}}}}));
  out.push_back(format_sse_event("message_stop", json{{"type", "message_stop"}}));
  return out;
}

std::vector<std::string> AnthropicStreamBuilder::process_line(std::string_view line) {
  // A chunk that is not UTF-8 is not JSON either.
  std::vector<std::string> out;
  if (utf8_text::is_valid(line)) line_events(line, nullptr, &out);
  return out;
}

// The line must already be valid UTF-8, since the short path skips that check; feed() and end()
// see to it.
void AnthropicStreamBuilder::append_line(std::string_view line, std::string& out) {
  line_events(line, &out, nullptr);
}

// The events of one line (valid UTF-8), appended to `text` when given, else
// to `events` one by one.
void AnthropicStreamBuilder::line_events(std::string_view line, std::string* text, std::vector<std::string>* events) {
  // Lets one body serve both outputs: events are joined into the one string or moved into the
  // list.
  auto add = [&](std::vector<std::string> more) {
    if (text) {
      for (const auto& e : more) *text += e;
    } else {
      for (auto& e : more) events->push_back(std::move(e));
    }
  };
  // After the end marker the answer is complete; after a refused chunk it
  // is cut off.
  if (finished_ || refused_) return;
  line = utf8_text::trim(line);
  constexpr std::string_view kData = "data: ";
  // Comment lines and other fields such as "event:" make no events. The six is the length of the
  // prefix; a data line without payload has lost its last space to trimming and is dropped here
  // too.
  if (line.empty() || line.front() == ':' || line.size() < 6 || line.substr(0, kData.size()) != kData) return;
  std::string_view payload = utf8_text::trim(line.substr(kData.size()));
  if (is_end_marker(line)) return add(finish());
  // The first chunk must go the long way, because process_chunk sends message_start and takes the
  // id from it.
  if (started_) {
    // Most chunks are plain text deltas: read without building a JSON value,
    // into the events process_chunk makes for them.
    TextDeltaReader reader(payload);
    if (auto quoted = reader.read(true)) {
      // Two characters are just the quotes. An empty delta makes no event and opens no block, as
      // in process_chunk.
      if (quoted->size() > 2) {
        std::vector<std::string> opened;
        // Opening a block raises block_index_, so this has to happen before the delta is written
        // with that index.
        if (open_block_ != Block::text) open_into(opened, Block::text, json{{"type", "text"}, {"text", ""}});
        add(std::move(opened));
        std::string scratch, event;
        const std::string_view written = TextDeltaReader::canonical(*quoted, scratch);
        append_delta_event(text ? *text : event, "text_delta", "text", written, block_index_);
        if (!text) events->push_back(std::move(event));
      }
      // The chunk is used up even when its text was empty, so the parser need not see it.
      return;
    }
  }
  auto chunk = parse_upstream_json(payload);
  if (!chunk) {
    // A line that is not JSON is skipped; one nested too deeply ends the
    // answer.
    if (json_reader::is_too_deep(chunk.error())) refuse(fmt::format("a chunk nests more than {} levels deep", kMaxJsonDepth));
    return;
  }
  add(process_chunk(*chunk));
}

void AnthropicStreamBuilder::refuse(std::string reason) {
  // From here on line_events ignores further lines, and end() leaves out the closing events, so a
  // cut-off answer does not look complete.
  refused_ = true;
  refusal_ = std::move(reason);
}

std::vector<std::string> AnthropicStreamBuilder::process_chunk(const json& chunk) {
  std::vector<std::string> out;
  // Anything else is no part of a chat-completions stream (an error object,
  // a bare value): what it meant is unknown, so the answer ends there.
  if (!member(chunk, "choices").is_array()) {
    refuse("a chunk that is not a chat completion chunk (an object with a \"choices\" list)");
    return out;
  }
  if (!started_) {
    // Set once, so message_start goes out with the first accepted chunk. Its token counts are
    // zero; the real ones follow in message_delta.
    started_ = true;
    json message = json::object();
    message["id"] = has(chunk, "id") ? member(chunk, "id") : json("msg_proxy");
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model_;
    message["content"] = json::array();
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["usage"] = json{{"input_tokens", 0}, {"output_tokens", 0}};
    out.push_back(format_sse_event("message_start", json{{"type", "message_start"}, {"message", std::move(message)}}));
  }
  // Counts replace the earlier ones and are not added up. A null usage, or one without a usable
  // number, leaves them as they were.
  if (has(chunk, "usage")) {
    const json& usage = member(chunk, "usage");
    if (auto n = token_count(member(usage, "prompt_tokens"))) input_tokens_ = *n;
    if (auto n = token_count(member(usage, "completion_tokens"))) output_tokens_ = *n;
  }
  const json& choices = member(chunk, "choices");
  if (!choices.is_array()) return out;
  // A chunk that brings just the usage may have an empty list, in which case nothing below runs.
  for (const json& choice : choices) {
    if (!has(choice, "delta")) continue;
    const json& delta = member(choice, "delta");
    // Deltas are most of a stream's events: written directly.
    auto delta_event = [&](std::string_view kind, std::string_view field, const json& text) {
      out.push_back(proxy::delta_event(kind, field, text.get_ref<const std::string&>(), block_index_));
    };
    const json& reasoning = member(delta, "reasoning_content");
    if (reasoning.is_string() && !reasoning.get_ref<const std::string&>().empty()) {
      // A change of kind ends one block and starts the next: reasoning and then text in block n
      // give a stop for n and a start for n + 1. Further deltas of the same kind stay in the open
      // block.
      if (open_block_ != Block::thinking) open_into(out, Block::thinking, json{{"type", "thinking"}, {"thinking", ""}});
      delta_event("thinking_delta", "thinking", reasoning);
    }
    const json& text = member(delta, "content");
    if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
      if (open_block_ != Block::text) open_into(out, Block::text, json{{"type", "text"}, {"text", ""}});
      delta_event("text_delta", "text", text);
    }
    const json& calls = member(delta, "tool_calls");
    if (calls.is_array()) {
      for (const json& call : calls) {
        const json& function = member(call, "function");
        // A function name marks the start of a call, so it opens a new block even if a tool block
        // is open. Later fragments carry arguments alone: a name, then {"a" and then :1} give one
        // start and two partial_json events.
        if (has(function, "name")) {
          const json& id = member(call, "id");
          const json& name = member(function, "name");
          json block = json::object();
          block["type"] = "tool_use";
          block["id"] = id.is_string() ? id : json("tool_0");
          block["name"] = name.is_string() ? name : json("");
          // Starts out empty because the arguments follow piece by piece in the deltas.
          block["input"] = json::object();
          open_into(out, Block::tool_use, std::move(block));
        }
        const json& arguments = member(function, "arguments");
        if (arguments.is_string() && !arguments.get_ref<const std::string&>().empty())
          delta_event("input_json_delta", "partial_json", arguments);
      }
    }
    const json& finish_reason = member(choice, "finish_reason");
    if (finish_reason.is_string()) {
      stop_reason_ = map_finish_reason(finish_reason.get_ref<const std::string&>());
      // The block ends here, but the message stays open until finish(), which sends the stored
      // reason.
      close_into(out);
    }
  }
  return out;
}

// Pieces may break anywhere, even inside a character, so bytes are checked and decoded per line,
// not per piece. After "data: {" nothing is returned; the rest of that line and its line feed then
// complete it.
std::string AnthropicStreamTranslator::feed(std::string_view piece) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n', start)) {
    // A line that lies whole in the piece is read where it is; only one
    // begun in an earlier piece is put together first.
    std::string_view line = piece.substr(start, nl - start);
    if (!pending_.empty()) {
      pending_.append(line);
      // The line now points into pending_, so the clear below must wait until the builder is done
      // with it.
      line = pending_;
    }
    start = nl + 1;
    if (utf8_text::is_valid(line)) {
      builder_.append_line(line, out);
    } else {
      // The repaired copy is a temporary that lives until this call returns, which is enough
      // because its events are written to `out` by then.
      builder_.append_line(utf8_text::to_lossy(line), out);
    }
    pending_.clear();
  }
  // What follows the last line feed waits for the next piece, or for end().
  pending_.append(piece.substr(start));
  return out;
}

std::string AnthropicStreamTranslator::end() {
  std::string out;
  // The last line may come without a line feed. It is handled before finish(), as it can still
  // hold text, the usage or the end marker.
  std::string rest = utf8_text::to_lossy(pending_);
  pending_.clear();
  if (!utf8_text::trim(rest).empty()) builder_.append_line(rest, out);
  if (builder_.refused()) return out;  // cut off: no closing events
  for (auto& event : builder_.finish()) out += event;
  return out;
}

}  // namespace fennowl::proxy
