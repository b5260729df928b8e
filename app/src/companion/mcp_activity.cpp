#include "companion/mcp_activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "base/utf8_text.h"

namespace fennowl::app {

namespace {

using nlohmann::json;

enum class Field { none, ts, tool, detail, inputTokens, outputTokens, contextTokens, latencyMs, cost, cacheHit, model };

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

// Reads one line's top-level object straight into an entry, without building
// a document. A repeated key counts with its last value.
class EntryReader : public nlohmann::json_sax<json> {
 public:
  MCPActivityEntry entry;
  bool sawObject = false;

  bool null() override { return scalar([](auto&) {}); }
  bool boolean(bool v) override {
    return scalar([&](MCPActivityEntry& e) {
      if (field_ == Field::cacheHit) e.cacheHit = v;
    });
  }
  bool number_integer(number_integer_t v) override { return integer(v, static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    const bool fits = v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    return integer(fits ? std::optional(static_cast<std::int64_t>(v)) : std::nullopt, static_cast<double>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A whole number written with a fraction or exponent ("12.0") is still
    // an integral number.
    std::optional<std::int64_t> whole;
    if (std::isfinite(v) && std::trunc(v) == v && v >= -9.2233720368547758e18 && v < 9.2233720368547758e18)
      whole = static_cast<std::int64_t>(v);
    return integer(whole, v);
  }
  bool string(string_t& v) override {
    return scalar([&](MCPActivityEntry& e) {
      switch (field_) {
        case Field::ts:
          e.timestamp = std::move(v);
          break;
        case Field::tool:
          e.tool = std::move(v);
          break;
        case Field::detail:
          e.detail = std::move(v);
          break;
        case Field::model:
          e.model = std::move(v);
          break;
        default:
          break;
      }
    });
  }
  bool binary(binary_t&) override { return scalar([](auto&) {}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      if (sawObject) return false;
      sawObject = true;
    } else if (depth_ == 1) {
      resetField();
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = fieldOf(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a top-level array is no entry
    if (depth_ == 1) resetField();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  Field field_ = Field::none;

  template <class F>
  bool scalar(F&& set) {
    if (depth_ == 0) return false;  // a bare string, number or literal
    if (depth_ == 1) {
      resetField();
      set(entry);
    }
    return true;
  }

  bool integer(std::optional<std::int64_t> whole, double value) {
    return scalar([&](MCPActivityEntry& e) {
      const std::int64_t v = whole.value_or(0);
      switch (field_) {
        case Field::inputTokens:
          e.inputTokens = v;
          break;
        case Field::outputTokens:
          e.outputTokens = v;
          break;
        case Field::contextTokens:
          e.contextTokens = v;
          break;
        case Field::latencyMs:
          e.latencyMs = v;
          break;
        case Field::cost:
          e.estimatedCloudCostUSD = value;
          break;
        default:
          break;
      }
    });
  }

  // A value of the wrong type gives the default, also over an earlier value
  // of a repeated key.
  void resetField() {
    switch (field_) {
      case Field::ts:
        entry.timestamp.clear();
        break;
      case Field::tool:
        entry.tool.clear();
        break;
      case Field::detail:
        entry.detail.clear();
        break;
      case Field::model:
        entry.model.clear();
        break;
      case Field::inputTokens:
        entry.inputTokens = 0;
        break;
      case Field::outputTokens:
        entry.outputTokens = 0;
        break;
      case Field::contextTokens:
        entry.contextTokens = 0;
        break;
      case Field::latencyMs:
        entry.latencyMs = 0;
        break;
      case Field::cost:
        entry.estimatedCloudCostUSD = 0;
        break;
      case Field::cacheHit:
        entry.cacheHit = false;
        break;
      case Field::none:
        break;
    }
  }
};

locale_t cLocale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string_view displayName(BaselineModel) { return "Claude Opus 4.7"; }
double inputUSDPerMillion(BaselineModel) { return 15.0; }
double outputUSDPerMillion(BaselineModel) { return 75.0; }

double equivalentCostUSD(BaselineModel model, std::int64_t inputTokens, std::int64_t outputTokens) {
  return static_cast<double>(inputTokens) / 1'000'000.0 * inputUSDPerMillion(model) +
         static_cast<double>(outputTokens) / 1'000'000.0 * outputUSDPerMillion(model);
}

std::optional<MCPActivityEntry> parseActivityLine(std::string_view line) {
  if (!utf8_text::is_valid(line)) return std::nullopt;
  EntryReader reader;
  if (!json::sax_parse(line.begin(), line.end(), &reader) || !reader.sawObject) return std::nullopt;
  return std::move(reader.entry);
}

std::optional<double> parseTimestamp(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space; the whole text must be the number.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(copy.c_str(), &end, cLocale());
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
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

MCPSavingsSummary summaryForToday(const std::vector<MCPActivityEntry>& entries,
                                  std::chrono::system_clock::time_point now) {
  const double start = localStartOfDay(now);
  MCPSavingsSummary s;
  for (const auto& e : entries) {
    const auto ts = parseTimestamp(e.timestamp);
    if (!ts || *ts < start) continue;
    s.tasksToday += 1;
    s.localInputTokens += e.inputTokens;
    s.localOutputTokens += e.outputTokens;
    s.totalLatencyMs += e.latencyMs;
  }
  return s;
}

MCPSavingsSummary TodayTotals::update(const std::vector<MCPActivityEntry>& entries,
                                      std::chrono::system_clock::time_point now) {
  const double start = localStartOfDay(now);
  if (!dayStart_ || *dayStart_ != start || entries.size() < counted_) {
    dayStart_ = start;
    counted_ = 0;
    sum_ = {};
  }
  for (; counted_ < entries.size(); ++counted_) {
    const auto& e = entries[counted_];
    const auto ts = parseTimestamp(e.timestamp);
    if (!ts || *ts < start) continue;
    sum_.tasksToday += 1;
    sum_.localInputTokens += e.inputTokens;
    sum_.localOutputTokens += e.outputTokens;
    sum_.totalLatencyMs += e.latencyMs;
  }
  return sum_;
}

std::filesystem::path activityLogPath(const std::string& home) {
  return std::filesystem::path(home) / "Library" / "Application Support" / "Fennowl" / "mcp-activity.jsonl";
}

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
  // Another file at the path, or the same one cut shorter: its lines are
  // all new.
  if (device != device_ || inode != inode_ || size < offset_) offset_ = 0;
  device_ = device;
  inode_ = inode;
  if (size == offset_) {
    ::close(fd);
    return 0;
  }

  std::string chunk(size - offset_, '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(offset_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chunk.resize(got);

  // Only complete lines: the writer may be caught between the object and its
  // line feed.
  const auto lastFeed = chunk.rfind('\n');
  if (lastFeed == std::string::npos) return 0;
  offset_ += lastFeed + 1;

  const std::size_t before = entries_.size();
  std::string_view rest(chunk.data(), lastFeed + 1);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.empty()) continue;
    if (auto entry = parseActivityLine(line)) entries_.push_back(std::move(*entry));
  }
  return entries_.size() - before;
}

}  // namespace fennowl::app
