/*
 * Reads a growing log of JSON lines into activity entries and sums those of the current local day.
 * ActivityLogTail::poll reads the bytes added since its last call and hands each complete line to
 * parseActivityLine, whose LineReader fills one entry in a single pass. Timestamps stay text until
 * summaryForToday or TodayTotals::update parses them and compares them with local midnight in
 * epoch seconds. TodayTotals keeps a running sum, so it relies on a list that grows only at its
 * end, while poll clears its entries and counts a restart when the file was replaced or rewritten.
 */
#include "companion/mcp_activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <locale.h>
#include <charconv>

#include "base/utf8_text.h"

namespace fennowl::app {

namespace {

// `none` marks a key that is not kept; its value is still checked, so bad JSON there rejects the
// line.
enum class Field {
  none, ts, tool, detail, inputTokens, outputTokens, contextTokens, latencyMs, cost, cacheHit, model, command
};

// The length picks at most one candidate, so a key costs a single string comparison. A new key
// must go under the case of its exact length, or it is never matched.
Field fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2:
      if (key == "ts") return Field::ts;
      break;
    case 4:
      if (key == "tool") return Field::tool;
      break;
    case 5:
      if (key == "model") return Field::model;
      break;
    case 6:
      if (key == "detail") return Field::detail;
      break;
    case 7:
      if (key == "command") return Field::command;
      break;
    case 9:
      if (key == "cache_hit") return Field::cacheHit;
      break;
    case 10:
      if (key == "latency_ms") return Field::latencyMs;
      break;
    case 12:
      if (key == "input_tokens") return Field::inputTokens;
      break;
    case 13:
      if (key == "output_tokens") return Field::outputTokens;
      break;
    case 14:
      if (key == "context_tokens") return Field::contextTokens;
      break;
    case 24:
      if (key == "estimated_cloud_cost_usd") return Field::cost;
      break;
    default:
      break;
  }
  return Field::none;
}

// A "C" locale made once on first use and never freed, so strtod_l takes '.' as the decimal point
// whatever locale the process has set.
locale_t cLocale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A strict JSON reader (RFC 8259) for one log line, reading the top-level
// object's members straight into an entry without building a document. The
// line is known to be valid UTF-8. A repeated key counts with its last value;
// a value of another type resets the field to its default.
class LineReader {
 public:
  // Keeps pointers into `text`, which must outlive the reader.
  explicit LineReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // On false the entry may be partly filled, so the caller must drop it. After a comma the loop
  // demands another key, which makes {"ts":"1",} invalid.
  bool read(MCPActivityEntry& e) {
    skipWs();
    if (!eat('{')) return false;
    skipWs();
    if (eat('}')) return atEnd();
    for (;;) {
      skipWs();
      if (!readString(key_)) return false;
      skipWs();
      if (!eat(':')) return false;
      skipWs();
      if (!readMember(fieldOf(key_), e)) return false;
      skipWs();
      if (eat(',')) continue;
      if (eat('}')) return atEnd();
      return false;
    }
  }

 private:
  // Bounds the recursion of skipValue. A member's value starts at depth 1, so a value at depth 513
  // rejects the line instead of using up the stack.
  static constexpr int kMaxDepth = 512;

