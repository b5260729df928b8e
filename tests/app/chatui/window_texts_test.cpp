// Texts the user must be able to read in the chat window: menu and button
// texts with their "&", cut lines with their whole text as a tool tip,
// welcome cards whole, a code block's copy, and the window's layout at its
// minimum size.
#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include "chatui/chat_bubble_view.h"
#include "chatui/chat_drawer_view.h"
#include "chatui/chat_welcome_view.h"
#include "chatui/chat_window_view.h"
#include "chatui/elided_label.h"
#include "chatui/streaming_text_view.h"
#include "controller_fixture.h"
#include "ui/action_texts.h"
#include "ui/clamped_label.h"

namespace fennowl::app::chatui {
namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

ListDrawerSource twoSessions() {
  ListDrawerSource sessions;
  for (const char* name : {"Fix R&D build", "Minesweeper"}) {
    DrawerSession s;
    s.id = QUuid::createUuid();
    s.name = QString::fromUtf8(name);
    s.displayName = s.name;
    s.folderName = QStringLiteral("R&D");
    sessions.sessions.push_back(s);
  }
  sessions.active = sessions.sessions[0].id;
  return sessions;
}

// The rectangle of `w` in `in`'s coordinates.
QRect rectIn(const QWidget* w, const QWidget* in) { return QRect(w->mapTo(in, QPoint(0, 0)), w->size()); }

RoutingDecision smartFallback() {
  RoutingDecision d;
  d.label = "local-conv";
  d.confidence = 0;
  d.port = 8787;
  d.modelName = "Qwen3.5 9B";
  d.fallbackReason = "classifier produced no verdict (exit status 1, nothing on standard output)";
  return d;
}

// The routing line of a fallback names the model that answers and why; it
// wraps where it does not fit, and one longer than its lines is cut with
// its whole text as a tool tip.
TEST(ChatTexts, ARouteLineWrapsAndACutOneShowsItsWholeTextAsAToolTip) {
  const QString whole = ChatBubbleView::routingLine(smartFallback());
  EXPECT_EQ(whole, QStringLiteral("\u2192 Qwen3.5 9B  \u00B7  :8787  \u00B7  fallback: classifier produced no verdict "
                                  "(exit status 1, nothing on standard output)"));
  QWidget top;
  top.resize(420, 300);
  auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant, &top);
  bubble->resize(420, 200);
  bubble->showRouting(smartFallback());
  top.show();
  settle();
  ClampedLabel* route = bubble->routingLabel();
  EXPECT_EQ(route->text(), whole);
  // Wrapped whole at this width.
  EXPECT_GT(route->displayedLines().size(), 1) << route->width();
  EXPECT_FALSE(route->isCut());
  EXPECT_EQ(route->displayedLines().join(QLatin1Char(' ')).simplified(), whole.simplified());
  EXPECT_GE(route->height(), route->heightForWidth(route->width()));

  // Longer than its lines: cut, the whole text in the tool tip.
  RoutingDecision longer = smartFallback();
  longer.fallbackReason = "classifier produced no verdict (exit 1): " + std::string(600, 'e');
  const QString longWhole = ChatBubbleView::routingLine(longer);
  bubble->showRouting(longer);
  settle();
  ASSERT_TRUE(route->isCut()) << route->width();
  EXPECT_TRUE(route->displayedLines().back().endsWith(QChar(0x2026)));
  EXPECT_TRUE(route->displayedLines().front().startsWith(QStringLiteral("\u2192 Qwen3.5 9B")));
  EXPECT_EQ(route->toolTipText(), longWhole);
  // Hovering shows it.
  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), route->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(route, &help);
  EXPECT_EQ(QToolTip::text(), longWhole);
  QToolTip::hideText();

  // A line that fits has no tool tip of its own.
  bubble->showRouting(smartFallback());
  top.resize(1600, 300);
  bubble->resize(1600, 200);
  settle();
  EXPECT_FALSE(route->isCut());
  EXPECT_EQ(route->displayedLines().size(), 1);
  EXPECT_EQ(route->toolTipText(), QString());
  // An explicit tool tip wins.
  route->setToolTip(QStringLiteral("route"));
  EXPECT_EQ(route->toolTipText(), QStringLiteral("route"));
}

TEST(ChatTexts, WelcomeCardsShowTheirTitlesAndSubtitlesWhole) {
  ChatWelcomeView view;
  view.resize(800, 700);
  view.show();
  settle();
  const auto cards = view.cards();
  ASSERT_EQ(cards.size(), 7u);
  for (WelcomeCardButton* card : cards) {
    SCOPED_TRACE(card->suggestion().title.toStdString());
    EXPECT_FALSE(card->titleLabel()->isCut()) << card->titleLabel()->displayedLines().join('|').toStdString();
    EXPECT_FALSE(card->subtitleLabel()->isCut()) << card->subtitleLabel()->displayedLines().join('|').toStdString();
    EXPECT_EQ(card->titleLabel()->displayedLines().join(' '), card->suggestion().title);
    EXPECT_EQ(card->subtitleLabel()->displayedLines().join(' '), card->suggestion().subtitle);
    EXPECT_EQ(card->toolTipText(), QString());
    // Both texts lie inside the card, one above the other.
    const QRect title = rectIn(card->titleLabel(), card);
    const QRect subtitle = rectIn(card->subtitleLabel(), card);
    EXPECT_TRUE(card->rect().contains(title) && card->rect().contains(subtitle));
    EXPECT_LE(title.bottom(), subtitle.top());
    EXPECT_GE(title.height(), card->titleLabel()->heightForWidth(title.width()));
    EXPECT_GE(subtitle.height(), card->subtitleLabel()->heightForWidth(subtitle.width()));
    EXPECT_GE(card->height(), 64);
    EXPECT_EQ(card->height(), cards[0]->height()) << "the cards are as high as the highest";
  }
}

