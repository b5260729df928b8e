/*
 * Runs the drawer on a real session store through an adapter instead of the in-memory source.
 * Sessions flow from the store through the adapter into rows, the archived switch writes back to
 * the store, and the store's change callback triggers a reload. The store and the adapter are
 * declared before the drawer, so they outlive it.
 */
#include "chatui/chat_drawer_store.h"

#include <QCheckBox>
#include <gtest/gtest.h>


using namespace fennowl::app;
using namespace fennowl::app::chatui;

namespace {

std::shared_ptr<ChatSession> storeSession(const char* uuid, const char* name, const char* dir, bool archived) {
  auto s = std::make_shared<ChatSession>();
  s->id = uuid;
  s->name = name;
  s->workingDirectory = dir;
  s->isArchived = archived;
  return s;
}

TEST(DrawerOverStore, RowsFollowTheStore) {
  ChatSessionStore store;
  store.sessions = {storeSession("11111111-2222-3333-4444-555555555555", "First", "/tmp/alpha", false),
                    storeSession("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "Second", "/tmp/beta", true)};
  // The active session is the same shared object as the list entry, not a copy of it.
  store.activeSession = store.sessions[0];
  StoreDrawerSource source(store);
  ChatDrawerView drawer(&source);
  reloadDrawerOnStoreChange(store, &drawer);
  ASSERT_EQ(drawer.rows().size(), 1u);
  EXPECT_EQ(drawer.rows()[0]->objectName(), QStringLiteral("chat-session-row-11111111-2222-3333-4444-555555555555"));
  EXPECT_TRUE(drawer.rows()[0]->isActive());
  // The folder name is the last component of the working directory: "/tmp/alpha" gives "alpha".
  EXPECT_EQ(drawer.rows()[0]->session().folderName, QStringLiteral("alpha"));
  EXPECT_FALSE(drawer.showArchivedButton()->isHidden());
  drawer.showArchivedButton()->setChecked(true);
  EXPECT_TRUE(store.showArchived);
  ASSERT_EQ(drawer.rows().size(), 2u);
  // The store holds this id in lower case; the row's name has it in upper case, as it goes through
  // a QUuid.
  EXPECT_EQ(drawer.rows()[1]->objectName(), QStringLiteral("chat-session-row-AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
  // The adapter leads from a row's id back to the very session object in the store.
  EXPECT_EQ(source.session(drawer.rows()[1]->session().id), store.sessions[1]);

  // The store's change callback reloads the drawer, and does nothing once
  // the drawer is gone.
  store.sessions[0]->name = "Renamed";
  // Assigning the field notifies nobody, so the test raises the callback itself.
  store.onChange();
  EXPECT_EQ(drawer.rows()[0]->session().name, QStringLiteral("Renamed"));
}

TEST(DrawerOverStore, ChangeCallbackOutlivesTheDrawer) {
  ChatSessionStore store;
  StoreDrawerSource source(store);
  {
    ChatDrawerView drawer(&source);
    reloadDrawerOnStoreChange(store, &drawer);
  }
  // The callback is still installed although its drawer was destroyed with the inner scope.
  // Getting past this call without a crash is the whole test.
  store.onChange();
  SUCCEED();
}

}  // namespace
