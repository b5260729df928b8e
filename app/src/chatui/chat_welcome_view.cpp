/*
 * Lays out a start page: a heading, a two-column grid of suggestion cards and a flat button below
 * them, all inside a scroll area. suggestions() is the table that buildUI() makes the cards from,
 * one for each row. A card measures its own texts while it is constructed, and buildUI() then
 * raises all cards to the tallest height. Clicks end in signals: cardClicked() sends out the
 * card's suggestion, blankChatClicked() a bare request, and acting on them is left to whoever is
 * connected.
 */
#include "chatui/chat_welcome_view.h"

#include "chatui/chat_theme.h"
#include "ui/clamped_label.h"

#include <QDebug>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

namespace fennowl::app::chatui {

namespace C = style::Colors;
using style::Spacing;

namespace {

// The cards: a grid column's width, the height of a card whose title fits
// on one line, the icon's size.
constexpr int kCardWidth = 240;
// A lower bound: the constructor makes a card higher when its texts need it.
constexpr int kCardHeight = 64;
constexpr int kIconSize = 28;

// Theme icons standing in for the symbol names, with a glyph when the
// theme has none.
struct IconChoice {
  // Compared with the icon name of a suggestion; the other two fields say what to show for it.
  const char* symbol;
  const char* theme;
  const char* glyph;
};
// Each icon name used in suggestions() needs a row here, since a name without one leaves its label
// blank. Two suggestions may share a row, as the two with "sparkles" do.
constexpr IconChoice iconChoices[] = {
    {"folder.badge.plus", "folder-new", "\U0001F4C1"},
    {"flag.fill", "flag", "\U0001F6A9"},
    {"pencil.and.outline", "document-edit", "\u270F\uFE0F"},
    {"sparkles", "starred", "\u2728"},
    {"gamecontroller.fill", "input-gaming", "\U0001F3AE"},
    {"chart.bar.xaxis", "office-chart-bar", "\U0001F4CA"},
};

// The label has its fixed size whether or not a row matches, so the texts beside it start at the
// same place on every card. The loop goes on after a match: were a symbol listed twice, the later
// row would win.
QWidget* iconView(const QString& symbol, const QString& title, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFixedSize(kIconSize, kIconSize);
  label->setAlignment(Qt::AlignCenter);
  label->setAccessibleDescription(title);
  // Lets a click on the icon reach the card underneath; otherwise the label would be the widget
  // under the mouse.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  for (const auto& c : iconChoices) {
    if (symbol != QLatin1String(c.symbol)) continue;
    QIcon icon = QIcon::fromTheme(QLatin1String(c.theme));
    if (!icon.isNull()) {
      // At 22 by 22 in a label of 28 the picture keeps 3 pixels free on each side.
      label->setPixmap(icon.pixmap(22, 22));
    } else {
      label->setText(QString::fromUtf8(c.glyph));
      label->setFont(systemFont(17));
    }
  }
  return label;
}

}  // namespace

// ---------------------------------------------------------------------------
// WelcomeCardButton

