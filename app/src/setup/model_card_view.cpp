/*
 * Draws one model card and keeps its widgets in step with a ModelCardState. The constructor
 * creates every part once, most of them hidden; configure then fills in texts and switches
 * visibility, and renderTrailing picks what the right-hand slot shows. configure also stores the
 * trailing state, which actionClicked reads to choose the callback for a click. Three helpers
 * handle tight space: a title row that can break in two, a text view that wraps long paths, and a
 * pill that shortens its text.
 */
#include "setup/model_card_view.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTextDocument>
#include <QVBoxLayout>
#include <cmath>
#include <vector>

#include "setup/text_color.h"
#include "ui/clamped_label.h"

namespace fennowl::app {

namespace {

using style::Colors::setupStepBg;
using style::Fonts::system;
namespace C = style::Colors;
namespace F = style::Fonts;
// QProgressBar counts in integers, so a fraction of 0.256 is shown as step 256 of 1000.
constexpr int kRange = 1000;  // the bar's steps for a fraction 0..1

QLabel* makeLabel(QWidget* parent, const QFont& font, const style::DynamicColor& color, const QString& text = {}) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  setTextColor(l, color);
  return l;
}

// The title and the recommendation pill: side by side when both fit, else
// the pill on a line of its own under the title, so that neither is cut
// while the card has room for each alone.
class TitleRowLayout : public QLayout {
 public:
  // The order is fixed: the other methods take item 0 as the title and item 1 as the pill.
  // addWidget wraps each widget in an item and passes it to addItem.
  TitleRowLayout(QWidget* title, QWidget* pill) {
    addWidget(title);
    addWidget(pill);
  }
  // A QLayout subclass has to delete its own items. Deleting an item leaves its widget alone,
  // which belongs to its parent widget.
  ~TitleRowLayout() override {
    for (QLayoutItem* item : items_) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override {
    return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
  }
  // The caller owns the returned item. Null for an index out of range is part of the QLayout
  // contract, as code that empties a layout loops until it gets null.
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= count()) return nullptr;
    QLayoutItem* item = items_[static_cast<std::size_t>(index)];
    items_.erase(items_.begin() + index);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // Runs the same arrange that setGeometry uses, only without moving anything, so the height
  // promised to the parent layout matches the height later used.
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  // Asks for the one-line form. When the parent gives less width, heightForWidth reports the
  // taller two-line form.
  QSize sizeHint() const override {
    const QSize t = items_[0]->sizeHint();
    if (!pillShown()) return t;
    const QSize p = items_[1]->sizeHint();
    return {t.width() + kGap + p.width(), std::max(t.height(), p.height())};
  }
  // As wide as the title and as the whole pill, each on a line of its own.
  QSize minimumSize() const override {
    // The pill counts with its size hint, not its minimum, because its label may shrink to one
    // pixel and the minimum would allow a cut pill. The height is that of one line; the second
    // line is asked for through heightForWidth.
    const QSize t = items_[0]->minimumSize();
    return {pillShown() ? std::max(t.width(), items_[1]->sizeHint().width()) : t.width(),
            items_[0]->sizeHint().height()};
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }

 private:
  static constexpr int kGap = static_cast<int>(style::Spacing::md);
  static constexpr int kLineGap = 4;

  // The item of a hidden widget counts as empty, so hiding the pill also removes its gap and its
  // line.
  bool pillShown() const { return items_.size() > 1 && !items_[1]->isEmpty(); }

