/*
 * Runs one chat window: it builds the view, wires its signals to handlers and keeps the view in
 * step with the active session. User input goes through sendTapped or sendPrompt to the turn
 * runner, which works back on the window through the nested Host. The active session in the store
 * is the state most methods read, and typingMode_ decides whether an empty chat shows the welcome
 * view or the input. Handlers that switch chats cancel the running answer first, then change the
 * active session, then redraw the list, the folder label and the routing dial. The folder label is
 * shared: it shows the folder, an export notice or an input notice, with flags and a token to tell
 * which one holds it.
 */
#include "chatui/chat_window_controller.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScrollArea>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "base/folders.h"
#include "core/owner_only.h"
#include "sessions/session_persistence.h"
#include "chat/console.h"
#include "chatui/chat_bubble_view.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_input_text_view.h"
#include "chatui/chat_prompts.h"
#include "chatui/chat_theme.h"
#include "chatui/chat_window_view.h"
#include "chatui/context_keeper.h"
#include "chatui/elided_label.h"
#include "chatui/mime_images.h"
#include "chatui/routing_dial_view.h"
#include "chatui/chat_drawer_store.h"
#include "chatui/session_keeper.h"
#include "chatui/turn_runner.h"
#include "core/bundle.h"
#include "core/env_file.h"
#include "ui/action_text.h"

namespace fennowl::app::chatui {

namespace fs = std::filesystem;
namespace C = style::Colors;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A session's id as the store writes it: upper-case, without braces.
std::string idOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// A chat nothing was done in yet: no message, no file, no name of its own.
bool isUntouched(const std::shared_ptr<ChatSession>& s) {
  // A null session counts as touched, so callers that test this before reusing the chat on screen
  // make a new one instead. A rename alone is enough to make a chat touched, even with no message
  // in it.
  return s && s->conversation.empty() && !s->fileURL && !s->isArchived && s->name == ChatSession::kNewChatName;
}

// The colour goes into the widget's palette as a plain value, and the role's name is kept beside
// it in the "textRole" property. Callers resolve the colour against the widget's own palette
// before the call.
void setRoleColor(QWidget* w, const QColor& color, const char* roleName) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  w->setPalette(p);
  w->setProperty("textRole", QString::fromLatin1(roleName));
}

// The bubble of a message read back.
// `ctx`: the context its model ran with, when known (an answer cut off at a
// length limit says whether the context was full).
ChatBubbleView* bubbleFor(const ShownMessage& m, std::optional<std::uint32_t> ctx) {
  // Only the user kind gets the user's look. Each other kind, a summary included, is drawn as an
  // assistant bubble.
  const bool isUser = m.kind == ShownMessage::Kind::user;
  auto* bubble = new ChatBubbleView(isUser ? ChatBubbleView::Role::user : ChatBubbleView::Role::assistant);
  // A summary is text alone: it returns here and gets no model line, tool lines, statistics or
  // closing note.
  if (m.kind == ShownMessage::Kind::summary) {
    bubble->enqueueBody(q(m.text));
    bubble->finalizeBody();
    return bubble;
  }
  // The routing line as the answer first showed it, else its model.
  if (m.route) bubble->showModelLine(q(*m.route));
  if (!m.text.empty()) bubble->enqueueBody(q(m.text));
  for (const auto& image : m.images) bubble->addImage(image);
  // The answers as they streamed: each one's text, then its tool lines.
  for (const auto& step : m.steps) {
    // A step may have only text or only calls. One that called tools without saying anything adds
    // just its tool lines, not an empty paragraph.
    if (!step.text.empty()) bubble->enqueueBody(q(step.text));
    if (!step.calls.empty()) bubble->showToolCalls(step.calls, step.results);
  }
  // An error takes precedence over the rest: a message with both an error and an answer shows the
  // error and neither statistics nor a note.
  if (m.error) {
    bubble->showError(q(*m.error));
  } else if (m.answer) {
    if (m.metrics) bubble->updateStats(*m.metrics);
    // Only the last step counts for the empty mark. With a first step "Looking" plus a call and a
    // second step without text, the answer is marked empty although the first step said something.
    // A note about a cut-off answer comes first and rules the mark out.
    if (const auto note = SessionKeeper::shownNote(*m.answer, ctx)) {
      bubble->markInterrupted(*note);
    } else if (m.steps.empty() || m.steps.back().text.empty()) {
      // An answer that ended with no text of its own.
      bubble->markEmptyResponse();
    }
  }
  // Finalizing comes last, after all text, tool lines and notes have been handed to the bubble.
  bubble->finalizeBody();
  return bubble;
}

// What an export's file is named after: the chat's name, or, for a name
// made from the first message (cut at 40 characters, inside a word as often
// as not), that message's longer title, which the file name cuts after a
// whole word.
std::string exportStemSource(ChatSession& s) {
  // The title is compared with the first user message, so the conversation has to be in memory.
  // Otherwise a chat not loaded yet would seem to have no message and would fall back to its short
  // name.
  s.loadConversationIfNeeded();
  const auto first = std::find_if(s.conversation.begin(), s.conversation.end(),
                                  [](const ChatMessage& m) { return m.role == ChatMessage::Role::user; });
  // The name counts as made from the message when the message still yields exactly that name. A
  // chat the user renamed fails this test and keeps the name given to it.
  if (first == s.conversation.end() || ChatSession::titleOf(first->text) != s.name) return s.name;
  return ChatSession::titleOf(first->text, 120);
}

// The save dialog of an export: Markdown first, the session file's JSON
// lines as the other file type.
std::optional<ExportTarget> askExportTarget(QWidget* parent, const QString& suggested) {
  // These two strings are both the filters offered and the values compared with the filter chosen,
  // so the dialog must be given exactly the same text.
  const QString markdown = QStringLiteral("Markdown transcript (*.md)");
  const QString jsonLines = QStringLiteral("Session file, JSON lines (*.jsonl)");
  QFileDialog dialog(parent, QStringLiteral("Export Transcript"), suggested);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilters({markdown, jsonLines});
  dialog.selectNameFilter(markdown);
  dialog.selectFile(suggested);
  // An empty result means the user cancelled. A path is returned just as the dialog gave it;
  // drawerDidExportSession settles its extension afterwards.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return ExportTarget{dialog.selectedFiles().front(), dialog.selectedNameFilter() == jsonLines
                                                          ? TranscriptFormat::jsonLines
                                                          : TranscriptFormat::markdown};
}

}  // namespace