WelcomeCardButton::WelcomeCardButton(const WelcomeSuggestion& suggestion, QWidget* parent)
    : QPushButton(parent), suggestion_(suggestion) {
  setAttribute(Qt::WA_Hover);
  // A click on the card leaves the keyboard focus where it was, and Tab passes the card by.
  setFocusPolicy(Qt::NoFocus);
  setFlat(true);
  setAccessibleName(suggestion.title);
  setObjectName(ChatWelcomeView::cardIdentifier(suggestion.title));
  setFixedWidth(kCardWidth);
  setCursor(Qt::PointingHandCursor);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(px(Spacing::md), px(Spacing::sm), px(Spacing::md), px(Spacing::sm));
  row->setSpacing(px(Spacing::md));
  row->addWidget(iconView(suggestion.icon, suggestion.title, this), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // The title and the subtitle each take up to two lines (a title too long
  // for one line at the card's width wraps instead of being cut); a longer
  // text ends in "…".
  QSizePolicy textPolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The Ignored width keeps a long text from asking for more room than the card has, and
  // height-for-width makes the layout ask the label how high it is at the width it really gets.
  textPolicy.setHeightForWidth(true);
  title_ = new ClampedLabel(2, this);
  title_->setText(suggestion.title);
  title_->setFont(systemFont(13, QFont::DemiBold));
  title_->setSizePolicy(textPolicy);
  style::bindColor(title_, QPalette::WindowText, C::textPrimary);
  subtitle_ = new ClampedLabel(2, this);
  subtitle_->setText(suggestion.subtitle);
  subtitle_->setFont(systemFont(11));
  subtitle_->setSizePolicy(textPolicy);
  style::bindColor(subtitle_, QPalette::WindowText, C::textSecondary);
  for (QLabel* l : {static_cast<QLabel*>(title_), static_cast<QLabel*>(subtitle_)})
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
  // This stretch and the one after the subtitle share the spare height equally, so the texts stay
  // centred when the card is raised to the height of a taller one.
  texts->addStretch(1);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  texts->addStretch(1);
  row->addLayout(texts, 1);

  // 64 high, or as high as a title on two lines needs.
  const QMargins m = row->contentsMargins();
  // No layout has run yet in the constructor, so the width left for the texts is worked out by
  // hand and must follow the row built above. With margins and spacing of 12, for example, 240 -
  // 12 - 12 - 28 - 12 leaves 176. Another widget in the row would have to be subtracted here too.
  const int textWidth = kCardWidth - m.left() - m.right() - kIconSize - row->spacing();
  const int textHeight = title_->heightForWidth(textWidth) + texts->spacing() + subtitle_->heightForWidth(textWidth);
  // With margins of 8 above and below, texts 40 high need 56 and the card stays at 64, while texts
  // 55 high make it 71.
  setFixedHeight(std::max(kCardHeight, textHeight + m.top() + m.bottom()));
}

// Empty when both texts are shown whole. If either one is cut, both are given, the title on the
// first line and the subtitle on the second.
QString WelcomeCardButton::toolTipText() const {
  if (!title_->isCut() && !subtitle_->isCut()) return {};
  return suggestion_.title + QLatin1Char('\n') + suggestion_.subtitle;
}

// The labels let the mouse through to the card: the card shows a cut
// title or subtitle whole.
bool WelcomeCardButton::event(QEvent* event) {
  // The event is taken even when the text is empty, so QPushButton's own tool tip handling is not
  // reached.
  if (event->type() == QEvent::ToolTip) {
    answerToolTip(this, event, toolTipText());
    return true;
  }
  return QPushButton::event(event);
}

// QPushButton would work out its hint from its own text and icon, which are not set here, and not
// from the labels in the layout. height() is the fixed height, so the hint follows when buildUI()
// raises the card.
QSize WelcomeCardButton::sizeHint() const { return QSize(kCardWidth, height()); }

// The hovered fill is the highlight colour at 8 % opacity, so what lies behind the card shows
// through it. borderColor() uses the same colour at 40 %, which keeps the outline stronger than
// the fill.
QColor WelcomeCardButton::backgroundColor() const {
  if (isHovered_) {
    QColor c = palette().color(QPalette::Highlight);
    c.setAlphaF(0.08);
    return c;
  }
  return style::DynamicColor(style::SystemColor::controlBackground).resolve(palette());
}

QColor WelcomeCardButton::borderColor() const {
  if (isHovered_) {
    QColor c = palette().color(QPalette::Highlight);
    c.setAlphaF(0.4);
    return c;
  }
  return C::separatorHairline.resolve(palette());
}

// The base class is not called, so the style draws no button of its own; the icon and the labels
// are child widgets and paint themselves on top afterwards.
void WelcomeCardButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(borderColor(), 1));
  p.setBrush(backgroundColor());
  // A pen one pixel wide is centred on its path. Moved in by half a pixel, the outline of a card
  // 240 wide runs from 0.5 to 239.5 and its stroke covers 0 to 240; without the inset the outer
  // half would be clipped.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// The colours are chosen from isHovered_ at paint time, so each change of the flag must be
