/*
 * Works out the user's home, from a test override while one is active and from HOME otherwise, and
 * joins fixed folder names to it without touching the disk.
 */
#include "base/paths.h"

#include "base/utf8_text.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace fennowl::paths {
namespace {


std::optional<std::string> checked_home(const char* v) {
  if (v == nullptr || !utf8_text::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// `active` is separate from `value` so that an override of nullopt still hides the real HOME.
struct HomeOverride {
  std::mutex mu;
  bool active = false;
  std::optional<std::string> value;
};

HomeOverride& home_override() {
  static HomeOverride o;
  return o;
}

}  // namespace

std::optional<std::string> home() {
  {
    auto& o = home_override();
    std::lock_guard lock(o.mu);
    if (o.active) return o.value;
  }
  // Initialised once, so a missing or invalid HOME is remembered too.
  static const std::optional<std::string> from_env = checked_home(std::getenv("HOME"));
  return from_env;
}

void set_home_override_for_testing(std::optional<std::string> value) {
  auto& o = home_override();
  std::lock_guard lock(o.mu);
  o.active = true;
  // Going through c_str() cuts the value at its first NUL, as an environment string would be.
  o.value = value ? checked_home(value->c_str()) : std::nullopt;
}

void clear_home_override_for_testing() {
  auto& o = home_override();
  std::lock_guard lock(o.mu);
  o.active = false;
  o.value.reset();
}

Result<std::filesystem::path> fennowl_home() {
  auto h = home();
  if (!h) return Error("$HOME environment variable must be set");
  return std::filesystem::path(*h) / ".fennowl";
}

// Never consults home(): an override counts only if the caller passes it in.
std::filesystem::path app_support_dir(const std::string& home_dir) {
  return std::filesystem::path(home_dir) / "Library" / "Application Support" / "Fennowl";
}

std::filesystem::path logs_dir(const std::string& home_dir) {
  return std::filesystem::path(home_dir) / "Library" / "Logs" / "Fennowl";
}

}  // namespace fennowl::paths
