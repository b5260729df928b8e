// The controller of the app's one chat window: it owns the session store
// whose active session is the chat on screen, runs the turns (routing, the
// model stream, the tool loop, plan-then-implement, compaction), holds
// messages typed during a turn and follow-ups queued behind it, and answers
// the session drawer and the welcome view. Main thread only.
//
// Every send makes one ChatTurn with a new generation number; every
// continuation (routing result, stream event, tool result, summary) first
// checks that its turn is still the current one. Stop, a session switch and
// closing the window cancel the turn: the classifier is killed and the stream
// aborted, the answer received so far kept; a running tool finishes and its
// result goes only to the turn's own session.
#pragma once

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/router.h"
#include "chatui/chat_turn.h"
#include "chatui/chat_welcome_view.h"
#include "core/manifest.h"
#include "core/services.h"
#include "core/user_defaults.h"
#include "tools/chat_tools.h"
#include "sessions/chat_session.h"
#include "ui/app_windows.h"

class QMimeData;
class QWidget;

namespace fennowl::app::chatui {

class ChatBubbleView;
class ChatWindowView;
class StoreDrawerSource;

// What the window reads from outside; every member has the app's default
// when left empty.
struct ChatWindowEnvironment {
  // The model-server supervisor (held, not owned).
  ModelServerSupervisor* servers = nullptr;
  // Recent folders; none: kept in memory only.
  UserDefaults* defaults = nullptr;
  // The router's context at each decision; none: the app's own.
  std::function<RouterContext()> routerContext;
  // The model manifest; none: the running program's bundle.
  std::function<std::optional<ModelManifest>()> manifest;
  std::function<std::int64_t()> ramGB;
  // The folder the user picks in an open panel (none: cancelled); none: a
  // QFileDialog.
  std::function<std::optional<QString>(QWidget* parent, const QString& startDirectory)> chooseFolder;
  // The Downloads folder; none: the system's, else ~/Downloads.
  std::function<QString()> downloadsDirectory;
  std::function<std::uint16_t()> random16;
  std::function<QDate()> today;
  // How long the export notice stays in the folder label.
  int exportNoticeMs = 3000;
};

class ChatWindowController : public QObject, public ChatWindow {
  Q_OBJECT
 public:
  static constexpr const char* recentFoldersKey = "ChatRecentFolders";
  static constexpr std::size_t maxRecentFolders = 8;
  static constexpr int maxRequestsPerTurn = 200;
  static const std::string& systemPromptTail();
  static const std::string& planningPrompt();
  static const std::string& implementMessage();

  explicit ChatWindowController(ChatWindowEnvironment env, QObject* parent = nullptr);
  ~ChatWindowController() override;

  // ChatWindow
  QWidget* widget() override;
  void refreshServerStatusBanner() override;
  // Refreshes the banner on a later event-loop turn.
  void serverStateDidChange(const LlamaServerState& state) override;

  ChatWindowView* view() const { return view_; }
  ChatSessionStore& sessionStore() { return *store_; }

  // The active session's conversation (empty without one).
  std::vector<ChatMessage> conversation() const;
  void setConversation(std::vector<ChatMessage> messages);
  RoutingMode routingMode() const;
  bool isStreaming() const { return isStreaming_; }
  bool isCompacting() const;
  long long lastPromptTokens() const { return lastPromptTokens_; }
  bool typingMode() const { return typingMode_; }
  const std::vector<ChatImage>& pendingImages() const { return pendingImages_; }
  const std::vector<ChatMessage>& pendingSteers() const { return pendingSteers_; }
  const std::vector<ChatMessage>& pendingQueue() const { return pendingQueue_; }
  // The current turn's generation (0 when idle).
  std::uint64_t turnGeneration() const;

  // Sending.
  void sendTapped();
  void sendPrompt(const QString& text, std::vector<ChatImage> images = {},
                  std::optional<QString> queuedFollowUp = std::nullopt);
  bool handleSlashCommand(const QString& text);
  static std::pair<QString, std::vector<ChatImage>> extractImagePaths(const QString& text);
  bool modelSupportsVision(const std::optional<std::string>& modelId) const;
  void stopTapped();
  void cancelActiveStream(bool stopped = false);
  // The context the compaction goes by: the manifest's size for the model,
  // or the size the server at `port` reported when that is smaller (the
  // server may run with less). Asks the server once per port and model;
  // until it has answered, the manifest's size alone.
  std::optional<std::uint32_t> ctxSize(const std::string& modelName, std::optional<std::uint16_t> port = std::nullopt);

  // Images.
  bool receiveImages(const QMimeData* data);
  void addPendingImages(std::vector<ChatImage> images);
  void clearPendingImages();
  void removePendingImage(int index);

  // Session UI.
  void drawerDidSelectSession(const std::string& sessionId);
  void drawerDidRequestNewChat();
  void drawerDidCommitRename(const std::string& sessionId, const std::string& name);
  void drawerDidToggleArchive(const std::string& sessionId);
  void drawerDidExportSession(const std::string& sessionId);
  void welcomeViewDidSelectSuggestion(const WelcomeSuggestion& suggestion);
  void welcomeViewDidRequestBlankChat();
  void rebuildMessageList();
  void updateFolderLabel();
  void updateWelcomeVisibility();
  void syncRoutingDial();
  void selectRecentFolder(const QString& path);
  void openFolderPanel();
  // The folder menu of the label (built, not shown; the caller owns it).
  class QMenu* makeFolderMenu();
  class QMenu* makeFolderContextMenu();
  void windowWillCloseTeardown();
  void revealInputIfNeeded();
  void focusInputView();

