/*
 * Builds the drawer's list of sessions and handles what the user does on it. Each reload asks the
 * source for the sessions matching the search text and replaces the row widgets with new ones. A
 * row keeps its own copy of its session, swaps between a label view and a rename editor, and only
 * signals what was asked for. The drawer adds the session id to those signals and passes them on;
 * a changed name or archive state shows once the rows are reloaded from the source.
 */
#include "chatui/chat_drawer_view.h"

#include "chatui/chat_theme.h"
#include "chatui/elided_label.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace fennowl::app::chatui {

namespace C = style::Colors;
using style::Spacing;

QString sessionRowIdentifier(const QUuid& id) {
  return QStringLiteral("chat-session-row-") + id.toString(QUuid::WithoutBraces).toUpper();
}

// ---------------------------------------------------------------------------
// ListDrawerSource

std::vector<DrawerSession> ListDrawerSource::filtered(const QString& search) const {
  // The archived test comes first, so a search does not bring up a hidden archived session. An
  // empty search keeps the rest; otherwise a match in either the listed name or the folder is
  // enough: "doc" finds a chat called "Docs plan" and one in the folder "mydocs".
  std::vector<DrawerSession> out;
  for (const auto& s : sessions) {
    if (s.archived && !showArchivedFlag) continue;
    if (!search.isEmpty() && !s.displayName.contains(search, Qt::CaseInsensitive) &&
        !s.folderName.contains(search, Qt::CaseInsensitive))
      continue;
    out.push_back(s);
  }
  return out;
}

bool ListDrawerSource::hasArchived() const {
  return std::any_of(sessions.begin(), sessions.end(), [](const DrawerSession& s) { return s.archived; });
}

// ---------------------------------------------------------------------------
// ChatSessionRowView

ChatSessionRowView::ChatSessionRowView(const DrawerSession& session, bool isActive, QWidget* parent)
    : QWidget(parent), session_(session), isActive_(isActive) {
  // Makes Qt repaint the row when the pointer enters or leaves it.
  setAttribute(Qt::WA_Hover);
  setAccessibleName(session.displayName);
  // A click gives the row the keyboard focus, while Tab passes it by.
  setFocusPolicy(Qt::ClickFocus);

  nameLabel_ = new ElidedLabel(Qt::ElideRight, this);
  nameLabel_->setText(session.displayName);
  // A name shortened for the row ("...") shows whole as the tool tip.
  const QString wholeName = session.name.trimmed();
  // Three conditions keep the tool tip to names that were really cut. "Plan the rel..." without
  // its last three characters begins "Plan the release", so the whole name is shown; a name that
  // itself ends in "..." equals its listed form and gets no tip.
  if (session.displayName.endsWith(QLatin1String("...")) && wholeName != session.displayName &&
      wholeName.startsWith(session.displayName.chopped(3)))
    nameLabel_->setToolTip(wholeName);
  nameLabel_->setFont(systemFont(13, QFont::DemiBold));
  style::bindColor(nameLabel_, QPalette::WindowText, C::textPrimary);

  folderLabel_ = new ElidedLabel(Qt::ElideMiddle, this);
  folderLabel_->setText(QStringLiteral("\U0001F4C1 ") + session.folderName);
  // No colour is bound to this label, unlike the name: applyActiveStyle picks it from the row's
  // state.
  folderLabel_->setFont(monoFont(11));

  contentStack_ = new QWidget(this);
  auto* content = new QVBoxLayout(contentStack_);
  content->setContentsMargins(px(Spacing::md), px(Spacing::md), px(Spacing::md), px(Spacing::md));
  content->setSpacing(3);
  content->addWidget(nameLabel_);
  content->addWidget(folderLabel_);

  renameField_ = new QLineEdit(this);
  renameField_->setObjectName(QStringLiteral("chat-rename-field"));
  renameField_->setFont(systemFont(13, QFont::DemiBold));
  renameField_->setText(session.name);
  renameField_->setFixedHeight(22);
  // The field has the focus while renaming, so the row sees its Escape key through this filter.
  renameField_->installEventFilter(this);
  // Return and the check button share one slot, whose isRenaming_ test makes a second trigger
  // harmless.
  connect(renameField_, &QLineEdit::returnPressed, this, &ChatSessionRowView::renameCommitted);

  renameCheckBtn_ = new QToolButton(this);
  renameCheckBtn_->setObjectName(QStringLiteral("chat-rename-save"));
  renameCheckBtn_->setText(QStringLiteral("\u2713"));
  renameCheckBtn_->setAccessibleName(QStringLiteral("Save"));
  renameCheckBtn_->setAutoRaise(true);
  renameCheckBtn_->setFixedWidth(18);
  style::bindColor(renameCheckBtn_, QPalette::ButtonText, style::DynamicColor(style::SystemColor::systemGreen));
  connect(renameCheckBtn_, &QToolButton::clicked, this, &ChatSessionRowView::renameCommitted);

  renameCancelBtn_ = new QToolButton(this);
  renameCancelBtn_->setObjectName(QStringLiteral("chat-rename-cancel"));
  renameCancelBtn_->setText(QStringLiteral("\u2715"));
  renameCancelBtn_->setAccessibleName(QStringLiteral("Cancel"));
  renameCancelBtn_->setAutoRaise(true);
  renameCancelBtn_->setFixedWidth(18);
  style::bindColor(renameCancelBtn_, QPalette::ButtonText, C::textSecondary);
  connect(renameCancelBtn_, &QToolButton::clicked, this, &ChatSessionRowView::renameCancelled);

  renameActionsLabel_ = new QLabel(QStringLiteral("\u21A9 Save  \u00B7  \u21BA Cancel"), this);
  renameActionsLabel_->setFont(systemFont(10));
  style::bindColor(renameActionsLabel_, QPalette::WindowText, C::textQuiet);

  renameStack_ = new QWidget(this);
  auto* rename = new QVBoxLayout(renameStack_);
  rename->setContentsMargins(px(Spacing::md), px(Spacing::sm), px(Spacing::md), px(Spacing::sm));
  rename->setSpacing(2);
  auto* editorRow = new QHBoxLayout();
  editorRow->setSpacing(4);
  editorRow->addWidget(renameField_, 1);
  editorRow->addWidget(renameCheckBtn_);
  editorRow->addWidget(renameCancelBtn_);
  rename->addLayout(editorRow);
  rename->addWidget(renameActionsLabel_);
  renameStack_->hide();

  // One of the two stacks shows at a time, each with its own insets.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(contentStack_);
  outer->addWidget(renameStack_);
  // Comes last because it reads and sets the palette of folderLabel_, which must exist by then.
  applyActiveStyle();
}

