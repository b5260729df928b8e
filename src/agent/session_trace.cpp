/*
 * Stores a conversation as a file of JSON lines and turns such a file back into chat messages. For
 * writing, open_session_writer creates the file with its header line, and append_message then
 * takes each chat message through to_inner_message, record_json and to_line to append_line. For
 * reading, load_trace cuts the file into lines and passes each through parse_record and
 * to_chat_message. Layout faults travel as exceptions inside the parser and leave parse_record as
 * Error values. The writer owns the open descriptor and remembers the id of the last stored
 * record, which links each message to the one before it.
 */
#include "agent/session_trace.h"

#include "base/utf8_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/paths.h"
#include "base/logging.h"

namespace fennowl::session_trace {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using utf8_text::trim;

std::string os_error(int err) { return std::generic_category().message(err); }

// Writes all of `text` at the end of the file in one call where the system
// allows. A record cut short by a failure is taken off again so that the
// next record does not start inside it.
Status append_line(int fd, std::string_view text) {
  // Bytes of this record already in the file. A write may take fewer than asked, so the loop goes
  // on from here until the whole text is out.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because fstat and ftruncate below may overwrite errno.
      const int err = errno;
      // If 40 bytes of a record went out and the file is now 1040 bytes long, it is cut back to
      // 1000. This relies on those 40 bytes being the last in the file. A failed cut is ignored,
      // since the write error is returned either way.
      struct stat st {};
      if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done))
        (void)!::ftruncate(fd, st.st_size - static_cast<off_t>(done));
      return Error(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Compact output escapes line feeds inside strings, so a record always fits on one line. The
// strict handler throws on text that is not valid UTF-8 instead of replacing it; to_line turns
// that into an Error.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

// ---- reading --------------------------------------------------------------

struct LayoutError {
  // Becomes the text of the Error that parse_record returns.
  std::string message;
};

// Being noreturn, it lets callers use a pointer right after its null check and lets parse_block
// end without a return.
[[noreturn]] void fail(std::string message) { throw LayoutError{std::move(message)}; }

const char* type_name(const json& v) { return v.type_name(); }

// The pointer leads into `obj` and is good only while that value lives unchanged. A null pointer
// means the key is absent; a key holding JSON null gives a valid pointer, so callers must tell the
// two apart.
const json* field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A key holding null fails too, but with the wrong-type message and not the missing-field one.
std::string required_string(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) fail(fmt::format("missing field `{}`", key));
  if (!v->is_string()) fail(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*v)));
  return v->get<std::string>();
}

// Optional keys: absent and null both mean none.
std::optional<std::string> optional_string(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(*v)));
  return v->get<std::string>();
}

std::optional<bool> optional_bool(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) fail(fmt::format("invalid type for `{}`: {}, expected a boolean", key, type_name(*v)));
  return v->get<bool>();
}

// Returns a reference into `obj`, not a copy, so `obj` must outlive its use.
const json& required_object(const json& obj, const char* key) {
  const json* v = field(obj, key);
  if (v == nullptr) fail(fmt::format("missing field `{}`", key));
  if (!v->is_object()) fail(fmt::format("invalid type for `{}`: {}, expected an object", key, type_name(*v)));
  return *v;
}

ContentBlock parse_block(const json& b) {
  if (!b.is_object()) fail(fmt::format("invalid type for content block: {}, expected an object", type_name(b)));
  const std::string type = required_string(b, "type");
  if (type == "text") return {ContentBlock::Text{required_string(b, "text")}};
  if (type == "thinking")
    return {ContentBlock::Thinking{required_string(b, "thinking"), optional_string(b, "thinkingSignature")}};
  if (type == "toolCall") {
    ContentBlock::ToolCall call;
    call.id = required_string(b, "id");
    call.name = required_string(b, "name");
    // Any JSON value is taken here, null and plain strings included; only a missing key fails. A
    // string is what arguments_value stores for text that is not JSON.
    const json* args = field(b, "arguments");
    if (args == nullptr) fail("missing field `arguments`");
    call.arguments = *args;
    return {std::move(call)};
  }
  // An unknown block type fails the whole record, whereas parse_object accepts an unknown record
  // type.
  fail(fmt::format("unknown content block type `{}`, expected one of `text`, `thinking`, `toolCall`", type));
}