  // Places the two (when `apply`) in `rect`; returns the height they take.
  int arrange(const QRect& rect, bool apply) const {
    // Measures and places in one routine so that the two cannot drift apart. The title item has to
    // exist; there is no check for an empty layout.
    QLayoutItem* title = items_[0];
    const QSize t = title->sizeHint();
    const int titleWidth = std::min(t.width(), rect.width());
    if (!pillShown()) {
      if (apply) title->setGeometry(QRect(rect.x(), rect.y(), titleWidth, t.height()));
      return t.height();
    }
    QLayoutItem* pill = items_[1];
    const QSize p = pill->sizeHint();
    // The pill stays beside the title only if both fit at full width. With a title 20 high and a
    // pill 18 high, the row is 20 high and the pill sits (20 - 18) / 2 = 1 pixel down; stacked,
    // the two take 20 + 4 + 18 = 42.
    if (t.width() + kGap + p.width() <= rect.width()) {
      const int height = std::max(t.height(), p.height());
      if (apply) {
        title->setGeometry(QRect(rect.x(), rect.y() + (height - t.height()) / 2, t.width(), t.height()));
        pill->setGeometry(
            QRect(rect.x() + t.width() + kGap, rect.y() + (height - p.height()) / 2, p.width(), p.height()));
      }
      return height;
    }
    if (apply) {
      // Each line is limited to the row's width, so a title or pill that is too wide even alone is
      // narrowed and does not run out of the card.
      title->setGeometry(QRect(rect.x(), rect.y(), titleWidth, t.height()));
      pill->setGeometry(QRect(rect.x(), rect.y() + t.height() + kLineGap, std::min(p.width(), rect.width()), p.height()));
    }
    return t.height() + kLineGap + p.height();
  }

  std::vector<QLayoutItem*> items_;
};

}  // namespace

// --- FilePathView -----------------------------------------------------------------

FilePathView::FilePathView(QWidget* parent) : QTextEdit(parent) {
  // Sets up a text that can be selected and copied but not edited, and that blends into the card:
  // no frame, no margin, a transparent background. Scroll bars are off because the view asks its
  // layout for the full height of the wrapped text.
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // A path may have no spaces to break at, so lines may also break inside a word.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setUndoRedoEnabled(false);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  document()->setDocumentMargin(0);
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  setPalette(pal);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  setFont(mono);
  setDynamicColor(this, QPalette::Text, C::textSecondary);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag the layout would not call heightForWidth, and wrapped lines would be cut
  // off.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// The same path again changes nothing, so a repeated configure keeps the user's selection. A new
// one may wrap to another number of lines, hence the call to updateGeometry.
void FilePathView::setPath(const QString& path) {
  if (toPlainText() == path) return;
  setPlainText(path);
  updateGeometry();
}

// Lays out the live document at the asked width, reads its height and then restores the old width,
// since the same document is on screen. The width is kept at 1 or more because a negative text
// width turns wrapping off in QTextDocument. The result is at least one line high, even for empty
// text.
int FilePathView::heightForWidth(int width) const {
  QTextDocument* doc = document();
  const qreal before = doc->textWidth();
  doc->setTextWidth(std::max(1, width - 2 * frameWidth()));
  const int height = static_cast<int>(std::ceil(doc->size().height())) + 2 * frameWidth();
  doc->setTextWidth(before);
  return std::max(height, fontMetrics().lineSpacing());
}

// Prefers the width at which the text needs no extra wrapping, rounded up with two spare pixels,
// and the height that belongs to it.
QSize FilePathView::sizeHint() const {
  const int width = static_cast<int>(std::ceil(document()->idealWidth())) + 2 * frameWidth() + 2;
  return {width, heightForWidth(width)};
}

// Kept to about four characters and one line, so that a long path wraps and does not force the
// card wider.
QSize FilePathView::minimumSizeHint() const { return {fontMetrics().averageCharWidth() * 4, fontMetrics().lineSpacing()}; }

// Line breaks depend on the width alone. A change of height only is ignored, as it would ask for
// another layout pass without need.
void FilePathView::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  if (event->oldSize().width() != event->size().width()) updateGeometry();
}

// --- PillBadge --------------------------------------------------------------------

