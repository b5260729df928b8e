// The user defaults kept in an INI settings file. Keys are stored as given
// (no groups); booleans and string lists keep their types across a restart.
// The file and the folders made for it are owner-only.
#pragma once

#include <QSettings>
#include <memory>
#include <string>

#include "core/user_defaults.h"

namespace fennowl::app {

class SettingsDefaults final : public UserDefaults {
 public:
  // The file the app uses: $HOME/Library/Preferences/Fennowl.ini.
  static std::string defaultPath(const std::string& home);

  // The toolkit's own settings (the file dialogs' history, places and view,
  // kept under the name "QtProject") go into QtProject.conf beside `path`,
  // owner-only, instead of ~/.config/QtProject.conf. Called before any
  // dialog is made; nothing changes for an empty `path`.
  static void keepToolkitSettingsBeside(const std::string& path);

  explicit SettingsDefaults(const std::string& path);
  ~SettingsDefaults() override;

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  std::vector<std::string> stringList(std::string_view key) const override;
  bool setString(std::string_view key, std::string_view value) override;
  bool setBoolean(std::string_view key, bool value) override;
  bool setStringList(std::string_view key, const std::vector<std::string>& values) override;
  bool remove(std::string_view key) override;

 private:
  bool store(std::string_view key, const QVariant& value);
  void prepareFile() const;

  std::string path_;
  std::unique_ptr<QSettings> settings_;
};

}  // namespace fennowl::app