// followed by update(). The base class still gets the event for its own hover handling.
void WelcomeCardButton::enterEvent(QEnterEvent* event) {
  isHovered_ = true;
  update();
  QPushButton::enterEvent(event);
}

void WelcomeCardButton::leaveEvent(QEvent* event) {
  isHovered_ = false;
  update();
  QPushButton::leaveEvent(event);
}

// ---------------------------------------------------------------------------
// ChatWelcomeView

const std::vector<WelcomeSuggestion>& ChatWelcomeView::suggestions() {
  // A row holds the icon name, title, subtitle, an optional prompt, a flag and an optional second
  // prompt that asks for the result to be tested. Only the first row, about choosing a folder,
  // sets the flag, and it has neither prompt. The order of the rows is the order of the cards, and
  // the titles must differ because the cards' object names are made from them.
  static const std::vector<WelcomeSuggestion> table = {
      {QStringLiteral("folder.badge.plus"), QStringLiteral("Work on an existing project"),
       QStringLiteral("Choose a folder and start coding"), std::nullopt, true, std::nullopt},
      {QStringLiteral("flag.fill"), QStringLiteral("Minesweeper"), QStringLiteral("Build a minesweeper game from scratch"),
       QStringLiteral("Build a complete minesweeper game as a single HTML file with embedded CSS and JavaScript. "
                      "Include difficulty levels, flagging, timer, and win/lose detection. Write the file and open it "
                      "in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), and use eval to click a few cells and verify the board "
                      "responds and the timer runs. Fix every problem you find and re-test until the game works.")},
      {QStringLiteral("pencil.and.outline"), QStringLiteral("Trello board"), QStringLiteral("Kanban-style drag-and-drop UI"),
       QStringLiteral("Build a Trello-style kanban board as a single HTML file. Include 3 columns (To Do, In Progress, "
                      "Done), draggable cards, ability to add new cards, and a clean modern design. Write the file and "
                      "open it in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), use eval to verify cards exist and the add-card flow "
                      "works, and check drag handlers are attached. Fix every problem you find and re-test until the "
                      "board works.")},
      {QStringLiteral("sparkles"), QStringLiteral("Particle simulator"), QStringLiteral("Fireworks with physics"),
       QStringLiteral("Write a particle/firework simulator in a single HTML file with canvas. Click to launch fireworks "
                      "that explode into particles with gravity, fade, and color trails. Make it visually stunning. "
                      "Write the file and open it in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), use eval to dispatch a click on the canvas and then "
                      "verify particles were created. Fix every problem you find and re-test until fireworks appear.")},
      {QStringLiteral("gamecontroller.fill"), QStringLiteral("Snake game"), QStringLiteral("Classic arcade with canvas"),
       QStringLiteral("Build a snake game using HTML canvas in a single file. Arrow key controls, growing snake, random "
                      "food, score counter, game over screen, and restart. Write the file and open it in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), send arrow keys (action 'key' with ArrowRight etc.), "
                      "then use eval to verify the snake moved and the score/game state updates. Fix every problem you "
                      "find and re-test until the game is playable.")},
      {QStringLiteral("chart.bar.xaxis"), QStringLiteral("Dashboard UI"), QStringLiteral("Analytics dashboard with charts"),
       QStringLiteral("Build a beautiful analytics dashboard as a single HTML file. Include a sidebar nav, stat cards "
                      "with numbers, a line chart, a bar chart, and a recent-activity table. Use CSS grid, modern "
                      "design, dark mode. Write the file and open it in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), and read the page text (action 'text') to verify the "
                      "stat cards, charts, and table all rendered. Fix every problem you find and re-test until the "
                      "dashboard renders cleanly.")},
      {QStringLiteral("sparkles"), QStringLiteral("Trippy Visualizer"), QStringLiteral("Cosmic particle playground"),
       QStringLiteral("Create a stunning interactive particle visualizer as a single HTML file with canvas. "
                      "Requirements: 2000 particles flowing through organic field patterns with glowing trails that "
                      "linger and fade. 4 modes cycled with spacebar: Nebula (dreamy shifting cosmic clouds), Vortex "
                      "(particles spiral around cursor), Bloom (explosion effect on click), Matrix (digital rain "
                      "vibes). Mouse interaction: hover to influence flow, click to attract/repel particles. Cursor "
                      "glow that changes color per mode. Dark background, vibrant neon colors, smooth 60fps animation. "
                      "Show the current mode name briefly when switching. Make it visually breathtaking - a living, "
                      "breathing particle playground. Write the file and open it in the browser."),
       false,
       QStringLiteral("Now test what you built using the headless_browser tool: open the HTML file (action 'open'), "
                      "check for JS errors (action 'console'), use eval to verify the canvas exists and particles "
                      "array has 2000 entries, then dispatch a spacebar keydown to cycle modes and verify the mode "
                      "changed. Fix every problem you find and re-test until the visualizer runs.")},
  };
  return table;
}

