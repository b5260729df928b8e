// The "Cloud & Routing" window: the proxy's cloud key, the chat window's
// cloud key, the all-local switch and the switch that lets the chat tools
// run commands without checks, all kept in the app-support environment
// file. The file is read each time the window is shown; Save and closing
// write only the settings the user changed in the window since, so that an
// edit of the file by hand meanwhile is not undone.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/env_file.h"
#include "core/user_defaults.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace fennowl::app {

// Where the window reads and writes its four settings. Each write answers
// whether the file was written.
class CloudSettingsStore {
 public:
  virtual ~CloudSettingsStore() = default;
  // The first ANTHROPIC_API_KEY pair's value.
  virtual std::optional<std::string> cloudAPIKey() const = 0;
  // The first CLOUD_CHAT_API_KEY pair's value when it is not empty.
  virtual std::optional<std::string> cloudChatAPIKey() const = 0;
  virtual bool isAllLocalEnabled() const = 0;
  // Trims blanks and line breaks; empty removes the key.
  virtual bool setCloudAPIKey(std::string_view key) = 0;
  // Empty removes the key.
  virtual bool setEnvValue(std::string_view key, std::string_view value) = 0;
  virtual bool setAllLocalEnabled(bool enabled) = 0;
  // "Let chat tools run commands without checks" (off by default); saved
  // when its box is clicked, at once.
  virtual bool isChatToolsUnchecked() const = 0;
  virtual bool setChatToolsUnchecked(bool on) = 0;
};

// The settings in the app-support environment file, the all-local switch
// mirrored in the user defaults. `defaults` must outlive the store.
class EnvFileCloudStore final : public CloudSettingsStore {
 public:
  EnvFileCloudStore(AppSupportEnv env, UserDefaults& defaults) : env_(std::move(env)), defaults_(defaults) {}
  std::optional<std::string> cloudAPIKey() const override { return env_.currentCloudAPIKey(); }
  std::optional<std::string> cloudChatAPIKey() const override {
    return firstEnvValue(env_.load(), kCloudChatKeyEnvName);
  }
  bool isAllLocalEnabled() const override { return env_.isAllLocalEnabled(defaults_); }
  bool setCloudAPIKey(std::string_view key) override { return env_.setCloudAPIKey(key); }
  bool setEnvValue(std::string_view key, std::string_view value) override { return env_.setValue(key, value); }
  bool setAllLocalEnabled(bool enabled) override { return env_.setAllLocalEnabled(enabled, defaults_); }
  bool isChatToolsUnchecked() const override { return env_.isChatToolsUnchecked(); }
  bool setChatToolsUnchecked(bool on) override { return env_.setChatToolsUnchecked(on); }

 private:
  AppSupportEnv env_;
  UserDefaults& defaults_;
};

class CloudSettingsWindowController : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kSavedText =
      "Saved. The chat's key takes effect immediately; the proxy's settings on its next launch.";
  // The switch governs the proxy only: the chat window routes by its dial.
  static constexpr const char* kAllLocalLabel = "Force all proxy requests to the local backend";
  static constexpr const char* kAllLocalNote =
      "When on, the proxy keeps every request local regardless of model hint or classifier verdict. The chat "
      "window does not follow this switch: it routes by its own LOCAL / SMART / CLOUD / RPLI dial.";
  static constexpr const char* kToggleSavedText = "Saved. Takes effect on next proxy launch.";
  static constexpr const char* kNotSavedText = "Not saved: could not write the settings file.";
  static constexpr const char* kToolsToggleSavedText = "Saved. Takes effect with the chat's next tool call.";
  static constexpr const char* kToolsUncheckedLabel = "Let chat tools run commands without checks";

  explicit CloudSettingsWindowController(std::shared_ptr<CloudSettingsStore> store, QWidget* parent = nullptr);

  // Loads the stored values into the controls and clears the status line.
  void reloadFromStore();
  // Saves the keys and the switch the user changed (each written as in
  // Save) and says so.
  void saveClicked();
  void toggleChanged();
  void toolsToggleChanged();

  QLineEdit* keyField() const { return keyField_; }
  QLineEdit* cloudChatKeyField() const { return cloudChatKeyField_; }
  QCheckBox* allLocalCheckbox() const { return allLocalCheckbox_; }
  QCheckBox* toolsUncheckedCheckbox() const { return toolsUncheckedCheckbox_; }
  QLabel* statusLabel() const { return statusLabel_; }
  QPushButton* saveButton() const { return saveButton_; }

 protected:
  // Closing saves the two keys (the switch was saved when toggled).
  void closeEvent(QCloseEvent* event) override;

 private:
  bool saveKeys();
  bool saveAllLocal();

  // What the controls showed when last loaded or saved: a control still
  // showing it is not written.
  struct Shown {
    QString key;
    QString chatKey;
    bool allLocal = false;
  };
  Shown shown_;

  std::shared_ptr<CloudSettingsStore> store_;
  QLineEdit* keyField_ = nullptr;
  QLineEdit* cloudChatKeyField_ = nullptr;
  QCheckBox* allLocalCheckbox_ = nullptr;
  QCheckBox* toolsUncheckedCheckbox_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QPushButton* saveButton_ = nullptr;
};

}  // namespace fennowl::app
