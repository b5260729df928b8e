// The user defaults: a small key/value store of the app's preferences. The
// app keeps them in a QSettings file; the core and its tests see only this
// interface (InMemoryDefaults here).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennowl::app {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual std::optional<bool> boolean(std::string_view key) const = 0;
  virtual std::vector<std::string> stringList(std::string_view key) const = 0;
  // Each returns false when the value could not be stored.
  virtual bool setString(std::string_view key, std::string_view value) = 0;
  virtual bool setBoolean(std::string_view key, bool value) = 0;
  virtual bool setStringList(std::string_view key, const std::vector<std::string>& values) = 0;
  virtual bool remove(std::string_view key) = 0;
};

class InMemoryDefaults final : public UserDefaults {
 public:
  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  std::vector<std::string> stringList(std::string_view key) const override;
  bool setString(std::string_view key, std::string_view value) override;
  bool setBoolean(std::string_view key, bool value) override;
  bool setStringList(std::string_view key, const std::vector<std::string>& values) override;
  bool remove(std::string_view key) override;

 private:
  std::map<std::string, std::string, std::less<>> strings_;
  std::map<std::string, bool, std::less<>> booleans_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

}  // namespace fennowl::app