  // White space may follow the object; anything else after it makes the line invalid.
  bool atEnd() {
    skipWs();
    return p_ == end_;
  }
  void skipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // Moves the cursor only on a match. It does not look at what follows: in "truex" the x is
  // refused by the caller, which expects a comma or a closing bracket.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Takes exactly four digits and moves the cursor only when all are valid: "00e9" gives 233.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hexValue(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    p_ += 4;
    return true;
  }

  // A string at the cursor, its escapes decoded.
  bool readString(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      // Plain bytes are copied in runs up to a quote, a backslash or a control byte. The cast to
      // unsigned matters: with a signed char, the bytes of non-ASCII text would be negative and
      // look like control bytes.
      const char* run = p_;
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      // The run ended at a quote or a backslash, and this step consumes either; past this line it
      // was a backslash.
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8_text::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
  }

  // A number at the cursor. `whole` holds it when it is an integer that fits
  // a signed 64-bit value (also one written "12.0" or "1e3").
  bool readNumber(std::optional<std::int64_t>& whole, double& value) {
    const char* start = p_;
    eat('-');
    if (p_ == end_) return false;
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller then fails
    // on the 1.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Plain integers are read as integers first, because a double cannot hold every one above
    // 2^53. One too big for 64 bits falls through and is read as a double, leaving `whole` empty.
    if (integer) {
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(start, p_, v);
      if (ec == std::errc() && ptr == p_) {
        whole = v;
        value = static_cast<double>(v);
        return true;
      }
    }
    const auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ptr != p_ || ec == std::errc::invalid_argument) return false;
    // from_chars reports too large and too small alike and leaves `value` untouched, so strtod_l
    // tells them apart: 1e400 fails, 1e-400 becomes 0.
    if (ec == std::errc::result_out_of_range) {
      // Too large is an error, as for any JSON reader keeping doubles; too
      // small reads as 0.
      if (std::abs(::strtod_l(std::string(start, p_).c_str(), nullptr, cLocale())) > 1.0) return false;
      value = 0;
    }
    // The range test must come before the cast, which is undefined for values that do not fit. The
    // upper bound is exclusive since 2^63 is one too many. "1e3" gives 1000; "2.5" leaves `whole`
    // empty.
    if (std::trunc(value) == value && value >= -9.2233720368547758e18 && value < 9.2233720368547758e18)
      whole = static_cast<std::int64_t>(value);
    return true;
  }

  // Any value, checked and passed over.
  bool skipValue(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '"':
        // Skipped strings are decoded too, because that is how their escapes get checked.
        return readString(scratch_);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '[': {
        ++p_;
        skipWs();
        // The empty array is handled before the loop, which demands a value each time round; hence
        // "[1,]" is refused.
        if (eat(']')) return true;
        for (;;) {
          skipWs();
          if (!skipValue(depth + 1)) return false;
          skipWs();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case '{': {
        ++p_;
        skipWs();
        if (eat('}')) return true;
        for (;;) {
          skipWs();
          if (!readString(scratch_)) return false;
          skipWs();
          if (!eat(':')) return false;
          skipWs();
          if (!skipValue(depth + 1)) return false;
          skipWs();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      // Whatever is left must be a number; readNumber refuses any other character.
      default: {
        std::optional<std::int64_t> whole;
        double value = 0;
        return readNumber(whole, value);
      }
    }
  }

  std::string* stringField(Field f, MCPActivityEntry& e) {
    switch (f) {
      case Field::ts: return &e.timestamp;
      case Field::tool: return &e.tool;
      case Field::detail: return &e.detail;
      case Field::model: return &e.model;
      case Field::command: return &e.command;
      default: return nullptr;
    }
  }
  std::int64_t* integerField(Field f, MCPActivityEntry& e) {
    switch (f) {
      case Field::inputTokens: return &e.inputTokens;
      case Field::outputTokens: return &e.outputTokens;
      case Field::contextTokens: return &e.contextTokens;
      case Field::latencyMs: return &e.latencyMs;
      default: return nullptr;
    }
  }

  bool readMember(Field f, MCPActivityEntry& e) {
    if (p_ == end_) return false;
    // At most one of the two pointers is set. Both are null for the cost, the cache flag and
    // unknown keys, which are handled by their Field value.
    std::string* text = stringField(f, e);
    std::int64_t* integer = integerField(f, e);
    // Every field first takes its default; a value of its type replaces it.
    if (text != nullptr) text->clear();
    if (integer != nullptr) *integer = 0;
    if (f == Field::cost) e.estimatedCloudCostUSD = 0;
    if (f == Field::cacheHit) e.cacheHit = false;
    const char c = *p_;
    // A string given for a field that is not text goes to scratch_: it is checked, then ignored.
    if (c == '"') return readString(text != nullptr ? *text : scratch_);
    if (c == 't' || c == 'f') {
      const bool v = c == 't';
      if (!literal(v ? "true" : "false")) return false;
      if (f == Field::cacheHit) e.cacheHit = v;
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::optional<std::int64_t> whole;
      double value = 0;
      if (!readNumber(whole, value)) return false;
      // A fraction or a number beyond 64 bits counts as 0 here, without rejecting the line.
      if (integer != nullptr) *integer = whole.value_or(0);
      if (f == Field::cost) e.estimatedCloudCostUSD = value;
      return true;
    }
    // Null, arrays and objects end here; the field keeps the default set above. Any other
    // character fails.
    return skipValue(1);
  }

  const char* p_;
  const char* end_;
  std::string key_;
  std::string scratch_;
};

}  // namespace

std::string_view displayName(BaselineModel) { return "Claude Opus 4.7"; }
double inputUSDPerMillion(BaselineModel) { return 15.0; }
double outputUSDPerMillion(BaselineModel) { return 75.0; }

double equivalentCostUSD(BaselineModel model, std::int64_t inputTokens, std::int64_t outputTokens) {
  return static_cast<double>(inputTokens) / 1'000'000.0 * inputUSDPerMillion(model) +
         static_cast<double>(outputTokens) / 1'000'000.0 * outputUSDPerMillion(model);
}

// The encoding is checked first because LineReader copies non-ASCII bytes without looking at them.
std::optional<MCPActivityEntry> parseActivityLine(std::string_view line) {
  if (!utf8_text::is_valid(line)) return std::nullopt;
  MCPActivityEntry entry;
  LineReader reader(line);
  if (!reader.read(entry)) return std::nullopt;
  return entry;
}

std::optional<double> parseTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space; the whole text must be the number.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  // strtod_l needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(copy.c_str(), &end, cLocale());
  // The parse must end exactly at the end of the text, which refuses "12x", text without a number
  // and text with a null byte inside.
  if (end != copy.c_str() + copy.size() || std::isnan(v)) return std::nullopt;
  return v;
}

