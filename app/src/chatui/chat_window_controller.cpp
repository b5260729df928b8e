#include "chatui/chat_window_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFuture>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPromise>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QStandardPaths>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>

#include "base/folders.h"
#include "chat/compaction.h"
#include "chat/console.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_theme.h"
#include "chatui/chat_window_view.h"
#include "chatui/elided_label.h"
#include "chatui/mime_images.h"
#include "chatui/routing_dial_view.h"
#include "chatui/chat_drawer_store.h"
#include "core/bundle.h"
#include "core/env_file.h"
#include "core/model_selection.h"
#include "sessions/session_format.h"
#include "tools/chat_tools.h"
#include "ui/action_text.h"

namespace fennowl::app::chatui {

namespace fs = std::filesystem;
namespace C = style::Colors;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A session's id as the store writes it: upper-case, without braces.
std::string idOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// The note on an answer the server cut off at its length limit.
const QString kLengthNote = QStringLiteral("cut off: the answer reached the model's length limit");

// The stop reason a stream's finish reason is recorded as.
std::string stopReasonOf(const std::optional<std::string>& finishReason) {
  if (!finishReason || finishReason->empty()) return "stop";
  if (*finishReason == "tool_calls") return "toolUse";
  return *finishReason;
}

// An answer as recorded: its text, how it ended and what its statistics
// line shows.
ChatMessage answerMessage(const ChatTurn& t, std::string text, std::string stopReason,
                          std::optional<std::string> error = std::nullopt) {
  ChatMessage m = ChatMessage::assistant(std::move(text));
  AnswerInfo a;
  a.model = t.fallbackModelName;
  a.stopReason = std::move(stopReason);
  a.errorMessage = std::move(error);
  if (t.stats) {
    const ChatStreamMetrics metrics = t.stats->settledMetrics();
    a.promptTokens = metrics.promptTokens;
    a.completionTokens = metrics.completionTokens;
    a.completionIsEstimate = metrics.completionIsEstimate;
    a.tokensPerSecond = metrics.tokensPerSecond;
    a.ttftSeconds = metrics.ttftSeconds;
  }
  m.answer = std::move(a);
  return m;
}

// A chat nothing was done in yet: no message, no file, no name of its own.
bool isUntouched(const std::shared_ptr<ChatSession>& s) {
  return s && s->conversation.empty() && !s->fileURL && !s->isArchived && s->name == ChatSession::kNewChatName;
}

std::string joinHeld(const std::vector<ChatMessage>& held, std::vector<ChatImage>& images) {
  std::string text;
  for (const auto& m : held) {
    if (!m.text.empty()) {
      if (!text.empty()) text += "\n\n";
      text += m.text;
    }
    images.insert(images.end(), m.images.begin(), m.images.end());
  }
  return text;
}

std::string fmtConsole(const char* format, const QStringList& args) {
  QString s = QString::fromUtf8(format);
  for (const QString& a : args) {
    const qsizetype at = s.indexOf(QStringLiteral("%@"));
    if (at < 0) break;
    s.replace(at, 2, a);
  }
  return s.toStdString();
}

// The ids of the message entries a session file holds that read back as
// chat messages, in file order.
std::vector<std::string> messageEntryIds(const fs::path& file) {
  std::vector<std::string> ids;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      first = false;
      continue;
    }
    auto entry = session_format::decodeEntry(line, session_format::KindOrder::loading);
    if (!entry || entry->kind != session_format::Entry::Kind::message) continue;
    if (session_format::chatMessage(*entry)) ids.push_back(entry->id);
  }
  return ids;
}

// A tool result as the bubble shows it: the bubble shows at most 500
// characters of an output, so a long one is cut (at a whole character) long
// before that, sparing it the count of a megabyte of text.
ToolResult shownResult(const ToolResult& r) {
  constexpr std::size_t kShown = 16384;
  if (r.output.size() <= kShown) return r;
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(r.output[cut]) & 0xC0) == 0x80) --cut;
  return ToolResult{r.output.substr(0, cut), r.success};
}

// A tool's run as the tool thread hands it over: the result, and what the
// window derives from a large output (its tool line, its length in UTF-16
// units for the console), worked out on that thread.
struct ToolRun {
  ToolResult result;
  QString line;
  qsizetype length = 0;
};

QString toolLine(const ToolCall& call, const ToolResult& r) {
  return ChatBubbleView::toolCallText({call}, std::vector<ToolResult>{shownResult(r)});
}

// A reloaded tool result failed when it carries a tool's failure prefix.
bool reloadedToolFailed(const std::string& text) {
  return text.rfind("Error: ", 0) == 0 || text.rfind("ERROR", 0) == 0;
}

void setRoleColor(QWidget* w, const QColor& color, const char* roleName) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
  w->setProperty("textRole", QString::fromLatin1(roleName));
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixed texts

const std::string& ChatWindowController::systemPromptTail() {
  static const std::string text =
      "\n\nAvailable tools: read, write, edit, bash, grep, headless_browser.\n"
      "- Use `read` to examine files instead of cat or sed.\n"
      "- Use `write` to create or overwrite files.\n"
      "- Use `edit` for precise changes to existing files.\n"
      "- Use `bash` to run shell commands (build, test, open files, etc.).\n"
      "- Use `grep` to search file contents.\n"
      "- Use `headless_browser` to TEST any web page you write: open the\n"
      "  file, check console for JS errors, send keys, eval JS to verify\n"
      "  behavior. After writing HTML/JS, always test it this way and fix\n"
      "  what you find before declaring it done.\n"
      "\n"
      "When the user asks you to implement something, use the tools to do the work.\n"
      "When you are done, provide a brief summary of what you did.\n"
      "Do not describe what you plan to do \u2014 just do it.";
  return text;
}

const std::string& ChatWindowController::planningPrompt() {
  static const std::string text =
      "You are a planning agent. Produce a detailed implementation plan for the user's request.\n"
      "The plan will be executed by a less capable local model that has access to file-system tools\n"
      "(read, write, edit, bash, grep).\n"
      "\n"
      "Your plan must be precise and actionable:\n"
      "- Name every file to be created or modified, with its path relative to the working directory\n"
      "- Name every function, class, struct, or method to be implemented\n"
      "- Specify the exact behavior and signature of each function\n"
      "- Include error-handling requirements\n"
      "- Specify dependencies between steps (what must exist before what)\n"
      "- Order the steps so they can be executed sequentially, one file at a time\n"
      "- Include a verification step at the end (build, test, or run)\n"
      "\n"
      "Do NOT implement anything yourself. Do NOT use tools. Only produce the plan as text.";
  return text;
}

const std::string& ChatWindowController::implementMessage() {
  static const std::string text =
      "Implement the plan above precisely. Create every file and function described. Follow every detail \u2014 "
      "file paths, function names, signatures, error handling. Use the tools to write code, run builds, and "
      "verify your work.";
  return text;
}

// ---------------------------------------------------------------------------
// Construction

