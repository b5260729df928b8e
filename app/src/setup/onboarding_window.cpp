#include "setup/onboarding_window.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/launch_arguments.h"
#include "core/platform_words.h"
#include "core/model_selection.h"
#include "gguf_file.h"
#include "model_manifest.h"
#include "setup/text_color.h"
#include "ui/clamped_label.h"

namespace fennowl::app {

namespace {

namespace C = style::Colors;
namespace F = style::Fonts;
using style::Spacing;

const QString kDownloadFirst = QStringLiteral("Download a model first.");
// The Server row's detail begins with the program's name and a dash.
const std::string kServerDetail = "llama-server \u2014 ";

QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* rowLabel(QWidget* parent, const QFont& font, const style::DynamicColor& color, const QString& text = {}) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setTextFormat(Qt::PlainText);
  setTextColor(l, color);
  return l;
}

QLabel* sectionHeader(QWidget* parent, const QString& text) {
  return rowLabel(parent, F::sectionHeader(), C::textQuiet, text);
}

std::string portLine(const ModelServerSupervisor& server) {
  const auto primary = server.primaryInstance();
  return "Port " + std::to_string(primary ? primary->port : ModelServerSupervisor::basePort);
}

}  // namespace

// --- SetupRow -----------------------------------------------------------------

SetupRow::SetupRow(const QString& step, const QString& title, const QString& detail, const QString& actionTitle,
                   std::function<void()> action, QWidget* parent)
    : AppearanceAwareView(parent), onAction(std::move(action)) {
  setMinimumHeight(48);
  stepLabel_ = rowLabel(this, F::sectionHeader(), C::textQuiet, step);
  titleLabel_ = rowLabel(this, F::cardTitle(), C::textPrimary, title);
  // A detail may name a long path: it wraps in full (a name longer than a
  // line breaks anywhere) instead of widening the window, the whole text as
  // its tool tip.
  auto* detailLabel = new ClampedLabel(ClampedLabel::kAllLines, this);
  detailLabel->setFont(F::detailText());
  setTextColor(detailLabel, C::textSecondary);
  detailLabel->setText(detail);
  detailLabel_ = detailLabel;
  // A reason wraps in full, as the model's card shows it.
  errorLabel_ = new ClampedLabel(ClampedLabel::kAllLines, this);
  errorLabel_->setFont(F::detailText());
  setTextColor(errorLabel_, C::statusERRFg);
  errorLabel_->hide();
  checkmark_ = rowLabel(this, F::system(16, QFont::Bold), C::setupCheckmark, QString::fromUtf8("✓"));
  checkmark_->hide();
  actionButton_ = new QPushButton(actionTitle, this);
  actionButton_->setAutoDefault(false);
  connect(actionButton_, &QPushButton::clicked, this, [this] { buttonClicked(); });

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(static_cast<int>(Spacing::lg), static_cast<int>(Spacing::md), static_cast<int>(Spacing::lg),
                          static_cast<int>(Spacing::md));
  row->setSpacing(static_cast<int>(Spacing::md));
  row->addWidget(stepLabel_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(titleLabel_);
  texts->addWidget(detailLabel_);
  texts->addWidget(errorLabel_);
  row->addLayout(texts, 1);
  row->addWidget(actionButton_, 0, Qt::AlignVCenter);
  row->addWidget(checkmark_, 0, Qt::AlignVCenter);
}

void SetupRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, C::setupStepBg.resolve(this));
}

void SetupRow::setComplete(bool complete) {
  complete_ = complete;
  if (complete) {
    actionButton_->hide();
    checkmark_->show();
    clearError();
  } else {
    actionButton_->setHidden(actionPermanentlyHidden_);
    checkmark_->hide();
  }
}

void SetupRow::setActionEnabled(bool enabled, const std::optional<QString>& disabledTooltip) {
  actionButton_->setEnabled(enabled);
  setToolTip(!enabled && disabledTooltip ? *disabledTooltip : QString());
}