// The window as the turns see it.
class ChatWindowController::Host final : public TurnHost {
 public:
  // The host holds a plain reference, which works because the controller owns it. It is made
  // before view_ exists, so the calls that touch the view may only come once the constructor has
  // created it.
  explicit Host(ChatWindowController& c) : c_(c) {}
  std::shared_ptr<ChatSession> activeSession() const override { return c_.store_->activeSession; }
  RoutingMode routingMode() const override { return c_.routingMode(); }
  void showUserMessage(const QString& text, const std::vector<ChatImage>& images) override {
    c_.appendUserBubble(text, images);
  }
  ChatBubbleView* newAnswerBubble() override { return c_.appendAssistantBubble(); }
  void scrollToBottom() override { c_.scrollToBottom(); }
  void throttledScrollToBottom() override { c_.throttledScrollToBottom(); }
  void turnStateChanged() override { c_.updateSendEnabled(); }
  void focusInput() override { c_.focusInputView(); }
  // The first message changes what the window offers: the folder can no longer be chosen, the
  // welcome view gives way to the list, and the drawer's row has to be drawn anew. The folder also
  // moves to the front of the recent ones.
  void userMessageRecorded(const std::shared_ptr<ChatSession>& session) override {
    if (session) c_.addRecentFolder(session->workingDirectory);
    c_.updateFolderLabel();
    c_.updateWelcomeVisibility();
    c_.view_->drawerView()->reloadRows();
  }
  void updateFolderLabel() override { c_.updateFolderLabel(); }
  void refreshServerStatusBanner() override { c_.refreshServerStatusBanner(); }
  CommandChecks commandChecks() override { return c_.commandChecks(); }
  void showCompactingBanner() override { c_.view_->showStatusBanner(StatusBannerLook::compacting); }
  void hideStatusBanner() override { c_.view_->hideStatusBanner(); }
  void showNotice(const QString& notice) override { c_.showInputNotice(notice); }
  void rebuildMessageList() override { c_.rebuildMessageList(); }

 private:
  ChatWindowController& c_;
};

// ---------------------------------------------------------------------------
// Fixed texts

const std::string& ChatWindowController::systemPromptTail() { return prompts::systemPromptTail(); }
const std::string& ChatWindowController::planningPrompt() { return prompts::planningPrompt(); }
const std::string& ChatWindowController::implementMessage() { return prompts::implementMessage(); }

// ---------------------------------------------------------------------------
// Construction

ChatWindowController::ChatWindowController(ChatWindowEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {
  // From here on env_.defaults is not null, and the methods that read or save settings use it
  // unchecked. With the stand-by store, geometry and recent folders last only as long as this
  // object.
  if (!env_.defaults) {
    ownDefaults_ = std::make_unique<InMemoryDefaults>();
    env_.defaults = ownDefaults_.get();
  }
  // The order matters: the runner takes references to the host and the context keeper, so both are
  // built before it. The recovery of interrupted answers then runs before the view exists, so the
  // first drawing already shows them.
  store_ = std::make_unique<ChatSessionStore>();
  context_ = std::make_unique<ContextKeeper>(
      ContextKeeper::Environment{[this] { return manifest(); }, env_.ramGB});
  host_ = std::make_unique<Host>(*this);
  runner_ = std::make_unique<TurnRunner>(
      TurnRunner::Environment{env_.servers, env_.routerContext, [this] { return manifest(); }, env_.keepAnswerEvery},
      *host_, *context_);
  // Answers an earlier run was writing when it ended go into their chats.
  for (const auto& s : store_->sessions)
    if (SessionKeeper::recoverProgress(s)) consoleLine("[CV] recovered an interrupted answer in session " + s->id);
  drawerSource_ = std::make_unique<StoreDrawerSource>(*store_);
  // The view has no parent and is deleted by the destructor. It holds a bare pointer to
  // drawerSource_, which must therefore outlive it.
  view_ = new ChatWindowView(drawerSource_.get());
  view_->setObjectName(QStringLiteral("chatWindow"));
  // Both filters lead to eventFilter: the window's for geometry, closing and focus, the label's
  // for opening the folder menu.
  view_->installEventFilter(this);
  view_->folderLabel()->installEventFilter(this);

  connect(view_->sendButton(), &QPushButton::clicked, this, [this] { sendTapped(); });
  connect(view_->stopButton(), &QPushButton::clicked, this, [this] { stopTapped(); });
  view_->inputTextView()->onSubmit = [this] { sendTapped(); };
  // A notice under the list stays until the user does something next.
  connect(view_->inputTextView(), &QPlainTextEdit::textChanged, this, [this] {
    // Emptying the box does not count as an action, since sendTapped clears it from code as well.
    if (!view_->inputTextView()->document()->isEmpty()) clearInputNotice();
  });
  // Typing mode comes first so that the welcome view makes room for the input before the images
  // appear beside it.
  view_->inputTextView()->onImagePaste = [this](std::vector<ChatImage> images) {
    revealInputIfNeeded();
    addPendingImages(std::move(images));
  };
  view_->dropView()->onDropImages = [this](const QMimeData* data) { return receiveImages(data); };
  connect(view_->routingDial(), &RoutingDialView::modeChanged, this,
          [this](RoutingMode mode) { routingModeChangedByUser(mode); });
  connect(view_, &ChatWindowView::folderLabelRightClicked, this,
          [this](const QPoint& p) { folderLabelRightClicked(p); });

  // The drawer speaks in QUuid while the store keeps upper-case text. Each handler converts
  // through idOf because findSession compares the characters exactly; a lower-case id would find
  // nothing.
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

  // The window's size and place as it was left.
  if (const auto saved = env_.defaults->string(geometryKey))
    view_->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));

  // The first drawing comes after all parts exist, because these calls use the runner, the context
  // keeper, the store and the view together.
  drawer->reloadRows();
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  refreshServerStatusBanner();
  // Called for its side effect: it shows or hides the notice that tool checks are off. The answer
  // itself is not needed here.
  commandChecks();
  updateSendEnabled();
}

