/*
 * Builds the companion dashboard window and keeps it up to date: a status line, four metric tiles
 * and a list of activity rows. The controller makes the window once; after that the activity log
 * it polls hands entries and a summary back through the delegate call, which refills the tiles and
 * a pool of reusable row views. The status line is worked out afresh from the server and the
 * registration when a server state changes or the window is shown or activated. The widgets must
 * exist before polling starts, and the log must be detached before they go.
 */
#include "companion/companion_window.h"

#include <QFontDatabase>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScreen>
#include <algorithm>

#include "setup/text_color.h"
#include "ui/clamped_label.h"

namespace fennowl::app {

namespace {

namespace C = style::Colors;
namespace F = style::Fonts;
using style::Spacing;

QLabel* plainLabel(QWidget* parent, const QFont& font, const style::DynamicColor& color, const QString& text = {}) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  // Without this QLabel guesses the format, and a model name or other text with angle brackets
  // could be taken for rich text.
  l->setTextFormat(Qt::PlainText);
  setTextColor(l, color);
  return l;
}

// A label of at most `lines` lines; a longer text ends in "…" and shows
// whole as a tool tip.
QLabel* clampedLabel(QWidget* parent, int lines, const QFont& font, const style::DynamicColor& color) {
  auto* l = new ClampedLabel(lines, parent);
  l->setFont(font);
  setTextColor(l, color);
  return l;
}

// The "info.circle" symbol: a ring with an "i", in `color`.
QIcon infoIcon(const QColor& color) {
  constexpr int kSize = 28;  // drawn at twice the 14-point size
  QPixmap pm(kSize, kSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2.2));
  p.drawEllipse(QRectF(2, 2, kSize - 4, kSize - 4));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QRectF(kSize / 2.0 - 1.8, 7, 3.6, 3.6));
  p.drawRoundedRect(QRectF(kSize / 2.0 - 1.6, 12.5, 3.2, 9), 1.2, 1.2);
  // Painting has to end before the pixmap is changed and copied into the icon. The ratio is set
  // afterwards, so the coordinates above count in the pixmap's own 28 pixels.
  p.end();
  pm.setDevicePixelRatio(2);
  return QIcon(pm);
}

// A tile's container: the control background with a hairline border, both
// taken once when the tile is made.
class TileView : public QWidget {
 public:
  explicit TileView(QWidget* parent)
      : QWidget(parent),
        background_(style::DynamicColor(style::SystemColor::controlBackground).resolve(parent)),
        border_(C::separatorHairline.resolve(parent)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Half a pixel in on each side puts the middle of the 1-wide pen on pixel centres, so the
    // hairline is neither blurred over two pixels nor cut off at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.fillPath(path, background_);
    p.setPen(QPen(border_, 1));
    p.drawPath(path);
  }

 private:
  QColor background_;
  QColor border_;
};

}  // namespace

// --- StatusDotView --------------------------------------------------------------

StatusDotView::StatusDotView(QWidget* parent) : QWidget(parent) { setFixedSize(13, 13); }