PillBadge::PillBadge(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
  // The badge has a fixed height and, through its Maximum policy, does not grow past its size
  // hint, though it may shrink below it.
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(static_cast<int>(style::Spacing::pillPaddingX), 0,
                             static_cast<int>(style::Spacing::pillPaddingX), 0);
  layout->addWidget(label_, 0, Qt::AlignVCenter);
  label_->setAlignment(Qt::AlignCenter);
  // The pill gives way first when the title row runs short of space.
  label_->setMinimumWidth(1);
  label_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QFont f = F::stampLabel();
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  label_->setFont(f);
  setTextColor(label_, C::statusOKFg);
  setFixedHeight(static_cast<int>(style::Spacing::pillHeight));
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void PillBadge::setText(const QString& text) {
  // `text_` keeps the full upper-case text while the label holds what fits. Shortening always
  // starts from `text_`, so the pill can show the whole text again when it gets wider.
  text_ = text.toUpper();
  // The badge hugs the whole text when there is room.
  label_->setMinimumWidth(1);
  const int full = label_->fontMetrics().horizontalAdvance(text_) + 2;
  label_->setMaximumWidth(full);
  setMaximumWidth(full + 2 * static_cast<int>(style::Spacing::pillPaddingX));
  fitText();
  updateGeometry();
}

QString PillBadge::shownText() const { return label_->text(); }

// Measures `text_`, not the label's shown text. Otherwise a pill once shortened would ask only for
// its shortened width and never grow back.
QSize PillBadge::sizeHint() const {
  const int full = label_->fontMetrics().horizontalAdvance(text_) + 2;
  return {full + 2 * static_cast<int>(style::Spacing::pillPaddingX), static_cast<int>(style::Spacing::pillHeight)};
}

void PillBadge::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitText();
}

// Runs after a new text and after each resize. Before the first layout the width can be less than
// the padding, so the room is held at 1 or more.
void PillBadge::fitText() {
  const int room = width() - 2 * static_cast<int>(style::Spacing::pillPaddingX);
  label_->setText(label_->fontMetrics().elidedText(text_, Qt::ElideRight, std::max(room, 1)));
}

void PillBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), style::Spacing::pillRadius, style::Spacing::pillRadius);
  // The colour is resolved at each paint, not stored, so a repaint picks up the current
  // appearance.
  p.fillPath(path, C::statusOKBg.resolve(this));
}

