// The session drawer: the chat window's left-hand panel. It lists the chat
// sessions, searches them, starts a new chat, reveals archived sessions and
// lets the user select, rename, archive or export one. It owns no session
// data and performs none of these itself: it reads the sessions through a
// ChatDrawerSource and reports every request through its signals.
#pragma once

#include "ui/style.h"

#include <QHash>
#include <QString>
#include <QUuid>
#include <optional>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QLabel;

namespace fennowl::app::chatui {

class ElidedLabel;

// What a row shows of a session.
struct DrawerSession {
  QUuid id;
  QString name;         // the stored name (the rename field starts with it)
  QString displayName;  // the name as listed
  QString folderName;   // last component of the working folder
  bool archived = false;
};

// What the drawer reads of the session store.
class ChatDrawerSource {
 public:
  virtual ~ChatDrawerSource() = default;
  // The sessions to list for a search text (used as typed, untrimmed): the
  // non-archived ones, or all while archived ones are shown, in store
  // order, narrowed by the store's search rule.
  virtual std::vector<DrawerSession> filtered(const QString& search) const = 0;
  // Whether any session at all is archived.
  virtual bool hasArchived() const = 0;
  virtual std::optional<QUuid> activeSessionId() const = 0;
  virtual bool showArchived() const = 0;
  virtual void setShowArchived(bool show) = 0;
};

// A source over a plain list, searched by name (case-insensitive
// substring); for tests and screenshots until the store is wired in.
class ListDrawerSource : public ChatDrawerSource {
 public:
  std::vector<DrawerSession> sessions;
  std::optional<QUuid> active;
  bool showArchivedFlag = false;

  std::vector<DrawerSession> filtered(const QString& search) const override;
  bool hasArchived() const override;
  std::optional<QUuid> activeSessionId() const override { return active; }
  bool showArchived() const override { return showArchivedFlag; }
  void setShowArchived(bool show) override { showArchivedFlag = show; }
};

// One listed session: name and folder, or the inline rename editor.
class ChatSessionRowView : public QWidget {
  Q_OBJECT
 public:
  // The accent's strength behind a selected and a hovered row.
  static constexpr float kActiveTint = 0.15f;
  static constexpr float kHoverTint = 0.08f;
  ChatSessionRowView(const DrawerSession& session, bool isActive, QWidget* parent = nullptr);

  const DrawerSession& session() const { return session_; }
  bool isActive() const { return isActive_; }
  bool isHovered() const { return isHovered_; }
  bool isRenaming() const { return isRenaming_; }
  void setActive(bool active);
  void beginRename();
  // The context menu for the row, or none while renaming. The caller owns
  // it.
  QMenu* makeContextMenu();
  // The row's background as painted now (transparent when plain).
  QColor backgroundColor() const;

  ElidedLabel* nameLabel() const { return nameLabel_; }
  ElidedLabel* folderLabel() const { return folderLabel_; }
  QLineEdit* renameField() const { return renameField_; }
  QToolButton* renameCheckButton() const { return renameCheckBtn_; }
  QToolButton* renameCancelButton() const { return renameCancelBtn_; }
  QWidget* contentStack() const { return contentStack_; }
  QWidget* renameStack() const { return renameStack_; }

 public Q_SLOTS:
  void renameCommitted();
  void renameCancelled();

 Q_SIGNALS:
  void selected();
  void commitRename(const QString& name);
  void toggleArchive();
  void exportTranscript();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void endRename();
  void applyActiveStyle();

  DrawerSession session_;
  ElidedLabel* nameLabel_ = nullptr;
  ElidedLabel* folderLabel_ = nullptr;
  bool isActive_ = false;
  bool isHovered_ = false;
  QLineEdit* renameField_ = nullptr;
  QToolButton* renameCheckBtn_ = nullptr;
  QToolButton* renameCancelBtn_ = nullptr;
  QLabel* renameActionsLabel_ = nullptr;
  QWidget* contentStack_ = nullptr;
  QWidget* renameStack_ = nullptr;
  bool isRenaming_ = false;
};

class ChatDrawerView : public AppearanceAwareView {
  Q_OBJECT
 public:
  // The source is held, not owned, and must outlive the drawer.
  explicit ChatDrawerView(ChatDrawerSource* source, QWidget* parent = nullptr);

  // Rebuilds the list from the source.
  void reloadRows();
  // Marks the row of the source's active session.
  void updateActiveHighlight();

  QLineEdit* searchField() const { return searchField_; }
  QPushButton* newChatButton() const { return newChatButton_; }
  QCheckBox* showArchivedButton() const { return showArchivedButton_; }
  QScrollArea* scrollArea() const { return scrollView_; }
  // The rows of the last reload, in list order.
  std::vector<ChatSessionRowView*> rows() const;
  ChatSessionRowView* row(const QUuid& id) const { return rowViews_.value(id, nullptr); }

 Q_SIGNALS:
  void sessionSelected(const QUuid& id);
  void newChatRequested();
  void renameCommitted(const QUuid& id, const QString& name);
  void archiveToggled(const QUuid& id);
  void exportRequested(const QUuid& id);

 private:
  void buildUI();
  void toggleShowArchived(bool on);

  ChatDrawerSource* source_;
  QLineEdit* searchField_ = nullptr;
  QPushButton* newChatButton_ = nullptr;
  QCheckBox* showArchivedButton_ = nullptr;
  QVBoxLayout* sessionStack_ = nullptr;
  QScrollArea* scrollView_ = nullptr;
  QWidget* documentView_ = nullptr;
  QHash<QUuid, ChatSessionRowView*> rowViews_;
};

// "chat-session-row-" and the id in upper-case hexadecimal with hyphens.
QString sessionRowIdentifier(const QUuid& id);

}  // namespace fennowl::app::chatui