ChatWindowController::~ChatWindowController() {
  // A tool's command would run on after the window (and hold up the app's
  // exit until its own time-out); so would the background jobs of earlier
  // ones.
  runner_->endToolRuns();
  // The answer is cancelled while the view still stands, because the runner's calls through the
  // host reach into view_.
  runner_->cancelActiveStream(false);
  // The store must not call into the drawer while the window is taken apart.
  if (store_) store_->onChange = nullptr;
  // The view's teardown sends events (hide, child removal) to the widgets
  // this object watches, and its parts may signal as they go: none of it
  // may reach this object, which would look into the half-destroyed view.
  view_->folderLabel()->removeEventFilter(this);
  view_->removeEventFilter(this);
  for (QObject* part : view_->findChildren<QObject*>()) part->disconnect(this);
  view_->disconnect(this);
  // Deleted here rather than later: the members, among them the store and the drawer's source, are
  // destroyed only after this body ends, so the view is gone before the objects it points to.
  delete view_;
  view_ = nullptr;
}

QWidget* ChatWindowController::widget() { return view_; }

// ---------------------------------------------------------------------------
// Small services

std::vector<ChatMessage> ChatWindowController::conversation() const {
  // The caller gets a copy, so changing it does not change the chat. Without an active session it
  // is empty.
  return store_->activeSession ? store_->activeSession->conversation : std::vector<ChatMessage>{};
}

// Replaces the messages in memory only. Nothing is redrawn here, so a caller that wants them on
// screen also needs rebuildMessageList. Without an active session the messages are dropped.
void ChatWindowController::setConversation(std::vector<ChatMessage> messages) {
  if (store_->activeSession) store_->activeSession->conversation = std::move(messages);
}

// The dial on screen is the source of the mode for a turn, not the session. That is why
// syncRoutingDial has to follow a change of session.
RoutingMode ChatWindowController::routingMode() const {
  return view_->routingDial() ? view_->routingDial()->mode() : RoutingMode::allLocal;
}

bool ChatWindowController::isStreaming() const { return runner_->isStreaming(); }
bool ChatWindowController::isCompacting() const { return runner_->isCompacting(); }
long long ChatWindowController::lastPromptTokens() const { return context_->lastPromptTokens(); }
const std::vector<ChatMessage>& ChatWindowController::pendingSteers() const { return runner_->pendingSteers(); }
const std::vector<ChatMessage>& ChatWindowController::pendingQueue() const { return runner_->pendingQueue(); }
std::uint64_t ChatWindowController::turnGeneration() const { return runner_->turnGeneration(); }


// A provider in the environment wins, even when it returns nothing. Otherwise the manifest is
// loaded from the running program's bundle at each call; no copy is kept here, and outside a
// bundle there is none.
std::optional<ModelManifest> ChatWindowController::manifest() const {
  if (env_.manifest) return env_.manifest();
  auto bundle = Bundle::ofRunningProgram();
  if (!bundle) return std::nullopt;
  return loadManifest(*bundle);
}

// The settings are loaded anew at each call, so a change counts from the next call without a
// restart. The notice in the window is set from the same reading, so what is shown and what is
// returned agree.
CommandChecks ChatWindowController::commandChecks() {
  const RouterContext ctx = runner_->routerContext();
  const bool off = chatToolsUnchecked(ctx.loadEnv ? ctx.loadEnv() : loadAppSupportEnv());
  view_->setToolChecksOffNoticeShown(off);
  return off ? CommandChecks::off : CommandChecks::on;
}

// The switch to typing reaches the screen through updateFolderLabel, which ends in
// updateWelcomeVisibility. Once typing mode is on, there is nothing to do again.
void ChatWindowController::revealInputIfNeeded() {
  if (typingMode_) return;
  typingMode_ = true;
  updateFolderLabel();
}

void ChatWindowController::focusInputView() {
  if (auto* input = view_->inputTextView()) input->setFocus(Qt::OtherFocusReason);
}

// A message of images alone gets no body text. The bubble is finalized at once, since a user's
// message is complete when shown.
void ChatWindowController::appendUserBubble(const QString& text, const std::vector<ChatImage>& images) {
  auto* bubble = new ChatBubbleView(ChatBubbleView::Role::user);
  if (!text.isEmpty()) bubble->enqueueBody(text);
  for (const auto& image : images) bubble->addImage(image);
  bubble->finalizeBody();
  view_->addBubble(bubble, true);
}

// The bubble is returned open, not finalized: the runner receives it through Host::newAnswerBubble
// and fills it as the answer comes in.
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
  // A start outranks the primary. If one model still runs while the supervisor reports starting,
  // the banner shows the start and its message, not the running model.
  switch (state.kind) {
    case ServerState::Kind::notRunning:
      // The model a start would run could not start last time: why, as its
      // card and the Server row tell it.
      if (const ServerState told = env_.servers ? env_.servers->reportedState() : state; told.isFailed())
        view_->showStatusBanner(StatusBannerLook::serverFailed, q(told.message));
      else
        view_->showStatusBanner(StatusBannerLook::serverNotRunning);
      break;
    case ServerState::Kind::starting:
      view_->showStatusBanner(StatusBannerLook::serverStarting, q(state.message));
      break;
    // env_.servers needs no null check in this case: a running state can come only from the
    // supervisor or its primary, as a missing supervisor gives notRunning above.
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

// Changes are gathered: three of them before the event loop comes round cause one refresh, which
// reads the state current by then. The argument is therefore not looked at.
void ChatWindowController::serverStateDidChange(const LlamaServerState&) {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the refresh, so that a change arriving during it schedules another one
        // instead of being lost.
        refreshScheduled_ = false;
        refreshServerStatusBanner();
        updateSendEnabled();
      },
      Qt::QueuedConnection);
}