// Builds the card in its unconfigured form: the optional parts start hidden and the trailing slot
// is empty until configure runs. Object names include the model id, which keeps the parts of
// several cards apart.
ModelCardView::ModelCardView(std::string modelId, QWidget* parent)
    : AppearanceAwareView(parent), modelId_(std::move(modelId)) {
  setObjectName(QString::fromStdString("model-card-" + modelId_));
  setAccessibleName(QString::fromStdString(modelId_));
  setMinimumHeight(64);

  accentBorder_ = new QWidget(this);
  accentBorder_->setFixedWidth(static_cast<int>(style::Spacing::diagBorderW));
  accentBorder_->setAutoFillBackground(true);
  setDynamicColor(accentBorder_, QPalette::Window, C::accentDiagnosis);
  accentBorder_->hide();

  titleLabel_ = makeLabel(this, F::cardTitle(), C::textPrimary);
  titleLabel_->setTextFormat(Qt::PlainText);
  recommendedPill_ = new PillBadge(this);
  recommendedPill_->hide();
  sizeLabel_ = makeLabel(this, F::detailText(), C::textSecondary);
  ramLabel_ = makeLabel(this, F::detailText(), C::textSecondary);
  ramLabel_->setWordWrap(true);
  statusNoteLabel_ = makeLabel(this, F::sectionHeader(), C::textQuiet);
  statusNoteLabel_->hide();
  // A failure in words, wrapped in full; the server's own lines behind
  // "Details".
  errorLabel_ = new ClampedLabel(ClampedLabel::kAllLines, this);
  errorLabel_->setFont(F::detailText());
  setTextColor(errorLabel_, C::statusERRFg);
  errorLabel_->hide();
  detailsButton_ = new QToolButton(this);
  detailsButton_->setObjectName(QString::fromStdString("model-error-details-" + modelId_));
  detailsButton_->setText(QStringLiteral("Details"));
  detailsButton_->setCheckable(true);
  detailsButton_->setAutoRaise(true);
  detailsButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  detailsButton_->setArrowType(Qt::RightArrow);
  detailsButton_->hide();
  detailsView_ = new FilePathView(this);
  detailsView_->hide();
  // Runs on every change of the checked state, by click or by setChecked, so the arrow and the
  // view follow the button in both cases.
  connect(detailsButton_, &QToolButton::toggled, this, [this](bool on) {
    detailsButton_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
    detailsView_->setVisible(on);
  });

  // Where the model's file goes, for a model that cannot be downloaded.
  filePlaceCaption_ = makeLabel(this, F::detailText(), C::textQuiet,
                                QStringLiteral("Place the model file here, then restart Fennowl:"));
  filePlaceCaption_->setObjectName(QString::fromStdString("model-file-caption-" + modelId_));
  filePlaceCaption_->setWordWrap(true);
  filePlaceView_ = new FilePathView(this);
  filePlaceView_->setObjectName(QString::fromStdString("model-file-place-" + modelId_));
  auto* filePlaceBox = new QWidget(this);
  auto* filePlaceLayout = new QVBoxLayout(filePlaceBox);
  filePlaceLayout->setContentsMargins(0, 4, 0, 0);
  filePlaceLayout->setSpacing(2);
  filePlaceLayout->addWidget(filePlaceCaption_);
  filePlaceLayout->addWidget(filePlaceView_);
  // Caption and path share one box, so a single setVisible shows or hides both along with their
  // margins.
  filePlaceBox_ = filePlaceBox;
  filePlaceBox->hide();

  actionButton_ = new QPushButton(this);
  actionButton_->setObjectName(QString::fromStdString("model-action-" + modelId_));
  actionButton_->setMinimumWidth(90);
  actionButton_->setAutoDefault(false);
  actionButton_->hide();
  connect(actionButton_, &QPushButton::clicked, this, [this] { actionClicked(); });

  progressBar_ = new QProgressBar(this);
  progressBar_->setRange(0, kRange);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedWidth(kTrailingWidth);
  progressBar_->setFixedHeight(6);
  progressBar_->hide();
  progressLabel_ = makeLabel(this, system(11, QFont::Normal), C::textSecondary);
  progressLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  progressLabel_->hide();
  activeLabel_ = makeLabel(this, system(13, QFont::DemiBold), C::setupCheckmark, QString::fromUtf8("✓ Active"));
  activeLabel_->hide();
  startingLabel_ = makeLabel(this, system(13, QFont::Normal), C::textSecondary, QString::fromUtf8("Starting\u2026"));
  startingLabel_->hide();
  comingSoonLabel_ = makeLabel(this, F::detailText(), C::textQuiet, QStringLiteral("Coming soon"));
  comingSoonLabel_->hide();

  // Return and Enter press the primary Download button (default buttons only
  // work in dialogs).
  const auto pressPrimary = [this] {
    // A shortcut acts on the whole window, so the button's state is tested here. click() then
    // takes the same path as the mouse, through actionClicked.
    if (actionButton_->isVisible() && actionButton_->isEnabled()) actionButton_->click();
  };
  returnShortcut_ = new QShortcut(QKeySequence(Qt::Key_Return), this, pressPrimary);
  enterShortcut_ = new QShortcut(QKeySequence(Qt::Key_Enter), this, pressPrimary);
  // Window scope lets the keys work wherever the focus is in the window. Qt does not activate a
  // key that two enabled shortcuts claim, so at most one card may have these on; cardState marks
  // only the recommended model's download as primary.
  returnShortcut_->setContext(Qt::WindowShortcut);
  enterShortcut_->setContext(Qt::WindowShortcut);
  returnShortcut_->setEnabled(false);
  enterShortcut_->setEnabled(false);

  // Layout: accent strip | left column | trailing column (150 wide).
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, static_cast<int>(style::Spacing::lg), 0);
  row->setSpacing(0);
  row->addWidget(accentBorder_);

  auto* left = new QVBoxLayout;
  // The strip's width is taken off the left margin, so with the strip shown the text starts `lg`
  // from the card's edge.
  left->setContentsMargins(static_cast<int>(style::Spacing::lg) - static_cast<int>(style::Spacing::diagBorderW),
                           static_cast<int>(style::Spacing::md), static_cast<int>(style::Spacing::md),
                           static_cast<int>(style::Spacing::md));
  left->setSpacing(0);
  // The parent layout takes ownership of the nested one.
  left->addLayout(new TitleRowLayout(titleLabel_, recommendedPill_));
  left->addSpacing(3);
  left->addWidget(sizeLabel_);
  left->addSpacing(2);
  left->addWidget(ramLabel_);
  left->addWidget(filePlaceBox_);
  left->addSpacing(4);
  left->addWidget(statusNoteLabel_);
  left->addSpacing(4);
  left->addWidget(errorLabel_);
  left->addWidget(detailsButton_, 0, Qt::AlignLeft);
  left->addWidget(detailsView_);
  // Takes up spare height, so the texts stay at the top when the row is taller than they need.
  left->addStretch(1);
  row->addLayout(left, 1);

  // A slot of a fixed width holds the hidden and shown trailing parts; it is
  // also there when (before the first configure) nothing shows.
  auto* trailingSlot = new QWidget(this);
  trailingSlot->setFixedWidth(kTrailingWidth);
  auto* trailing = new QVBoxLayout(trailingSlot);
  trailing->setContentsMargins(0, 0, 0, 0);
  trailing->setSpacing(3);
  // This stretch and the one at the end centre whichever part is visible; hidden widgets take no
  // room.
  trailing->addStretch(1);
  trailing->addWidget(actionButton_, 0, Qt::AlignRight);
  trailing->addWidget(activeLabel_, 0, Qt::AlignRight);
  trailing->addWidget(startingLabel_, 0, Qt::AlignRight);
  trailing->addWidget(comingSoonLabel_, 0, Qt::AlignRight);
  trailing->addWidget(progressBar_, 0, Qt::AlignRight);
  trailing->addWidget(progressLabel_);
  trailing->addStretch(1);
  for (QWidget* w : {static_cast<QWidget*>(actionButton_), static_cast<QWidget*>(activeLabel_),
                     static_cast<QWidget*>(startingLabel_), static_cast<QWidget*>(comingSoonLabel_), static_cast<QWidget*>(progressBar_),
                     static_cast<QWidget*>(progressLabel_)})
    w->setParent(trailingSlot);
  row->addWidget(trailingSlot);
}