ChatWindowController::ChatWindowController(ChatWindowEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {
  if (!env_.defaults) {
    ownDefaults_ = std::make_unique<InMemoryDefaults>();
    env_.defaults = ownDefaults_.get();
  }
  store_ = std::make_unique<ChatSessionStore>();
  drawerSource_ = std::make_unique<StoreDrawerSource>(*store_);
  view_ = new ChatWindowView(drawerSource_.get());
  view_->setObjectName(QStringLiteral("chatWindow"));
  view_->installEventFilter(this);
  view_->folderLabel()->installEventFilter(this);

  connect(view_->sendButton(), &QPushButton::clicked, this, [this] { sendTapped(); });
  connect(view_->stopButton(), &QPushButton::clicked, this, [this] { stopTapped(); });
  view_->inputTextView()->onSubmit = [this] { sendTapped(); };
  view_->inputTextView()->onImagePaste = [this](std::vector<ChatImage> images) {
    revealInputIfNeeded();
    addPendingImages(std::move(images));
  };
  view_->dropView()->onDropImages = [this](const QMimeData* data) { return receiveImages(data); };
  connect(view_->routingDial(), &RoutingDialView::modeChanged, this,
          [this](RoutingMode mode) { routingModeChangedByUser(mode); });
  connect(view_, &ChatWindowView::folderLabelRightClicked, this,
          [this](const QPoint& p) { folderLabelRightClicked(p); });

  ChatDrawerView* drawer = view_->drawerView();
  connect(drawer, &ChatDrawerView::sessionSelected, this,
          [this](const QUuid& id) { drawerDidSelectSession(idOf(id)); });
  connect(drawer, &ChatDrawerView::newChatRequested, this, [this] { drawerDidRequestNewChat(); });
  connect(drawer, &ChatDrawerView::renameCommitted, this, [this](const QUuid& id, const QString& name) {
    drawerDidCommitRename(idOf(id), name.toStdString());
  });
  connect(drawer, &ChatDrawerView::archiveToggled, this,
          [this](const QUuid& id) { drawerDidToggleArchive(idOf(id)); });
  connect(drawer, &ChatDrawerView::exportRequested, this,
          [this](const QUuid& id) { drawerDidExportSession(idOf(id)); });
  connect(view_->welcomeView(), &ChatWelcomeView::suggestionSelected, this,
          [this](const WelcomeSuggestion& s) { welcomeViewDidSelectSuggestion(s); });
  connect(view_->welcomeView(), &ChatWelcomeView::blankChatRequested, this,
          [this] { welcomeViewDidRequestBlankChat(); });

  // Paste that no view before the window took: images become attachments.
  auto* paste = new QShortcut(QKeySequence::Paste, view_);
  paste->setContext(Qt::WindowShortcut);
  connect(paste, &QShortcut::activated, this,
          [this] { receiveImages(QGuiApplication::clipboard()->mimeData()); });

  QPointer<ChatDrawerView> drawerGuard = drawer;
  store_->onChange = [drawerGuard] {
    if (drawerGuard) drawerGuard->reloadRows();
  };

  drawer->reloadRows();
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  refreshServerStatusBanner();
  commandChecks();
  updateSendEnabled();
}

ChatWindowController::~ChatWindowController() {
  // A tool's command would run on after the window (and hold up the app's
  // exit until its own time-out); so would the background jobs of earlier
  // ones.
  ChatToolExecutor::killRunningCommands();
  if (toolsRunning_ > 0) {
    // A run that ends hands its result on to this object; that must happen
    // while the object is whole (its pending events are dropped with it),
    // never while it is being torn down or after.
    QDeadlineTimer deadline(5000);
    while (toolThreads_->load() > 0 && !deadline.hasExpired()) QThread::msleep(1);
  }
  if (turn_) cancelActiveStream(false);
  if (store_) store_->onChange = nullptr;
  // The view's teardown sends events (hide, child removal) to the widgets
  // this object watches, and its parts may signal as they go: none of it
  // may reach this object, which would look into the half-destroyed view.
  view_->folderLabel()->removeEventFilter(this);
  view_->removeEventFilter(this);
  for (QObject* part : view_->findChildren<QObject*>()) part->disconnect(this);
  view_->disconnect(this);
  delete view_;
  view_ = nullptr;
}

QWidget* ChatWindowController::widget() { return view_; }

// ---------------------------------------------------------------------------
// Small services

std::vector<ChatMessage> ChatWindowController::conversation() const {
  return store_->activeSession ? store_->activeSession->conversation : std::vector<ChatMessage>{};
}

void ChatWindowController::setConversation(std::vector<ChatMessage> messages) {
  if (store_->activeSession) store_->activeSession->conversation = std::move(messages);
}

RoutingMode ChatWindowController::routingMode() const {
  return view_->routingDial() ? view_->routingDial()->mode() : RoutingMode::allLocal;
}

bool ChatWindowController::isCompacting() const { return turn_ && turn_->kind == ChatTurn::Kind::compaction; }

std::uint64_t ChatWindowController::turnGeneration() const { return turn_ ? turn_->generation : 0; }

RouterContext ChatWindowController::routerContext() const {
  return env_.routerContext ? env_.routerContext() : RouterContext::defaults(env_.servers);
}

std::optional<ModelManifest> ChatWindowController::manifest() const {
  if (env_.manifest) return env_.manifest();
  auto bundle = Bundle::ofRunningProgram();
  if (!bundle) return std::nullopt;
  return loadManifest(*bundle);
}

CommandChecks ChatWindowController::commandChecks() {
  const RouterContext ctx = routerContext();
  const bool off = chatToolsUnchecked(ctx.loadEnv ? ctx.loadEnv() : loadAppSupportEnv());
  view_->setToolChecksOffNoticeShown(off);
  return off ? CommandChecks::off : CommandChecks::on;
}

bool ChatWindowController::isCurrent(const TurnPtr& t) const { return t && t == turn_ && !t->abandoned; }

ChatWindowController::TurnPtr ChatWindowController::newTurn(ChatTurn::Kind kind) {
  auto t = std::make_shared<ChatTurn>();
  t->kind = kind;
  t->generation = nextGeneration_++;
  t->session = store_->activeSession;
  // The tools work in the chat's folder: a new chat's is made now.
  if (t->session) t->session->ensureWorkingDirectory();
  t->workingDirectory = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  turn_ = t;
  return t;
}

void ChatWindowController::revealInputIfNeeded() {
  if (typingMode_) return;
  typingMode_ = true;
  updateFolderLabel();
}

void ChatWindowController::focusInputView() {
  if (auto* input = view_->inputTextView()) input->setFocus(Qt::OtherFocusReason);
}

void ChatWindowController::appendUserBubble(const QString& text, const std::vector<ChatImage>& images) {
  auto* bubble = new ChatBubbleView(ChatBubbleView::Role::user);
  if (!text.isEmpty()) bubble->enqueueBody(text);
  for (const auto& image : images) bubble->addImage(image);
  bubble->finalizeBody();
  view_->addBubble(bubble, true);
}

ChatBubbleView* ChatWindowController::appendAssistantBubble() {
  auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
  view_->addBubble(bubble, true);
  return bubble;
}

void ChatWindowController::scrollToBottom() { view_->scrollToBottom(); }
void ChatWindowController::throttledScrollToBottom() { view_->throttledScrollToBottom(); }

void ChatWindowController::refreshServerStatusBanner() {
  if (isCompacting()) return;  // the compaction's own text stays until it ends
  std::optional<LlamaServerInstance> primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  // Between a crash and the restart, and while a start sweeps, there is no
  // primary: the supervisor's own state says what goes on.
  const ServerState state = primary && !(env_.servers->state().kind == ServerState::Kind::starting)
                                ? primary->state
                            : env_.servers ? env_.servers->state()
                                           : ServerState::notRunning();
  switch (state.kind) {
    case ServerState::Kind::notRunning:
      view_->showStatusBanner(StatusBannerLook::serverNotRunning);
      break;
    case ServerState::Kind::starting:
      view_->showStatusBanner(StatusBannerLook::serverStarting, q(state.message));
      break;
    case ServerState::Kind::running:
      // The model chosen last could not start; the one before it runs.
      if (const auto note = env_.servers->startFailureNote()) {
        view_->showStatusBanner(StatusBannerLook::serverFailed, q(*note));
      } else {
        view_->statusBanner()->hide();
      }
      break;
    case ServerState::Kind::failed:
      view_->showStatusBanner(StatusBannerLook::serverFailed, q(state.message));
      break;
  }
}

void ChatWindowController::serverStateDidChange(const LlamaServerState&) {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        refreshScheduled_ = false;
        refreshServerStatusBanner();
        updateSendEnabled();
      },
      Qt::QueuedConnection);
}

void ChatWindowController::updateSendEnabled() {
  view_->sendButton()->setEnabled(!isStreaming_);
  view_->sendButton()->setVisible(!isStreaming_);
  view_->stopButton()->setVisible(isStreaming_);
}

bool ChatWindowController::isServerHealthy() const {
  if (!env_.servers) return false;
  auto p = env_.servers->primaryInstance();
  return p && p->state.isRunning();
}

// ---------------------------------------------------------------------------
// Sending

void ChatWindowController::sendTapped() {
  const QString trimmed = view_->inputTextView()->toPlainText().trimmed();
  if (trimmed.isEmpty() && pendingImages_.empty()) return;
  std::vector<ChatImage> kept = pendingImages_;
  view_->inputTextView()->clear();
  clearPendingImages();
  if (handleSlashCommand(trimmed)) return;
  auto [text, found] = extractImagePaths(trimmed);
  kept.insert(kept.end(), found.begin(), found.end());
  // A running compaction is a turn too: what is sent meanwhile waits like a
  // steer and goes out when it ends.
  if (isStreaming_ || isCompacting()) {
    steer(text, std::move(kept));
  } else {
    doSend(text, std::move(kept), std::nullopt);
  }
}

void ChatWindowController::sendPrompt(const QString& rawText, std::vector<ChatImage> images,
                                      std::optional<QString> queuedFollowUp) {
  const QString trimmed = rawText.trimmed();
  if (trimmed.isEmpty() && images.empty()) return;
  if (isStreaming_ || isCompacting()) return;
  if (handleSlashCommand(trimmed)) return;
  auto [text, found] = extractImagePaths(trimmed);
  images.insert(images.end(), found.begin(), found.end());
  doSend(text, std::move(images), std::move(queuedFollowUp));
}

bool ChatWindowController::handleSlashCommand(const QString& rawText) {
  const QString text = rawText.trimmed();
  if (!text.startsWith(QLatin1Char('/'))) return false;
  const QString word = text.mid(1).toLower();
  if (word == QLatin1String("compact") || word.startsWith(QLatin1String("compact "))) {
    if (isStreaming_ || isCompacting()) return true;
    auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
    const std::uint16_t port = primary ? primary->port : ModelServerSupervisor::basePort;
    std::optional<std::string> model = primary ? std::optional<std::string>(primary->modelName) : std::nullopt;
    QPointer<ChatWindowController> self = this;
    QMetaObject::invokeMethod(
        this,
        [self, port, model] {
          if (self && !self->isStreaming_ && !self->isCompacting()) self->runCompaction(port, model, {});
        },
        Qt::QueuedConnection);
    return true;
  }
  for (RoutingMode mode : allRoutingModes()) {
    if (word == q(std::string(routingModeLabel(mode))).toLower()) {
      if (auto* dial = view_->routingDial()) dial->setModeLoudly(mode);
      return true;
    }
  }
  return false;
}