// Send and stop take each other's place, so exactly one of them is set to show. Only streaming
// decides this; a compaction alone leaves the send button in place.
void ChatWindowController::updateSendEnabled() {
  const bool streaming = isStreaming();
  view_->sendButton()->setEnabled(!streaming);
  view_->sendButton()->setVisible(!streaming);
  view_->stopButton()->setVisible(streaming);
}


// ---------------------------------------------------------------------------
// Sending

void ChatWindowController::sendTapped() {
  // Text made only of blanks counts as none, but images without text are enough to send.
  const QString trimmed = view_->inputTextView()->text().trimmed();
  if (trimmed.isEmpty() && pendingImages_.empty()) return;
  clearInputNotice();
  // The images are copied before clearPendingImages empties the list they come from.
  std::vector<ChatImage> kept = pendingImages_;
  view_->inputTextView()->clear();
  clearPendingImages();
  if (handleSlashCommand(trimmed)) return;
  auto [text, found] = extractImagePaths(trimmed);
  // Attached images come first, then those found in the text in the order of their paths. A
  // running answer is no obstacle here: submit is called all the same and the runner deals with
  // it.
  kept.insert(kept.end(), found.begin(), found.end());
  runner_->submit(text, std::move(kept));
}

// For prompts the program sends, unlike sendTapped. While an answer or a compaction runs, the
// prompt is dropped without a word to the caller, so a caller that must get through cancels the
// running answer first, as the welcome cards do.
void ChatWindowController::sendPrompt(const QString& rawText, std::vector<ChatImage> images,
                                      std::optional<QString> queuedFollowUp) {
  const QString trimmed = rawText.trimmed();
  if (trimmed.isEmpty() && images.empty()) return;
  if (isStreaming() || isCompacting()) return;
  if (handleSlashCommand(trimmed)) return;
  auto [text, found] = extractImagePaths(trimmed);
  images.insert(images.end(), found.begin(), found.end());
  runner_->send(text, std::move(images), std::move(queuedFollowUp));
}

// True means the text was a command and must not be sent. An unknown word after the slash returns
// false and goes on as an ordinary message, which is what lets a text such as "/tmp/a.png what is
// this" reach extractImagePaths.
bool ChatWindowController::handleSlashCommand(const QString& rawText) {
  const QString text = rawText.trimmed();
  if (!text.startsWith(QLatin1Char('/'))) return false;
  // Everything after the slash is compared, in lower case. "/Compact now" becomes "compact now"
  // and matches by its prefix, with the rest ignored; "/compacted" does not match, because the
  // prefix includes a blank.
  const QString word = text.mid(1).toLower();
  if (word == QLatin1String("compact") || word.startsWith(QLatin1String("compact "))) {
    auto primary = env_.servers ? env_.servers->primaryInstance() : std::nullopt;
    // Without a primary the compaction is still asked for, at the base port and with no model
    // name.
    const std::uint16_t port = primary ? primary->port : ModelServerSupervisor::basePort;
    std::optional<std::string> model = primary ? std::optional<std::string>(primary->modelName) : std::nullopt;
    runner_->compactNow(port, std::move(model));
    return true;
  }
  // A mode's label must be the whole text after the slash, so further words turn it into an
  // ordinary message. The change goes through the dial, which routingMode() reads.
  for (RoutingMode mode : allRoutingModes()) {
    if (word == q(std::string(routingModeLabel(mode))).toLower()) {
      if (auto* dial = view_->routingDial()) dial->setModeLoudly(mode);
      return true;
    }
  }
  return false;
}

// Returns the text with each readable image's path replaced by "[image: name]", and the images in
// the order they stood in the text.
std::pair<QString, std::vector<ChatImage>> ChatWindowController::extractImagePaths(const QString& text) {
  // A match starts at a slash, runs over characters other than blanks, quotes and angle brackets,
  // and ends in one of the extensions in either case. From "see /tmp/a.PNG, ok" it takes
  // "/tmp/a.PNG" and leaves the comma. A path containing a blank is not matched whole.
  static const QRegularExpression re(QStringLiteral(R"(/[^\s'"<>]+\.(?:png|jpe?g|webp))"),
                                     QRegularExpression::CaseInsensitiveOption);
  std::vector<QRegularExpressionMatch> matches;
  auto it = re.globalMatch(text);
  while (it.hasNext()) matches.push_back(it.next());
  if (matches.empty()) return {text, {}};
  QString out = text;
  std::vector<ChatImage> images;
  // Works from the last match to the first, because a replacement changes the length of the text.
  // In "/a.png and /b.png" the second path starts at 11; replacing the first one's 6 characters by
  // the 14 of "[image: a.png]" beforehand would have moved it to 19. Inserting at the front of the
  // list restores the reading order.
  for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
    const QString path = m->captured(0);
    QFileInfo info(path);
    // A path that names no file, or a file that gives no image, stays in the text as it was typed.
    if (!info.isFile()) continue;
    auto image = ChatImage::fromFile(fs::path(path.toStdString()));
    if (!image) continue;
    images.insert(images.begin(), std::move(*image));
    out.replace(m->capturedStart(0), m->capturedLength(0), QStringLiteral("[image: %1]").arg(info.fileName()));
  }
  return {out, images};
}


bool ChatWindowController::modelSupportsVision(const std::optional<std::string>& modelId) const {
  return runner_->modelSupportsVision(modelId);
}

std::optional<std::uint32_t> ChatWindowController::ctxSize(const std::string& modelName,
                                                            std::optional<std::uint16_t> port) {
  return context_->ctxSize(modelName, port);
}

void ChatWindowController::stopTapped() { runner_->stop(); }

