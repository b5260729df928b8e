// The session drawer over the chat session store: the rows come from the
// store's sessions, the archived switch is the store's, and the store's
// change callback reloads the drawer.
#pragma once

#include "chatui/chat_drawer_view.h"
#include "sessions/chat_session.h"

#include <memory>

namespace fennowl::app::chatui {

class StoreDrawerSource : public ChatDrawerSource {
 public:
  // The store is held, not owned.
  explicit StoreDrawerSource(ChatSessionStore& store) : store_(store) {}

  std::vector<DrawerSession> filtered(const QString& search) const override;
  bool hasArchived() const override;
  std::optional<QUuid> activeSessionId() const override;
  bool showArchived() const override { return store_.showArchived; }
  void setShowArchived(bool show) override { store_.showArchived = show; }

  // The store's session with that id, or none.
  std::shared_ptr<ChatSession> session(const QUuid& id) const;
  static DrawerSession rowOf(const ChatSession& session);

 private:
  ChatSessionStore& store_;
};

// Sets the store's change callback (replacing an earlier one) to reload the
// drawer while it exists.
void reloadDrawerOnStoreChange(ChatSessionStore& store, ChatDrawerView* drawer);

}  // namespace fennowl::app::chatui