std::pair<QString, std::vector<ChatImage>> ChatWindowController::extractImagePaths(const QString& text) {
  static const QRegularExpression re(QStringLiteral(R"(/[^\s'"<>]+\.(?:png|jpe?g|webp))"),
                                     QRegularExpression::CaseInsensitiveOption);
  std::vector<QRegularExpressionMatch> matches;
  auto it = re.globalMatch(text);
  while (it.hasNext()) matches.push_back(it.next());
  if (matches.empty()) return {text, {}};
  QString out = text;
  std::vector<ChatImage> images;
  for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
    const QString path = m->captured(0);
    QFileInfo info(path);
    if (!info.isFile()) continue;
    auto image = ChatImage::fromFile(fs::path(path.toStdString()));
    if (!image) continue;
    images.insert(images.begin(), std::move(*image));
    out.replace(m->capturedStart(0), m->capturedLength(0), QStringLiteral("[image: %1]").arg(info.fileName()));
  }
  return {out, images};
}

void ChatWindowController::steer(const QString& text, std::vector<ChatImage> images) {
  appendUserBubble(text, images);
  pendingSteers_.push_back(ChatMessage::user(text.toStdString(), std::move(images)));
  consoleLine(QStringLiteral("[CV] steer held pending=%1 len=%2")
                  .arg(pendingSteers_.size())
                  .arg(text.size())
                  .toStdString());
  scrollToBottom();
}

void ChatWindowController::doSend(const QString& text, std::vector<ChatImage> images,
                                  std::optional<QString> followUp) {
  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  if (primary && primary->state.isRunning()) {
    if (auto size = ctxSize(primary->modelName, primary->port);
        size && ChatCompaction::shouldCompact(lastPromptTokens_, *size)) {
      ChatMessage held = ChatMessage::user(text.toStdString(), images);
      QPointer<ChatWindowController> self = this;
      runCompaction(primary->port, primary->modelName,
                    [self, text, images = std::move(images), followUp]() mutable {
                      if (self) self->doSendAfterCompact(text, std::move(images), std::move(followUp));
                    });
      if (isCompacting()) turn_->heldSend = std::move(held);
      return;
    }
  }
  doSendAfterCompact(text, std::move(images), std::move(followUp));
}

void ChatWindowController::doSendAfterCompact(const QString& text, std::vector<ChatImage> images,
                                              std::optional<QString> followUp, bool bubbleShown) {
  const bool hasImages = !images.empty();
  ChatMessage userMessage = ChatMessage::user(text.toStdString(), images);
  auto session = store_->activeSession;

  if (routingMode() != RoutingMode::allAPI && !isServerHealthy()) {
    if (!bubbleShown) appendUserBubble(text, images);
    if (session) {
      session->conversation.push_back(userMessage);
      session->persistMessageLater(userMessage);
    }
    ChatBubbleView* bubble = appendAssistantBubble();
    bubble->showError(QString::fromStdString(ChatCompletionError::serverNotReady().description()));
    refreshServerStatusBanner();
    // The chat has a message now: its folder is fixed (the label says so).
    updateFolderLabel();
    scrollToBottom();
    return;
  }

  if (!bubbleShown) appendUserBubble(text, images);
  if (session) {
    session->conversation.push_back(userMessage);
    session->persistMessageLater(userMessage);
    session->autoNameFromFirstMessage();
    session->lastActiveAt = std::chrono::system_clock::now();
    addRecentFolder(session->workingDirectory);
  }
  updateFolderLabel();
  updateWelcomeVisibility();
  view_->drawerView()->reloadRows();

  if (followUp) {
    pendingQueue_.push_back(ChatMessage::user(followUp->toStdString()));
    consoleLine(QStringLiteral("[CV] queued follow-up pending=%1").arg(pendingQueue_.size()).toStdString());
  }

  TurnPtr t = newTurn(ChatTurn::Kind::chat);
  ChatBubbleView* bubble = appendAssistantBubble();
  t->bubble = bubble;
  activeAssistantBubble_ = bubble;
  isStreaming_ = true;
  updateSendEnabled();
  scrollToBottom();

  // Routing runs on a later turn of the event loop.
  std::weak_ptr<ChatTurn> weak = t;
  const std::string prompt = text.toStdString();
  QMetaObject::invokeMethod(
      this,
      [this, weak, prompt, hasImages] {
        TurnPtr turn = weak.lock();
        if (!isCurrent(turn) || turn->cancelled()) return;
        const RoutingMode mode = routingMode();
        if (mode == RoutingMode::rpli) {
          runRPLITurn(turn, prompt);
          return;
        }
        if (hasImages) {
          auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
          const std::string name = primary ? primary->modelName : std::string();
          if (modelSupportsVision(primary ? std::optional<std::string>(primary->modelId) : std::nullopt)) {
            onRoutingDecision(turn,
                              RoutingDecision::local(RouteTarget::large, "vision", 1.0,
                                                     primary ? primary->port : ModelServerSupervisor::basePort, name,
                                                     std::nullopt, false),
                              true);
          } else {
            if (turn->bubble)
              turn->bubble->showError(QStringLiteral("This model can't see images. %1 has no vision projector "
                                                     "(mmproj), so the image was not sent. Vision requires the 35B "
                                                     "model, which needs more RAM.")
                                          .arg(name.empty() ? QStringLiteral("The active model") : q(name)));
            finishStream(turn, std::nullopt);
          }
          return;
        }
        std::weak_ptr<ChatTurn> w2 = turn;
        turn->route = ChatRouter::route(prompt, mode, routerContext(), this, [this, w2](RoutingDecision d) {
          if (TurnPtr t2 = w2.lock()) onRoutingDecision(t2, d, false);
        });
      },
      Qt::QueuedConnection);
}

void ChatWindowController::onRoutingDecision(const TurnPtr& t, const RoutingDecision& decision, bool hasImages) {
  if (!isCurrent(t) || t->cancelled()) return;
  t->route.reset();
  if (decision.isCloud() && (!decision.cloudAPIKey || decision.cloudAPIKey->empty())) {
    if (t->bubble)
      t->bubble->showError(decision.fallbackReason
                               ? q(*decision.fallbackReason)
                               : QStringLiteral("No cloud API key configured. Open Cloud & Routing settings to add one."));
    finishStream(t, std::nullopt);
    return;
  }
  consoleLine(fmtConsole("[CV] route mode=%@ target=%@ model=%@ label=%@ port=%@ cloud=%@ images=%@",
                         {q(std::string(routingModeLabel(routingMode()))), q(std::string(decision.targetName())),
                          q(decision.modelName), q(decision.label), QString::number(decision.port),
                          decision.isCloud() ? QStringLiteral("1") : QStringLiteral("0"),
                          hasImages ? QStringLiteral("1") : QStringLiteral("0")}));
  if (t->bubble) t->bubble->showRouting(decision);
  if (decision.isCloud()) {
    beginCloudStream(t, decision);
  } else {
    beginStream(t, decision.port, decision.modelName, decision.disableThinking);
  }
}

void ChatWindowController::beginStream(const TurnPtr& t, std::uint16_t port, const std::string& modelName,
                                       bool disableThinking) {
  isStreaming_ = true;
  updateSendEnabled();
  nlohmann::json extra = nlohmann::json::object();
  if (disableThinking) extra["reasoning_format"] = "none";
  runToolLoop(t, new ChatCompletionClient(port, modelName, std::move(extra)), modelName);
}

void ChatWindowController::beginCloudStream(const TurnPtr& t, const RoutingDecision& decision) {
  if (!decision.cloudBaseURL || !decision.cloudAPIKey) {
    if (t->bubble) t->bubble->showError(QStringLiteral("Cloud routing failed: missing endpoint or API key."));
    finishStream(t, std::nullopt);
    return;
  }
  isStreaming_ = true;
  updateSendEnabled();
  nlohmann::json extra = nlohmann::json::object();
  if (decision.disableThinking) extra["enable_thinking"] = false;
  runToolLoop(t,
              new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                       decision.modelName, std::move(extra)),
              decision.modelName);
}

bool ChatWindowController::modelSupportsVision(const std::optional<std::string>& modelId) const {
  if (!modelId) return false;
  auto m = manifest();
  if (!m) return false;
  const ModelDefinition* def = m->model(*modelId);
  return def && def->mmproj_filename && !def->mmproj_filename->empty();
}