void ModelCardView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, setupStepBg.resolve(this));
}

// Applies a complete state and can be called again at any time. Optional parts are hidden when
// their value is absent, so nothing from an earlier state stays visible. The one thing kept on
// purpose is whether the details are open, as long as their text is the same.
void ModelCardView::configure(const ModelCardState& state) {
  const QString title = QString::fromStdString(state.title);
  titleLabel_->setText(title);
  sizeLabel_->setText(QString::fromStdString(state.sizeLine));
  ramLabel_->setText(QString::fromStdString(state.ramLine));
  // The RAM line turns to the warning colour when the machine has less memory than recommended;
  // the button is not disabled for it.
  setTextColor(ramLabel_, state.ramFits ? C::textSecondary : C::statusWARNFg);

  statusNoteLabel_->setVisible(state.statusNote.has_value());
  if (state.statusNote) statusNoteLabel_->setText(QString::fromStdString(*state.statusNote).toUpper());
  // The error's first line says what happened; the lines after it are the
  // server's own.
  const QString error = state.error ? QString::fromStdString(*state.error) : QString();
  // Everything from the second line on. "Load failed\nline a\nline b" shows "Load failed" in the
  // label and keeps "line a\nline b" for the details.
  const QString details = error.section(u'\n', 1).trimmed();
  errorLabel_->setVisible(state.error.has_value());
  errorLabel_->setText(error.section(u'\n', 0, 0));
  detailsButton_->setVisible(!details.isEmpty());
  // Progress updates may configure the card many times. Folding the details only when their text
  // changes keeps a reader's open view open.
  if (details != detailsView_->path()) {
    detailsView_->setPath(details);
    detailsButton_->setChecked(false);
  }
  // Set here as well, because `toggled` fires only when the checked state changes, and an error
  // without details has to hide the view.
  detailsView_->setVisible(!details.isEmpty() && detailsButton_->isChecked());

  accentBorder_->setVisible(state.recommended);
  const bool pill = state.recommended && state.recommendedNote.has_value();
  recommendedPill_->setVisible(pill);
  if (pill) recommendedPill_->setText(QString::fromStdString(*state.recommendedNote));

  filePlaceBox_->setVisible(state.filePlace.has_value());
  if (state.filePlace) filePlaceView_->setPath(QString::fromStdString(*state.filePlace));

  // Stored together with the rendering, so a click acts on the state the user sees.
  currentAction_ = state.trailing;
  renderTrailing(state.trailing, state.enabled, title);
}

