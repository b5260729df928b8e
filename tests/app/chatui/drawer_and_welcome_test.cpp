/*
 * Drives the chat drawer and the welcome page without a real backend: a test fills an in-memory
 * source, builds the view on it, then sends synthetic clicks, keys and hover events and reads back
 * rows, labels and signal counts. The drawer copies what it shows from the source when it is
 * built, reloaded or searched, so a test that edits the source directly must call reloadRows() or
 * updateActiveHighlight() before it expects a difference. User actions travel the other way, as
 * signals that spies count; those counts add up over a whole test. Welcome cards come from a fixed
 * table, and a click passes on the chosen entry.
 */
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_welcome_view.h"
#include "chatui/elided_label.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace fennowl::app::chatui;

namespace {

// Each call makes a fresh random id, so tests read ids back from the source instead of writing
// them down. The display name starts equal to the stored name; a test that needs them to differ
// overwrites displayName afterwards.
DrawerSession session(const char* name, const char* folder, bool archived = false) {
  DrawerSession s;
  s.id = QUuid::createUuid();
  s.name = QString::fromUtf8(name);
  s.displayName = s.name;
  s.folderName = QString::fromUtf8(folder);
  s.archived = archived;
  return s;
}

// Collects display names in row order, so one comparison checks which rows are listed and also
// their order.
std::vector<QString> rowNames(const ChatDrawerView& d) {
  std::vector<QString> out;
  for (auto* row : d.rows()) out.push_back(row->session().displayName);
  return out;
}

// With no sessions there is nothing archived to reveal, so the switch is hidden, while search and
// the new chat button still work as usual.
TEST(Drawer, EmptyStoreShowsNothingAndHidesArchivedSwitch) {
  ListDrawerSource source;
  ChatDrawerView drawer(&source);
  EXPECT_TRUE(drawer.rows().empty());
  EXPECT_TRUE(drawer.showArchivedButton()->isHidden());
  EXPECT_EQ(drawer.searchField()->objectName(), QStringLiteral("chat-drawer-search"));
  EXPECT_EQ(drawer.searchField()->placeholderText(), QStringLiteral("Search chats..."));
  EXPECT_EQ(drawer.newChatButton()->objectName(), QStringLiteral("chat-drawer-new-chat"));
  QSignalSpy newChat(&drawer, &ChatDrawerView::newChatRequested);
  QTest::mouseClick(drawer.newChatButton(), Qt::LeftButton);
  EXPECT_EQ(newChat.count(), 1);
}

TEST(Drawer, RowsArchivedSwitchAndSearch) {
  ListDrawerSource source;
  source.sessions = {session("Alpha", "proj-a"), session("Beta", "proj-b", true), session("Gamma", "proj-c")};
  // Gamma is index 2 in the source but row 1 in the drawer as long as archived Beta is left out,
  // which is why the checks below expect rows[1] to be the active one.
  source.active = source.sessions[2].id;
  ChatDrawerView drawer(&source);
  EXPECT_EQ(rowNames(drawer), (std::vector<QString>{"Alpha", "Gamma"}));
  EXPECT_FALSE(drawer.showArchivedButton()->isHidden());
  auto rows = drawer.rows();
  EXPECT_EQ(rows[0]->objectName(), sessionRowIdentifier(source.sessions[0].id));
  EXPECT_TRUE(rows[0]->objectName().startsWith(QStringLiteral("chat-session-row-")));
  // The prefix "chat-session-row-" is 17 characters long, so mid(17) leaves just the id: upper
  // case and without braces.
  EXPECT_EQ(rows[0]->objectName().mid(17), source.sessions[0].id.toString(QUuid::WithoutBraces).toUpper());
  EXPECT_FALSE(rows[0]->isActive());
  EXPECT_TRUE(rows[1]->isActive());
  EXPECT_EQ(rows[1]->folderLabel()->text(), QStringLiteral("\U0001F4C1 proj-c"));
  // The active row is recognised by a background that is not fully transparent; an inactive row
  // that is not hovered has alpha 0.
  EXPECT_NE(rows[1]->backgroundColor().alpha(), 0);
  EXPECT_EQ(rows[0]->backgroundColor().alpha(), 0);

  // Checking the switch writes the flag through to the source and lists the rows again at once,
  // with no reloadRows() here. Beta returns to its place between the other two, since rows keep
  // the source's order.
  drawer.showArchivedButton()->setChecked(true);
  EXPECT_TRUE(source.showArchivedFlag);
  EXPECT_EQ(rowNames(drawer), (std::vector<QString>{"Alpha", "Beta", "Gamma"}));

  // Un-archiving the last archived session hides the switch but leaves the
  // store's flag on.
  source.sessions[1].archived = false;
  drawer.reloadRows();
  EXPECT_TRUE(drawer.showArchivedButton()->isHidden());
  EXPECT_TRUE(source.showArchivedFlag);

  // The search text is used untrimmed; clearing it lists everything again.
  drawer.searchField()->setText(QStringLiteral("amm"));
  // The match may lie anywhere in the name: "amm" is found inside "Gamma". With a leading space it
  // matches nothing, because no name here contains " amm".
  EXPECT_EQ(rowNames(drawer), (std::vector<QString>{"Gamma"}));
  drawer.searchField()->setText(QStringLiteral(" amm"));
  EXPECT_TRUE(rowNames(drawer).empty());
  drawer.searchField()->clear();
  // All three are listed because Beta is no longer archived and the flag is still on.
  EXPECT_EQ(rowNames(drawer).size(), 3u);

  // The highlight follows the source only when asked.
  source.active = source.sessions[0].id;
  EXPECT_FALSE(drawer.rows()[0]->isActive());
  drawer.updateActiveHighlight();
  EXPECT_TRUE(drawer.rows()[0]->isActive());
  EXPECT_FALSE(drawer.rows()[2]->isActive());
}

TEST(Drawer, SelectMenuAndRenameCommits) {
  ListDrawerSource source;
  source.sessions = {session("Alpha", "a"), session("Beta", "b", true)};
  // Set before the drawer is built, so that archived Beta is listed from the start and can be
  // taken as row 1 below.
  source.showArchivedFlag = true;
  ChatDrawerView drawer(&source);
  drawer.resize(260, 400);
  drawer.show();
  QSignalSpy selected(&drawer, &ChatDrawerView::sessionSelected);
  QSignalSpy renamed(&drawer, &ChatDrawerView::renameCommitted);
  QSignalSpy archived(&drawer, &ChatDrawerView::archiveToggled);
  QSignalSpy exported(&drawer, &ChatDrawerView::exportRequested);
  // These pointers are used for most of the test. That holds because nothing reloads the drawer
  // until the end: the spies only record, so no commit changes the source.
  auto* alpha = drawer.rows()[0];
  auto* beta = drawer.rows()[1];

  QTest::mouseClick(alpha, Qt::LeftButton);
  ASSERT_EQ(selected.count(), 1);
  EXPECT_EQ(selected.at(0).at(0).toUuid(), source.sessions[0].id);

  // The caller owns the returned menu, hence the unique_ptr. In rename mode the result is null, as
  // the loop below checks.
  std::unique_ptr<QMenu> menu(alpha->makeContextMenu());
  ASSERT_TRUE(menu);
  QStringList titles;
  for (QAction* a : menu->actions()) titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
  EXPECT_EQ(titles, (QStringList{"Rename", "Archive", "-", "Export Transcript"}));
  // Separators count as actions: index 1 is Archive, 2 the separator and 3 Export Transcript.
  menu->actions()[1]->trigger();
  menu->actions()[3]->trigger();
  EXPECT_EQ(archived.count(), 1);
  EXPECT_EQ(exported.count(), 1);
  std::unique_ptr<QMenu> betaMenu(beta->makeContextMenu());
  EXPECT_EQ(betaMenu->actions()[1]->text(), QStringLiteral("Un-archive"));

  // Rename: whitespace only, unchanged, then a real change (trimmed).
  struct Case {
    QString typed;
    int commits;
  };
  // The second number is the running total of commits, not the commits of that round, as the spy
  // is never cleared. Blank text trims to nothing and " Alpha " trims to the present name, so the
  // total stays 0; "  New name \n" trims to a new name and makes it 1.
  for (const auto& c : std::vector<Case>{{"   ", 0}, {" Alpha ", 0}, {"  New name \n", 1}}) {
    alpha->beginRename();
    EXPECT_TRUE(alpha->isRenaming());
    EXPECT_FALSE(alpha->renameStack()->isHidden());
    EXPECT_TRUE(alpha->contentStack()->isHidden());
    // Holds in every round, even after a commit, because a commit only emits a signal; the name
    // changes when the receiver of the signal changes the source.
    EXPECT_EQ(alpha->renameField()->text(), QStringLiteral("Alpha"));
    // In rename mode clicks and the menu do nothing.
    QTest::mouseClick(alpha, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(alpha->makeContextMenu(), nullptr);
    alpha->renameField()->setText(c.typed);
    QTest::mouseClick(alpha->renameCheckButton(), Qt::LeftButton);
    EXPECT_FALSE(alpha->isRenaming());
    EXPECT_TRUE(alpha->renameStack()->isHidden());
    EXPECT_EQ(renamed.count(), c.commits) << c.typed.toStdString();
  }
  // Still the one click from the start of the test: the clicks made at (2, 2) during the renames
  // selected nothing.
  EXPECT_EQ(selected.count(), 1);
  // Argument 0 of the signal is the session's id, argument 1 the trimmed name.
  EXPECT_EQ(renamed.at(0).at(1).toString(), QStringLiteral("New name"));

  // Return in the field commits; Escape cancels.
  alpha->beginRename();
  alpha->renameField()->setText(QStringLiteral("Other"));
  QTest::keyClick(alpha->renameField(), Qt::Key_Escape);
  EXPECT_FALSE(alpha->isRenaming());
  EXPECT_EQ(renamed.count(), 1);
  alpha->beginRename();
  alpha->renameField()->setText(QStringLiteral("Other"));
  QTest::keyClick(alpha->renameField(), Qt::Key_Return);
  EXPECT_EQ(renamed.count(), 2);

  // A reload while renaming discards the edit without a call.
  drawer.rows()[0]->beginRename();
  drawer.reloadRows();
  EXPECT_FALSE(drawer.rows()[0]->isRenaming());
  EXPECT_EQ(renamed.count(), 2);
}

// A commit handler may change the source and reload the drawer while the row that raised the
// signal is still on the call stack. The row has to survive until its own call returns.
TEST(Drawer, RowsGoSafelyWhenAReloadHappensInTheirOwnSignal) {
  ListDrawerSource source;
  source.sessions = {session("Alpha", "a")};
  ChatDrawerView drawer(&source);
  QObject::connect(&drawer, &ChatDrawerView::renameCommitted, &drawer, [&](const QUuid&, const QString& name) {
    source.sessions[0].name = name;
    source.sessions[0].displayName = name;
    drawer.reloadRows();
  });
  auto* row = drawer.rows()[0];
  row->beginRename();
  row->renameField()->setText(QStringLiteral("Renamed"));
  // The row pointer must not be used after this call, since the handler has reloaded the list by
  // then; the checks fetch the row anew.
  row->renameCommitted();
  // No event loop runs in this test, so deletions put off with deleteLater() would stay pending.
  // Delivering them here makes the old row go before the checks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(drawer.rows().size(), 1u);
  EXPECT_EQ(drawer.rows()[0]->nameLabel()->text(), QStringLiteral("Renamed"));
}

// A card's object name is its title in lower case with hyphens for spaces. Seven cards in two
// columns fill three rows and half of the fourth, so position (3, 1), counted from zero, holds the
// filler.
TEST(Welcome, CardsIdsAndSignals) {
  ChatWelcomeView view;
  auto cards = view.cards();
  ASSERT_EQ(cards.size(), 7u);
  EXPECT_EQ(cards[0]->objectName(), QStringLiteral("welcome-card-work-on-an-existing-project"));
  EXPECT_EQ(cards[5]->objectName(), QStringLiteral("welcome-card-dashboard-ui"));
  EXPECT_EQ(cards[6]->objectName(), QStringLiteral("welcome-card-trippy-visualizer"));
  EXPECT_EQ(view.blankChatButton()->objectName(), QStringLiteral("welcome-blank-chat"));
  EXPECT_EQ(view.blankChatButton()->text(), QStringLiteral("or start a blank chat"));
  // Four rows; the last row's second cell is an empty view, not a card.
  EXPECT_EQ(view.grid()->rowCount(), 4);
  QWidget* empty = view.grid()->itemAtPosition(3, 1)->widget();
  EXPECT_EQ(qobject_cast<WelcomeCardButton*>(empty), nullptr);

  const auto& table = ChatWelcomeView::suggestions();
  EXPECT_TRUE(table[0].needsFolder);
  EXPECT_FALSE(table[0].prompt.has_value());
  // Starts at 1 because entry 0 is the one that asks for a folder and carries no prompt. The
  // ASSERT in the loop must come before the two checks that dereference the optionals.
  for (std::size_t i = 1; i < table.size(); ++i) {
    EXPECT_FALSE(table[i].needsFolder);
    ASSERT_TRUE(table[i].prompt && table[i].testPrompt);
    EXPECT_TRUE(table[i].prompt->endsWith(QStringLiteral("Write the file and open it in the browser.")));
    EXPECT_TRUE(table[i].testPrompt->startsWith(QStringLiteral("Now test what you built using the headless_browser")));
  }

  QSignalSpy chosen(&view, &ChatWelcomeView::suggestionSelected);
  QSignalSpy blank(&view, &ChatWelcomeView::blankChatRequested);
  QTest::mouseClick(cards[4], Qt::LeftButton);
  QTest::mouseClick(view.blankChatButton(), Qt::LeftButton);
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_EQ(chosen.at(0).at(0).value<WelcomeSuggestion>().title, QStringLiteral("Snake game"));
  EXPECT_EQ(blank.count(), 1);
}

TEST(Welcome, HoverChangesTheCardsLookAndBack) {
  ChatWelcomeView view;
  view.resize(700, 500);
  view.show();
  auto* card = view.cards()[1];
  QColor plain = card->backgroundColor();
  // Sent straight to the card, so the result does not depend on where the real mouse pointer is.
  // sendEvent delivers synchronously, and the look can be read right after it.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(card, &enter);
  EXPECT_TRUE(card->isHovered());
  EXPECT_NE(card->backgroundColor(), plain);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(card, &leave);
  EXPECT_FALSE(card->isHovered());
  EXPECT_EQ(card->backgroundColor(), plain);
}

}  // namespace

namespace {

// A row lists the display name; its rename field starts from the stored
// name.
TEST(Drawer, RenameStartsFromTheStoredName) {
  ListDrawerSource source;
  // The two names differ on purpose: the list and the accessible name use the display name, while
  // editing must start from the stored one, or a rename could save the warning text as the name.
  DrawerSession broken = session("stored name", "x");
  broken.displayName = QStringLiteral("\u26A0\uFE0F Corrupted session");
  source.sessions = {broken};
  ChatDrawerView drawer(&source);
  auto* row = drawer.rows()[0];
  EXPECT_EQ(row->nameLabel()->text(), QStringLiteral("\u26A0\uFE0F Corrupted session"));
  EXPECT_EQ(row->accessibleName(), QStringLiteral("\u26A0\uFE0F Corrupted session"));
  row->beginRename();
  EXPECT_EQ(row->renameField()->text(), QStringLiteral("stored name"));
  EXPECT_EQ(row->renameField()->objectName(), QStringLiteral("chat-rename-field"));
  EXPECT_EQ(row->renameCheckButton()->objectName(), QStringLiteral("chat-rename-save"));
  EXPECT_EQ(row->renameCancelButton()->objectName(), QStringLiteral("chat-rename-cancel"));
  QTest::mouseClick(row->renameCancelButton(), Qt::LeftButton);
  EXPECT_FALSE(row->isRenaming());
}

// A name listed shortened ("...") shows whole as the row's tool tip, not the
// shortened text cut in the middle of a word; a name listed whole has none
// until the row is too narrow for it.
TEST(Drawer, AShortenedNameShowsWholeAsTheToolTip) {
  ListDrawerSource source;
  // Three cases: a display name that is a cut form of the stored name gives a tool tip with the
  // whole name; an equal one gives none; one that differs without being a shortening, like the
  // warning text, gives none either.
  DrawerSession longName = session("Fix the parser so that nested brackets close in order", "x");
  longName.displayName = QStringLiteral("Fix the parser so that nested bracket...");
  DrawerSession shortName = session("Short", "y");
  shortName.displayName = QStringLiteral("Short");
  DrawerSession broken = session("stored name", "z");
  broken.displayName = QStringLiteral("\u26A0\uFE0F Corrupted session");
  source.sessions = {longName, shortName, broken};
  ChatDrawerView drawer(&source);
  drawer.resize(260, 400);
  drawer.show();
  ASSERT_EQ(drawer.rows().size(), 3u);
  EXPECT_EQ(drawer.rows()[0]->nameLabel()->toolTipText(),
            QStringLiteral("Fix the parser so that nested brackets close in order"));
  EXPECT_EQ(drawer.rows()[1]->nameLabel()->toolTipText(), QString());
  EXPECT_EQ(drawer.rows()[2]->nameLabel()->toolTipText(), QString());
}

// The hover tint is weaker than the active highlight, so the two stay distinguishable; on the
// active row the highlight wins and hovering changes nothing.
TEST(Drawer, HoverTintsOnlyRowsThatAreNotActive) {
  ListDrawerSource source;
  source.sessions = {session("A", "a"), session("B", "b")};
  source.active = source.sessions[0].id;
  ChatDrawerView drawer(&source);
  auto* active = drawer.rows()[0];
  auto* other = drawer.rows()[1];
  const QColor activeBg = active->backgroundColor();
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QCoreApplication::sendEvent(active, &enter);
  QCoreApplication::sendEvent(other, &enter);
  EXPECT_EQ(active->backgroundColor(), activeBg);  // hover ignored
  EXPECT_GT(other->backgroundColor().alpha(), 0);
  EXPECT_LT(other->backgroundColor().alphaF(), activeBg.alphaF());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(other, &leave);
  EXPECT_EQ(other->backgroundColor().alpha(), 0);
}

}  // namespace