InnerMessage parse_inner(const json& m) {
  InnerMessage inner;
  inner.role = required_string(m, "role");
  // Absent or null content leaves the list empty. That matches record_json, which leaves the key
  // out when there are no blocks.
  if (const json* content = field(m, "content"); content != nullptr && !content->is_null()) {
    if (!content->is_array())
      fail(fmt::format("invalid type for `content`: {}, expected an array of content blocks", type_name(*content)));
    for (const auto& b : *content) inner.content.push_back(parse_block(b));
  }
  inner.tool_call_id = optional_string(m, "toolCallId");
  inner.tool_name = optional_string(m, "toolName");
  inner.is_error = optional_bool(m, "isError");
  return inner;
}

TraceRecord parse_object(const json& j) {
  if (!j.is_object()) fail(fmt::format("invalid type for a record: {}, expected an object", type_name(j)));
  const std::string type = required_string(j, "type");
  if (type == "session") {
    SessionHeader h;
    const json* version = field(j, "version");
    if (version == nullptr) fail("missing field `version`");
    // The JSON library keeps non-negative whole numbers as unsigned, so 3 passes while -1 and 3.0
    // are refused. 4294967296 fails the range test, which keeps the narrowing cast below from
    // losing bits.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX)
      fail(fmt::format("invalid value for `version`: {}, expected an unsigned 32-bit integer", version->dump()));
    h.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
    h.harness = optional_string(j, "harness");
    h.id = required_string(j, "id");
    h.timestamp = required_string(j, "timestamp");
    h.cwd = required_string(j, "cwd");
    return {std::move(h)};
  }
  if (type == "message") {
    MessageRecord r;
    r.id = required_string(j, "id");
    r.parent_id = optional_string(j, "parentId");
    r.timestamp = optional_string(j, "timestamp");
    r.message = parse_inner(required_object(j, "message"));
    return {std::move(r)};
  }
  // The whole object is kept for these two types, so record_json can write back fields that this
  // code does not interpret.
  if (type == "model_change") return {TraceRecord::ModelChange{j}};
  if (type == "thinking_level_change") return {TraceRecord::ThinkingLevelChange{j}};
  // Not an error, so load_trace can pass over record types it does not know. Only the type name
  // survives; the other fields are dropped.
  return {TraceRecord::Unknown{type}};
}

// ---- writing --------------------------------------------------------------

ordered_json block_json(const ContentBlock& b) {
  // Keys appear in the output in the order they are assigned here, so moving a line changes the
  // stored text.
  ordered_json o;
  if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) {
    o["type"] = "text";
    o["text"] = t->text;
  } else if (const auto* th = std::get_if<ContentBlock::Thinking>(&b.value)) {
    o["type"] = "thinking";
    o["thinking"] = th->thinking;
    if (th->thinking_signature) o["thinkingSignature"] = *th->thinking_signature;
  } else {
    const auto& c = std::get<ContentBlock::ToolCall>(b.value);
    o["type"] = "toolCall";
    o["id"] = c.id;
    o["name"] = c.name;
    o["arguments"] = ordered_json(c.arguments);  // keeps the sorted keys
  }
  return o;
}