void ChatSessionRowView::applyActiveStyle() {
  // Readable on the row as it is drawn: plain, hovered or selected (the
  // accent's tints over what is behind the drawer).
  std::vector<QColor> backgrounds = style::textBackgrounds(palette());
  // Loops over a copy, since push_back on the vector being walked would invalidate the iterators.
  // Each plain background gains a hover and a selected version, so two backgrounds become six, and
  // the one text colour has to be readable on all of them.
  for (const QColor& behind : std::vector<QColor>(backgrounds)) {
    for (const bool active : {false, true}) {
      QColor tint = palette().color(QPalette::Highlight);
      tint.setAlphaF(active ? kActiveTint : kHoverTint);
      backgrounds.push_back(style::over(tint, behind));
    }
  }
  QPalette pal = folderLabel_->palette();
  pal.setColor(QPalette::WindowText,
               style::readableOn((isActive_ ? C::textSecondary : C::textQuiet).resolve(palette()), backgrounds));
  // This changes the label's palette, not the row's, so it does not come back here through
  // changeEvent.
  folderLabel_->setPalette(pal);
  update();
}

// The folder colour is computed from the palette and stored, so it must be worked out again when
// the palette changes, as on a switch between light and dark.
void ChatSessionRowView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyActiveStyle();
}

// Selection wins over hover, so a selected row looks the same under the pointer. The tint is the
// palette's highlight colour at 15 percent (alpha about 38 of 255) or 8 percent (about 20).
QColor ChatSessionRowView::backgroundColor() const {
  QColor accent = palette().color(QPalette::Highlight);
  if (isActive_) {
    accent.setAlphaF(kActiveTint);
    return accent;
  }
  if (isHovered_) {
    accent.setAlphaF(kHoverTint);
    return accent;
  }
  return Qt::transparent;
}

void ChatSessionRowView::paintEvent(QPaintEvent*) {
  QColor bg = backgroundColor();
  // A plain row paints nothing and lets the drawer's background show through.
  if (bg.alpha() == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(rect()), 8, 8);
}

void ChatSessionRowView::setActive(bool active) {
  isActive_ = active;
  applyActiveStyle();
}

// A left press is consumed even while renaming, when it selects nothing, so a click beside the
// editor neither switches chats nor reaches the parent. Other buttons take the default path.
void ChatSessionRowView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    if (!isRenaming_) Q_EMIT selected();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