// The callers here pass false when the chat or the window is being left, and true when the user
// turns the routing dial during an answer.
void ChatWindowController::cancelActiveStream(bool stopped) { runner_->cancelActiveStream(stopped); }

// ---------------------------------------------------------------------------
// Images

bool ChatWindowController::receiveImages(const QMimeData* data) {
  std::vector<ChatImage> images = imagesFromMimeData(data);
  // False tells the caller that nothing was taken; the window then stays as it is, without typing
  // mode or a move of the focus.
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

// The index comes from a button's property and is checked against the list as it is now. A stale
// or negative one is ignored.
void ChatWindowController::removePendingImage(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= pendingImages_.size()) return;
  pendingImages_.erase(pendingImages_.begin() + index);
  refreshImagePreview();
}

// The strip is rebuilt from the whole list at each change, so the index on each remove button
// matches its image. After the second of three images is removed, the former third is built anew
// with index 1.
void ChatWindowController::refreshImagePreview() {
  QHBoxLayout* row = view_->imagePreviewRow();
  QWidget* strip = view_->imagePreviewStack();
  if (!row || !strip) return;
  // takeAt hands over the layout item but not the widget in it, so both need their own end. The
  // widget is hidden at once and deleted later, because this can run inside the click of a remove
  // button that is part of it. The stretch at the end of the row has no widget, hence the test.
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
    // Data that does not decode leaves an empty frame, which still has its button and can be
    // removed.
    if (pixmap.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(pendingImages_[i].base64Data)))) {
      // 62 is the 64 of the frame less its border of 1 on each side. A picture of 1240 by 620
      // becomes 62 by 31; one that already fits is not enlarged.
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
    // The sum is 48, which puts the 16 wide button flush with the right edge of the 64 wide frame.
    remove->move(64 - 16 + 2 - 2, 0);
    // The index travels with the button and is read when it is clicked.
    remove->setProperty("tag", static_cast<int>(i));
    connect(remove, &QToolButton::clicked, this, [this, remove] { removePendingImage(remove->property("tag").toInt()); });
    row->addWidget(container);
  }
  // The stretch takes up the free width, so the pictures stay together at the left.
  row->addStretch(1);
}

// ---------------------------------------------------------------------------
// Session UI

std::shared_ptr<ChatSession> ChatWindowController::findSession(const std::string& id) const {
  // Null for an id the store does not hold; the drawer's handlers treat that as nothing to do.
  for (const auto& s : store_->sessions)
    if (s->id == id) return s;
  return nullptr;
}

// Draws whatever session is active in the store, so the caller has to make the right one active
// first.
void ChatWindowController::showEmptyChat(const std::shared_ptr<ChatSession>&) {
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  view_->drawerView()->updateActiveHighlight();
}

void ChatWindowController::drawerDidSelectSession(const std::string& sessionId) {
  // Choosing the chat already open does nothing, and so does not cancel the answer it may be
  // writing.
  if (store_->activeSession && store_->activeSession->id == sessionId) return;
  auto session = findSession(sessionId);
  if (!session) return;
  // Cancelled before the switch: the host reports the store's active session, so after activate()
  // the runner would be pointed at the other chat while still ending this one's answer.
  cancelActiveStream(false);
  // Typing mode belongs to the chat being left. Reset, it lets an empty chat show the welcome view
  // again.
  typingMode_ = false;
  // The compaction threshold looks at this chat's own prompts only.
  context_->resetPromptTokens();
  store_->activate(session);
  rebuildMessageList();
  updateFolderLabel();
  syncRoutingDial();
  view_->drawerView()->updateActiveHighlight();
  // Tests isHidden rather than visibility, because a widget in a window not shown yet is not
  // visible even when nobody hid it. With the welcome view up there is no input to focus.
  if (view_->welcomeView()->isHidden()) focusInputView();
}

void ChatWindowController::drawerDidRequestNewChat() {
  cancelActiveStream(false);
  typingMode_ = false;
  context_->resetPromptTokens();
  store_->newSession(std::nullopt);
  showEmptyChat(store_->activeSession);
}

void ChatWindowController::drawerDidCommitRename(const std::string& sessionId, const std::string& name) {
  if (auto s = findSession(sessionId)) store_->rename(s, name);
}

void ChatWindowController::drawerDidToggleArchive(const std::string& sessionId) {
  auto s = findSession(sessionId);
  if (!s) return;
  // Noted before the toggle, so that the redraw below does not depend on which session is active
  // afterwards.
  const bool wasActive = store_->activeSession && store_->activeSession->id == sessionId;
  // Only the open chat's answer is cancelled; archiving another chat leaves the running answer
  // alone.
  if (wasActive) {
    cancelActiveStream(false);
    context_->resetPromptTokens();
  }
  store_->toggleArchive(s);
  if (wasActive) {
    rebuildMessageList();
    updateFolderLabel();
    syncRoutingDial();
  }
}

// Takes over the folder label for a sentence. Moving the export token on makes a pending export
// timer do nothing; otherwise it would later write the remembered folder text over this notice.
void ChatWindowController::showInputNotice(const QString& notice) {
  ElidedLabel* label = view_->folderLabel();
  if (!label) return;
  // An export notice showing goes: this one stays until the next action.
  ++exportNoticeToken_;
  exportNoticeShown_ = false;
  inputNoticeShown_ = true;
  // A sentence, cut at its tail (at a whole word) where it does not fit.
  label->setElideMode(Qt::ElideRight, true);
  label->setText(notice);
  // The label may cut the sentence, so the tool tip holds all of it. updateFolderLabel removes the
  // tip again.
  label->setToolTip(notice);
  label->setCursor(Qt::ArrowCursor);
  // eventFilter reads this property, so a click on the notice does not open the folder menu.
  label->setProperty("folderMenu", false);
  setFolderLabelColor("secondary");
}

void ChatWindowController::clearInputNotice() {
  // The test keeps ordinary typing from redrawing the label, which would also wipe out an export
  // notice still showing. The flag itself is reset in updateFolderLabel.
  if (!inputNoticeShown_) return;
  updateFolderLabel();
}

