/*
 * Writes events as single text lines through one process-wide sink, which joins a filter, a stream
 * and a colour choice. A writer copies the shared pointer to the sink under the global lock, asks
 * the filter, formats the line without a lock and writes it under the sink's own lock. Replacing
 * or dropping the sink therefore does not disturb a writer that is still busy with the old one.
 * The filter is parsed into a default level and a list of target directives, and is only read once
 * installed.
 */
#include "proxy/log.h"

#include <unistd.h>

#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/env.h"
#include "base/utf8_text.h"

namespace fennowl::proxy::plog {

namespace {

// A level name: a level, "off" (no level), or not a level at all.
struct LevelName {
  // False in a default value, which is how text that names no level is reported. For "off" the
  // level field is a filler that limit() ignores, giving an empty limit that lets nothing through.
  bool valid = false;
  bool off = false;
  Level level = Level::info;
  std::optional<Level> limit() const { return off ? std::nullopt : std::optional<Level>(level); }
};

// Ignores ASCII case whatever the locale, and matches the whole text. Blanks are not removed here;
// the filter parser trims first.
LevelName parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return {true, false, Level::trace};
  if (lower == "debug") return {true, false, Level::debug};
  if (lower == "info") return {true, false, Level::info};
  if (lower == "warn" || lower == "warning") return {true, false, Level::warn};
  if (lower == "error") return {true, false, Level::error};
  if (lower == "off") return {true, true, Level::error};
  return {};
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (const char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matches at module borders only: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

// A value that can be written without quotes.
bool plain_value(std::string_view v) {
  // An empty value is quoted, so it shows as key="" and not as a bare equals sign.
  if (v.empty()) return false;
  for (const char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass this test and are judged by the UTF-8 check below.
    if (b <= 0x20 || b == 0x7f || ch == '"' || ch == '=' || ch == '\\') return false;
  }
  return utf8_text::is_valid(v);
}

// `text` with control characters escaped (messages keep their blanks).
void append_escaped(std::string& out, std::string_view text, bool quote) {
  // Declared outside the block because the text may become a view of it and is read until the end
  // of the loop.
  std::string lossy;
  if (!utf8_text::is_valid(text)) {
    lossy = utf8_text::to_lossy(text);
    text = lossy;
  }
  if (quote) out += '"';
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += quote ? "\\t" : "\t"; break;
      case '"':
        // Quotes and backslashes need escaping only inside a quoted value; a message keeps them as
        // they are.
        if (quote) out += '\\';
        out += '"';
        break;
      case '\\':
        if (quote) out += '\\';
        out += '\\';
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += ch;
        }
    }
  }
  if (quote) out += '"';
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

// The level's name right-aligned in five columns.
std::string_view padded(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return " INFO";
}

// Filter, stream and colour are fixed at construction and then only read. The mutex keeps lines
// from mixing on the stream, which is not owned and never closed here.
struct Sink {
  Filter filter;
  std::FILE* out;
  bool colour;
  std::mutex mu;
  Sink(Filter f, std::FILE* o, bool c) : filter(std::move(f)), out(o), colour(c) {}
};

// Guards the pointer below, not the writing.
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;

// Returns a shared copy, so the sink lives until the caller has finished with it even if it is
// replaced meanwhile.
std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mu);
  return g_sink;
}

}  // namespace

std::string_view to_string(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

Filter::Filter(std::optional<Level> level) : default_level_(level) {}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f(Level::error);
  bool any = false;
  std::size_t start = 0;
  // The last part sets start to size + 1, which ends the loop. Start may equal the size after a
  // trailing comma; that part is empty and skipped.
  while (start <= directives.size()) {
    auto comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view part = utf8_text::trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    any = true;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names go before targets: a bare "debug" sets the default level, the last one
      // winning, while a bare "router" becomes a directive that lets every level of that target
      // through.
      if (const auto lvl = parse_level(part); lvl.valid) {
        f.default_level_ = lvl.limit();
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = utf8_text::trim(part.substr(0, eq));
    const auto lvl = parse_level(utf8_text::trim(part.substr(eq + 1)));
    // One unreadable directive discards the whole filter, not just itself.
    if (!lvl.valid || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), lvl.limit()});
  }
  // An empty text or one of only commas and blanks counts as unreadable.
  if (!any) return std::nullopt;
  return f;
}