QMenu* ChatSessionRowView::makeContextMenu() {
  if (isRenaming_) return nullptr;
  auto* menu = new QMenu(this);
  QAction* rename = menu->addAction(QStringLiteral("Rename"));
  rename->setObjectName(QStringLiteral("chat-session-rename"));
  connect(rename, &QAction::triggered, this, &ChatSessionRowView::beginRename);
  // The wording follows the row's copy of the session, taken when the row was built; the signal is
  // the same either way and carries no target state.
  QAction* archive = menu->addAction(session_.archived ? QStringLiteral("Un-archive") : QStringLiteral("Archive"));
  archive->setObjectName(QStringLiteral("chat-session-archive"));
  connect(archive, &QAction::triggered, this, &ChatSessionRowView::toggleArchive);
  menu->addSeparator();
  QAction* exportAction = menu->addAction(QStringLiteral("Export Transcript"));
  exportAction->setObjectName(QStringLiteral("chat-session-export"));
  connect(exportAction, &QAction::triggered, this, &ChatSessionRowView::exportTranscript);
  return menu;
}

void ChatSessionRowView::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();  // ignored completely while renaming
  QMenu* menu = makeContextMenu();
  if (menu == nullptr) return;
  // popup returns at once, so the menu has to delete itself when it closes; otherwise each right
  // click would leave one more menu as a child of the row.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->popup(event->globalPos());
}

// Starts from the stored name, not the listed one, so that saving cannot write a shortened "..."
// form back. The field is filled anew each time, which drops text left from a cancelled edit.
void ChatSessionRowView::beginRename() {
  isRenaming_ = true;
  renameField_->setText(session_.name);
  contentStack_->hide();
  renameStack_->show();
  // Focus is asked for only when the row is on screen.
  if (window() != nullptr && isVisible()) renameField_->setFocus(Qt::OtherFocusReason);
  renameField_->selectAll();
}

void ChatSessionRowView::endRename() {
  isRenaming_ = false;
  renameStack_->hide();
  contentStack_->show();
}

// Leaves the editor before signalling, because a listener may reload the drawer and take this row
// out of it. The signal is therefore the last step. The text is trimmed first: "  Plan " is sent
// as "Plan", while a blank or unchanged name just closes the editor. The labels keep the old name
// until a reload builds a new row.
void ChatSessionRowView::renameCommitted() {
  if (!isRenaming_) return;
  const QString name = renameField_->text().trimmed();
  endRename();
  if (!name.isEmpty() && name != session_.name) Q_EMIT commitRename(name);
}

void ChatSessionRowView::renameCancelled() {
  if (isRenaming_) endRename();
}