ordered_json record_json(const TraceRecord& r) {
  ordered_json o;
  if (const auto* h = std::get_if<SessionHeader>(&r.value)) {
    o["type"] = "session";
    o["version"] = h->version;
    if (h->harness) o["harness"] = *h->harness;
    o["id"] = h->id;
    o["timestamp"] = h->timestamp;
    o["cwd"] = h->cwd;
  } else if (const auto* m = std::get_if<MessageRecord>(&r.value)) {
    o["type"] = "message";
    o["id"] = m->id;
    // Written as null when there is no parent, unlike the other optional fields, which are left
    // out. optional_string reads both forms as none.
    o["parentId"] = m->parent_id ? ordered_json(*m->parent_id) : ordered_json(nullptr);
    if (m->timestamp) o["timestamp"] = *m->timestamp;
    ordered_json inner;
    inner["role"] = m->message.role;
    if (!m->message.content.empty()) {
      auto blocks = ordered_json::array();
      for (const auto& b : m->message.content) blocks.push_back(block_json(b));
      inner["content"] = std::move(blocks);
    }
    if (m->message.tool_call_id) inner["toolCallId"] = *m->message.tool_call_id;
    if (m->message.tool_name) inner["toolName"] = *m->message.tool_name;
    if (m->message.is_error) inner["isError"] = *m->message.is_error;
    o["message"] = std::move(inner);
  } else if (const auto* mc = std::get_if<TraceRecord::ModelChange>(&r.value)) {
    // Set before the loop so that it comes first in the line; the loop then skips the kept
    // record's own "type". The remaining keys follow in byte order, as the kept record is a sorted
    // json value.
    o["type"] = "model_change";
    for (const auto& [k, v] : mc->record.items())
      if (k != "type") o[k] = ordered_json(v);
  } else if (const auto* tl = std::get_if<TraceRecord::ThinkingLevelChange>(&r.value)) {
    o["type"] = "thinking_level_change";
    for (const auto& [k, v] : tl->record.items())
      if (k != "type") o[k] = ordered_json(v);
  } else {
    o["type"] = std::get<TraceRecord::Unknown>(r.value).type;
  }
  return o;
}

// The stored form of a tool call's arguments text: the JSON value when the
// whole text is one, else the text itself.
json arguments_value(const std::string& text) {
  // For example, {"a":1} is stored as an object, while the cut-off text {"a":1 does not parse and
  // is stored as a string. Empty text does not parse either and becomes an empty string.
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return json(text);
  return v;
}

}  // namespace