void SetupRow::setActionHidden(bool hidden) {
  if (!hidden) return;
  actionPermanentlyHidden_ = true;
  actionButton_->hide();
}

void SetupRow::updateDetail(const QString& detail) { detailLabel_->setText(detail); }

void SetupRow::showError(const QString& error) {
  // What happened in words; the server's own lines after it as a tool tip.
  errorLabel_->setText(error.section(u'\n', 0, 0));
  errorLabel_->setToolTip(error.contains(u'\n') ? error : QString());
  errorLabel_->show();
}

void SetupRow::clearError() {
  errorLabel_->clear();
  errorLabel_->setToolTip({});
  errorLabel_->hide();
}

void SetupRow::buttonClicked() {
  if (onAction) onAction();
}

// --- OnboardingWindowController --------------------------------------------------

const std::vector<std::string>& OnboardingWindowController::displayedModelIds() {
  // The same models as the terminal's /model offers.
  return model_manifest::offered_model_ids();
}

OnboardingWindowController::OnboardingWindowController(SetupServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  buildUI();
  refreshState();
  fitMinimumWidth();
  window_->installEventFilter(this);
}

bool OnboardingWindowController::eventFilter(QObject* watched, QEvent* event) {
  // Each showing reads the installation again (~/.claude.json may have been
  // edited meanwhile).
  if (watched == window_.get() && event->type() == QEvent::Show) refreshState();
  return QObject::eventFilter(watched, event);
}

// 460 wide at least, and wide enough for what the column must show whole
// (the recommendation pill beside the cards' 150-pixel trailing column,
// with room for the scroll bar).
void OnboardingWindowController::fitMinimumWidth() {
  QWidget* document = scroll_->widget();
  const int needed = document->layout()->minimumSize().width() +
                     scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_) +
                     2 * scroll_->frameWidth();
  window_->setMinimumWidth(std::max(460, needed));
}

OnboardingWindowController::~OnboardingWindowController() {
  // The downloader may outlive nothing of ours.
  if (downloadManager_) downloadManager_->setDelegate(nullptr);
  if (window_) window_->removeEventFilter(this);
}