void StatusDotView::paintEvent(QPaintEvent*) {
  // Resolved on every paint, so both colours follow the appearance.
  QColor ok = DashboardPalette::statusOK.resolve(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor halo = ok;
  halo.setAlphaF(0.18F);
  p.setBrush(halo);
  // The halo fills the whole 13 × 13 widget and is drawn first; the solid dot, 7 across, then lies
  // on top of it, (13 − 7) / 2 = 3 in from each edge.
  p.drawEllipse(QRectF(rect()));
  p.setBrush(ok);
  p.drawEllipse(QRectF((width() - 7) / 2.0, (height() - 7) / 2.0, 7, 7));
}

// --- ActivityRowView -------------------------------------------------------------

ActivityRowView::ActivityRowView(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(static_cast<int>(Spacing::lg), static_cast<int>(Spacing::md), static_cast<int>(Spacing::lg),
                           static_cast<int>(Spacing::md));
  body->setSpacing(static_cast<int>(Spacing::sm));

  // One line: a title too long for it ends in "…" and shows whole as a tool tip.
  title_ = clampedLabel(this, 1, F::cardTitle(), C::textPrimary);
  // Ignored lets the layout make the title narrower than its text, so a long command cannot push
  // the cost out of the row or ask for a wider list.
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  cost_ = plainLabel(this, F::system(12, QFont::DemiBold), DashboardPalette::accentCost);
  cost_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(static_cast<int>(Spacing::md));
  titleRow->addWidget(title_, 1);
  titleRow->addWidget(cost_, 0, Qt::AlignVCenter);
  body->addLayout(titleRow);

  sentence_ = clampedLabel(this, 2, F::detailText(), C::textSecondary);
  body->addWidget(sentence_);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(12);
  detail_ = clampedLabel(this, 2, mono, C::textSecondary);
  body->addWidget(detail_);
  savings_ = clampedLabel(this, 3, F::system(11, QFont::Normal), C::textSecondary);
  body->addWidget(savings_);

  outer->addLayout(body);
  // Goes into the outer layout, which has no margins, so the divider runs the full width of the
  // row while the texts stay inset.
  outer->addWidget(new HairlineDivider(this));
}

void ActivityRowView::setText(const ActivityRowText& text) {
  title_->setText(QString::fromStdString(text.title));
  cost_->setText(QString::fromStdString(text.cost));
  sentence_->setText(QString::fromStdString(text.sentence));
  detail_->setText(QString::fromStdString(text.detail));
  savings_->setText(QString::fromStdString(text.savings));
  // A hidden label takes no room in the layout, so a row without savings closes up. This is set
  // both ways on each call because a view is reused: the entry it showed before may have had
  // savings where this one has none.
  savings_->setHidden(text.savings.empty());
}

// --- CompanionWindowController ------------------------------------------------------

CompanionWindowController::CompanionWindowController(CompanionServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  // Reads the path and clock from the member, as the parameter has been moved from by now.
  activityLog_ = std::make_unique<MCPActivityLog>(services_.activityLogPath, services_.clock);
  buildUI();
  updateStatusLine();
  window_->installEventFilter(this);
  // Delegate and polling come last, because an update writes straight into the labels and the list
  // that buildUI() makes.
  activityLog_->setDelegate(this);
  activityLog_->startPolling();
}

CompanionWindowController::~CompanionWindowController() {
  // Detaching comes first, so the log has no delegate to call while the controller is being taken
  // down.
  activityLog_->setDelegate(nullptr);
  activityLog_->stopPolling();
  // The popup is made without a parent, so destroying the window would not take it along.
  if (costExplanationPopover_) delete costExplanationPopover_.data();
}

void CompanionWindowController::buildUI() {
  auto* root = new AppearanceAwareView;
  // The controller owns the root from here on. This has to come before the tiles are built, since
  // makeTileValueLabel() and makeMetricTile() use window_ as the parent of what they make.
  window_.reset(root);
  root->setObjectName(QStringLiteral("companionWindow"));
  root->setWindowFlag(Qt::Window);
  root->setWindowTitle(QString::fromUtf8("Fennowl — Claude Companion"));
  root->setDynamicBackground(C::surfacePrimary);
  root->resize(800, 600);
  root->setMinimumSize(600, 400);

  // Status line.
  statusDot_ = new StatusDotView(root);
  statusPrimary_ = plainLabel(root, F::system(11, QFont::Medium), DashboardPalette::statusOK);
  statusPrimary_->setObjectName(QStringLiteral("companion-status"));
  statusSecondary_ = plainLabel(root, F::system(11, QFont::Normal), C::textSecondary);
  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  status->addWidget(statusDot_, 0, Qt::AlignVCenter);
  status->addWidget(statusPrimary_, 0, Qt::AlignVCenter);
  status->addWidget(statusSecondary_, 0, Qt::AlignVCenter);
  status->addStretch(1);

  // Tiles.
  tasksLabel_ = makeTileValueLabel(DashboardPalette::accentTasks);
  computeLabel_ = makeTileValueLabel(DashboardPalette::accentTokens);
  privacyLabel_ = makeTileValueLabel(DashboardPalette::accentPrivacy);
  costLabel_ = makeTileValueLabel(DashboardPalette::accentCost);
  // The same texts tileTexts() gives for a summary of zeros, shown until the first update arrives.
  tasksLabel_->setText(QStringLiteral("0"));
  computeLabel_->setText(QStringLiteral("0"));
  privacyLabel_->setText(QStringLiteral("0 B"));
  costLabel_->setText(QString::fromStdString(formatRowCost(0)));
  tasksLabel_->setObjectName(QStringLiteral("companion-tasks"));
  computeLabel_->setObjectName(QStringLiteral("companion-tokens"));
  privacyLabel_->setObjectName(QStringLiteral("companion-kept"));
  costLabel_->setObjectName(QStringLiteral("companion-cost"));

  const auto subtitle = [root](const QString& text) {
    return plainLabel(root, F::system(11, QFont::Normal), C::textSecondary, text);
  };
  costSubtitle_ = subtitle(QStringLiteral("vs Opus 4.7"));
  costInfoButton_ = new QToolButton(root);
  costInfoButton_->setObjectName(QStringLiteral("companion-cost-info"));
  costInfoButton_->setAccessibleName(QStringLiteral("How this is calculated"));
  costInfoButton_->setToolTip(QStringLiteral("How this is calculated"));
  costInfoButton_->setAutoRaise(true);
  costInfoButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
  costInfoButton_->setFixedSize(14, 14);
  costInfoButton_->setIconSize(QSize(14, 14));
  // infoIcon() paints a fixed bitmap, so its colour is resolved here once, against the root, and
  // not on each paint.
  costInfoButton_->setIcon(infoIcon(C::textSecondary.resolve(root)));
  connect(costInfoButton_, &QToolButton::clicked, this, [this] { showCostExplanation(); });
  auto* costSub = new QWidget(root);
  auto* costSubRow = new QHBoxLayout(costSub);
  costSubRow->setContentsMargins(0, 0, 0, 0);
  costSubRow->setSpacing(4);
  costSubRow->addWidget(costSubtitle_, 0, Qt::AlignVCenter);
  costSubRow->addWidget(costInfoButton_, 0, Qt::AlignVCenter);
  costSubRow->addStretch(1);

  auto* grid = new QVBoxLayout;
  grid->setSpacing(static_cast<int>(Spacing::lg));
  auto* top = new QHBoxLayout;
  top->setSpacing(static_cast<int>(Spacing::lg));
  top->addWidget(makeMetricTile(QStringLiteral("Tasks today"), tasksLabel_, subtitle(QStringLiteral("delegated locally"))), 1);
  top->addWidget(
      makeMetricTile(QStringLiteral("Tokens processed"), computeLabel_, subtitle(QStringLiteral("input + output"))), 1);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(static_cast<int>(Spacing::lg));
  bottom->addWidget(
      makeMetricTile(QStringLiteral("Kept on device"), privacyLabel_, subtitle(QString::fromStdString(keptOnDeviceSubtitle()))),
      1);
  bottom->addWidget(makeMetricTile(QStringLiteral("Equivalent cost"), costLabel_, costSub), 1);
  // Equal stretch for the two rows, and for the two tiles within each, shares the space evenly as
  // far as their contents allow.
  grid->addLayout(top, 1);
  grid->addLayout(bottom, 1);

  // Section header.
  auto* header = plainLabel(root, F::system(10, QFont::DemiBold), C::textSecondary, QStringLiteral("ACTIVITY"));
  {
    QFont f = header->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.88);
    header->setFont(f);
  }

  // The activity list.
  auto* scroll = new QScrollArea(root);
  scroll->setObjectName(QStringLiteral("companion-activity"));
  // The list is kept as wide as the viewport, so long texts are shortened by their clamped labels
  // and no horizontal bar is needed.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setMinimumHeight(200);
  activityList_ = new FlippedView;
  activityList_->setAutoFillBackground(false);
  activityStack_ = new QVBoxLayout(activityList_);
  activityStack_->setContentsMargins(0, 0, 0, 0);
  activityStack_->setSpacing(0);
  // This stretch must stay the last item. Rows are inserted in front of it, and it takes up the
  // spare height, so a short list keeps to the top instead of spreading out.
  activityStack_->addStretch(1);
  // The scroll area takes ownership of the list, which was made without a parent. The list's
  // layout is set before this call, as QScrollArea requires for the contents to be visible.
  scroll->setWidget(activityList_);

  auto* column = new QVBoxLayout(root);
  column->setContentsMargins(static_cast<int>(Spacing::xl), static_cast<int>(Spacing::xxl),
                             static_cast<int>(Spacing::xl), static_cast<int>(Spacing::xl));
  column->setSpacing(static_cast<int>(Spacing::lg));
  column->addLayout(status);
  column->addLayout(grid);
  column->addWidget(header);
  column->addWidget(scroll, 1);

  // 600 × 400 at least, and tall enough for the tiles' numbers whole above
  // a list of at least 200: the window is never made smaller than what its
  // column needs.
  const QSize needed = column->minimumSize();
  root->setMinimumSize(std::max(600, needed.width()), std::max(400, needed.height()));
}