double localStartOfDay(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime work out whether summer time held at midnight. Keeping the flag of `now` could put
  // the start an hour off on a day when the clocks change.
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

namespace {

void addToSummary(MCPSavingsSummary& s, const MCPActivityEntry& e) {
  s.tasksToday += 1;
  s.localInputTokens += e.inputTokens;
  s.localOutputTokens += e.outputTokens;
  s.totalLatencyMs += e.latencyMs;
  // A single infinite or NaN cost would spoil the sum for good, so it is left out; the entry's
  // other figures still count.
  if (std::isfinite(e.estimatedCloudCostUSD)) s.estimatedCloudCostUSD += e.estimatedCloudCostUSD;
}

}  // namespace

// Goes through the whole list on each call. Entries whose timestamp cannot be read are left out.
MCPSavingsSummary summaryForToday(const std::vector<MCPActivityEntry>& entries,
                                  std::chrono::system_clock::time_point now) {
  const double start = localStartOfDay(now);
  MCPSavingsSummary s;
  for (const auto& e : entries) {
    const auto ts = parseTimestamp(e.timestamp);
    if (!ts || *ts < start) continue;
    addToSummary(s, e);
  }
  return s;
}

MCPSavingsSummary TodayTotals::update(const std::vector<MCPActivityEntry>& entries,
                                      std::chrono::system_clock::time_point now) {
  const double start = localStartOfDay(now);
  // Starts over on the first call, on a new local day and when the list got shorter. A replaced
  // list of equal or greater length is not noticed here.
  if (!dayStart_ || *dayStart_ != start || entries.size() < counted_) {
    dayStart_ = start;
    counted_ = 0;
    sum_ = {};
  }
  // counted_ carries over between calls: with 10 counted and 12 entries, only the last two are
  // parsed. Entries left out of the sum are counted as well, so they are not looked at again.
  for (; counted_ < entries.size(); ++counted_) {
    const auto& e = entries[counted_];
    const auto ts = parseTimestamp(e.timestamp);
    if (!ts || *ts < start) continue;
    addToSummary(sum_, e);
  }
  return sum_;
}

std::filesystem::path activityLogPath(const std::string& home) {
  return std::filesystem::path(home) / "Library" / "Application Support" / "Fennowl" / "mcp-activity.jsonl";
}

// Returns how many entries were added. The path is opened afresh on each call, so a file put in
// its place is noticed. If it cannot be opened, the entries and the offset stay as they are.
std::size_t ActivityLogTail::poll() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 0;
  }
  const auto device = static_cast<std::uint64_t>(st.st_dev);
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Another file at the path, or the same one cut shorter or rewritten
  // (its first bytes are no longer those read): what it holds replaces what
  // was read.
  bool restart = device != device_ || inode != inode_ || size < offset_;
  if (!restart && offset_ != 0 && !head_.empty()) {
    std::string now(head_.size(), '\0');
    const ssize_t n = ::pread(fd, now.data(), now.size(), 0);
    // A short or failed read counts as a change too.
    restart = n != static_cast<ssize_t>(now.size()) || now != head_;
  }
  if (restart) {
    // The first poll has nothing to discard, so it does not count as a restart.
    if (offset_ != 0 || !entries_.empty()) {
      entries_.clear();
      ++restarts_;
    }
    offset_ = 0;
    head_.clear();
  }
  device_ = device;
  inode_ = inode;
  // After a restart on an empty file this returns 0 although the entries were cleared; only
  // restarts_ shows that change.
  if (size == offset_) {
    ::close(fd);
    return 0;
  }

  // Reads up to the size seen by fstat; bytes appended meanwhile wait for the next poll.
  std::string chunk(size - offset_, '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    // On an error or an early end of file, the bytes read so far are still used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chunk.resize(got);

  // Only complete lines: the writer may be caught between the object and its
  // line feed.
  const auto lastFeed = chunk.rfind('\n');
  // The offset stays put, so the unfinished line is read again from its start next time.
  if (lastFeed == std::string::npos) return 0;
  if (offset_ == 0) head_.assign(chunk, 0, std::min<std::size_t>(lastFeed + 1, kHeadBytes));
  // Moves past the last line feed only. From offset 100, a 30-byte chunk whose last feed is at
  // index 19 gives 120, and the 10 bytes after it are read again.
  offset_ += lastFeed + 1;

  const std::size_t before = entries_.size();
  std::string_view rest(chunk.data(), lastFeed + 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // `rest` ends with a line feed, so `nl` is always found; without that, nl + 1 would wrap to 0
    // and the loop would never end.
    rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    // An invalid line is dropped without stopping the rest, and is not tried again since the
    // offset is already past it.
    if (auto entry = parseActivityLine(line)) entries_.push_back(std::move(*entry));
  }
  return entries_.size() - before;
}

}  // namespace fennowl::app