void OnboardingWindowController::buildUI() {
  auto* root = new AppearanceAwareView;
  window_.reset(root);
  root->setObjectName(QStringLiteral("setupWindow"));
  root->setWindowFlag(Qt::Window);
  root->setWindowTitle(QStringLiteral("Fennowl Setup"));
  root->setDynamicBackground(C::surfacePrimary);
  root->resize(520, 640);
  root->setMinimumSize(460, 420);

  auto* scroll = new QScrollArea(root);
  scroll_ = scroll;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* rootLayout = new QVBoxLayout(root);
  rootLayout->setContentsMargins(0, 0, 0, 0);
  rootLayout->addWidget(scroll);

  auto* document = new FlippedView;
  document->setAutoFillBackground(false);
  scroll->setWidget(document);

  auto* main = new QVBoxLayout(document);
  main->setContentsMargins(static_cast<int>(Spacing::xl), static_cast<int>(Spacing::xxl), static_cast<int>(Spacing::xl),
                           static_cast<int>(Spacing::xxl));
  main->setSpacing(static_cast<int>(Spacing::lg));

  headerLabel_ = rowLabel(document, F::cardTitle(), C::textPrimary,
                          qs(machineContextLine(services_.chipName, services_.ramGB)));
  headerLabel_->setObjectName(QStringLiteral("setup-machine"));
  headerLabel_->setWordWrap(true);
  main->addWidget(headerLabel_);
  main->addSpacing(static_cast<int>(Spacing::xl - Spacing::lg));
  main->addWidget(sectionHeader(document, QStringLiteral("MODELS")));

  auto* cardStack = new QVBoxLayout;
  cardStack->setSpacing(static_cast<int>(Spacing::md));
  QPointer<OnboardingWindowController> self(this);
  for (const ModelDefinition* model : displayedModels()) {
    auto* card = new ModelCardView(model->id, document);
    card->onDownload = [self](const std::string& id) {
      if (self) self->handleDownload(id);
    };
    card->onLoad = [self](const std::string& id) {
      if (self) self->handleLoad(id);
    };
    cards_[model->id] = card;
    cardOrder_.push_back(model->id);
    cardStack->addWidget(card);
  }
  main->addLayout(cardStack);

  // A model file of the user's own: its card, the button that picks it and
  // why a file picked was refused.
  userModelCard_ = new UserModelCard(document);
  userModelCard_->onStart = [self] {
    if (self) self->handleStartUserModel();
  };
  userModelCard_->onRemove = [self] {
    if (self) self->handleRemoveUserModel();
  };
  userModelCard_->hide();
  main->addWidget(userModelCard_);
  // The model that runs when no other card shows it: a file of the user's
  // that came back when the file chosen in its place could not load.
  runningModelCard_ = new UserModelCard(document);
  runningModelCard_->setObjectName(QStringLiteral("setup-running-model"));
  runningModelCard_->onRemove = [self] {
    if (self) self->handleRemoveRunningModel();
  };
  runningModelCard_->hide();
  main->addWidget(runningModelCard_);
  useModelFileButton_ = new QPushButton(QString::fromUtf8("Use a model file…"), document);
  useModelFileButton_->setObjectName(QStringLiteral("setup-use-model-file"));
  useModelFileButton_->setAutoDefault(false);
  connect(useModelFileButton_, &QPushButton::clicked, this, [self] {
    if (self) self->handleUseModelFile();
  });
  main->addWidget(useModelFileButton_, 0, Qt::AlignLeft);
  useModelFileError_ = new ClampedLabel(ClampedLabel::kAllLines, document);
  useModelFileError_->setObjectName(QStringLiteral("setup-use-model-file-error"));
  useModelFileError_->setFont(F::detailText());
  setTextColor(useModelFileError_, C::statusERRFg);
  useModelFileError_->hide();
  main->addWidget(useModelFileError_);
  main->addSpacing(static_cast<int>(Spacing::xl - Spacing::lg));
  main->addWidget(sectionHeader(document, QStringLiteral("SETUP")));

  serverRow_ = new SetupRow(QStringLiteral("1"), QStringLiteral("Server"), QString::fromUtf8("llama-server \u2014 Port 8787"),
                            QStringLiteral("Start"),
                            [self] {
                              if (self) self->handleServerStart();
                            },
                            document);
  serverRow_->setObjectName(QStringLiteral("setup-row-server"));
  mcpRow_ = new SetupRow(QStringLiteral("2"), QStringLiteral("Claude Code MCP"), QStringLiteral("Not configured"),
                         QStringLiteral("Install"),
                         [self] {
                           if (self) self->handleMCPInstall();
                         },
                         document);
  mcpRow_->setObjectName(QStringLiteral("setup-row-mcp"));
  const ProxyServerState proxyState = services_.proxy != nullptr ? services_.proxy->state() : ProxyServerState{};
  proxyRow_ = new SetupRow(QStringLiteral("3"), QStringLiteral("Proxy"), qs(proxyDetailLine(proxyState)), QString(),
                           nullptr, document);
  proxyRow_->setObjectName(QStringLiteral("setup-row-proxy"));
  proxyRow_->setActionHidden(true);
  serverRow_->actionButton()->setObjectName(QStringLiteral("setup-server-start"));
  mcpRow_->actionButton()->setObjectName(QStringLiteral("setup-mcp-install"));

  auto* rowStack = new QVBoxLayout;
  rowStack->setSpacing(static_cast<int>(Spacing::md));
  rowStack->addWidget(serverRow_);
  rowStack->addWidget(mcpRow_);
  rowStack->addWidget(proxyRow_);
  main->addLayout(rowStack);
  main->addStretch(1);
}

