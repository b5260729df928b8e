/*
 * Copies the sessions that the store's own filter returns into the drawer's rows, in the same
 * order, and converts between the store's string ids and the QUuids those rows carry.
 */
#include "chatui/session_drawer_source.h"

#include <QDir>
#include <algorithm>

namespace fennowl::app::chatui {

QUuid SessionStoreDrawerSource::uuidOf(const std::string& id) { return QUuid::fromString(QString::fromStdString(id)); }

// QUuid prints its hex digits in lower case, so they are raised here: {ab12...} becomes AB12....
// An id stored with lower-case letters does not come back from uuidOf and idOf as the same string.
std::string SessionStoreDrawerSource::idOf(const QUuid& id) {
  return id.toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::vector<DrawerSession> SessionStoreDrawerSource::filtered(const QString& search) const {
  std::vector<DrawerSession> out;
  for (const auto& s : store_.filtered(search.toStdString())) {
    DrawerSession d;
    d.id = uuidOf(s->id);
    d.name = QString::fromStdString(s->name);
    d.displayName = QString::fromStdString(s->displayName());
    d.folderName = QString::fromStdString(s->folderName());
    d.archived = s->isArchived;
    out.push_back(std::move(d));
  }
  return out;
}

bool SessionStoreDrawerSource::hasArchived() const {
  return std::any_of(store_.sessions.begin(), store_.sessions.end(), [](const auto& s) { return s->isArchived; });
}

std::optional<QUuid> SessionStoreDrawerSource::activeSessionId() const {
  if (!store_.activeSession) return std::nullopt;
  return uuidOf(store_.activeSession->id);
}

}  // namespace fennowl::app::chatui