void ChatWindowController::drawerDidExportSession(const std::string& sessionId) {
  auto s = findSession(sessionId);
  if (!s) return;
  // A chat with no file yet has nothing to export; that is told on the console only.
  if (!s->fileURL) {
    consoleLine("[CV] export: no fileURL for session " + sessionId);
    return;
  }
  // The folder proposed comes from the environment if it provides one, else from the system's
  // download location. Qt returns an empty path when it cannot tell that location, and then
  // "Downloads" in the home folder is used.
  QString folder;
  if (env_.downloadsDirectory) {
    folder = env_.downloadsDirectory();
  } else {
    folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/Downloads");
  }
  (void)folders::create(fs::path(folder.toStdString()), 0700);
  // The first name free both as a transcript and as JSON lines, so that the
  // dialog's other file type is free too.
  const QString base = q(cleanFileStem(exportStemSource(*s), q(s->id).left(8).toUpper().toStdString()));
  // The number 0 gives the plain name and 1 gives "name (1)". No dot is added here, so the
  // extension has to bring its own.
  const auto named = [&](int n, TranscriptFormat format) {
    return folder + QLatin1Char('/') + base + (n == 0 ? QString() : QStringLiteral(" (%1)").arg(n)) +
           q(std::string(transcriptExtension(format)));
  };
  // Both forms must be free for a number to be taken: if "Plan.jsonl" exists but "Plan.md" does
  // not, the proposal is still "Plan (1).md".
  int n = 0;
  while (QFileInfo::exists(named(n, TranscriptFormat::markdown)) || QFileInfo::exists(named(n, TranscriptFormat::jsonLines)))
    ++n;
  const std::optional<ExportTarget> target = env_.chooseExportFile
                                                 ? env_.chooseExportFile(view_, named(n, TranscriptFormat::markdown))
                                                 : askExportTarget(view_, named(n, TranscriptFormat::markdown));
  if (!target) return;
  // The file type chosen decides the extension: the other one's is
  // replaced, a name without it gets it.
  QString candidate = target->path;
  const QString ext = q(std::string(transcriptExtension(target->format)));
  const QString other = q(std::string(transcriptExtension(
      target->format == TranscriptFormat::markdown ? TranscriptFormat::jsonLines : TranscriptFormat::markdown)));
  // For JSON lines, "Plan.md" loses its ending and becomes "Plan.jsonl". For Markdown, "notes.txt"
  // has neither ending and becomes "notes.txt.md".
  if (candidate.endsWith(other)) candidate.chop(other.size());
  if (!candidate.endsWith(ext)) candidate += ext;
  const QString header = QStringLiteral("Exported %1 from %2")
                             .arg((env_.today ? env_.today() : QDate::currentDate()).toString(Qt::ISODate),
                                  q(s->workingDirectory.empty() ? ChatSession::defaultWorkingDirectory()
                                                                : s->workingDirectory));
  // A failure goes to the console and leaves the folder label untouched; the notice below is for a
  // finished export only.
  if (auto error =
          SessionKeeper::exportTranscript(*s, fs::path(candidate.toStdString()), target->format, header.toStdString())) {
    consoleLine("[CV] export failed: " + *error);
    return;
  }
  consoleLine("[CV] exported session to " + candidate.toStdString());
  ElidedLabel* label = view_->folderLabel();
  if (!label) return;
  // A second export while the notice shows keeps the folder text to restore.
  if (!exportNoticeShown_) exportNoticeRemembered_ = label->text();
  exportNoticeShown_ = true;
  QString shown = candidate;
  // The home folder is compared with its closing slash, so that "/home/me2/x.md" is not taken to
  // lie in "/home/me".
  if (const QString home = QDir::homePath() + QLatin1Char('/'); shown.startsWith(home))
    shown = QStringLiteral("~/") + shown.mid(home.size());
  label->setText(QStringLiteral("\u2705 Exported to ") + shown);
  setRoleColor(label, style::readableText(C::statusOKFg.resolve(label->palette()), label->palette()), "green");
  // Each notice has its own number, and a timer acts only if its number is still the latest. After
  // two exports in a row the first timer finds a newer number and does nothing, so the second
  // notice gets its full time.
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

// "Plan a Trip!" on 5 June with the number 175 gives "plan-a-trip-june-5-00af". The order matters:
// the filter drops capitals and blanks, so lower-casing and the dashes come before it. Letters
// outside a to z are dropped too.
QString ChatWindowController::projectFolderName(const QString& title, const QDate& date, std::uint16_t random) {
  QString name = title.toLower();
  name.replace(QLatin1Char(' '), QLatin1Char('-'));
  static const QRegularExpression drop(QStringLiteral("[^a-z0-9-]"));
  name.remove(drop);
  // The locale is fixed to English, so the month's name does not change with the user's language
  // and stays within plain letters.
  const QString suffix = QLocale(QLocale::English, QLocale::UnitedStates).toString(date, QStringLiteral("MMMM-d")).toLower();
  return name + QLatin1Char('-') + suffix + QLatin1Char('-') + QStringLiteral("%1").arg(random, 4, 16, QLatin1Char('0'));
}

void ChatWindowController::welcomeViewDidSelectSuggestion(const WelcomeSuggestion& suggestion) {
  consoleLine("[CV] welcome suggestion selected: " + suggestion.title.toStdString());
  // Such a card only prepares an empty chat and asks for its folder; no prompt is sent. The chat
  // is shown before the panel opens because the panel blocks until it is answered, and
  // selectRecentFolder accepts a folder only for a chat without messages.
  if (suggestion.needsFolder) {
    cancelActiveStream(false);
    context_->resetPromptTokens();
    if (!isUntouched(store_->activeSession)) store_->newSession(std::nullopt);
    showEmptyChat(store_->activeSession);
    openFolderPanel();
    return;
  }
  // A card with neither a folder to choose nor a prompt does nothing beyond the console line.
  if (!suggestion.prompt) return;
  const QDate today = env_.today ? env_.today() : QDate::currentDate();
  const std::uint16_t random =
      env_.random16 ? env_.random16() : static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(65536));
  const QString path = q(ChatSession::defaultWorkingDirectory()) + QLatin1Char('/') +
                       projectFolderName(suggestion.title, today, random);
  // A failure is only reported; the chat still gets this path as its working directory.
  if (auto made = ensureOwnerOnlyFolder(fs::path(path.toStdString())); !made) {
    consoleLine("[CV] failed to create project folder: " + made.error().message());
  } else {
    consoleLine("[CV] created project folder: " + path.toStdString());
  }
  // The running answer must end before sendPrompt below, which drops its prompt while one is
  // streaming.
  cancelActiveStream(false);
  context_->resetPromptTokens();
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
  // Sent last, when the active chat has its folder and is on screen. The card's second prompt, if
  // it has one, goes along as the queued follow-up.
  sendPrompt(*suggestion.prompt, {}, suggestion.testPrompt);
}