void OnboardingWindowController::refreshState() {
  serverRow_->setComplete(services_.server != nullptr && services_.server->state().isRunning());
  // A server already starting (the app starts it at launch) says so, and one
  // that failed before this window was first shown says why.
  if (serverState().kind == ServerState::Kind::starting) serverRow_->updateDetail(QString::fromUtf8("Starting…"));
  if (serverState().isFailed()) serverRow_->showError(qs(serverState().message));
  updateServerButton(serverState());
  using R = MCPRegistration::Kind;
  const MCPRegistration mcp = services_.installer ? services_.installer->registration() : MCPRegistration{};
  // A registration of a program that is gone is offered again.
  const bool complete = mcp.kind == R::configured && !mcpInstallFailed_;
  mcpRow_->setComplete(complete);
  // The entry may have been removed by hand since, or its program moved: the
  // row says so again.
  if (complete) {
    mcpRow_->updateDetail(QStringLiteral("Configured"));
  } else if (mcp.kind == R::programMissing) {
    mcpRow_->updateDetail(QStringLiteral("Registered program not found: %1").arg(qs(mcp.missingProgram)));
  } else if (mcp.kind == R::notConfigured) {
    mcpRow_->updateDetail(QStringLiteral("Not configured"));
  }
  if (services_.proxy != nullptr) updateProxyRow(services_.proxy->state());
  renderCards();
}

LlamaServerState OnboardingWindowController::serverState() const {
  return services_.server != nullptr ? services_.server->reportedState() : LlamaServerState{};
}

void OnboardingWindowController::updateServerButton(const LlamaServerState& state) {
  const bool onDiskAny = hasModelOnDisk();
  // A start under way (its sweep of stale servers included) is what a press
  // would ask for: the button waits until it has ended.
  const bool starting = state.kind == ServerState::Kind::starting;
  serverRow_->setActionEnabled(onDiskAny && !starting, onDiskAny ? std::nullopt : std::optional(kDownloadFirst));
}

void OnboardingWindowController::serverStateDidChange(const LlamaServerState& state) {
  const std::string port = services_.server != nullptr ? portLine(*services_.server) : "Port 8787";
  switch (state.kind) {
    case ServerState::Kind::notRunning:
      serverRow_->setComplete(false);
      serverRow_->updateDetail(qs(kServerDetail + port));
      break;
    case ServerState::Kind::starting:
      serverRow_->clearError();
      serverRow_->updateDetail(QString::fromUtf8("Starting…"));
      log("server_starting");
      break;
    case ServerState::Kind::running: {
      serverRow_->setComplete(true);
      const std::size_t running = services_.server != nullptr ? services_.server->runningInstances().size() : 0;
      serverRow_->updateDetail(running < 2 ? qs(kServerDetail + port)
                                           : qs(kServerDetail + std::to_string(running) + " models running"));
      log("server_running");
      break;
    }
    case ServerState::Kind::failed:
      serverRow_->setComplete(false);
      serverRow_->updateDetail(qs(kServerDetail + port));
      serverRow_->showError(qs(state.message));
      log("server_failed", {{"error", state.message}});
      break;
  }
  updateServerButton(state);
  if (lastProxyState_) updateProxyRow(*lastProxyState_);
  renderCards();
}

void OnboardingWindowController::instanceStateDidChange(const std::string& modelId, const LlamaServerState&) {
  if (userModelIdPath(modelId)) renderUserModel();
  for (const ModelDefinition* model : displayedModels()) {
    if (model->id == modelId) {
      configureCard(model->id);
      break;
    }
  }
  if (services_.server == nullptr) return;
  const std::size_t running = services_.server->runningInstances().size();
  if (running >= 2) serverRow_->updateDetail(qs(kServerDetail + std::to_string(running) + " models running"));
}