// "Snake game" becomes "welcome-card-snake-game". Only spaces are replaced, and titles that differ
// in case alone would share a name. toLower() returns a new string, so the caller's title stays as
// it is.
QString ChatWelcomeView::cardIdentifier(const QString& title) {
  return QStringLiteral("welcome-card-") + title.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

ChatWelcomeView::ChatWelcomeView(QWidget* parent) : AppearanceAwareView(parent) {
  setObjectName(QStringLiteral("chat-welcome"));
  setDynamicBackground(C::chatContentBg);
  setFocusPolicy(Qt::NoFocus);
  buildUI();
}

// Run once, from the constructor. It sets scrollArea_ and grid_, which widthToFit() and cards()
// use without checking them for null.
void ChatWelcomeView::buildUI() {
  // The content scrolls when the view is lower than it, instead of being
  // squeezed (cards over one another).
  scrollArea_ = new QScrollArea(this);
  scrollArea_->setObjectName(QStringLiteral("chat-welcome-scroll"));
  scrollArea_->setFrameShape(QFrame::NoFrame);
  // The content takes the viewport's size but never less than its minimum: in a high view it fills
  // the height, in a low one it stays taller than the viewport and scrolls.
  scrollArea_->setWidgetResizable(true);
  // Without a horizontal bar, a view that is too narrow cuts the cards off with no way to scroll
  // to them; widthToFit() gives the width that avoids this.
  scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollArea_->viewport()->setAutoFillBackground(false);
  scrollArea_->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget(scrollArea_);
  content->setObjectName(QStringLiteral("chat-welcome-content"));
  scrollArea_->setWidget(content);
  // The view's own background shows through (setWidget makes it opaque).
  content->setAutoFillBackground(false);
  auto* viewBox = new QVBoxLayout(this);
  viewBox->setContentsMargins(0, 0, 0, 0);
  viewBox->addWidget(scrollArea_);

  auto* outerBox = new QVBoxLayout(content);
  outerBox->setContentsMargins(px(Spacing::xl), px(Spacing::sm), px(Spacing::xl), px(Spacing::sm));
  // Paired with the stretch added at the end, this keeps the heading, cards and button in the
  // middle of a view higher than they are.
  outerBox->addStretch(1);
  auto* center = new QVBoxLayout();
  center->setSpacing(px(Spacing::xl));
  center->setAlignment(Qt::AlignHCenter);

  auto* header = new QVBoxLayout();
  header->setSpacing(4);
  auto* title = new QLabel(QStringLiteral("Fennowl"), content);
  title->setFont(systemFont(24, QFont::Light));
  title->setAlignment(Qt::AlignCenter);
  style::bindColor(title, QPalette::WindowText, C::textPrimary);
  auto* subtitle = new QLabel(QStringLiteral("What would you like to build?"), content);
  subtitle->setFont(systemFont(13));
  subtitle->setAlignment(Qt::AlignCenter);
  style::bindColor(subtitle, QPalette::WindowText, C::textSecondary);
  header->addWidget(title);
  header->addWidget(subtitle);
  center->addLayout(header);

  auto* gridHolder = new QWidget(content);
  grid_ = new QGridLayout(gridHolder);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(px(Spacing::sm));
  grid_->setVerticalSpacing(px(Spacing::sm));
  grid_->setColumnMinimumWidth(0, kCardWidth);
  grid_->setColumnMinimumWidth(1, kCardWidth);
  const auto& all = suggestions();
  // Kept for a second pass, because the greatest height is known only once every card has been
  // made.
  std::vector<WelcomeCardButton*> made;
  int cardHeight = kCardHeight;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto* card = new WelcomeCardButton(all[i], gridHolder);
    // The card is captured so that one handler can tell which suggestion was chosen. The pointer
    // is valid whenever the lambda runs, since the card itself is the sender.
    connect(card, &QPushButton::clicked, this, [this, card] { cardClicked(card); });
    // Fills the grid row by row: card 5 goes to row 2, column 1, and card 6 to row 3, column 0.
    grid_->addWidget(card, static_cast<int>(i / 2), static_cast<int>(i % 2));
    made.push_back(card);
    // Usable before any layout has run, because the card's constructor fixed its height.
    cardHeight = std::max(cardHeight, card->height());
  }
  // The cards are as high as the highest.
  for (WelcomeCardButton* card : made) card->setFixedHeight(cardHeight);
  // The last row's second cell is an empty plain view.
  auto* empty = new QWidget(gridHolder);
  empty->setFixedSize(kCardWidth, cardHeight);
  // The cell is written for seven suggestions, the last of which sits at row 3, column 0. An
  // eighth would land in this same cell, so a change in the number of suggestions has to change
  // this position too.
  grid_->addWidget(empty, 3, 1);
  center->addWidget(gridHolder, 0, Qt::AlignHCenter);

  blankChatButton_ = new QPushButton(QStringLiteral("or start a blank chat"), content);
  blankChatButton_->setObjectName(QStringLiteral("welcome-blank-chat"));
  blankChatButton_->setFlat(true);
  blankChatButton_->setFont(systemFont(12));
  blankChatButton_->setCursor(Qt::PointingHandCursor);
  blankChatButton_->setFocusPolicy(Qt::NoFocus);
  blankChatButton_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  style::bindColor(blankChatButton_, QPalette::ButtonText, C::textSecondary);
  connect(blankChatButton_, &QPushButton::clicked, this, &ChatWelcomeView::blankChatClicked);
  center->addWidget(blankChatButton_, 0, Qt::AlignHCenter);

  outerBox->addLayout(center);
  outerBox->addStretch(1);
}

