/*
 * Shows one model file as a rounded card with its texts on the left and Start and Remove on the
 * right. The constructor creates and lays out every child widget once; configure() then copies a
 * whole state into them, so later updates change texts, colours and visibility and never rebuild
 * the layout. The card takes no action itself: clicks go out through the onStart and onRemove
 * callbacks, and what they change comes back only with the next configure().
 */
#include "setup/user_model_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "setup/text_color.h"

namespace fennowl::app {

namespace {

namespace C = style::Colors;
namespace F = style::Fonts;
using style::Spacing;

QString cardText(const std::string& s) { return QString::fromStdString(s); }

// The label belongs to `parent`, so nobody deletes it by hand. Its colour is bound and not just
// set, which lets it follow palette changes.
ClampedLabel* clamped(QWidget* parent, int lines, const QFont& font, const style::DynamicColor& color,
                      const char* name) {
  auto* l = new ClampedLabel(lines, parent);
  l->setFont(font);
  setTextColor(l, color);
  l->setObjectName(QString::fromUtf8(name));
  return l;
}

}  // namespace

// Units are powers of 1024 and the switch to GB happens at exactly 1024 MB: 17825792 bytes give
// "17.0 MB", and 1073741824 give "1.0 GB". One byte less than that still prints as "1024.0 MB",
// because the unit is chosen before rounding. A negative size counts as 0.
std::string fileSizeText(std::int64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0;
  constexpr double kGiB = kMiB * 1024.0;
  const double b = static_cast<double>(std::max<std::int64_t>(bytes, 0));
  if (b >= kGiB) return fmt::format("{:.1f} GB", b / kGiB);
  return fmt::format("{:.1f} MB", b / kMiB);
}

UserModelCard::UserModelCard(QWidget* parent) : AppearanceAwareView(parent) {
  setObjectName(QStringLiteral("setup-user-model"));
  // A file name or path may be long: each wraps in full (breaking anywhere
  // in a word longer than a line) instead of widening the window, and keeps
  // the whole text as its tool tip.
  titleLabel_ = clamped(this, ClampedLabel::kAllLines, F::cardTitle(), C::textPrimary, "setup-user-model-name");
  detailLabel_ = clamped(this, ClampedLabel::kAllLines, F::detailText(), C::textSecondary, "setup-user-model-detail");
  ramLabel_ = clamped(this, ClampedLabel::kAllLines, F::detailText(), C::textSecondary, "setup-user-model-ram");
  // The memory, error and status labels start hidden, so an unconfigured card shows no empty rows;
  // configure() decides about each of them.
  ramLabel_->hide();
  errorLabel_ = clamped(this, ClampedLabel::kAllLines, F::detailText(), C::statusERRFg, "setup-user-model-error");
  errorLabel_->hide();
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("setup-user-model-status"));
  statusLabel_->setFont(F::detailText());
  setTextColor(statusLabel_, C::statusOKFg);
  statusLabel_->hide();
  startButton_ = new QPushButton(QStringLiteral("Start"), this);
  startButton_->setObjectName(QStringLiteral("setup-user-model-start"));
  // Inside a dialog, Qt would otherwise let Enter press this button while the focus is elsewhere.
  startButton_->setAutoDefault(false);
  removeButton_ = new QPushButton(QStringLiteral("Remove"), this);
  removeButton_->setObjectName(QStringLiteral("setup-user-model-remove"));
  removeButton_->setAutoDefault(false);
  // The callback is looked up at click time, so the owner may set or replace it after
  // construction. The test matters because calling an empty std::function throws.
  connect(startButton_, &QPushButton::clicked, this, [this] {
    if (onStart) onStart();
  });
  connect(removeButton_, &QPushButton::clicked, this, [this] {
    if (onRemove) onRemove();
  });

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(static_cast<int>(Spacing::lg), static_cast<int>(Spacing::md), static_cast<int>(Spacing::lg),
                          static_cast<int>(Spacing::md));
  row->setSpacing(static_cast<int>(Spacing::md));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(titleLabel_);
  texts->addWidget(detailLabel_);
  texts->addWidget(ramLabel_);
  texts->addWidget(statusLabel_);
  texts->addWidget(errorLabel_);
  // The stretch of 1 gives all spare width to the texts; the buttons keep their own width.
  row->addLayout(texts, 1);
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(static_cast<int>(Spacing::sm));
  buttons->addWidget(startButton_);
  buttons->addWidget(removeButton_);
  // Takes up the spare height, so the buttons stay at the top beside a tall, wrapped text.
  buttons->addStretch(1);
  row->addLayout(buttons);
}

void UserModelCard::configure(const UserModelCardState& state) {
  titleLabel_->setText(cardText(state.fileName));
  detailLabel_->setText(cardText(state.detail));
  ramLabel_->setText(cardText(state.ramLine));
  ramLabel_->setVisible(!state.ramLine.empty());
  // Bound on each call, in both cases, so a line that warned before returns to the normal colour
  // once the memory fits.
  setTextColor(ramLabel_, state.ramFits ? C::textSecondary : C::statusWARNFg);
  statusLabel_->setVisible(state.run != UserModelCardState::Run::stopped);
  // A stopped card gets "Starting…" here too, but its label was just hidden.
  statusLabel_->setText(state.run == UserModelCardState::Run::running ? QStringLiteral("Running")
                                                                      : QString::fromUtf8("Starting…"));
  // What happened in words; the server's own lines after it as a tool tip.
  const QString error = state.error ? cardText(*state.error) : QString();
  // Presence decides, not content. For "No start\nlog A" the label shows "No start" and the tool
  // tip holds both lines; a one-line error passes an empty tool tip.
  errorLabel_->setVisible(state.error.has_value());
  errorLabel_->setText(error.section(u'\n', 0, 0));
  errorLabel_->setToolTip(error.contains(u'\n') ? error : QString());
  startButton_->setVisible(state.run == UserModelCardState::Run::stopped);
  // Too little memory keeps Start off even when the caller enables it.
  startButton_->setEnabled(state.startEnabled && state.ramFits);
  // Screen readers hear which file the button acts on, since its visible text is only the verb.
  startButton_->setAccessibleName(QStringLiteral("Start ") + cardText(state.fileName));
  removeButton_->setAccessibleName(QStringLiteral("Remove ") + cardText(state.fileName));
}

void UserModelCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  // The colour is resolved at each paint, so a repaint after an appearance change picks up the new
  // one.
  p.fillPath(path, C::setupStepBg.resolve(this));
}

}  // namespace fennowl::app