// Starts by hiding every trailing part and switching off the shortcuts, then shows just what the
// new kind needs. Each case therefore need not know which state came before it.
void ModelCardView::renderTrailing(const Trailing& trailing, bool enabled, const QString& title) {
  actionButton_->hide();
  progressBar_->hide();
  progressLabel_->hide();
  activeLabel_->hide();
  startingLabel_->hide();
  comingSoonLabel_->hide();
  progressBar_->setRange(0, kRange);  // an indeterminate bar stops moving
  // Otherwise a card that moved on from its primary Download state would still claim Return and
  // Enter for the window.
  returnShortcut_->setEnabled(false);
  enterShortcut_->setEnabled(false);

  switch (trailing.kind) {
    case Trailing::Kind::download:
      actionButton_->setText(QStringLiteral("Download"));
      // Several cards can show the same button text, so the accessible name adds the title to tell
      // them apart for a screen reader.
      actionButton_->setAccessibleName(QStringLiteral("Download ") + title);
      actionButton_->setEnabled(enabled);
      actionButton_->setDefault(trailing.primary);
      returnShortcut_->setEnabled(trailing.primary);
      enterShortcut_->setEnabled(trailing.primary);
      style::fillButton(actionButton_, C::setupActionBg, C::setupActionFg);
      actionButton_->show();
      break;
    case Trailing::Kind::downloading:
      // The clamp keeps the value inside the bar's range: a fraction of 1.3 shows as a full bar,
      // step 1000.
      progressBar_->setValue(static_cast<int>(std::clamp(trailing.fraction, 0.0, 1.0) * kRange));
      progressLabel_->setText(QString::fromStdString(trailing.label));
      progressBar_->show();
      progressLabel_->show();
      break;
    case Trailing::Kind::verifying:
      progressBar_->setRange(0, 0);  // indeterminate, animated
      progressLabel_->setText(QString::fromUtf8("Verifying…"));
      progressBar_->show();
      progressLabel_->show();
      break;
    case Trailing::Kind::load:
      // The same button serves Download and Load, so both cases set its text, accessible name,
      // enabled state, default flag and colours; a value left out would carry over from the other.
      actionButton_->setText(QStringLiteral("Load"));
      actionButton_->setAccessibleName(QStringLiteral("Load ") + title);
      actionButton_->setEnabled(enabled);
      actionButton_->setDefault(false);
      style::fillButton(actionButton_, std::nullopt);
      setDynamicColor(actionButton_, QPalette::Button, style::DynamicColor(style::SystemColor::controlBackground));
      setDynamicColor(actionButton_, QPalette::ButtonText, C::textPrimary);
      actionButton_->show();
      break;
    case Trailing::Kind::starting:
      startingLabel_->show();
      break;
    case Trailing::Kind::active:
      activeLabel_->show();
      break;
    case Trailing::Kind::comingSoon:
      comingSoonLabel_->show();
      break;
  }
}

// Chooses by the state stored in the last configure, not by the button's text. An unset callback
// is skipped, and kinds without a button do nothing.
void ModelCardView::actionClicked() {
  switch (currentAction_.kind) {
    case Trailing::Kind::download:
      if (onDownload) onDownload(modelId_);
      break;
    case Trailing::Kind::load:
      if (onLoad) onLoad(modelId_);
      break;
    default:
      break;
  }
}

}  // namespace fennowl::app