// Fails when a string in the record is not valid UTF-8. The returned line includes its line feed,
// so callers append it as it is.
Result<std::string> to_line(const TraceRecord& record) {
  try {
    return dump(record_json(record)) + "\n";
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<TraceRecord> parse_record(std::string_view line) {
  // Two kinds of failure meet here: text that is not one complete JSON value, and JSON whose
  // fields do not fit a record.
  try {
    return parse_object(json::parse(line));
  } catch (const json::exception& e) {
    return Error(e.what());
  } catch (const LayoutError& e) {
    return Error(e.message);
  }
}

std::string format_iso8601(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the fraction between 0 and 999 even before the epoch:
  // one millisecond before it gives second -1 and fraction 999.
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const auto frac = (ms - secs).count();
  const std::time_t tt = system_clock::to_time_t(system_clock::time_point(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string now_iso8601() { return format_iso8601(std::chrono::system_clock::now()); }

std::string path_to_text(const std::filesystem::path& p) { return utf8_text::to_lossy(p.native()); }

std::string project_folder_name(const std::filesystem::path& project_dir) {
  // For example, /home/x becomes -home-x after the replacement and --home-x-- with the added ends.
  // No slash is left, so the result is a single folder name.
  std::string text = path_to_text(project_dir);
  for (char& c : text)
    if (c == '/') c = '-';
  return "-" + text + "--";
}

std::string new_session_id() {
  // Each thread has its own generator, seeded once on first use, so no lock is needed.
  static thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::array<unsigned char, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    // Two 64-bit draws fill the 16 bytes, eight from each, lowest byte first.
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // Only the marked bits are replaced and the rest stay random: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next step.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 hex digits: 32 digits and 4
    // dashes, the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::optional<InnerMessage> to_inner_message(const llm::Message& m) {
  // System messages are not stored, so a loaded trace does not bring them back.
  if (m.role == "system") return std::nullopt;
  InnerMessage inner;
  if (m.role == "tool") {
    inner.role = "toolResult";
    // The text block is added even when the result is empty, so a tool result always has one
    // block.
    inner.content.push_back({ContentBlock::Text{m.content.value_or("")}});
    inner.tool_call_id = m.tool_call_id;
    return inner;
  }
  inner.role = m.role;
  // The blocks go in a fixed order: thinking, text, then tool calls. Empty texts add no block, so
  // a message with nothing in it ends with an empty list.
  if (m.reasoning_content && !m.reasoning_content->empty())
    inner.content.push_back({ContentBlock::Thinking{*m.reasoning_content, std::nullopt}});
  if (m.content && !m.content->empty()) inner.content.push_back({ContentBlock::Text{*m.content}});
  if (m.tool_calls)
    for (const auto& tc : *m.tool_calls)
      inner.content.push_back(
          {ContentBlock::ToolCall{tc.id, tc.function.name, arguments_value(tc.function.arguments)}});
  return inner;
}

std::optional<llm::Message> to_chat_message(const InnerMessage& m) {
  if (m.role == "user" || m.role == "assistant") {
    llm::Message out;
    out.role = m.role;
    for (const auto& b : m.content) {
      if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) {
        // Several text blocks are joined without a separator: "foo" and "bar" give "foobar". With
        // no text block the content stays unset, which differs from an empty string.
        out.content = out.content.value_or("") + t->text;
      } else if (const auto* th = std::get_if<ContentBlock::Thinking>(&b.value)) {
        out.reasoning_content = out.reasoning_content.value_or("") + th->thinking;
      } else {
        const auto& c = std::get<ContentBlock::ToolCall>(b.value);
        llm::ToolCall call;
        call.id = c.id;
        call.type = "function";
        call.function.name = c.name;
        // A string is handed back as it stands, the counterpart of arguments_value storing
        // unparsable text. Other values are serialised compactly with sorted keys, so {"b": 1,
        // "a": 2} returns as {"a":2,"b":1}: the same value, not the same bytes.
        if (c.arguments.is_string()) {
          call.function.arguments = c.arguments.get<std::string>();
        } else {
          try {
            call.function.arguments = c.arguments.dump(-1, ' ', false, json::error_handler_t::strict);
          } catch (const json::exception&) {
            // Strict output throws on invalid UTF-8; the call then keeps its id and name but
            // carries an empty argument object.
            call.function.arguments = "{}";
          }
        }
        if (!out.tool_calls) out.tool_calls.emplace();
        out.tool_calls->push_back(std::move(call));
      }
    }
    return out;
  }
  if (m.role == "toolResult") {
    llm::Message out;
    out.role = "tool";
    // Set before the loop because the appends below dereference it; a result without text blocks
    // therefore has empty, not absent, content.
    out.content = "";
    for (const auto& b : m.content)
      if (const auto* t = std::get_if<ContentBlock::Text>(&b.value)) *out.content += t->text;
    out.tool_call_id = m.tool_call_id;
    return out;
  }
  // Other roles have no chat form; load_trace skips such messages without an error.
  return std::nullopt;
}

// ---- TraceWriter ------------------------------------------------------------

TraceWriter::TraceWriter(int fd, std::filesystem::path path, std::string session_id)
    : fd_(fd), path_(std::move(path)), session_id_(std::move(session_id)), last_id_(session_id_) {}

TraceWriter::TraceWriter(TraceWriter&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      session_id_(std::move(other.session_id_)),
      last_id_(std::move(other.last_id_)),
      counter_(other.counter_) {
  // Marks the source as owning nothing, so its destructor does not close the descriptor that now
  // belongs here.
  other.fd_ = -1;
}

TraceWriter& TraceWriter::operator=(TraceWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed before its descriptor is overwritten, or it would leak. The
    // self-check above keeps an object assigned to itself from closing its own file.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
    path_ = std::move(other.path_);
    session_id_ = std::move(other.session_id_);
    last_id_ = std::move(other.last_id_);
    counter_ = other.counter_;
  }
  return *this;
}

TraceWriter::~TraceWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void TraceWriter::append_message(const llm::Message& m, std::string_view timestamp) {
  auto inner = to_inner_message(m);
  if (!inner) return;
  // Counted before anything can fail, so a message that is not written still uses up its number
  // and no id is given twice. Ids are hexadecimal: the 26th is cv0000001a.
  ++counter_;
  MessageRecord record{fmt::format("cv{:08x}", counter_), last_id_, std::string(timestamp), std::move(*inner)};
  // Copied now because the record is moved into to_line below.
  std::string id = record.id;
  auto line = to_line(TraceRecord{std::move(record)});
  if (!line) {
    logging::log("session_trace", logging::Level::Warn,
                 fmt::format("failed to serialize trace message: {:#}", line.error()));
    return;
  }
  if (auto written = append_line(fd_, *line); !written.ok()) {
    logging::log("session_trace", logging::Level::Warn,
                 fmt::format("failed to append trace line: {:#}", written.error()));
    return;
  }
  // Advanced only after a complete write, so a parent id always names a stored record. If the
  // second message fails, the third becomes cv00000003 with cv00000001 as its parent. The first
  // message's parent is the session id.
  last_id_ = std::move(id);
}

std::optional<TraceWriter> open_session_writer(const std::filesystem::path& project_dir) {
  const std::string cwd = path_to_text(project_dir);
  const std::string folder_name = project_folder_name(project_dir);
  const std::string id = new_session_id();
  const std::string started = now_iso8601();
  // The time in the file name loses its colons and dot, so 03:04:05.678Z becomes 03-04-05-678Z;
  // `started` itself goes unchanged into the header.
  std::string file_time = started;
  for (char& c : file_time)
    if (c == ':' || c == '.') c = '-';

  auto home = paths::fennowl_home();
  if (!home) {
    logging::log("session_trace", logging::Level::Warn,
                 fmt::format("could not open session trace: {:#}", home.error()));
    return std::nullopt;
  }
  const auto dir = *home / "agent" / "sessions" / folder_name;
  const auto file = dir / fmt::format("{}_{}.jsonl", file_time, id);

  // Wrapped in a lambda so that each failing step can return its own Error while the logging
  // happens once, below.
  auto opened = [&]() -> Result<TraceWriter> {
    auto made = folders::create(dir, 0700);
    if (!made) return Error(fmt::format("creating trace dir {}", dir.string()), std::move(made).error());
    // A new file only (the name holds a random id), owner-only, and never
    // through a symbolic link planted at its name.
    int fd;
    do {
      // O_APPEND also matters to append_line: after it cuts off a partial record, the next write
      // starts at the new end of the file and leaves no gap.
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error(fmt::format("creating trace file {}", file.string()), os_error(errno));
    // From here the writer owns the descriptor, so the error returns below close it through the
    // destructor.
    TraceWriter writer(fd, file, id);
    auto header = to_line(TraceRecord{SessionHeader{3, "fennowl", id, started, cwd}});
    FENNOWL_TRY(header);
    if (auto w = append_line(fd, *header); !w.ok()) return Error("writing session header", std::move(w).error());
    return writer;
  }();

  if (!opened) {
    logging::log("session_trace", logging::Level::Warn,
                 fmt::format("could not open session trace {}: {:#}", file.string(), opened.error()));
    return std::nullopt;
  }
  logging::log("session_trace", logging::Level::Info, fmt::format("writing session trace to {}", file.string()));
  return std::move(opened).value();
}

// ---- loading ----------------------------------------------------------------

Result<std::vector<llm::Message>> load_trace(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(fmt::format("opening session trace {}", path.string()), os_error(errno));
  // Closes the file on every way out, including the early returns for a bad line or a failed read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<llm::Message> messages;
  std::string line;
  std::size_t line_no = 0;

  const auto handle_line = [&](std::string_view raw) -> Status {
    // Blank lines count too, so the numbers in error messages match those of a text editor.
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Checked on the assembled line and not on each read, since a character of several bytes may
    // be split between two reads.
    if (!utf8_text::is_valid(raw))
      return Error(fmt::format("reading line {} of trace", line_no), "stream did not contain valid UTF-8");
    const std::string_view text = trim(raw);
    if (text.empty()) return {};
    auto record = parse_record(text);
    // One unreadable line fails the whole load, and the messages gathered so far are not returned.
    if (!record) return Error(fmt::format("parsing trace line {}: {}", line_no, text), std::move(record).error());
    if (const auto* m = std::get_if<MessageRecord>(&record->value))
      if (auto msg = to_chat_message(m->message)) messages.push_back(std::move(*msg));
    return {};
  };

  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The failure hit the line after the last one handled, hence the added one.
      return Error(fmt::format("reading line {} of trace", line_no + 1), os_error(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    // `line` carries the unfinished end of earlier reads. If it holds "x" and the chunk is "ab", a
    // line feed and "cd", then "xab" is handled and "cd" waits for the next read.
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (auto s = handle_line(line); !s.ok()) return std::move(s).error();
      line.clear();
    }
    line.append(chunk);
  }
  // A last line without a line feed is still handled; a file that ends in one leaves nothing here.
  if (!line.empty())
    if (auto s = handle_line(line); !s.ok()) return std::move(s).error();
  return messages;
}

}  // namespace fennowl::session_trace