std::optional<std::uint32_t> ChatWindowController::ctxSize(const std::string& modelName,
                                                            std::optional<std::uint16_t> port) {
  std::optional<std::uint32_t> size;
  if (auto m = manifest()) {
    for (const auto& def : m->models) {
      if (def.name == modelName) {
        size = def.resolved(env_.ramGB ? env_.ramGB() : machineRAMGB()).ctx_size;
        break;
      }
    }
  }
  if (!port) return size;
  if (serverContext_.port != *port || serverContext_.model != modelName) {
    // Another server or model: ask it (the answer serves the next sends).
    serverContext_ = ServerContext{*port, modelName, std::nullopt, false};
    contextProbe_ = std::make_unique<ChatCompletionClient>(*port, std::nullopt);
    QPointer<ChatWindowController> self = this;
    contextProbe_->fetchContextSize([self, p = *port, modelName](std::optional<std::uint32_t> n) {
      if (!self || self->serverContext_.port != p || self->serverContext_.model != modelName) return;
      self->serverContext_.size = n;
      self->serverContext_.answered = true;
      consoleLine((n ? QStringLiteral("[CV] server context n_ctx=%1 port=%2").arg(*n)
                     : QStringLiteral("[CV] server context unknown port=%1"))
                      .arg(p)
                      .toStdString());
    });
  }
  if (serverContext_.answered && serverContext_.size && serverContext_.size > 0)
    return size && *size > 0 ? std::min(*size, *serverContext_.size) : *serverContext_.size;
  return size;
}

void ChatWindowController::record(const TurnPtr& t, ChatMessage message, const std::optional<std::string>& model,
                                  const std::optional<std::string>& stopReason, long long promptTokens,
                                  long long completionTokens) {
  if (!t->session) return;
  t->session->conversation.push_back(message);
  // The message is written on the writer thread (a tool's output is tens
  // of kilobytes): the window goes on meanwhile.
  t->session->persistMessageLater(std::move(message), model, stopReason, promptTokens, completionTokens);
}

void ChatWindowController::recordAnswer(const TurnPtr& t, ChatMessage message) {
  const AnswerInfo a = message.answer.value_or(AnswerInfo{});
  record(t, std::move(message), a.model, a.stopReason, a.promptTokens.value_or(0), a.completionTokens);
}

bool ChatWindowController::drainPendingSteers(const TurnPtr& t) {
  if (pendingSteers_.empty()) return false;
  std::vector<ChatImage> images;
  std::string text = joinHeld(pendingSteers_, images);
  consoleLine(QStringLiteral("[CV] steer drained merged=%1").arg(pendingSteers_.size()).toStdString());
  pendingSteers_.clear();
  record(t, ChatMessage::user(std::move(text), std::move(images)));
  return true;
}

bool ChatWindowController::drainPendingQueue(const TurnPtr& t) {
  if (pendingQueue_.empty()) return false;
  std::vector<ChatImage> images;
  std::string text = joinHeld(pendingQueue_, images);
  consoleLine(QStringLiteral("[CV] queue drained count=%1").arg(pendingQueue_.size()).toStdString());
  pendingQueue_.clear();
  if (!text.empty() || !images.empty()) {
    if (t->session == store_->activeSession) appendUserBubble(q(text), images);
    record(t, ChatMessage::user(std::move(text), std::move(images)));
    scrollToBottom();
  }
  return true;
}

void ChatWindowController::stopTapped() {
  if (!isStreaming_) return;
  cancelActiveStream(true);
}

void ChatWindowController::cancelActiveStream(bool stopped) {
  TurnPtr t = turn_;
  if (!t) return;
  if (stopped && t->kind == ChatTurn::Kind::chat) {
    if (t->stopped) return;
    t->stopped = true;
    if (t->route) {
      // Deciding where to go: the classifier is killed and no stream starts.
      t->route->cancel();
      t->route.reset();
      if (t->bubble) t->bubble->markInterrupted(QStringLiteral("stopped"));
      finishStream(t, std::nullopt);
    } else if (t->stream && t->stream->isStreaming()) {
      t->stream->cancel();  // the stream's end finishes the turn
    } else if (t->phase == ChatTurn::Phase::routing) {
      // Not yet asked (the routing task has not run).
      if (t->bubble) t->bubble->markInterrupted(QStringLiteral("stopped"));
      finishStream(t, std::nullopt);
    }
    // A running tool finishes first; the loop ends after it.
    return;
  }

  // Abandon: the turn is over now; what it still receives is dropped or kept
  // only in its own session.
  t->abandoned = true;
  if (t->route) t->route->cancel();
  t->route.reset();
  if (t->stream) {
    t->stream->disconnect(this);
    t->stream->cancel();
  }
  if (t->summary) {
    std::shared_ptr<ChatCompletionClient> keep(std::move(t->summary));
    QTimer::singleShot(0, this, [keep] {});
  }
  if (t->kind == ChatTurn::Kind::compaction) {
    view_->hideStatusBanner();
    if (t->heldSend) {
      record(t, *t->heldSend);
    }
  } else {
    // The answer received so far stays in the turn's chat, as Stop keeps
    // it (an answer that ended in tool calls is recorded already).
    if (t->phase == ChatTurn::Phase::streaming) {
      if (t->stats) t->stats->finish();
      if (t->bubble) {
        if (t->stats && t->contentSeen) t->bubble->updateStats(t->stats->metrics());
        t->bubble->markInterrupted(QStringLiteral("stopped"));
        t->bubble->finalizeThinking();
        t->bubble->finalizeBody();
      }
      if (!t->text.empty()) recordAnswer(t, answerMessage(*t, t->text, "aborted"));
    }
    // Messages typed during the turn belong to its chat.
    if (!pendingSteers_.empty()) drainPendingSteers(t);
    pendingQueue_.clear();
  }
  pendingSteers_.clear();
  turn_.reset();
  isStreaming_ = false;
  activeAssistantBubble_ = nullptr;
  updateSendEnabled();
  if (t->kind == ChatTurn::Kind::compaction) refreshServerStatusBanner();
}

// ---------------------------------------------------------------------------
// The tool loop

void ChatWindowController::runToolLoop(const TurnPtr& t, ChatCompletionClient* stream,
                                       std::optional<std::string> fallbackModelName) {
  if (t->stream && t->stream != stream) t->stream->deleteLater();
  t->stream = stream;
  t->fallbackModelName = std::move(fallbackModelName);
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->requests = 0;
  t->rpliPlan = false;
  connectStream(t, stream);
  startRequest(t);
}

// The stream's events reach the turn only while it lives.
void ChatWindowController::connectStream(const TurnPtr& t, ChatCompletionClient* stream) {
  std::weak_ptr<ChatTurn> w = t;
  connect(stream, &ChatCompletionClient::streamEvent, this, [this, w](const ChatStreamEvent& e) {
    if (TurnPtr x = w.lock()) onStreamEvent(x, e);
  });
  connect(stream, &ChatCompletionClient::finished, this, [this, w] {
    if (TurnPtr x = w.lock()) onStreamEnded(x, false, std::nullopt);
  });
  connect(stream, &ChatCompletionClient::cancelled, this, [this, w] {
    if (TurnPtr x = w.lock()) onStreamEnded(x, true, std::nullopt);
  });
  connect(stream, &ChatCompletionClient::failed, this, [this, w](const ChatCompletionError& e) {
    if (TurnPtr x = w.lock()) onStreamEnded(x, false, QString::fromStdString(e.description()));
  });
}

void ChatWindowController::startRequest(const TurnPtr& t) {
  if (t->cancelled()) {
    leaveLoop(t, false);
    return;
  }
  t->requests += 1;
  t->text.clear();
  t->reasoning.clear();
  t->contentSeen = false;
  t->calls.clear();
  t->phase = ChatTurn::Phase::streaming;
  const std::string wd = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  const std::vector<ChatMessage> head{ChatMessage::system(
      "You are a coding assistant with access to tools. Your working directory is: " + wd + systemPromptTail())};
  static const std::vector<ChatMessage> none;
  static const std::vector<nlohmann::json> tools = [] {
    std::vector<nlohmann::json> out;
    for (const auto& d : agentTools()) out.push_back(d);
    return out;
  }();
  t->stream->setEncodingCache(encodingCache_);
  t->stream->streamConversation(head, t->session ? t->session->conversation : none, tools);
}

void ChatWindowController::onStreamEvent(const TurnPtr& t, const ChatStreamEvent& e) {
  if (!isCurrent(t) || t->cancelled()) return;
  ChatBubbleView* bubble = t->bubble;
  if (auto* c = std::get_if<event::Content>(&e)) {
    t->stats->recordContentDelta(c->text);
    t->text += c->text;
    t->contentSeen = true;
    if (bubble) {
      bubble->enqueueBody(q(c->text));
      bubble->updateStats(t->stats->metrics());
    }
    throttledScrollToBottom();
  } else if (auto* th = std::get_if<event::Thinking>(&e)) {
    if (!t->rpliPlan) t->reasoning += th->text;
    if (bubble) bubble->enqueueThinking(q(th->text));
    throttledScrollToBottom();
  } else if (auto* u = std::get_if<event::Usage>(&e)) {
    t->stats->applyUsage(u->promptTokens, u->completionTokens);
    if (u->promptTokens && t->session == store_->activeSession) lastPromptTokens_ = *u->promptTokens;
    if (bubble) bubble->updateStats(t->stats->metrics());
  } else if (auto* calls = std::get_if<event::ToolCalls>(&e)) {
    if (t->rpliPlan) return;
    for (const auto& call : calls->calls)
      consoleLine(fmtConsole("[CV] tool_call name=%@ args=%@", {q(call.name), q(call.arguments)}));
    t->calls = calls->calls;
  }
}