// The fallback is wider than the default of a readable filter: "a=debug" leaves other targets at
// error, while an unreadable text gives them info.
Filter Filter::from_value(const std::optional<std::string>& value) {
  if (!value) return Filter(Level::info);
  if (auto f = parse(*value)) return *f;
  return Filter(Level::info);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  // A directive that says off has an empty level, which must not fall back to the default; the
  // empty limit then refuses every level.
  const std::optional<Level> limit = best ? best->level : default_level_;
  return limit && level >= *limit;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colour) {
  using namespace std::chrono;
  // Values are looked at for a URL's secrets only when they may hold one.
  std::string hidden;
  // The calls share one buffer, so a returned view holds only until the next call. Each value is
  // written out before the next is looked at.
  auto shown = [&hidden](std::string_view v) -> std::string_view {
    if (v.find_first_of("@?#") == std::string_view::npos || v.find("://") == std::string_view::npos) return v;
    hidden = hide_url_secrets(v);
    return hidden;
  };
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(micros / 1000000);
  auto frac = micros % 1000000;
  // Division rounds towards zero, so times before 1970 leave a negative rest. One microsecond
  // before the epoch gives second 0 and -1, corrected here to second -1 and 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out;
  out.reserve(96 + message.size());
  // YYYY-MM-DDTHH:MM:SS.ffffffZ, written digit by digit (every line has one).
  char stamp_text[40];
  char* p = stamp_text;
  // Fills a fixed width from the right, which leaves leading zeros: 123 in six columns is 000123.
  // Digits beyond the width are dropped.
  auto digits = [&p](long long v, int width) {
    char* end = p + width;
    for (char* q = end; q != p;) {
      *--q = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p = end;
  };
  const long long year = tm.tm_year + 1900;
  // Such a year does not fit four columns: 10000 would be cut to 0000, so fmt writes it in full.
  if (year < 0 || year > 9999) {
    p = fmt::format_to(p, "{:04}", year);
  } else {
    digits(year, 4);
  }
  *p++ = '-';
  digits(tm.tm_mon + 1, 2);
  *p++ = '-';
  digits(tm.tm_mday, 2);
  *p++ = 'T';
  digits(tm.tm_hour, 2);
  *p++ = ':';
  digits(tm.tm_min, 2);
  *p++ = ':';
  digits(tm.tm_sec, 2);
  *p++ = '.';
  digits(frac, 6);
  *p++ = 'Z';
  const std::string_view stamp(stamp_text, static_cast<std::size_t>(p - stamp_text));
  if (colour) {
    out += "\x1b[2m";
    out += stamp;
    out += "\x1b[0m ";
    out += level_colour(level);
    out += padded(level);
    out += "\x1b[0m \x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += stamp;
    out += ' ';
    out += padded(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  // Secrets are hidden before escaping, so the URL is still in its raw form when it is searched.
  append_escaped(out, shown(message), false);
  for (const auto& [key, field_value] : fields) {
    const std::string_view value = shown(field_value);
    out += ' ';
    if (colour) out += "\x1b[3m";
    out += key;
    if (colour) out += "\x1b[0m";
    out += '=';
    if (plain_value(value)) {
      out += value;
    } else {
      append_escaped(out, value, true);
    }
  }
  return out;
}

void init(Filter filter, std::FILE* out, bool colour) {
  // Built before the lock is taken, which is then held only for the swap. The stream must stay
  // open while the sink is in use.
  auto sink = std::make_shared<Sink>(std::move(filter), out, colour);
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void init_from_environment() {
  const auto no_colour = env::get("NO_COLOR");
  // Needs a real terminal, so a redirected log holds no colour codes.
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && (!no_colour || no_colour->empty());
  init(Filter::from_value(env::get(kFilterVar)), stdout, colour);
}

// An event that already holds its copy of the sink may still write its line after this returns.
void shutdown() {
  std::lock_guard lock(g_sink_mu);
  g_sink.reset();
}

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  auto sink = current_sink();
  if (!sink || !sink->filter.enabled(level, target)) return;
  // Formatted before the lock, so writers wait only for the output. As the time is taken here too,
  // lines from several threads can appear slightly out of time order.
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields, sink->colour);
  line += '\n';
  std::lock_guard lock(sink->mu);
  std::fwrite(line.data(), 1, line.size(), sink->out);
  std::fflush(sink->out);
}

}  // namespace fennowl::proxy::plog
