/*
 * Converts the chat store's sessions into drawer rows by value and reads the store afresh on each
 * query. Ids are text in the store and QUuid in the drawer, so lookups convert the store's side
 * first.
 */
#include "chatui/chat_drawer_store.h"

#include <QPointer>
#include <algorithm>

namespace fennowl::app::chatui {

namespace {
// Text that is no well-formed UUID gives the null QUuid.
QUuid uuidOf(const std::string& id) { return QUuid::fromString(QString::fromStdString(id)); }
}  // namespace

DrawerSession StoreDrawerSource::rowOf(const ChatSession& s) {
  DrawerSession row;
  row.id = uuidOf(s.id);
  row.name = QString::fromStdString(s.name);
  row.displayName = QString::fromStdString(s.displayName());
  row.folderName = QString::fromStdString(s.folderName());
  row.archived = s.isArchived;
  return row;
}

std::vector<DrawerSession> StoreDrawerSource::filtered(const QString& search) const {
  std::vector<DrawerSession> rows;
  for (const auto& s : store_.filtered(search.toStdString())) rows.push_back(rowOf(*s));
  return rows;
}

bool StoreDrawerSource::hasArchived() const {
  return std::any_of(store_.sessions.begin(), store_.sessions.end(),
                     [](const std::shared_ptr<ChatSession>& s) { return s->isArchived; });
}

std::optional<QUuid> StoreDrawerSource::activeSessionId() const {
  if (!store_.activeSession) return std::nullopt;
  return uuidOf(store_.activeSession->id);
}

// Compares parsed ids, so letter case in the stored text is irrelevant; the first match wins.
std::shared_ptr<ChatSession> StoreDrawerSource::session(const QUuid& id) const {
  for (const auto& s : store_.sessions) {
    if (uuidOf(s->id) == id) return s;
  }
  return nullptr;
}

void reloadDrawerOnStoreChange(ChatSessionStore& store, ChatDrawerView* drawer) {
  // QPointer turns null when the drawer is destroyed, so a later store change does nothing.
  QPointer<ChatDrawerView> weak(drawer);
  store.onChange = [weak] {
    if (weak) weak->reloadRows();
  };
}

}  // namespace fennowl::app::chatui