void ChatWindowController::onStreamEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  if (!isCurrent(t)) return;
  if (t->rpliPlan) {
    planEnded(t, cancelled || t->stopped, std::move(error));
    return;
  }
  ChatBubbleView* bubble = t->bubble;
  if (cancelled || t->stopped) {
    t->endReason = "aborted";
    t->stats->finish();
    if (bubble) {
      bubble->updateStats(t->stats->metrics());
      bubble->markInterrupted(QStringLiteral("stopped"));
    }
    finishStream(t, t->text);
    return;
  }
  if (error) {
    t->stats->finish();
    t->endReason = "error";
    t->endError = error->toStdString();
    if (t->contentSeen) {
      if (bubble) {
        bubble->updateStats(t->stats->metrics());
        bubble->markInterrupted(QStringLiteral("interrupted: ") + *error);
      }
      finishStream(t, t->text);
    } else {
      if (bubble) bubble->showError(*error);
      finishStream(t, std::nullopt);
    }
    return;
  }
  afterRequest(t);
}

void ChatWindowController::settleAnswerBubble(const TurnPtr& t) {
  if (!t->bubble) return;
  t->bubble->finalizeThinking();
  t->bubble->finalizeBody();
  // The turn goes on in another bubble: this answer's statistics are final.
  if (t->stats) t->bubble->updateStats(t->stats->settledMetrics());
}

ChatBubbleView* ChatWindowController::freshAssistantBubble(const TurnPtr& t) {
  ChatBubbleView* bubble = appendAssistantBubble();
  t->bubble = bubble;
  activeAssistantBubble_ = bubble;
  scrollToBottom();
  return bubble;
}

void ChatWindowController::afterRequest(const TurnPtr& t) {
  if (t->calls.empty()) {
    if (!pendingSteers_.empty()) {
      if (!t->text.empty()) recordAnswer(t, answerMessage(*t, t->text, stopReasonOf(t->stream->finishReason())));
      drainPendingSteers(t);
      settleAnswerBubble(t);
      freshAssistantBubble(t);
    } else if (!pendingQueue_.empty()) {
      if (!t->text.empty()) recordAnswer(t, answerMessage(*t, t->text, stopReasonOf(t->stream->finishReason())));
      settleAnswerBubble(t);
      // The follow-up's bubble goes below the answer, the next answer below it.
      drainPendingQueue(t);
      freshAssistantBubble(t);
    } else {
      t->stats->finish();
      t->endReason = stopReasonOf(t->stream->finishReason());
      if (t->bubble) {
        t->bubble->updateStats(t->stats->metrics());
        if (!t->contentSeen) t->bubble->markEmptyResponse();
        // An answer the server cut off says so.
        if (t->contentSeen && t->endReason == "length") t->bubble->markInterrupted(kLengthNote);
      }
      finishStream(t, t->text);
      return;
    }
  } else {
    const ChatStreamMetrics m = t->stats->metrics();
    record(t,
           ChatMessage::assistant(t->text, t->calls,
                                  t->reasoning.empty() ? std::nullopt : std::optional<std::string>(t->reasoning)),
           t->fallbackModelName, "toolUse", m.promptTokens.value_or(0), t->stats->effectiveCompletionTokens());
    t->phase = ChatTurn::Phase::tools;
    runNextTool(t, 0, std::make_shared<std::vector<QString>>());
    return;
  }
  if (t->requests >= maxRequestsPerTurn) {
    leaveLoop(t, true);
  } else if (t->cancelled()) {
    leaveLoop(t, false);
  } else {
    startRequest(t);
  }
}

void ChatWindowController::runNextTool(const TurnPtr& t, std::size_t index,
                                       std::shared_ptr<std::vector<QString>> lines) {
  if (index < t->calls.size() && t->cancelled()) {
    // Stopped or abandoned: the remaining calls are not run, but each still
    // gets its result so that the conversation stays well formed.
    for (std::size_t i = index; i < t->calls.size(); ++i) {
      ToolResult r{"Error: not run: the turn was stopped", false};
      record(t, ChatMessage::tool(r.output, t->calls[i].id));
      lines->push_back(toolLine(t->calls[i], r));
    }
    index = t->calls.size();
  }
  if (index >= t->calls.size()) {
    if (t->abandoned) return;
    if (t->bubble) {
      // The lines of the calls in order: what showToolCalls writes for all
      // the calls and their results.
      QString text;
      for (const QString& line : *lines) text += line;
      t->bubble->showToolText(text);
    }
    drainPendingSteers(t);
    throttledScrollToBottom();
    if (t->requests >= maxRequestsPerTurn) {
      leaveLoop(t, true);
    } else if (t->cancelled()) {
      leaveLoop(t, false);
    } else {
      startRequest(t);
    }
    return;
  }
  const ToolCall call = t->calls[index];
  // The run is handed over in a slot of its own rather than as the
  // future's result, which the continuation would get as a copy.
  auto promise = std::make_shared<QPromise<void>>();
  auto slot = std::make_shared<ToolRun>();
  QFuture<void> future = promise->future();
  promise->start();
  const CommandChecks checks = commandChecks();
  ++toolsRunning_;
  ++*toolThreads_;
  QThreadPool::globalInstance()->start([promise, slot, call, wd = t->workingDirectory, checks, threads = toolThreads_] {
    ToolRun& run = *slot;
    run.result = ChatToolExecutor::execute(call.name, call.arguments, wd, checks);
    run.line = toolLine(call, run.result);
    run.length = q(run.result.output).size();
    promise->finish();
    --*threads;
  });
  future.then(this, [this, t, index, lines, call, slot] {
    --toolsRunning_;
    ToolRun run = std::move(*slot);
    // The result belongs to the turn's own session, whatever is on screen.
    record(t, ChatMessage::tool(std::move(run.result.output), call.id));
    consoleLine(QStringLiteral("[CV] tool_result name=%1 success=%2 len=%3")
                    .arg(q(call.name))
                    .arg(run.result.success ? 1 : 0)
                    .arg(run.length)
                    .toStdString());
    lines->push_back(std::move(run.line));
    if (t->abandoned || t != turn_) {
      if (t->abandoned) runNextTool(t, index + 1, lines);
      return;
    }
    runNextTool(t, index + 1, lines);
  });
}

void ChatWindowController::leaveLoop(const TurnPtr& t, bool limitReached) {
  if (t->stats) t->stats->finish();
  if (t->bubble) {
    if (t->stats) t->bubble->updateStats(t->stats->metrics());
    t->bubble->markInterrupted(limitReached
                                   ? QStringLiteral("max tool iterations (%1) reached").arg(maxRequestsPerTurn)
                                   : QStringLiteral("stopped"));
  }
  finishStream(t, std::nullopt);
}

void ChatWindowController::finishStream(const TurnPtr& t, const std::optional<std::string>& text) {
  if (!isCurrent(t)) return;
  if (text && !text->empty()) recordAnswer(t, answerMessage(*t, *text, t->endReason, t->endError));
  if (activeAssistantBubble_) {
    activeAssistantBubble_->finalizeThinking();
    activeAssistantBubble_->finalizeBody();
  }
  if (t->stopped) pendingQueue_.clear();
  drainPendingSteers(t);
  drainPendingQueue(t);
  t->phase = ChatTurn::Phase::ended;
  turn_.reset();
  isStreaming_ = false;
  activeAssistantBubble_ = nullptr;
  updateSendEnabled();
  focusInputView();
  scrollToBottom();
}

// ---------------------------------------------------------------------------
// Plan-then-implement

void ChatWindowController::runRPLITurn(const TurnPtr& t, const std::string& prompt) {
  t->phase = ChatTurn::Phase::planning;
  std::weak_ptr<ChatTurn> w = t;
  t->route = ChatRouter::route(prompt, RoutingMode::allAPI, routerContext(), this, [this, w](RoutingDecision d) {
    if (TurnPtr x = w.lock()) onPlanDecision(x, d);
  });
}