void OnboardingWindowController::updateProxyRow(const ProxyServerState& state) {
  if (proxyRow_ == nullptr) return;
  // The row tells the state of what a request through the proxy needs: the
  // proxy and the model server behind it.
  const std::optional<LlamaServerState> model =
      services_.server != nullptr ? std::optional(services_.server->state()) : std::nullopt;
  lastProxyState_ = state;
  const QString detail = qs(proxyDetailLine(state, model));
  proxyRow_->updateDetail(detail);
  // The line wraps; where the window cannot show it all (a screen too
  // short), its tool tip has it whole.
  proxyRow_->detailLabel()->setToolTip(detail);
  if (proxyReady(state, model)) {
    proxyRow_->setComplete(true);
    return;
  }
  proxyRow_->setComplete(false);
  if (state.isFailed())
    proxyRow_->showError(qs(state.message));
  else
    proxyRow_->clearError();
}

void OnboardingWindowController::handleServerStart() {
  serverRow_->clearError();
  if (services_.server != nullptr) services_.server->start();
}

void OnboardingWindowController::handleMCPInstall() {
  mcpRow_->clearError();
  std::optional<std::string> failure =
      services_.installer ? services_.installer->install() : std::optional<std::string>("Fennowl could not find its bundle.");
  mcpInstallFailed_ = failure.has_value();
  if (failure) mcpRow_->showError(qs(*failure));
  refreshState();
}

void OnboardingWindowController::handleDownload(const std::string& id) {
  if (downloadingModelId_) return;
  const ModelDefinition* model = manifestModel(id);
  if (model == nullptr || !model->isDownloadable() || !services_.makeDownloader) return;

  downloadErrors_.erase(id);
  downloadingModelId_ = id;
  downloadVerifying_ = false;
  downloadProgressFraction_ = 0;
  downloadProgressLabel_ = "Starting\xE2\x80\xA6";

  if (downloadManager_) downloadManager_->setDelegate(nullptr);
  downloadManager_ = services_.makeDownloader(*model);
  downloadManager_->setDelegate(this);
  log("model_download_start", {{"model", id}});
  renderCards();
  downloadManager_->startDownload();
}

void OnboardingWindowController::downloadDidUpdateProgress(std::int64_t downloaded, std::int64_t total) {
  if (!downloadingModelId_) return;
  downloadProgressFraction_ = downloadFraction(downloaded, total);
  downloadProgressLabel_ = downloadProgressLabel(downloaded, total);
  downloadVerifying_ = false;
  configureCard(*downloadingModelId_);
}

void OnboardingWindowController::downloadDidBeginVerification() {
  if (!downloadingModelId_) return;
  downloadVerifying_ = true;
  configureCard(*downloadingModelId_);
}

void OnboardingWindowController::downloadDidFinish() {
  const std::optional<std::string> id = std::move(downloadingModelId_);
  downloadingModelId_.reset();
  downloadVerifying_ = false;
  if (id) downloadErrors_.erase(*id);
  log("model_download_complete", {{"model", id.value_or("?")}});
  updateServerButton(serverState());
  renderCards();
  // A freshly downloaded model is loaded at once.
  if (id) handleLoad(*id);
}

void OnboardingWindowController::downloadDidFail(const std::string& error) {
  if (downloadingModelId_) {
    downloadErrors_[*downloadingModelId_] = error;
    log("model_download_failed", {{"model", *downloadingModelId_}, {"error", error}});
  }
  downloadingModelId_.reset();
  downloadVerifying_ = false;
  renderCards();
}

void OnboardingWindowController::handleLoad(const std::string& id) {
  const ModelDefinition* model = manifestModel(id);
  if (model == nullptr || !onDisk(*model)) return;
  if (services_.setOverrideModelId) services_.setOverrideModelId(id);
  log("model_load", {{"model", id}});
  if (services_.server != nullptr) {
    services_.server->stopAll();
    services_.server->start();
  }
  renderCards();
}

