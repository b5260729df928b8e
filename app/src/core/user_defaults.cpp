/*
 * Keeps preferences in three maps, one per value type, for as long as the object lives. Each
 * setter calls remove first, so a key sits in at most one map: after setString and then setBoolean
 * on the same key, string finds nothing.
 */
#include "core/user_defaults.h"

namespace fennowl::app {

std::optional<std::string> InMemoryDefaults::string(std::string_view key) const {
  if (auto it = strings_.find(key); it != strings_.end()) return it->second;
  return std::nullopt;
}
std::optional<bool> InMemoryDefaults::boolean(std::string_view key) const {
  if (auto it = booleans_.find(key); it != booleans_.end()) return it->second;
  return std::nullopt;
}
std::vector<std::string> InMemoryDefaults::stringList(std::string_view key) const {
  // A key never set and a stored empty list look the same to the caller.
  if (auto it = lists_.find(key); it != lists_.end()) return it->second;
  return {};
}
bool InMemoryDefaults::setString(std::string_view key, std::string_view value) {
  remove(key);
  strings_.insert_or_assign(std::string(key), std::string(value));
  return true;
}
bool InMemoryDefaults::setBoolean(std::string_view key, bool value) {
  remove(key);
  booleans_.insert_or_assign(std::string(key), value);
  return true;
}
bool InMemoryDefaults::setStringList(std::string_view key, const std::vector<std::string>& values) {
  remove(key);
  lists_.insert_or_assign(std::string(key), values);
  return true;
}
bool InMemoryDefaults::remove(std::string_view key) {
  // The maps' std::less<> lets find take the string_view without building a string. An absent key
  // is no failure.
  if (auto it = strings_.find(key); it != strings_.end()) strings_.erase(it);
  if (auto it = booleans_.find(key); it != booleans_.end()) booleans_.erase(it);
  if (auto it = lists_.find(key); it != lists_.end()) lists_.erase(it);
  return true;
}

}  // namespace fennowl::app