void ChatWindowController::onPlanDecision(const TurnPtr& t, const RoutingDecision& decision) {
  if (!isCurrent(t) || t->cancelled()) return;
  t->route.reset();
  if (decision.isCloud() && (!decision.cloudAPIKey || decision.cloudAPIKey->empty())) {
    if (t->bubble)
      t->bubble->showError(decision.fallbackReason ? q(*decision.fallbackReason)
                                                   : QStringLiteral("RPLI needs a cloud API key for the planning "
                                                                    "phase. Open Cloud & Routing settings to add one."));
    finishStream(t, std::nullopt);
    return;
  }
  if (!decision.isCloud() || !decision.cloudBaseURL || !decision.cloudAPIKey) {
    if (t->bubble) t->bubble->showError(QStringLiteral("RPLI: cloud routing failed for planning phase."));
    finishStream(t, std::nullopt);
    return;
  }
  consoleLine(fmtConsole("[CV] rpli plan-phase model=%@ baseURL=%@", {q(decision.modelName), q(*decision.cloudBaseURL)}));
  if (t->bubble) t->bubble->showRouting(decision);

  const std::string wd = t->session && !t->session->workingDirectory.empty() ? t->session->workingDirectory
                                                                            : ChatSession::defaultWorkingDirectory();
  const std::vector<ChatMessage> head{
      ChatMessage::system("Working directory for implementation: " + wd + "\n\n" + planningPrompt())};
  static const std::vector<ChatMessage> none;
  nlohmann::json extra = nlohmann::json::object();
  if (decision.disableThinking) extra["enable_thinking"] = false;
  auto* stream = new ChatCompletionClient(QUrl(QString::fromStdString(*decision.cloudBaseURL)), decision.cloudAPIKey,
                                         decision.modelName, std::move(extra));
  t->stream = stream;
  t->rpliPlan = true;
  t->rpliPlanModel = decision.modelName;
  t->stats = std::make_unique<ChatStreamStats>();
  t->stats->markDispatched();
  t->text.clear();
  t->contentSeen = false;
  t->phase = ChatTurn::Phase::streaming;
  connectStream(t, stream);
  stream->setEncodingCache(encodingCache_);
  stream->streamConversation(head, t->session ? t->session->conversation : none, std::vector<nlohmann::json>{});
}

void ChatWindowController::planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error) {
  ChatBubbleView* bubble = t->bubble;
  t->stats->finish();
  if (bubble) bubble->updateStats(t->stats->metrics());
  if (cancelled) {
    if (bubble) bubble->markInterrupted(QStringLiteral("stopped"));
    finishStream(t, t->text);
    return;
  }
  if (error) {
    if (bubble) bubble->showError(QStringLiteral("Planning failed: ") + *error);
    finishStream(t, std::nullopt);
    return;
  }
  if (bubble) {
    bubble->finalizeThinking();
    bubble->finalizeBody();
  }
  if (!t->text.empty()) record(t, ChatMessage::assistant(t->text), t->rpliPlanModel, "rpli-plan");
  record(t, ChatMessage::user(implementMessage()));
  appendUserBubble(q(implementMessage()), {});
  scrollToBottom();
  ChatBubbleView* impl = appendAssistantBubble();
  t->bubble = impl;
  activeAssistantBubble_ = impl;

  auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
  const std::uint16_t port = primary ? primary->port : ModelServerSupervisor::basePort;
  const std::string model = primary ? primary->modelName : std::string();
  impl->showRouting(RoutingDecision::local(RouteTarget::large, "rpli-impl", 1.0, port, model, std::nullopt, false));
  consoleLine(QStringLiteral("[CV] rpli impl-phase port=%1 model=%2").arg(port).arg(q(model)).toStdString());
  ChatCompletionClient* old = t->stream;
  if (old) {
    old->disconnect(this);
    old->deleteLater();
  }
  t->stream = nullptr;
  runToolLoop(t, new ChatCompletionClient(port, model), model);
}

// ---------------------------------------------------------------------------
// Compaction

void ChatWindowController::runCompaction(std::uint16_t port, std::optional<std::string> modelName,
                                         std::function<void()> then) {
  auto session = store_->activeSession;
  if (!session || turn_) {
    if (then) then();
    return;
  }
  std::vector<ChatMessage> snapshot = session->conversation;
  if (snapshot.size() <= ChatCompaction::tailWindowCount + 2) {
    if (then) {
      then();
      return;
    }
    // Asked for by /compact: say why nothing happens, for a few seconds.
    const QString notice = QStringLiteral("\u25D0 Nothing to compact yet: this chat has %1 messages, and compaction "
                                          "keeps the last %2 of more than %3.")
                               .arg(snapshot.size())
                               .arg(ChatCompaction::tailWindowCount)
                               .arg(ChatCompaction::tailWindowCount + 2);
    view_->showStatusBanner(StatusBannerLook::notice, notice);
    QPointer<ChatWindowController> self = this;
    QTimer::singleShot(env_.exportNoticeMs, this, [self, notice] {
      if (!self || self->view_->statusBanner()->text() != notice) return;
      self->view_->hideStatusBanner();
      self->refreshServerStatusBanner();
    });
    return;
  }
  TurnPtr t = newTurn(ChatTurn::Kind::compaction);
  t->then = std::move(then);
  view_->showStatusBanner(StatusBannerLook::compacting);
  std::weak_ptr<ChatTurn> w = t;
  const std::size_t n = snapshot.size();
  t->summary = ChatCompaction::summarize(snapshot, port, std::move(modelName),
                                         [this, w, n](std::optional<std::string> summary) {
                                           if (TurnPtr x = w.lock()) compactionEnded(x, std::move(summary), n);
                                         });
}

void ChatWindowController::compactionEnded(const TurnPtr& t, std::optional<std::string> summary,
                                           std::size_t snapshotSize) {
  if (!isCurrent(t)) return;
  if (t->summary) {
    // Dropped after the request has delivered its answer.
    std::shared_ptr<ChatCompletionClient> keep(std::move(t->summary));
    QTimer::singleShot(0, this, [keep] {});
  }
  auto session = t->session;
  if (summary && session) {
    const std::vector<ChatMessage> snapshot = session->conversation;
    std::vector<ChatMessage> compacted = ChatCompaction::buildCompactedConversation(*summary, snapshot, ChatCompaction::tailWindowCount);
    // The first kept message's own entry in the file.
    const std::size_t kept = compacted.empty() ? 0 : compacted.size() - 1;
    session->settle();
    std::string firstKept = session->lastEntryId.value_or("");
    if (session->fileURL && kept > 0) {
      const auto ids = messageEntryIds(*session->fileURL);
      if (ids.size() >= kept) firstKept = ids[ids.size() - kept];
    }
    session->persistCompaction(*summary, firstKept, lastPromptTokens_);
    session->conversation = std::move(compacted);
    lastPromptTokens_ = 0;
    view_->hideStatusBanner();
    rebuildMessageList();
    // Messages sent meanwhile are not in the conversation yet: their bubbles
    // go back below it.
    for (const auto& held : pendingSteers_) appendUserBubble(q(held.text), held.images);
    scrollToBottom();
    consoleLine(QStringLiteral("[CV] compaction done: %1 msgs -> %2 msgs, summary %3 chars")
                    .arg(snapshotSize)
                    .arg(session->conversation.size())
                    .arg(q(*summary).size())
                    .toStdString());
  } else {
    view_->hideStatusBanner();
  }
  endCompaction(t);
}

void ChatWindowController::endCompaction(const TurnPtr& t) {
  turn_.reset();
  std::function<void()> then = std::move(t->then);
  if (then) {
    then();
    return;
  }
  if (!pendingSteers_.empty()) {
    // Sent while the compaction ran: their bubbles are on screen already.
    std::vector<ChatImage> images;
    std::string text = joinHeld(pendingSteers_, images);
    pendingSteers_.clear();
    doSendAfterCompact(q(text), std::move(images), std::nullopt, true);
  }
}

// ---------------------------------------------------------------------------
// Images

bool ChatWindowController::receiveImages(const QMimeData* data) {
  std::vector<ChatImage> images = imagesFromMimeData(data);
  if (images.empty()) return false;
  revealInputIfNeeded();
  addPendingImages(std::move(images));
  focusInputView();
  return true;
}

void ChatWindowController::addPendingImages(std::vector<ChatImage> images) {
  pendingImages_.insert(pendingImages_.end(), std::make_move_iterator(images.begin()),
                        std::make_move_iterator(images.end()));
  refreshImagePreview();
}

void ChatWindowController::clearPendingImages() {
  pendingImages_.clear();
  refreshImagePreview();
}

void ChatWindowController::removePendingImage(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= pendingImages_.size()) return;
  pendingImages_.erase(pendingImages_.begin() + index);
  refreshImagePreview();
}

void ChatWindowController::refreshImagePreview() {
  QHBoxLayout* row = view_->imagePreviewRow();
  QWidget* strip = view_->imagePreviewStack();
  if (!row || !strip) return;
  while (QLayoutItem* item = row->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (pendingImages_.empty()) {
    strip->hide();
    return;
  }
  strip->show();
  for (std::size_t i = 0; i < pendingImages_.size(); ++i) {
    auto* container = new QWidget(strip);
    container->setObjectName(QStringLiteral("chat-pending-image-%1").arg(i));
    container->setFixedSize(64, 64);
    auto* image = new QLabel(container);
    image->setGeometry(0, 0, 64, 64);
    image->setAlignment(Qt::AlignCenter);
    image->setStyleSheet(QStringLiteral("border: 1px solid palette(mid); border-radius: 4px;"));
    QPixmap pixmap;
    if (pixmap.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(pendingImages_[i].base64Data)))) {
      if (pixmap.width() > 62 || pixmap.height() > 62)
        pixmap = pixmap.scaled(62, 62, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      image->setPixmap(pixmap);
    }
    auto* remove = new QToolButton(container);
    remove->setObjectName(QStringLiteral("chat-pending-image-remove-%1").arg(i));
    remove->setAutoRaise(true);
    remove->setText(QStringLiteral("\u2715"));
    remove->setAccessibleName(QStringLiteral("Remove image"));
    remove->setToolTip(QStringLiteral("Remove image"));
    remove->setFixedSize(16, 16);
    remove->move(64 - 16 + 2 - 2, 0);
    remove->setProperty("tag", static_cast<int>(i));
    connect(remove, &QToolButton::clicked, this, [this, remove] { removePendingImage(remove->property("tag").toInt()); });
    row->addWidget(container);
  }
  row->addStretch(1);
}

