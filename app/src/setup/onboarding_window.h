// The setup window ("Fennowl Setup"): the machine line, a card for each model the
// app offers on this machine, and three numbered steps — the model server,
// the registration of fennowl-mcp with Claude Code, and the proxy. The app
// creates the controller once and forwards the supervisors' changes to it;
// it holds the supervisors without owning them.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "core/services.h"
#include "setup/mcp_installer.h"
#include "setup/model_card_view.h"
#include "setup/user_model_card.h"
#include "ui/app_windows.h"
#include "ui/style.h"

namespace fennowl::app {

// What the setup window uses of the app.
struct SetupServices {
  ModelServerSupervisor* server = nullptr;  // held, not owned
  ProxySupervisor* proxy = nullptr;         // held, not owned
  // The downloader's manifest, read once when the window is made.
  std::optional<ModelManifest> manifest;
  std::int64_t ramGB = 0;
  // The processor's name; empty reads "Apple Silicon".
  std::string chipName;
  // Whether the model's file is on disk (app-support folder, then bundle).
  std::function<bool(const ModelDefinition&)> modelOnDisk;
  // The size of that file, when it is there.
  std::function<std::optional<std::int64_t>(const ModelDefinition&)> modelFileBytes;
  // The full path the model's file takes in the app-support folder, if
  // known.
  std::function<std::optional<std::string>(const ModelDefinition&)> modelFilePlace;
  // The id of the model the supervisor would choose for this manifest and
  // memory, if any.
  std::function<std::optional<std::string>(const ModelManifest&, std::int64_t ramGB)> recommendedModelId;
  // The user's model choice (the supervisor's override): read, stored, and
  // forgotten with none.
  std::function<std::optional<std::string>()> overrideModelId;
  std::function<void(const std::optional<std::string>& modelId)> setOverrideModelId;
  // The model file the user brought, kept with the app's settings; setting
  // none forgets it (the file stays where it is).
  std::function<std::optional<std::string>()> userModelFile;
  std::function<void(const std::optional<std::string>&)> setUserModelFile;
  // Asks for a model file (".gguf"); none when the user cancels.
  std::function<std::optional<std::string>(QWidget* parent)> chooseModelFile;
  ModelDownloaderFactory makeDownloader;
  // One app-log event with its fields.
  std::function<void(const std::string& event, const std::map<std::string, std::string>& fields)> log;
  std::optional<MCPInstaller> installer;
};

// One numbered step of the setup window.
class SetupRow : public AppearanceAwareView {
  Q_OBJECT
 public:
  SetupRow(const QString& step, const QString& title, const QString& detail, const QString& actionTitle,
           std::function<void()> action, QWidget* parent = nullptr);

  // Complete: the button hides, the check mark shows and the error clears.
  // Not complete: the button shows again (unless hidden for good) and the
  // check mark hides; an error stays.
  void setComplete(bool complete);
  void setActionEnabled(bool enabled, const std::optional<QString>& disabledTooltip = std::nullopt);
  // True hides the button for good.
  void setActionHidden(bool hidden);
  void updateDetail(const QString& detail);
  void showError(const QString& error);
  void clearError();
  void buttonClicked();

