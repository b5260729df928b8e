/*
 * Stores user defaults in one INI file through QSettings and keeps that file readable by its owner
 * alone. The readers turn the stored variant into the wanted type, allowing for INI text that has
 * lost its type. The setters share one path: make the file ready, set the value, sync to disk,
 * tighten the mode again and report the status. Removing a key takes the same steps.
 */
#include "services/settings_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <QStringList>

#include "base/folders.h"
#include "core/owner_only.h"

namespace fennowl::app {
namespace {

// A string_view need not end in a null byte, so the length is passed along.
QString qkey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

std::string SettingsDefaults::defaultPath(const std::string& home) {
  return home + "/Library/Preferences/Fennowl.ini";
}

void SettingsDefaults::keepToolkitSettingsBeside(const std::string& path) {
  if (path.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  const QString dir = QString::fromStdString(folder.string());
  // On Linux both formats are the same INI files.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir);
  // O_CREAT without O_TRUNC makes a missing file and leaves the content of an existing one alone.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
  // The toolkit writes the file anew each time, with the mode the old one
  // had: an owner-only file stays owner-only.
  (void)ensureOwnerOnlyFolder(folder);
  if (const int fd = openOwnerOnly(folder / "QtProject.conf", O_WRONLY | O_CREAT); fd >= 0) ::close(fd);
}

SettingsDefaults::SettingsDefaults(const std::string& path)
    : path_(path), settings_(std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat)) {}

SettingsDefaults::~SettingsDefaults() = default;

std::optional<std::string> SettingsDefaults::string(std::string_view key) const {
  const QVariant v = settings_->value(qkey(key));
  // A list of several elements is no string, so it counts as absent. A boolean does convert, and
  // reads as "true" or "false".
  if (!v.isValid() || v.typeId() == QMetaType::QStringList) return std::nullopt;
  return v.toString().toStdString();
}

std::optional<bool> SettingsDefaults::boolean(std::string_view key) const {
  const QVariant v = settings_->value(qkey(key));
  if (!v.isValid()) return std::nullopt;
  // A value set in this run is still a real boolean, while one read from the file is text. So "
  // Yes " gives true and "0" gives false; other text such as "on" counts as absent, not as false.
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const QString text = v.toString().trimmed().toLower();
  if (text == u"true" || text == u"1" || text == u"yes") return true;
  if (text == u"false" || text == u"0" || text == u"no") return false;
  return std::nullopt;
}

std::vector<std::string> SettingsDefaults::stringList(std::string_view key) const {
  const QVariant v = settings_->value(qkey(key));
  std::vector<std::string> out;
  if (!v.isValid()) return out;
  // A one-element list reads back from the file as a plain string.
  for (const QString& s : v.toStringList()) out.push_back(s.toStdString());
  return out;
}

void SettingsDefaults::prepareFile() const {
  // The file names the user's folders and models: it is made owner-only
  // before the settings write it (they keep its mode).
  if (path_.empty()) return;
  (void)folders::create(std::filesystem::path(path_).parent_path(), 0700);
  if (const int fd = openOwnerOnly(path_, O_WRONLY | O_CREAT); fd >= 0) ::close(fd);
}

bool SettingsDefaults::store(std::string_view key, const QVariant& value) {
  prepareFile();
  // Checked before setting, so a value that cannot reach the file is not kept in memory as if it
  // had been stored.
  if (!settings_->isWritable()) return false;
  settings_->setValue(qkey(key), value);
  // Writes at once instead of leaving it to Qt's event loop, so that the status returned below
  // speaks of this write. The mode is set again afterwards, since writing may have put a new file
  // in place.
  settings_->sync();
  if (!path_.empty()) makeOwnerOnly(path_);
  return settings_->status() == QSettings::NoError;
}

bool SettingsDefaults::setString(std::string_view key, std::string_view value) {
  return store(key, QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

bool SettingsDefaults::setBoolean(std::string_view key, bool value) { return store(key, value); }

bool SettingsDefaults::setStringList(std::string_view key, const std::vector<std::string>& values) {
  QStringList list;
  for (const auto& s : values) list.push_back(QString::fromStdString(s));
  return store(key, list);
}

// Removing an absent key is no error and returns true if the file could be written. Qt also
// removes keys below the given one: "a" takes "a/b" with it.
bool SettingsDefaults::remove(std::string_view key) {
  prepareFile();
  if (!settings_->isWritable()) return false;
  settings_->remove(qkey(key));
  settings_->sync();
  if (!path_.empty()) makeOwnerOnly(path_);
  return settings_->status() == QSettings::NoError;
}

}  // namespace fennowl::app