// ---------------------------------------------------------------------------
// Session UI

std::shared_ptr<ChatSession> ChatWindowController::findSession(const std::string& id) const {
  for (const auto& s : store_->sessions)
    if (s->id == id) return s;
  return nullptr;
}

void ChatWindowController::showEmptyChat(const std::shared_ptr<ChatSession>&) {
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  view_->drawerView()->updateActiveHighlight();
}

void ChatWindowController::drawerDidSelectSession(const std::string& sessionId) {
  if (store_->activeSession && store_->activeSession->id == sessionId) return;
  auto session = findSession(sessionId);
  if (!session) return;
  cancelActiveStream(false);
  typingMode_ = false;
  // The compaction threshold looks at this chat's own prompts only.
  lastPromptTokens_ = 0;
  store_->activate(session);
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  view_->drawerView()->updateActiveHighlight();
  if (view_->welcomeView()->isHidden()) focusInputView();
}

void ChatWindowController::drawerDidRequestNewChat() {
  cancelActiveStream(false);
  typingMode_ = false;
  lastPromptTokens_ = 0;
  store_->newSession(std::nullopt);
  showEmptyChat(store_->activeSession);
}

void ChatWindowController::drawerDidCommitRename(const std::string& sessionId, const std::string& name) {
  if (auto s = findSession(sessionId)) store_->rename(s, name);
}

void ChatWindowController::drawerDidToggleArchive(const std::string& sessionId) {
  auto s = findSession(sessionId);
  if (!s) return;
  const bool wasActive = store_->activeSession && store_->activeSession->id == sessionId;
  if (wasActive) {
    cancelActiveStream(false);
    lastPromptTokens_ = 0;
  }
  store_->toggleArchive(s);
  if (wasActive) {
    rebuildMessageList();
    updateFolderLabel();
    syncRoutingDial();
  }
}

void ChatWindowController::drawerDidExportSession(const std::string& sessionId) {
  auto s = findSession(sessionId);
  if (!s) return;
  if (!s->fileURL) {
    consoleLine("[CV] export: no fileURL for session " + sessionId);
    return;
  }
  QString folder;
  if (env_.downloadsDirectory) {
    folder = env_.downloadsDirectory();
  } else {
    folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/Downloads");
  }
  (void)folders::create(fs::path(folder.toStdString()), 0700);
  QString base = q(s->name);
  base.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));
  base = base.trimmed();
  if (base.isEmpty()) base = q(s->id).left(8).toUpper();
  QString candidate = folder + QLatin1Char('/') + base + QStringLiteral(".jsonl");
  for (int n = 1; QFileInfo::exists(candidate); ++n)
    candidate = folder + QLatin1Char('/') + base + QStringLiteral(" (%1).jsonl").arg(n);
  s->settle();
  std::error_code ec;
  fs::copy_file(*s->fileURL, fs::path(candidate.toStdString()), fs::copy_options::none, ec);
  // The copy is as private as the chat itself, whatever the source's mode.
  if (!ec) fs::permissions(fs::path(candidate.toStdString()), fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) {
    consoleLine("[CV] export failed: " + ec.message());
    return;
  }
  consoleLine("[CV] exported session to " + candidate.toStdString());
  ElidedLabel* label = view_->folderLabel();
  if (!label) return;
  // A second export while the notice shows keeps the folder text to restore.
  if (!exportNoticeShown_) exportNoticeRemembered_ = label->text();
  exportNoticeShown_ = true;
  label->setText(QStringLiteral("\u2705 Exported to ~/Downloads/") + QFileInfo(candidate).fileName());
  setRoleColor(label, C::statusOKFg.resolve(label->palette()), "green");
  const std::uint64_t token = ++exportNoticeToken_;
  QPointer<ChatWindowController> self = this;
  QTimer::singleShot(env_.exportNoticeMs, this, [self, token] {
    if (!self || token != self->exportNoticeToken_) return;
    self->exportNoticeShown_ = false;
    ElidedLabel* l = self->view_->folderLabel();
    l->setText(self->exportNoticeRemembered_);
    setRoleColor(l, resolve(TextRole::textQuiet, l->palette()), "tertiary");
  });
}

QString ChatWindowController::projectFolderName(const QString& title, const QDate& date, std::uint16_t random) {
  QString name = title.toLower();
  name.replace(QLatin1Char(' '), QLatin1Char('-'));
  static const QRegularExpression drop(QStringLiteral("[^a-z0-9-]"));
  name.remove(drop);
  const QString suffix = QLocale(QLocale::English, QLocale::UnitedStates).toString(date, QStringLiteral("MMMM-d")).toLower();
  return name + QLatin1Char('-') + suffix + QLatin1Char('-') + QStringLiteral("%1").arg(random, 4, 16, QLatin1Char('0'));
}

void ChatWindowController::welcomeViewDidSelectSuggestion(const WelcomeSuggestion& suggestion) {
  consoleLine("[CV] welcome suggestion selected: " + suggestion.title.toStdString());
  if (suggestion.needsFolder) {
    cancelActiveStream(false);
    lastPromptTokens_ = 0;
    if (!isUntouched(store_->activeSession)) store_->newSession(std::nullopt);
    showEmptyChat(store_->activeSession);
    openFolderPanel();
    return;
  }
  if (!suggestion.prompt) return;
  const QDate today = env_.today ? env_.today() : QDate::currentDate();
  const std::uint16_t random =
      env_.random16 ? env_.random16() : static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(65536));
  const QString path = q(ChatSession::defaultWorkingDirectory()) + QLatin1Char('/') +
                       projectFolderName(suggestion.title, today, random);
  std::error_code ec;
  fs::create_directories(fs::path(path.toStdString()), ec);
  if (ec) {
    consoleLine("[CV] failed to create project folder: " + ec.message());
  } else {
    consoleLine("[CV] created project folder: " + path.toStdString());
  }
  cancelActiveStream(false);
  lastPromptTokens_ = 0;
  if (auto open = store_->activeSession; isUntouched(open)) {
    // The empty chat on screen takes the card, rather than staying behind
    // empty in the drawer.
    open->persistWorkingDirectory(path.toStdString());
    view_->drawerView()->reloadRows();
  } else {
    store_->newSession(path.toStdString());
  }
  addRecentFolder(path.toStdString());
  showEmptyChat(store_->activeSession);
  sendPrompt(*suggestion.prompt, {}, suggestion.testPrompt);
}

void ChatWindowController::welcomeViewDidRequestBlankChat() {
  typingMode_ = true;
  updateFolderLabel();
}

