// Reading one argument of a tool call: a value of another kind than asked
// for counts as missing.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fennowl::app::tool_args {

inline std::optional<std::string> string(const nlohmann::json& args, const char* key) {
  // find gives end() when args is not a JSON object, so that reads as a missing key too.
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::optional<std::string> nonEmptyString(const nlohmann::json& args, const char* key) {
  auto s = string(args, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

inline std::optional<bool> boolean(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  // No conversion is made: 1 or "true" counts as missing.
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

inline std::optional<double> number(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  // Integers pass as well as floats, so 5 and 5.0 both give 5.0.
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A number that is exactly whole, clamped to the range of long long.
inline std::optional<long long> wholeNumber(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Must come before the signed test: is_number_integer also holds for unsigned values, and
  // reading one above the signed maximum as int64_t would turn it negative.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? std::numeric_limits<long long>::max()
                                                                                 : static_cast<long long>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_number_float()) return std::nullopt;
  const double d = it->get<double>();
  // 3.0 goes on and becomes 3, while 2.5 counts as missing.
  if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
  // Casting a double outside the range of long long is undefined. 2^63 is about 9.223e18, so the
  // clamp starts a little early: 9.21e18 already gives the maximum.
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

}  // namespace fennowl::app::tool_args