void OnboardingWindowController::handleUseModelFile() {
  if (!services_.chooseModelFile) return;
  const auto path = services_.chooseModelFile(window_.get());
  if (!path) return;
  // Only a GGUF model is remembered; anything else is refused, saying why.
  if (const auto why = gguf_file::problem(*path)) {
    useModelFileError_->setText(qs(*why));
    useModelFileError_->show();
    log("user_model_refused", {{"path", *path}, {"error", *why}});
    return;
  }
  useModelFileError_->clear();
  useModelFileError_->hide();
  userModelError_.reset();
  // The file the user offered before, when its server runs or starts: the
  // new file takes its place there, as loading another model does.
  const auto before = userModelFile();
  const auto beforeInstance = before && *before != *path && services_.server != nullptr
                                  ? services_.server->instance(userModelId(*before))
                                  : std::nullopt;
  const bool replacesRunning = beforeInstance && (beforeInstance->state.kind == ServerState::Kind::running ||
                                                  beforeInstance->state.kind == ServerState::Kind::starting);
  if (services_.setUserModelFile) services_.setUserModelFile(*path);
  log("user_model_chosen", {{"path", *path}});
  if (replacesRunning) {
    handleStartUserModel();
    return;
  }
  updateServerButton(serverState());
  renderUserModel();
}

void OnboardingWindowController::handleStartUserModel() {
  const auto path = userModelFile();
  if (!path) return;
  // The file may have changed since it was picked.
  if (auto why = gguf_file::problem(*path)) {
    userModelError_ = std::move(why);
    renderUserModel();
    return;
  }
  // Too little memory for it: the card says so and nothing is started.
  if (const auto need = userModelRamNeed(*path); need && !need->fits(services_.ramGB)) {
    log("user_model_too_large", {{"path", *path}, {"min_ram_gb", std::to_string(need->minRamGB)}});
    renderUserModel();
    return;
  }
  userModelError_.reset();
  if (services_.setOverrideModelId) services_.setOverrideModelId(std::string(kUserModelId));
  log("model_load", {{"model", userModelId(*path)}, {"path", *path}});
  if (services_.server != nullptr) {
    services_.server->stopAll();
    services_.server->start();
  }
  renderCards();
}

std::optional<LlamaServerInstance> OnboardingWindowController::activePrimary() const {
  if (services_.server == nullptr) return std::nullopt;
  auto primary = services_.server->primaryInstance();
  if (!primary || (primary->state.kind != ServerState::Kind::running &&
                   primary->state.kind != ServerState::Kind::starting))
    return std::nullopt;
  return primary;
}

void OnboardingWindowController::handleRemoveUserModel() {
  // A file that is no longer offered is no longer run: its server (running
  // or starting) stops, and it stops being the model the app starts.
  const auto path = userModelFile();
  const auto primary = activePrimary();
  const bool wasRunning = path && primary && primary->modelId == userModelId(*path);
  // Another model runs in its place (the one that ran before it, when it
  // could not load): that model stays, and becomes the choice.
  const std::optional<std::string> staying = !wasRunning && primary ? std::optional(primary->modelId) : std::nullopt;
  if (staying) {
    if (const auto stayingPath = userModelIdPath(*staying)) {
      if (services_.setUserModelFile) services_.setUserModelFile(*stayingPath);
      if (services_.setOverrideModelId) services_.setOverrideModelId(std::string(kUserModelId));
    } else {
      if (services_.setUserModelFile) services_.setUserModelFile(std::nullopt);
      if (services_.setOverrideModelId) services_.setOverrideModelId(*staying);
    }
  } else {
    if (services_.setOverrideModelId && (wasRunning || (services_.overrideModelId &&
                                                        services_.overrideModelId() == kUserModelId)))
      services_.setOverrideModelId(std::nullopt);
    // Forgotten, never deleted: the file is the user's.
    if (services_.setUserModelFile) services_.setUserModelFile(std::nullopt);
  }
  if (services_.server != nullptr) {
    if (path) services_.server->forgetModel(userModelId(*path));
    services_.server->forgetModel(kUserModelId);
  }
  userModelError_.reset();
  log("user_model_removed", {{"stopped", wasRunning ? "true" : "false"}});
  if (wasRunning) {
    services_.server->stopAll();
    // The app's own choice among the models on disk takes its place, as at
    // launch; without one nothing runs.
    if (hasModelOnDisk()) services_.server->start();
  }
  updateServerButton(serverState());
  renderCards();
}