  QLabel* stepLabel() const { return stepLabel_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* detailLabel() const { return detailLabel_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QLabel* checkmark() const { return checkmark_; }
  QPushButton* actionButton() const { return actionButton_; }
  bool isComplete() const { return complete_; }
  // Shown or hidden as the row's state says (whether or not the window is on
  // screen).
  bool errorShown() const { return !errorLabel_->isHidden(); }
  bool checkmarkShown() const { return !checkmark_->isHidden(); }
  bool actionShown() const { return !actionButton_->isHidden(); }

  std::function<void()> onAction;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* stepLabel_;
  QLabel* titleLabel_;
  QLabel* detailLabel_;
  QLabel* errorLabel_;
  QLabel* checkmark_;
  QPushButton* actionButton_;
  bool actionPermanentlyHidden_ = false;
  bool complete_ = false;
};

class OnboardingWindowController : public QObject, public SetupWindow, public ModelDownloaderDelegate {
  Q_OBJECT
 public:
  // The three models that can get a card, in this order.
  static const std::vector<std::string>& displayedModelIds();

  explicit OnboardingWindowController(SetupServices services, QObject* parent = nullptr);
  ~OnboardingWindowController() override;

  // The top-level window, objectName "setupWindow".
  QWidget* window() const { return window_.get(); }
  QWidget* widget() override { return window_.get(); }

  // Forwarded by the app on the main thread.
  void serverStateDidChange(const LlamaServerState& state) override;
  void instanceStateDidChange(const std::string& modelId, const LlamaServerState& state) override;
  void updateProxyRow(const ProxyServerState& state) override;

  // The downloader's reports.
  void downloadDidUpdateProgress(std::int64_t downloaded, std::int64_t total) override;
  void downloadDidBeginVerification() override;
  void downloadDidFinish() override;
  void downloadDidFail(const std::string& error) override;

  // Button actions (also reachable by the keyboard and from tests).
  void handleServerStart();
  void handleMCPInstall();
  void handleDownload(const std::string& id);
  void handleLoad(const std::string& id);
  // "Use a model file…": the dialog, then the file is remembered when it is
  // a GGUF model (otherwise the window says why not).
  void handleUseModelFile();
  // The user's file: started as the model to run, or forgotten.
  void handleStartUserModel();
  void handleRemoveUserModel();
  // The card of the model that runs in place of the chosen file: Remove
  // stops it and forgets it.
  void handleRemoveRunningModel();

  bool eventFilter(QObject* watched, QEvent* event) override;

  // Inspection.
  ModelCardView* card(std::string_view id) const;
  std::vector<std::string> cardIds() const { return cardOrder_; }
  SetupRow* serverRow() const { return serverRow_; }
  SetupRow* mcpRow() const { return mcpRow_; }
  SetupRow* proxyRow() const { return proxyRow_; }
  QLabel* headerLabel() const { return headerLabel_; }
  // Shown only while a file is remembered.
  UserModelCard* userModelCard() const { return userModelCard_; }
  // Shown while a file of the user's runs that is not the chosen one.
  UserModelCard* runningModelCard() const { return runningModelCard_; }
  QPushButton* useModelFileButton() const { return useModelFileButton_; }
  ClampedLabel* useModelFileError() const { return useModelFileError_; }
  const std::optional<std::string>& downloadingModelId() const { return downloadingModelId_; }
  ModelCardState cardState(const ModelDefinition& model) const;
  std::vector<const ModelDefinition*> displayedModels() const;

 private:
  void buildUI();
  void refreshState();
  void renderCards();
  void configureCard(const std::string& id);
  void renderUserModel();
  UserModelCardState userCardState(const std::string& path) const;
  // The primary instance while it runs or starts.
  std::optional<LlamaServerInstance> activePrimary() const;
  std::optional<std::string> userModelFile() const;
  // What the file at `path` asks of the memory; none when it cannot be read.
  static std::optional<RamNeed> userModelRamNeed(const std::string& path);
  bool hasModelOnDisk() const;
  bool onDisk(const ModelDefinition& model) const;
  const ModelDefinition* manifestModel(std::string_view id) const;
  void log(const std::string& event, const std::map<std::string, std::string>& fields = {});
  void updateServerButton(const LlamaServerState& state);
  LlamaServerState serverState() const;
  void fitMinimumWidth();

  SetupServices services_;
  std::unique_ptr<QWidget> window_;
  QScrollArea* scroll_ = nullptr;
  std::unique_ptr<ModelDownloader> downloadManager_;
  std::map<std::string, ModelCardView*, std::less<>> cards_;
  std::vector<std::string> cardOrder_;
  SetupRow* serverRow_ = nullptr;
  SetupRow* mcpRow_ = nullptr;
  SetupRow* proxyRow_ = nullptr;
  QLabel* headerLabel_ = nullptr;
  UserModelCard* userModelCard_ = nullptr;
  UserModelCard* runningModelCard_ = nullptr;
  QPushButton* useModelFileButton_ = nullptr;
  ClampedLabel* useModelFileError_ = nullptr;
  // Why the user's file was not started when Start was last pressed.
  std::optional<std::string> userModelError_;
  std::optional<std::string> downloadingModelId_;
  std::string downloadProgressLabel_;
  double downloadProgressFraction_ = 0;
  bool downloadVerifying_ = false;
  std::map<std::string, std::string, std::less<>> downloadErrors_;
  // The last Install attempt failed: its error stays and the step stays
  // incomplete until an attempt succeeds, whatever entry the file holds.
  bool mcpInstallFailed_ = false;
  // The proxy's state last told, shown again when the model server changes.
  std::optional<ProxyServerState> lastProxyState_;
};

}  // namespace fennowl::app