void ChatWindowController::rebuildMessageList() {
  QVBoxLayout* stack = view_->messagesStack();
  if (!stack) return;
  view_->removeAllBubbles();
  if (auto* old = view_->dropView()->findChild<QLabel*>(QStringLiteral("chat-corrupted-notice"))) {
    stack->removeWidget(old);
    old->deleteLater();
  }
  activeAssistantBubble_ = nullptr;
  auto session = store_->activeSession;
  if (session && session->isCorrupted) {
    auto* notice = new QLabel(QStringLiteral("\u26a0\ufe0f This session file is corrupted. Some messages may be missing."),
                              view_->dropView());
    notice->setObjectName(QStringLiteral("chat-corrupted-notice"));
    notice->setFont(systemFont(12, QFont::Medium));
    setRoleColor(notice, resolve(TextRole::systemOrange, notice->palette()), "orange");
    stack->insertWidget(0, notice);
  }
  static const std::vector<ChatMessage> none;
  const std::vector<ChatMessage>& messages = session ? session->conversation : none;
  // Each shown message's bubble is made when the list needs it (the newest
  // at once, older ones as the list is scrolled up): a maker holds what its
  // bubble shows.
  std::vector<ChatWindowView::BubbleMaker> makers;
  makers.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == ChatMessage::Role::tool) continue;
    if (m.role == ChatMessage::Role::system) {
      // A compaction's summary is shown; other system messages are not.
      if (m.text.rfind(session_format::kSummaryPrefix, 0) != 0) continue;
      makers.push_back([text = m.text] {
        auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant);
        bubble->enqueueBody(q(text));
        bubble->finalizeBody();
        return bubble;
      });
      continue;
    }
    const bool hasCalls = m.toolCalls && !m.toolCalls->empty();
    if (m.role == ChatMessage::Role::assistant && m.text.empty() && !hasCalls) continue;
    const bool isUser = m.role == ChatMessage::Role::user;
    std::vector<ChatImage> images = isUser ? m.images : std::vector<ChatImage>{};
    std::optional<std::vector<ToolCall>> calls;
    std::vector<ToolResult> results;
    if (!isUser && hasCalls) {
      calls = *m.toolCalls;
      for (std::size_t j = i + 1; j < messages.size() && messages[j].role == ChatMessage::Role::tool; ++j)
        results.push_back(shownResult({messages[j].text, !reloadedToolFailed(messages[j].text)}));
    }
    // An answer shows again the model, the statistics and the note it had.
    std::optional<AnswerInfo> answer;
    if (!isUser && !hasCalls && m.answer) answer = m.answer;
    makers.push_back([isUser, text = m.text, images = std::move(images), calls = std::move(calls),
                      results = std::move(results), answer = std::move(answer)] {
      auto* bubble = new ChatBubbleView(isUser ? ChatBubbleView::Role::user : ChatBubbleView::Role::assistant);
      if (answer && answer->model) bubble->showModelLine(q(*answer->model));
      if (!text.empty()) bubble->enqueueBody(q(text));
      for (const auto& image : images) bubble->addImage(image);
      if (calls) bubble->showToolCalls(*calls, results);
      if (answer) {
        if (answer->promptTokens || answer->completionTokens > 0 || answer->tokensPerSecond) {
          ChatStreamMetrics metrics;
          metrics.promptTokens = answer->promptTokens;
          metrics.completionTokens = answer->completionTokens;
          metrics.completionIsEstimate = answer->completionIsEstimate;
          metrics.tokensPerSecond = answer->tokensPerSecond;
          metrics.ttftSeconds = answer->ttftSeconds;
          metrics.isFinal = true;
          bubble->updateStats(metrics);
        }
        const std::string reason = answer->stopReason.value_or("");
        if (reason == "aborted") {
          bubble->markInterrupted(QStringLiteral("stopped"));
        } else if (reason == "length") {
          bubble->markInterrupted(kLengthNote);
        } else if (reason == "error") {
          bubble->markInterrupted(QStringLiteral("interrupted: ") + q(answer->errorMessage.value_or("")));
        }
      }
      bubble->finalizeBody();
      return bubble;
    });
  }
  view_->setLazyBubbles(std::move(makers));
  updateWelcomeVisibility();
  scrollToBottom();
}

void ChatWindowController::updateWelcomeVisibility() {
  const bool hasMessages = store_->activeSession && !store_->activeSession->conversation.empty();
  const bool showWelcome = !hasMessages && !typingMode_;
  view_->welcomeView()->setVisible(showWelcome);
  if (showWelcome) view_->welcomeView()->raise();
  view_->scrollView()->setVisible(hasMessages);
  view_->imagePreviewStack()->setVisible(!pendingImages_.empty());
  if (!hasMessages && !showWelcome && QApplication::focusWidget() != view_->inputTextView()) {
    QPointer<ChatWindowController> self = this;
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) self->focusInputView();
        },
        Qt::QueuedConnection);
  }
}

QString ChatWindowController::tildePath(const QString& path) {
  const QString home = QDir::homePath();
  if (path.startsWith(home)) return QStringLiteral("~") + path.mid(home.size());
  return path;
}

void ChatWindowController::setFolderLabelColor(const char* role) {
  ElidedLabel* label = view_->folderLabel();
  const TextRole r = std::string_view(role) == "secondary" ? TextRole::textSecondary : TextRole::textQuiet;
  setRoleColor(label, resolve(r, label->palette()), role);
}

void ChatWindowController::updateFolderLabel() {
  ElidedLabel* label = view_->folderLabel();
  auto session = store_->activeSession;
  if (!session) {
    label->setText({});
    view_->folderMissingBanner()->hide();
    updateWelcomeVisibility();
    return;
  }
  const QString dir = q(session->workingDirectory);
  // A new chat's folder is made when the chat first needs it: not missing.
  if (!session->folderPending && !QFileInfo::exists(dir)) {
    view_->folderMissingBanner()->setText(
        QStringLiteral("Session not found on disk\nSend a message to start fresh in this directory."));
    view_->folderMissingBanner()->show();
  } else {
    view_->folderMissingBanner()->hide();
  }
  if (!session->conversation.empty()) {
    label->setText(QStringLiteral("\U0001F4C1 ") + tildePath(dir));
    setFolderLabelColor("tertiary");
    label->setCursor(Qt::ArrowCursor);
    label->setProperty("folderMenu", false);
  } else {
    label->setText(QStringLiteral("\U0001F4C1 ") + QFileInfo(dir).fileName() +
                   QStringLiteral("  \u2014 click to choose folder"));
    setFolderLabelColor("secondary");
    label->setCursor(Qt::PointingHandCursor);
    label->setProperty("folderMenu", true);
  }
  updateWelcomeVisibility();
}

void ChatWindowController::syncRoutingDial() {
  if (auto* dial = view_->routingDial())
    dial->setMode(store_->activeSession ? store_->activeSession->routingMode : RoutingMode::allLocal);
}

void ChatWindowController::routingModeChangedByUser(RoutingMode mode) {
  if (auto s = store_->activeSession) {
    s->persistRoutingMode(mode);
    s->routingMode = mode;
  }
  if (isStreaming_) cancelActiveStream(true);
}

std::vector<std::string> ChatWindowController::loadRecentFolders() const {
  return env_.defaults->stringList(recentFoldersKey);
}

void ChatWindowController::addRecentFolder(const std::string& path) {
  std::vector<std::string> list = loadRecentFolders();
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
  list.insert(list.begin(), path);
  if (list.size() > maxRecentFolders) list.resize(maxRecentFolders);
  env_.defaults->setStringList(recentFoldersKey, list);
}

void ChatWindowController::selectRecentFolder(const QString& path) {
  auto s = store_->activeSession;
  if (!s || !s->conversation.empty()) return;
  s->persistWorkingDirectory(path.toStdString());
  addRecentFolder(s->workingDirectory);
  typingMode_ = true;
  updateFolderLabel();
  view_->drawerView()->reloadRows();
}

void ChatWindowController::openFolderPanel() {
  auto s = store_->activeSession;
  if (!s || !s->conversation.empty()) return;
  const QString start = q(s->folderPending ? ChatSession::projectsRoot() : s->workingDirectory);
  std::optional<QString> chosen;
  if (env_.chooseFolder) {
    chosen = env_.chooseFolder(view_, start);
  } else {
    QFileDialog dialog(view_, QStringLiteral("Select the working directory for this chat"), start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Folder"));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) chosen = dialog.selectedFiles().front();
  }
  if (chosen && !chosen->isEmpty()) selectRecentFolder(*chosen);
}

QMenu* ChatWindowController::makeFolderMenu() {
  auto s = store_->activeSession;
  if (!s || !s->conversation.empty()) return nullptr;
  auto* menu = new QMenu(view_);
  menu->setObjectName(QStringLiteral("chat-folder-menu"));
  const auto recent = loadRecentFolders();
  if (recent.empty()) {
    menu->addAction(QStringLiteral("No recent folders"))->setEnabled(false);
  }
  for (const auto& path : recent) {
    const QString p = q(path);
    QAction* a = menu->addAction(
        literalActionText(QStringLiteral("\U0001F4C1 ") + QFileInfo(p).fileName() + QStringLiteral("  \u2014  ") + p));
    a->setData(p);
    a->setCheckable(true);
    a->setChecked(path == s->workingDirectory);
    connect(a, &QAction::triggered, this, [this, p] { selectRecentFolder(p); });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Choose Other\u2026")), &QAction::triggered, this,
          [this] { openFolderPanel(); });
  return menu;
}

QMenu* ChatWindowController::makeFolderContextMenu() {
  auto s = store_->activeSession;
  if (!s) return nullptr;
  auto* menu = new QMenu(view_);
  const QString path = q(s->workingDirectory);
  QAction* copy = menu->addAction(QStringLiteral("Copy Path"));
  copy->setData(path);
  connect(copy, &QAction::triggered, this, [path] { QGuiApplication::clipboard()->setText(path); });
  QAction* open = menu->addAction(QStringLiteral("Open in File Manager"));
  open->setData(path);
  connect(open, &QAction::triggered, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
  return menu;
}

void ChatWindowController::folderLabelClicked() {
  QMenu* menu = makeFolderMenu();
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  ElidedLabel* label = view_->folderLabel();
  menu->popup(label->mapToGlobal(QPoint(0, label->height() + 4)));
}

void ChatWindowController::folderLabelRightClicked(const QPoint& globalPos) {
  QMenu* menu = makeFolderContextMenu();
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(globalPos);
}

void ChatWindowController::windowWillCloseTeardown() { cancelActiveStream(false); }

bool ChatWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_) {
    if (event->type() == QEvent::Close) {
      windowWillCloseTeardown();
    } else if (event->type() == QEvent::WindowActivate) {
      if (view_->welcomeView()->isHidden()) focusInputView();
      commandChecks();  // the setting may have changed meanwhile
    }
  } else if (watched == view_->folderLabel() && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && view_->folderLabel()->property("folderMenu").toBool()) {
      folderLabelClicked();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace fennowl::app::chatui