void OnboardingWindowController::handleRemoveRunningModel() {
  // The model that runs in place of the user's choice, removed: it stops
  // and is not gone back to; the choice stays for the user to start.
  const auto primary = activePrimary();
  if (!primary || services_.server == nullptr) return;
  log("user_model_removed", {{"stopped", "true"}});
  services_.server->forgetModel(primary->modelId);
  services_.server->stopAll();
  updateServerButton(serverState());
  renderCards();
}

std::optional<RamNeed> OnboardingWindowController::userModelRamNeed(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  // The context it runs with: the one it is started with, unless it was
  // trained for less (the server then runs it at that).
  const ModelDefinition model = userModelDefinition(path);
  std::uint32_t context = model.ctx_size.value_or(kDefaultContextSize);
  if (const auto trained = gguf_file::trained_context(path)) context = std::min(context, *trained);
  return modelFileRamNeed(static_cast<std::int64_t>(size), context);
}

std::optional<std::string> OnboardingWindowController::userModelFile() const {
  return services_.userModelFile ? services_.userModelFile() : std::nullopt;
}

UserModelCardState OnboardingWindowController::userCardState(const std::string& path) const {
  namespace fs = std::filesystem;
  UserModelCardState st;
  st.fileName = fs::path(path).filename().string();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  st.detail = ec ? "The file is no longer there: " + path
                 : fileSizeText(static_cast<std::int64_t>(size)) + " \u00b7 " + path;
  if (const auto need = userModelRamNeed(path)) {
    st.ramLine = fmt::format("Uses about {} of RAM. Recommended on {} GB+ RAM {}.", fileSizeText(need->runtimeBytes),
                             need->minRamGB, kComputersWord);
    st.ramFits = need->fits(services_.ramGB);
  }
  std::optional<LlamaServerState> instanceState;
  if (services_.server != nullptr) {
    // What the supervisor knows of this very file; another file of the
    // user's that ran or failed before is not this one.
    const std::string id = userModelId(path);
    if (const auto instance = services_.server->instance(id)) instanceState = instance->state;
    // Not running now, but could not start when last tried: the card says why.
    if (!instanceState || instanceState->kind == ServerState::Kind::notRunning)
      if (const auto failure = services_.server->modelStartFailure(id))
        instanceState = ServerState::failed(*failure);
  }
  if (instanceState && instanceState->kind == ServerState::Kind::running) st.run = UserModelCardState::Run::running;
  if (instanceState && instanceState->kind == ServerState::Kind::starting) st.run = UserModelCardState::Run::starting;
  if (instanceState && instanceState->kind == ServerState::Kind::failed) st.error = instanceState->message;
  st.startEnabled = serverState().kind != ServerState::Kind::starting;
  return st;
}

void OnboardingWindowController::renderUserModel() {
  const auto path = userModelFile();
  userModelCard_->setVisible(path.has_value());
  if (path) {
    UserModelCardState st = userCardState(*path);
    if (userModelError_) st.error = userModelError_;
    userModelCard_->configure(st);
  }
  // The model that runs always has a card: its own when it is the chosen
  // file or a manifest model, else this one.
  const auto primary = activePrimary();
  const auto runningPath = primary ? userModelIdPath(primary->modelId) : std::nullopt;
  const bool ownCard = !runningPath || (path && *path == *runningPath);
  runningModelCard_->setVisible(!ownCard);
  if (!ownCard) runningModelCard_->configure(userCardState(*runningPath));
}

