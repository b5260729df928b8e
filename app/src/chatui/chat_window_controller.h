// The controller of the app's one chat window: it owns the session store
// whose active session is the chat on screen, wires the window's views to
// the turns (TurnRunner: routing, the model stream, the tool loop,
// plan-then-implement, compaction) and to what the model is sent
// (ContextKeeper), shows a chat as its session keeps it (SessionKeeper),
// holds the images attached to the next message, and answers the session
// drawer, the folder label and the welcome view. Main thread only.
#pragma once

#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/router.h"
#include "chatui/chat_welcome_view.h"
#include "core/manifest.h"
#include "core/services.h"
#include "core/user_defaults.h"
#include "tools/chat_tools.h"
#include "sessions/chat_session.h"
#include "sessions/transcript.h"
#include "ui/app_windows.h"

class QMimeData;
class QWidget;

class QTimer;

namespace fennowl::app::chatui {

class ChatBubbleView;
class ChatWindowView;
class ContextKeeper;
class StoreDrawerSource;
class TurnRunner;

// Where an export goes and in which form.
struct ExportTarget {
  QString path;
  TranscriptFormat format = TranscriptFormat::markdown;
};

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
  // The file an export writes and its form, picked in a save dialog that
  // starts at `suggested` (a free Markdown name in the Downloads folder;
  // none: cancelled); none: a QFileDialog.
  std::function<std::optional<ExportTarget>(QWidget* parent, const QString& suggested)> chooseExportFile;
  // The Downloads folder; none: the system's, else ~/Downloads.
  std::function<QString()> downloadsDirectory;
  std::function<std::uint16_t()> random16;
  std::function<QDate()> today;
  // How long the export notice stays in the folder label.
  int exportNoticeMs = 3000;
  // How long after a move or resize of the window its place is kept.
  std::chrono::milliseconds keepGeometryAfter{1000};
  // How often an answer that streams is kept beside its chat's file (a
  // crash loses at most what arrived since).
  std::chrono::milliseconds keepAnswerEvery{2000};
};

class ChatWindowController : public QObject, public ChatWindow {
  Q_OBJECT
 public:
  static constexpr const char* recentFoldersKey = "ChatRecentFolders";
  static constexpr std::size_t maxRecentFolders = 8;
  // The window's geometry as it was last closed (Qt's saved form, Base64).
  static constexpr const char* geometryKey = "ChatWindowGeometry";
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
  void applicationWillQuit() override;

  ChatWindowView* view() const { return view_; }
  ChatSessionStore& sessionStore() { return *store_; }

  // The active session's conversation (empty without one).
  std::vector<ChatMessage> conversation() const;
  void setConversation(std::vector<ChatMessage> messages);
  RoutingMode routingMode() const;
  bool isStreaming() const;
  bool isCompacting() const;
  long long lastPromptTokens() const;
  bool typingMode() const { return typingMode_; }
  const std::vector<ChatImage>& pendingImages() const { return pendingImages_; }
  const std::vector<ChatMessage>& pendingSteers() const;
  const std::vector<ChatMessage>& pendingQueue() const;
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
  void saveGeometry();
  void revealInputIfNeeded();
  void focusInputView();

  std::vector<std::string> loadRecentFolders() const;
  void addRecentFolder(const std::string& path);
  static QString tildePath(const QString& path);
  static QString projectFolderName(const QString& title, const QDate& date, std::uint16_t random);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Host;

  std::optional<ModelManifest> manifest() const;
  // The Cloud & Routing setting for the tools' commands, read afresh from
  // the app-support pairs; the window's notice follows it.
  CommandChecks commandChecks();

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
  // A notice in the folder label, just above the composer: it stays until
  // the next action (typing, a send, another chat), which brings back the
  // folder.
  void showInputNotice(const QString& notice);
  void clearInputNotice();

  ChatWindowEnvironment env_;
  std::unique_ptr<UserDefaults> ownDefaults_;
  std::unique_ptr<ChatSessionStore> store_;
  std::unique_ptr<StoreDrawerSource> drawerSource_;
  ChatWindowView* view_ = nullptr;

  std::unique_ptr<ContextKeeper> context_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<TurnRunner> runner_;
  bool typingMode_ = false;
  std::vector<ChatImage> pendingImages_;
  bool refreshScheduled_ = false;
  std::uint64_t exportNoticeToken_ = 0;
  bool exportNoticeShown_ = false;
  QString exportNoticeRemembered_;
  bool inputNoticeShown_ = false;
  // A move or resize is kept a second after the last one (`keepGeometryAfter`):
  // a window the app was killed with still opens where it was left.
  QTimer* geometrySave_ = nullptr;
};

}  // namespace fennowl::app::chatui