QLabel* CompanionWindowController::makeTileValueLabel(const style::DynamicColor& color) {
  auto* l = plainLabel(window_.get(), F::system(26, QFont::Bold), color);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

QWidget* CompanionWindowController::makeMetricTile(const QString& caption, QLabel* value, QWidget* subtitle) {
  auto* tile = new TileView(window_.get());
  auto* captionLabel = plainLabel(tile, F::system(10, QFont::DemiBold), C::textSecondary, caption.toUpper());
  {
    QFont f = captionLabel->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    captionLabel->setFont(f);
  }
  auto* stack = new QVBoxLayout(tile);
  stack->setContentsMargins(12, 14, 12, 12);
  stack->setSpacing(0);
  stack->addWidget(captionLabel);
  stack->addSpacing(6);
  // The value label and the subtitle come in as children of the window. They are moved into the
  // tile so that they are painted on top of its background and placed in its coordinates.
  value->setParent(tile);
  stack->addWidget(value);
  stack->addSpacing(2);
  subtitle->setParent(tile);
  stack->addWidget(subtitle);
  stack->addStretch(1);
  return tile;
}

// The state passed in is not used: updateStatusLine() asks the server again, so this and the
// per-instance callback below lead to the same text whichever comes first.
void CompanionWindowController::serverStateDidChange(const LlamaServerState&) { updateStatusLine(); }

void CompanionWindowController::instanceStateDidChange(const std::string&, const LlamaServerState&) {
  updateStatusLine();
}

bool CompanionWindowController::eventFilter(QObject* watched, QEvent* event) {
  // Reads the status line's sources again when the window appears or comes to the front, so a
  // registration changed in the meantime shows without a server state change. The event is only
  // watched; the base class returns false, which lets it go on to the window.
  if (watched == window_.get() && (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate))
    updateStatusLine();
  return QObject::eventFilter(watched, event);
}

void CompanionWindowController::updateStatusLine() {
  // Having no server at all counts as not running.
  const bool running = services_.server != nullptr && services_.server->state().isRunning();
  if (running) {
    const std::vector<std::string> names = services_.server->runningModelNames();
    std::string name;
    // With fewer than two names the active model's name is shown, marked "(bundled)" unless an
    // upgraded model is reported; an unset hasUpgradedModel counts as none. Two or more names are
    // joined, so A and B read "A | B — 2 models — Running".
    if (names.size() < 2) {
      name = services_.activeModelName ? services_.activeModelName() : std::string("Unknown");
      if (!(services_.hasUpgradedModel && services_.hasUpgradedModel())) name += " (bundled)";
    } else {
      for (const auto& n : names) name += (name.empty() ? "" : " | ") + n;
      name += " — " + std::to_string(names.size()) + " models";
    }
    statusPrimary_->setText(QString::fromStdString(name + " — Running"));
    setTextColor(statusPrimary_, DashboardPalette::statusOK);
    using R = MCPRegistration::Kind;
    const MCPRegistration mcp = services_.mcpRegistration ? services_.mcpRegistration() : MCPRegistration{};
    // Any kind other than the two tested here reads as not configured. Without a callback, the
    // kind is that of a default-made registration.
    statusSecondary_->setText(mcp.kind == R::configured       ? QStringLiteral("— MCP Connected")
                              : mcp.kind == R::programMissing ? QStringLiteral("— MCP: registered program not found")
                                                              : QStringLiteral("— MCP not configured"));
    statusDot_->show();
  } else {
    statusPrimary_->setText(QStringLiteral("Server not running"));
    setTextColor(statusPrimary_, C::textSecondary);
    statusSecondary_->clear();
    statusDot_->hide();
  }
}

void CompanionWindowController::activityLogDidUpdate(const std::vector<MCPActivityEntry>& entries,
                                                     const MCPSavingsSummary& summary) {
  const TileTexts tiles = tileTexts(summary, baselineModel_);
  tasksLabel_->setText(QString::fromStdString(tiles.tasks));
  computeLabel_->setText(QString::fromStdString(tiles.tokens));
  privacyLabel_->setText(QString::fromStdString(tiles.keptOnDevice));
  costLabel_->setText(QString::fromStdString(tiles.cost));

  // The newest 50, newest first. Row views are kept and refilled: the list
  // looks as if rebuilt, without making 50 rows of widgets on every update.
  const std::size_t shown = std::min(entries.size(), kMaxRows);
  // Painting is held off until every row has been filled and shown or hidden, so a half-refilled
  // list never appears. The matching call at the end must be reached, or the list stays frozen.
  activityList_->setUpdatesEnabled(false);
  // The pool grows to at most kMaxRows and does not shrink. A new view goes in at the index equal
  // to the pool's size, after the earlier rows and before the stretch, so its index in the pool is
  // also its place in the layout.
  while (rowPool_.size() < shown) {
    auto* row = new ActivityRowView(activityList_);
    activityStack_->insertWidget(static_cast<int>(rowPool_.size()), row);
    rowPool_.push_back(row);
  }
  for (std::size_t i = 0; i < rowPool_.size(); ++i) {
    if (i < shown) {
      // The newest entry is the last one, so entries are read from the back: with 120 of them, row
      // 0 shows entry 119 and row 49 entry 70. As i stays below shown, which is at most
      // entries.size(), the index cannot go below 0.
      rowPool_[i]->setText(activityRowText(entries[entries.size() - 1 - i], baselineModel_));
      rowPool_[i]->show();
    } else {
      rowPool_[i]->hide();
    }
  }
  shownRows_ = shown;
  activityList_->setUpdatesEnabled(true);
}

// Views left over from a longer list stay hidden in the pool, so only the first shownRows_ are
// returned, newest first. They still belong to the list, and the next update may refill them with
// other entries.
std::vector<ActivityRowView*> CompanionWindowController::rows() const {
  return {rowPool_.begin(), rowPool_.begin() + static_cast<std::ptrdiff_t>(shownRows_)};
}

void CompanionWindowController::showCostExplanation() {
  // Every click makes a new popup; the last one is kept.
  if (costExplanationPopover_) costExplanationPopover_->close();
  auto* popup = new QFrame(nullptr, Qt::Popup);
  popup->setObjectName(QStringLiteral("companion-cost-explanation"));
  // Closing also deletes the popup, whether a click outside closes it or the next click on the
  // info button does.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setFrameShape(QFrame::StyledPanel);
  popup->setFixedWidth(304);
  auto* label = plainLabel(popup, F::system(11, QFont::Normal), C::textPrimary,
                           QString::fromStdString(costExplanation(baselineModel_)));
  label->setWordWrap(true);
  // 280 is the popup's 304 less a margin of 12 on either side. The width has to be fixed before
  // adjustSize(), because the height of wrapped text depends on it.
  label->setFixedWidth(280);
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->addWidget(label);
  popup->adjustSize();
  // The popup is a window of its own and is placed in screen coordinates: its top left corner goes
  // to the button's bottom left.
  const QPoint below = costInfoButton_->mapToGlobal(QPoint(0, costInfoButton_->height()));
  popup->move(below);
  // Kept so that the next click can close this popup and the destructor can delete it.
  costExplanationPopover_ = popup;
  popup->show();
}

}  // namespace fennowl::app