ModelCardView* OnboardingWindowController::card(std::string_view id) const {
  const auto it = cards_.find(id);
  return it == cards_.end() ? nullptr : it->second;
}

std::vector<const ModelDefinition*> OnboardingWindowController::displayedModels() const {
  std::vector<const ModelDefinition*> out;
  if (!services_.manifest) return out;
  for (const auto& id : displayedModelIds()) {
    const ModelDefinition* model = services_.manifest->model(id);
    if (model != nullptr && model_manifest::is_offered(model->id, model->min_ram_gb, services_.ramGB))
      out.push_back(model);
  }
  return out;
}

ModelCardState OnboardingWindowController::cardState(const ModelDefinition& model) const {
  CardModel m;
  m.id = model.id;
  m.name = model.name;
  m.sizeBytes = model.size_bytes;
  m.minRamGB = model.min_ram_gb;
  if (model.runtime_ram_gb) m.runtimeRamGB = *model.runtime_ram_gb;
  m.bundled = model.isBundled();
  m.downloadable = model.isDownloadable();
  m.onDisk = onDisk(model);
  if (m.onDisk && services_.modelFileBytes) m.bytesOnDisk = services_.modelFileBytes(model);
  if (services_.modelFilePlace) m.filePlace = services_.modelFilePlace(model);

  CardContext ctx;
  ctx.ramGB = services_.ramGB;
  if (services_.manifest && services_.recommendedModelId)
    ctx.recommendedId = services_.recommendedModelId(*services_.manifest, services_.ramGB);
  ctx.downloadingModelId = downloadingModelId_;
  ctx.downloadVerifying = downloadVerifying_;
  ctx.downloadProgressFraction = downloadProgressFraction_;
  ctx.downloadProgressLabel = downloadProgressLabel_;
  if (services_.server != nullptr) {
    if (const auto instance = services_.server->instance(model.id)) ctx.instanceState = instance->state;
    // Not running now, but could not start when last tried (at an earlier
    // launch, say): its card says why.
    if (!ctx.instanceState || ctx.instanceState->kind == ServerState::Kind::notRunning)
      if (const auto failure = services_.server->modelStartFailure(model.id)) ctx.instanceState = ServerState::failed(*failure);
  }
  if (const auto it = downloadErrors_.find(model.id); it != downloadErrors_.end()) ctx.error = it->second;
  return app::cardState(m, ctx);
}

void OnboardingWindowController::renderCards() {
  for (const ModelDefinition* model : displayedModels())
    if (ModelCardView* c = card(model->id)) c->configure(cardState(*model));
  renderUserModel();
}

void OnboardingWindowController::configureCard(const std::string& id) {
  const ModelDefinition* model = manifestModel(id);
  if (model == nullptr) return;
  if (ModelCardView* c = card(model->id)) c->configure(cardState(*model));
}

bool OnboardingWindowController::hasModelOnDisk() const {
  if (userModelFile()) return true;
  if (!services_.manifest) return false;
  for (const auto& model : services_.manifest->models)
    if (onDisk(model)) return true;
  return false;
}

bool OnboardingWindowController::onDisk(const ModelDefinition& model) const {
  return services_.modelOnDisk && services_.modelOnDisk(model);
}

const ModelDefinition* OnboardingWindowController::manifestModel(std::string_view id) const {
  return services_.manifest ? services_.manifest->model(id) : nullptr;
}

void OnboardingWindowController::log(const std::string& event, const std::map<std::string, std::string>& fields) {
  if (services_.log) services_.log(event, fields);
}

}  // namespace fennowl::app
