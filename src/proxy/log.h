// The proxy's log: one text line per event on standard output,
//   2025-01-31T12:00:00.123456Z  INFO fennowl::proxy::env_file: message key=value ...
// with an RFC 3339 UTC time stamp, the level, the target (the module that
// logs), the message and the event's fields. Values that hold blanks,
// quotes, "=" or control characters are written as quoted, escaped strings,
// so an event never spans more than one line.
//
// The secrets of a URL are never written: every message and field value
// shows a password as "user:***@host" and a secret query parameter as
// "?token=***" (see http::hide_url_secrets).
//
// Which events are written is decided by a filter read once at start-up
// from FENNOWL_PROXY_LOG: a level ("info"), or comma-separated directives
// "target=level" with an optional bare level for every other target
// ("warn,fennowl::proxy::router=debug"). A directive's target covers
// itself and the modules below it; the longest matching target wins.
// Targets that no directive covers log errors only, unless a bare level
// says otherwise. An unset or unparsable filter means "info".
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url_text.h"

namespace fennowl::proxy::plog {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view to_string(Level level);

// The name of the filter variable.
inline constexpr std::string_view kFilterVar = "FENNOWL_PROXY_LOG";

class Filter {
 public:
  // Everything at `level` and above, for every target.
  explicit Filter(std::optional<Level> level = Level::info);

  // The directives, or nothing when any of them cannot be read.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter of the variable's value: "info" when unset or unparsable.
  static Filter from_value(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt: off
  };
  std::optional<Level> default_level_;  // nullopt: off
  std::vector<Directive> directives_;
};

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// For whatever the proxy shows: log lines, error answers, the health answer.
using http::hide_url_secrets;

// One event's line, without the final line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, const Fields& fields, bool colour);

// Installs the process-wide log: the filter, where lines go and whether
// colour codes are written. Until then nothing is logged.
void init(Filter filter, std::FILE* out, bool colour);
// The standard set-up: the filter from FENNOWL_PROXY_LOG, standard output,
// colour when standard output is a terminal and NO_COLOR is unset or empty.
void init_from_environment();
// Stops logging (tests).
void shutdown();

bool enabled(Level level, std::string_view target);
// Writes one event when the filter lets it through. Thread-safe; each line
// is written and flushed in one piece.
void event(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void trace(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::error, target, message, fields);
}

}  // namespace fennowl::proxy::plog