  std::vector<std::string> loadRecentFolders() const;
  void addRecentFolder(const std::string& path);
  static QString tildePath(const QString& path);
  static QString projectFolderName(const QString& title, const QDate& date, std::uint16_t random);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using TurnPtr = std::shared_ptr<ChatTurn>;

  // Sending.
  void steer(const QString& text, std::vector<ChatImage> images);
  void doSend(const QString& text, std::vector<ChatImage> images, std::optional<QString> followUp);
  void doSendAfterCompact(const QString& text, std::vector<ChatImage> images, std::optional<QString> followUp,
                          bool bubbleShown = false);
  void onRoutingDecision(const TurnPtr& t, const RoutingDecision& decision, bool hasImages);
  void beginStream(const TurnPtr& t, std::uint16_t port, const std::string& modelName, bool disableThinking);
  void beginCloudStream(const TurnPtr& t, const RoutingDecision& decision);
  bool isServerHealthy() const;
  bool isCurrent(const TurnPtr& t) const;
  TurnPtr newTurn(ChatTurn::Kind kind);
  RouterContext routerContext() const;
  std::optional<ModelManifest> manifest() const;
  // The Cloud & Routing setting for the tools' commands, read afresh from
  // the app-support pairs; the window's notice follows it.
  CommandChecks commandChecks();

  // The tool loop.
  void runToolLoop(const TurnPtr& t, ChatCompletionClient* stream, std::optional<std::string> fallbackModelName);
  void connectStream(const TurnPtr& t, ChatCompletionClient* stream);
  void startRequest(const TurnPtr& t);
  void onStreamEvent(const TurnPtr& t, const ChatStreamEvent& event);
  void onStreamEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error);
  // `lines` holds the tool lines of the calls run so far, one per call.
  void runNextTool(const TurnPtr& t, std::size_t index, std::shared_ptr<std::vector<QString>> lines);
  void afterRequest(const TurnPtr& t);
  void leaveLoop(const TurnPtr& t, bool limitReached);
  void finishStream(const TurnPtr& t, const std::optional<std::string>& text);
  // Records an answer with the model, stop reason and counts it carries.
  void recordAnswer(const TurnPtr& t, ChatMessage message);
  bool drainPendingSteers(const TurnPtr& t);
  bool drainPendingQueue(const TurnPtr& t);
  void record(const TurnPtr& t, ChatMessage message, const std::optional<std::string>& model = {},
              const std::optional<std::string>& stopReason = {}, long long promptTokens = 0,
              long long completionTokens = 0);
  // Finalises the bubble of an answer the turn continues after.
  void settleAnswerBubble(const TurnPtr& t);
  // A new assistant bubble for the turn's next answer.
  ChatBubbleView* freshAssistantBubble(const TurnPtr& t);

  // Plan-then-implement.
  void runRPLITurn(const TurnPtr& t, const std::string& prompt);
  void onPlanDecision(const TurnPtr& t, const RoutingDecision& decision);
  void planEnded(const TurnPtr& t, bool cancelled, std::optional<QString> error);

  // Compaction.
  void runCompaction(std::uint16_t port, std::optional<std::string> modelName, std::function<void()> then);
  void compactionEnded(const TurnPtr& t, std::optional<std::string> summary, std::size_t snapshotSize);
  void endCompaction(const TurnPtr& t);

  // Views.
  void appendUserBubble(const QString& text, const std::vector<ChatImage>& images);
  ChatBubbleView* appendAssistantBubble();
  void scrollToBottom();
  void throttledScrollToBottom();
  void updateSendEnabled();
  void refreshImagePreview();
  void routingModeChangedByUser(RoutingMode mode);
  void folderLabelClicked();
  void folderLabelRightClicked(const QPoint& globalPos);
  std::shared_ptr<ChatSession> findSession(const std::string& id) const;
  void showEmptyChat(const std::shared_ptr<ChatSession>& session);
  void setFolderLabelColor(const char* role);

  ChatWindowEnvironment env_;
  std::unique_ptr<UserDefaults> ownDefaults_;
  std::unique_ptr<ChatSessionStore> store_;
  std::unique_ptr<StoreDrawerSource> drawerSource_;
  ChatWindowView* view_ = nullptr;

  TurnPtr turn_;
  // The encoded messages of the last requests, shared by the turns' streams.
  std::shared_ptr<MessageEncodingCache> encodingCache_ = std::make_shared<MessageEncodingCache>();
  std::uint64_t nextGeneration_ = 1;
  int toolsRunning_ = 0;  // tool runs of this window on their threads
  // Tool runs still on their pool threads; each has handed its result on
  // (posted to this object) once the count no longer includes it.
  std::shared_ptr<std::atomic<int>> toolThreads_ = std::make_shared<std::atomic<int>>(0);
  bool isStreaming_ = false;
  long long lastPromptTokens_ = 0;
  // The context size a server reported, by the port and model it was asked
  // for (none: it did not tell), and the request under way.
  struct ServerContext {
    std::uint16_t port = 0;
    std::string model;
    std::optional<std::uint32_t> size;
    bool answered = false;
  };
  ServerContext serverContext_;
  std::unique_ptr<ChatCompletionClient> contextProbe_;
  bool typingMode_ = false;
  std::vector<ChatImage> pendingImages_;
  std::vector<ChatMessage> pendingSteers_;
  std::vector<ChatMessage> pendingQueue_;
  QPointer<ChatBubbleView> activeAssistantBubble_;
  bool refreshScheduled_ = false;
  std::uint64_t exportNoticeToken_ = 0;
  bool exportNoticeShown_ = false;
  QString exportNoticeRemembered_;
};

}  // namespace fennowl::app::chatui
