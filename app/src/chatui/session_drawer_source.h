// The session drawer's view of the session store.
#pragma once

#include "chatui/chat_drawer_view.h"
#include "sessions/chat_session.h"

namespace fennowl::app::chatui {

// Keeps a reference to the store and no copy of its state, so the store must outlive this object,
// and showArchived reads and writes the store's own flag.
class SessionStoreDrawerSource final : public ChatDrawerSource {
 public:
  explicit SessionStoreDrawerSource(ChatSessionStore& store) : store_(store) {}

  std::vector<DrawerSession> filtered(const QString& search) const override;
  bool hasArchived() const override;
  std::optional<QUuid> activeSessionId() const override;
  bool showArchived() const override { return store_.showArchived; }
  void setShowArchived(bool show) override { store_.showArchived = show; }

  // Text that is not a UUID gives a null QUuid.
  static QUuid uuidOf(const std::string& id);
  static std::string idOf(const QUuid& id);

 private:
  ChatSessionStore& store_;
};

}  // namespace fennowl::app::chatui