// At the window's minimum size, with the status banner of a first start:
// the banner sits above the welcome view, the two card columns are whole
// and no card covers another (the view scrolls to the ones below).
TEST(ChatTexts, AtItsMinimumSizeTheWindowShowsTheWelcomeCardsWhole) {
  ListDrawerSource sessions = twoSessions();
  ChatWindowView view(&sessions);
  EXPECT_GE(view.minimumSize().width(), 700);
  EXPECT_EQ(view.minimumSize().height(), 400);
  view.resize(700, 400);  // held at the minimum
  EXPECT_EQ(view.size(), view.minimumSize());
  view.show();
  view.showStatusBanner(StatusBannerLook::serverNotRunning, QString());
  settle();

  ChatWelcomeView* welcome = view.welcomeView();
  const QRect banner = rectIn(view.statusBanner(), &view);
  EXPECT_LE(banner.bottom(), rectIn(welcome, &view).top()) << "the banner stays above the welcome view";
  EXPECT_GE(view.statusBanner()->height(), view.statusBanner()->heightForWidth(view.statusBanner()->width()));

  QWidget* viewport = welcome->scrollArea()->viewport();
  const auto cards = welcome->cards();
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const QRect r = rectIn(cards[i], viewport);
    EXPECT_GE(r.left(), 0) << i;
    EXPECT_LE(r.right(), viewport->width() - 1) << i << ": a column is cut";
    for (std::size_t j = i + 1; j < cards.size(); ++j)
      EXPECT_FALSE(r.intersects(rectIn(cards[j], viewport))) << i << " covers " << j;
  }
  // The last card and the blank-chat link can be scrolled to.
  welcome->scrollArea()->ensureWidgetVisible(welcome->blankChatButton());
  settle();
  EXPECT_TRUE(viewport->rect().contains(rectIn(welcome->blankChatButton(), viewport)));
}

// A code block copied from a bubble holds its text as written: no marks
// that make it break by characters, spaces as spaces, a line feed between
// lines (a long block's too, whose lines share paragraphs), empty lines kept;
// and so does a copy of a part across where two such paragraphs meet.
TEST(ChatTexts, ACopiedCodeBlockHoldsItsTextAsWritten) {
  QStringList lines;
  for (int i = 0; i < 1300; ++i) lines << (i % 9 == 4 || i == 63 ? QString() : QStringLiteral("run(%1) - x  y").arg(i));
  for (const QString& code : {QStringLiteral("git log --oneline -n 5 | grep fix-it"), lines.join(QLatin1Char('\n'))}) {
    QWidget top;
    top.resize(360, 400);
    auto* bubble = new ChatBubbleView(ChatBubbleView::Role::assistant, &top);
    bubble->resize(360, 300);
    top.show();
    bubble->enqueueBody(QStringLiteral("```\n") + code + QStringLiteral("\n```"));
    bubble->finalizeBody();
    QTRY_VERIFY_WITH_TIMEOUT(!bubble->markdownPending(), 5000);
    settle();
    StreamingTextView* body = bubble->bodyTextView();
    ASSERT_FALSE(body->toPlainText().contains(QStringLiteral("```")));
    EXPECT_EQ(body->plainText(), code);
    body->selectAll();
    body->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), code);

    const QTextBlock first = body->document()->begin();
    if (first.next().isValid() && first.next().next().isValid()) {
      QTextCursor part(body->document());
      part.setPosition(first.next().position() - 6);
      part.setPosition(first.next().position() + 6, QTextCursor::KeepAnchor);
      body->setTextCursor(part);
      body->copy();
      const QString copied = QGuiApplication::clipboard()->text();
      EXPECT_TRUE(copied.contains(QLatin1Char('\n'))) << copied.toStdString();
      EXPECT_TRUE(code.contains(copied)) << copied.toStdString();
    }
  }
}

}  // namespace

namespace ctrl_tests {
namespace {

// An "&" in a menu item or button (a folder named "R&D") is shown as typed:
// no text of the window, its drawer's menus or the folder menus marks a
// mnemonic.
TEST_F(ControllerTest, MenuAndButtonTextsShowTheirAmpersands) {
  auto& c = make();
  c.addRecentFolder("/src/R&D");
  QMenu* folders = c.makeFolderMenu();
  ASSERT_NE(folders, nullptr);
  EXPECT_EQ(testing::shownText(folders->actions()[0]->text()), QStringLiteral("\U0001F4C1 R&D  \u2014  /src/R&D"));
  EXPECT_EQ(testing::mnemonicTexts(folders), std::vector<std::string>{});
  QMenu* context = c.makeFolderContextMenu();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(testing::mnemonicTexts(context), std::vector<std::string>{});
  for (ChatSessionRowView* row : view()->drawerView()->rows()) row->makeContextMenu();
  EXPECT_GT(testing::actionAndButtonTexts(view()).size(), 5u);
  EXPECT_EQ(testing::mnemonicTexts(view()), std::vector<std::string>{});
  delete folders;
  delete context;
}

}  // namespace
}  // namespace ctrl_tests
}  // namespace fennowl::app::chatui