// Catches an Escape that reaches the row itself, for example one passed up by a focused child that
// did not use it. The rename field's own Escape is taken earlier, in eventFilter.
void ChatSessionRowView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && isRenaming_) {
    renameCancelled();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ChatSessionRowView::eventFilter(QObject* watched, QEvent* event) {
  // Escape in the rename field cancels the rename.
  if (watched == renameField_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && isRenaming_) {
    renameCancelled();
    // True stops the event here, so the field does not handle the same key as well.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ChatSessionRowView::enterEvent(QEnterEvent* event) {
  isHovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void ChatSessionRowView::leaveEvent(QEvent* event) {
  isHovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

// ---------------------------------------------------------------------------
// ChatDrawerView

ChatDrawerView::ChatDrawerView(ChatDrawerSource* source, QWidget* parent)
    : AppearanceAwareView(parent), source_(source) {
  // The order matters: reloadRows reads the search field and fills the layout that buildUI
  // creates. The search signal is connected last, so the list is first filled exactly once.
  buildUI();
  reloadRows();
  connect(searchField_, &QLineEdit::textChanged, this, [this] { reloadRows(); });
}

void ChatDrawerView::buildUI() {
  setObjectName(QStringLiteral("chat-drawer"));
  setDynamicBackground(C::chatSidebarBg);

  searchField_ = new QLineEdit(this);
  searchField_->setPlaceholderText(QStringLiteral("Search chats..."));
  searchField_->setFont(systemFont(13));
  searchField_->setClearButtonEnabled(true);
  searchField_->setObjectName(QStringLiteral("chat-drawer-search"));

  newChatButton_ = new QPushButton(QStringLiteral("+ New Chat"), this);
  newChatButton_->setFont(systemFont(13, QFont::Medium));
  newChatButton_->setObjectName(QStringLiteral("chat-drawer-new-chat"));
  newChatButton_->setMinimumWidth(80);
  connect(newChatButton_, &QPushButton::clicked, this, &ChatDrawerView::newChatRequested);

  showArchivedButton_ = new QCheckBox(QStringLiteral("Show archived"), this);
  showArchivedButton_->setFont(systemFont(11));
  showArchivedButton_->setObjectName(QStringLiteral("chat-drawer-show-archived"));
  connect(showArchivedButton_, &QCheckBox::toggled, this, &ChatDrawerView::toggleShowArchived);
  // Hidden until reloadRows finds an archived session in the source.
  showArchivedButton_->hide();

  documentView_ = new FlippedView();
  documentView_->setAutoFillBackground(false);
  sessionStack_ = new QVBoxLayout(documentView_);
  sessionStack_->setSpacing(px(Spacing::xs));
  sessionStack_->setContentsMargins(px(Spacing::md), px(Spacing::md), px(Spacing::md), px(Spacing::md));
  // This stretch stays the last item and takes up spare height, which keeps a short list at the
  // top. Rows are inserted before it.
  sessionStack_->addStretch(1);

  scrollView_ = new QScrollArea(this);
  scrollView_->setFrameShape(QFrame::NoFrame);
  // The list takes the width of the viewport. With the horizontal scroll bar off, long names are
  // elided instead of scrolled.
  scrollView_->setWidgetResizable(true);
  scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollView_->setWidget(documentView_);
  scrollView_->viewport()->setAutoFillBackground(false);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, px(Spacing::lg), 0, 0);
  outer->setSpacing(0);
  auto* top = new QHBoxLayout();
  top->setContentsMargins(px(Spacing::md), 0, px(Spacing::md), 0);
  top->setSpacing(px(Spacing::md));
  top->addWidget(searchField_, 1);
  top->addWidget(newChatButton_);
  outer->addLayout(top);
  outer->addSpacing(px(Spacing::xs));
  // The check box keeps its place when hidden.
  auto* archivedRow = new QWidget(this);
  auto* archivedLayout = new QHBoxLayout(archivedRow);
  archivedLayout->setContentsMargins(px(Spacing::md), 0, px(Spacing::md), 0);
  archivedLayout->addWidget(showArchivedButton_);
  archivedLayout->addStretch(1);
  // The row's height is fixed from the size hint, so the list below does not jump when the check
  // box appears or goes.
  archivedRow->setFixedHeight(showArchivedButton_->sizeHint().height());
  outer->addWidget(archivedRow);
  outer->addSpacing(px(Spacing::sm));
  outer->addWidget(scrollView_, 1);
}

// The source must have the new setting before the reload, as its filter depends on it.
void ChatDrawerView::toggleShowArchived(bool on) {
  source_->setShowArchived(on);
  reloadRows();
}

// Reads the layout because the hash of rows has no order. The stretch item has no widget, so the
// cast gives null and it is skipped.
std::vector<ChatSessionRowView*> ChatDrawerView::rows() const {
  std::vector<ChatSessionRowView*> out;
  for (int i = 0; i < sessionStack_->count(); ++i) {
    if (auto* row = qobject_cast<ChatSessionRowView*>(sessionStack_->itemAt(i)->widget())) out.push_back(row);
  }
  return out;
}

void ChatDrawerView::reloadRows() {
  // The rows are copied out of the source before any widget is touched.
  const std::vector<DrawerSession> sessions = source_->filtered(searchField_->text());
  showArchivedButton_->setVisible(source_->hasArchived());

  // Rows may be asked to go from inside one of their own signals (a rename
  // that reloads the list): they leave the tree now and are deleted later.
  for (ChatSessionRowView* row : rows()) {
    // rows() returned a separate list, so taking items out of the layout does not disturb this
    // loop.
    sessionStack_->removeWidget(row);
    row->hide();
    row->setParent(nullptr);
    row->deleteLater();
  }
  // The old rows are about to be deleted; clearing the hash keeps row() and updateActiveHighlight
  // from handing out or using their pointers.
  rowViews_.clear();

  const std::optional<QUuid> active = source_->activeSessionId();
  int index = 0;
  for (const DrawerSession& s : sessions) {
    auto* row = new ChatSessionRowView(s, active && *active == s.id, documentView_);
    row->setObjectName(sessionRowIdentifier(s.id));
    // The lambdas capture the id by value, since s refers into a local vector that is gone by the
    // time a row signals.
    const QUuid id = s.id;
    connect(row, &ChatSessionRowView::selected, this, [this, id] { Q_EMIT sessionSelected(id); });
    connect(row, &ChatSessionRowView::commitRename, this,
            [this, id](const QString& name) { Q_EMIT renameCommitted(id, name); });
    connect(row, &ChatSessionRowView::toggleArchive, this, [this, id] { Q_EMIT archiveToggled(id); });
    connect(row, &ChatSessionRowView::exportTranscript, this, [this, id] { Q_EMIT exportRequested(id); });
    // Counting up from 0 puts the rows in the source's order ahead of the stretch: after three
    // rows the stretch is item 3.
    sessionStack_->insertWidget(index++, row);
    rowViews_.insert(s.id, row);
  }
}

// Restyles the existing rows without rebuilding them, so the scroll position and an open rename
// editor stay as they are. With no active session every row is unmarked. It knows only the rows of
// the last reload, so a newly added session needs reloadRows.
void ChatDrawerView::updateActiveHighlight() {
  const std::optional<QUuid> active = source_->activeSessionId();
  for (auto it = rowViews_.begin(); it != rowViews_.end(); ++it) it.value()->setActive(active && *active == it.key());
}

}  // namespace fennowl::app::chatui