void ChatWindowController::welcomeViewDidRequestBlankChat() {
  // No session is created: the active empty chat stays and only its welcome view gives way.
  // updateWelcomeVisibility then moves the focus to the input.
  typingMode_ = true;
  updateFolderLabel();
}

// Draws the whole list anew from the active session and ends with the welcome view settled and the
// list scrolled to its end. With no session the list is simply empty.
void ChatWindowController::rebuildMessageList() {
  QVBoxLayout* stack = view_->messagesStack();
  if (!stack) return;
  view_->removeAllBubbles();
  // The notice is placed in the layout directly and not through addBubble, so it is looked up by
  // name and removed separately. Otherwise it would remain above the next chat.
  if (auto* old = view_->dropView()->findChild<QLabel*>(QStringLiteral("chat-corrupted-notice"))) {
    stack->removeWidget(old);
    old->deleteLater();
  }
  // The bubbles were just removed, so the runner must not go on writing to the one it had for its
  // answer.
  runner_->forgetAnswerBubble();
  auto session = store_->activeSession;
  if (session && session->isCorrupted) {
    auto* notice = new QLabel(QStringLiteral("\u26a0\ufe0f This session file is corrupted. Some messages may be missing."),
                              view_->dropView());
    notice->setObjectName(QStringLiteral("chat-corrupted-notice"));
    notice->setFont(systemFont(12, QFont::Medium));
    setRoleColor(notice, resolve(TextRole::systemOrange, notice->palette()), "orange");
    stack->insertWidget(0, notice);
  }
  // A lasting empty list for the case of no session. Both sides of the choice below are then
  // existing objects, and no conversation is copied just to be read.
  static const std::vector<ChatMessage> none;
  // Each shown message's bubble is made when the list needs it (the newest
  // at once, older ones as the list is scrolled up): a maker holds what its
  // bubble shows.
  std::vector<ShownMessage> shown = SessionKeeper::shownMessages(session ? session->conversation : none);
  std::vector<ChatWindowView::BubbleMaker> makers;
  makers.reserve(shown.size());
  for (auto& m : shown) {
    std::optional<std::uint32_t> ctx;
    // The context size matters only for an answer stopped by its length, where the note says
    // whether the context was full. For the others it stays unset.
    if (m.answer && m.answer->stopReason == "length" && m.answer->model) ctx = context_->knownCtxSize(*m.answer->model);
    // The message is moved into its maker, so ctx had to be worked out before this line; the entry
    // in shown is not to be read afterwards. The maker owns its message and can run long after
    // this method has returned.
    makers.push_back([m = std::move(m), ctx] { return bubbleFor(m, ctx); });
  }
  view_->setLazyBubbles(std::move(makers));
  // Comes before the scroll because it is what makes the list visible when the chat has messages.
  updateWelcomeVisibility();
  scrollToBottom();
}

void ChatWindowController::updateWelcomeVisibility() {
  // Three states follow. With messages the list shows; without them the welcome view shows, or, in
  // typing mode, neither does and the input takes the focus.
  const bool hasMessages = store_->activeSession && !store_->activeSession->conversation.empty();
  const bool showWelcome = !hasMessages && !typingMode_;
  view_->welcomeView()->setVisible(showWelcome);
  if (showWelcome) view_->welcomeView()->raise();
  view_->scrollView()->setVisible(hasMessages);
  view_->imagePreviewStack()->setVisible(!pendingImages_.empty());
  // The focus is moved through the event loop, after the caller has finished its own changes. It
  // is left alone when the input already has it.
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

// Only "secondary" is told apart; any other name gets the quiet tone. The name is stored on the
// label as given.
void ChatWindowController::setFolderLabelColor(const char* role) {
  ElidedLabel* label = view_->folderLabel();
  const TextRole r = std::string_view(role) == "secondary" ? TextRole::textSecondary : TextRole::textQuiet;
  setRoleColor(label, resolve(r, label->palette()), role);
}

// More than a label update: it also ends an input notice, sets the banner for a missing folder and
// settles the welcome view. Methods that change typingMode_ or the session rely on this call to
// bring the change to the screen.
void ChatWindowController::updateFolderLabel() {
  ElidedLabel* label = view_->folderLabel();
  // The exchange ends the notice and tells whether there was one; only then is there a tool tip to
  // take away.
  if (std::exchange(inputNoticeShown_, false)) label->setToolTip({});
  // Undoes the cut at the end that a notice uses. A path cut in the middle keeps both its start
  // and its last folder readable.
  label->setElideMode(Qt::ElideMiddle);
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
  // With the first message the folder is settled: the label shows the path and offers no menu.
  // Until then it shows just the folder's own name and an invitation to click.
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
    // This property is what lets eventFilter open the menu; the cursor above only hints at it.
    label->setProperty("folderMenu", true);
  }
  updateWelcomeVisibility();
}