// The scroll bar's width is counted even while the bar is hidden, so the cards still fit when a
// low view makes it appear. A content minimum of 520 with a bar of 14 gives 534.
int ChatWelcomeView::widthToFit() const {
  const QWidget* content = scrollArea_->widget();
  return content->layout()->minimumSize().width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollArea_);
}

// Read back from the grid instead of a list of its own. Items come in the order they were added,
// which is that of suggestions(), and the cast drops the empty widget in the last cell. The cards
// still belong to the view, so the pointers must not be deleted or kept beyond its life.
std::vector<WelcomeCardButton*> ChatWelcomeView::cards() const {
  std::vector<WelcomeCardButton*> out;
  for (int i = 0; i < grid_->count(); ++i) {
    if (auto* card = qobject_cast<WelcomeCardButton*>(grid_->itemAt(i)->widget())) out.push_back(card);
  }
  return out;
}

void ChatWelcomeView::cardClicked(WelcomeCardButton* card) {
  // noquote() writes the title without the quotation marks and escapes that QDebug puts around a
  // QString.
  qInfo().noquote() << QStringLiteral("[CV] welcome card clicked: %1").arg(card->suggestion().title);
  // Sends the suggestion itself, so a receiver has its prompts and flag at hand without looking up
  // the card.
  Q_EMIT suggestionSelected(card->suggestion());
}

void ChatWelcomeView::blankChatClicked() {
  qInfo().noquote() << QStringLiteral("[CV] welcome blank chat requested");
  Q_EMIT blankChatRequested();
}

}  // namespace fennowl::app::chatui