// Has to follow a change of the active session. routingMode() reads the dial, so without this the
// next turn would run in the mode of the chat shown before.
void ChatWindowController::syncRoutingDial() {
  if (auto* dial = view_->routingDial())
    dial->setMode(store_->activeSession ? store_->activeSession->routingMode : RoutingMode::allLocal);
}

void ChatWindowController::routingModeChangedByUser(RoutingMode mode) {
  if (auto s = store_->activeSession) {
    s->persistRoutingMode(mode);
    s->routingMode = mode;
  }
  // The answer under way was begun in the old mode, so it is cut off here instead of running on
  // under the new one.
  if (isStreaming()) cancelActiveStream(true);
}

std::vector<std::string> ChatWindowController::loadRecentFolders() const {
  return env_.defaults->stringList(recentFoldersKey);
}

void ChatWindowController::addRecentFolder(const std::string& path) {
  std::vector<std::string> list = loadRecentFolders();
  // The path is removed before it is put in front, so it appears once: adding b to a, b, c gives
  // b, a, c.
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
  list.insert(list.begin(), path);
  // The limit drops the oldest entries, which are at the end.
  if (list.size() > maxRecentFolders) list.resize(maxRecentFolders);
  env_.defaults->setStringList(recentFoldersKey, list);
}

void ChatWindowController::selectRecentFolder(const QString& path) {
  auto s = store_->activeSession;
  // The folder can change only while the chat has no message. The menu and the panel test the
  // same, but the chat may have gained a message while they were open.
  if (!s || !s->conversation.empty()) return;
  s->persistWorkingDirectory(path.toStdString());
  // Records the folder as the session holds it, because makeFolderMenu compares the entries with
  // that same text to set its check mark.
  addRecentFolder(s->workingDirectory);
  typingMode_ = true;
  updateFolderLabel();
  view_->drawerView()->reloadRows();
}

void ChatWindowController::openFolderPanel() {
  auto s = store_->activeSession;
  if (!s || !s->conversation.empty()) return;
  // The folder of a new chat may not exist yet, so the panel starts at the folder for projects
  // instead.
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
  // Cancelling, or an empty choice, leaves the chat's folder as it was.
  if (chosen && !chosen->isEmpty()) selectRecentFolder(*chosen);
}

QMenu* ChatWindowController::makeFolderMenu() {
  auto s = store_->activeSession;
  // Null when there is nothing to choose: no chat, or one with messages. The caller has to check.
  // The menu belongs to the view and is otherwise freed on closing, as folderLabelClicked
  // arranges.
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
  // Unlike the folder menu, this one is also there for a chat with messages, since it changes
  // nothing about the chat.
  if (!s) return nullptr;
  auto* menu = new QMenu(view_);
  const QString path = q(s->workingDirectory);
  QAction* copy = menu->addAction(QStringLiteral("Copy Path"));
  copy->setData(path);
  // The action holds its own copy of the path, so it still copies the right one if another chat
  // becomes active while the menu is open.
  connect(copy, &QAction::triggered, this, [path] { QGuiApplication::clipboard()->setText(path); });
  QAction* open = menu->addAction(QStringLiteral("Open in File Manager"));
  open->setData(path);
  connect(open, &QAction::triggered, this, [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); });
  return menu;
}

void ChatWindowController::folderLabelClicked() {
  QMenu* menu = makeFolderMenu();
  if (!menu) return;
  // popup() returns at once while the menu is still open, so the menu has to delete itself when it
  // closes.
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

void ChatWindowController::windowWillCloseTeardown() {
  // Closing the window ends its tool runs: their commands and the background
  // jobs earlier commands left are killed, as when the window goes.
  runner_->endToolRuns();
  cancelActiveStream(false);
}

// The geometry is binary and the defaults take text, hence base64. The constructor decodes it
// under the same key.
void ChatWindowController::saveGeometry() {
  env_.defaults->setString(geometryKey, view_->saveGeometry().toBase64().toStdString());
}

void ChatWindowController::applicationWillQuit() {
  saveGeometry();
  // The answer is cancelled before the wait, so that a write this sets off is waited for as well.
  cancelActiveStream(false);
  ChatSessionPersistence::waitForWrites();  // the app may end right after
}

bool ChatWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_) {
    if (event->type() == QEvent::Close) {
      // Saved while the window still stands where the user left it. A save still waiting on the
      // timer is thus not needed when the window closes.
      saveGeometry();
      windowWillCloseTeardown();
    } else if (event->type() == QEvent::Show) {
      // A chat opens at its end: before the window is shown its list has
      // no height to scroll in, so it scrolls once the window is laid out.
      // (The call goes with this object.)
      QMetaObject::invokeMethod(this, &ChatWindowController::scrollToBottom, Qt::QueuedConnection);
    } else if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && view_->isVisible()) {
      // A drag sends many moves, and each one restarts the timer, so the place is saved once,
      // after the window has kept still for the set time. Moves of a window not visible yet, as
      // when its old geometry is restored, are not saved.
      if (geometrySave_ == nullptr) {
        geometrySave_ = new QTimer(this);
        geometrySave_->setSingleShot(true);
        geometrySave_->setInterval(env_.keepGeometryAfter);
        connect(geometrySave_, &QTimer::timeout, this, [this] { saveGeometry(); });
      }
      geometrySave_->start();
    } else if (event->type() == QEvent::WindowActivate) {
      if (view_->welcomeView()->isHidden()) focusInputView();
      commandChecks();  // the setting may have changed meanwhile
    }
  } else if (watched == view_->folderLabel() && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Only a left click on a label that offers the menu is taken, and returning true keeps it from
    // the label. A right click passes on and arrives through folderLabelRightClicked.
    if (mouse->button() == Qt::LeftButton && view_->folderLabel()->property("folderMenu").toBool()) {
      folderLabelClicked();
      return true;
    }
  }
  // The window's own events are only watched: they go on to the view, which still closes, moves
  // and activates as usual.
  return QObject::eventFilter(watched, event);
}

}  // namespace fennowl::app::chatui
