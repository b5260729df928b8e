/*
 * A row of four exclusive buttons that shows and changes the routing mode. A button's index, its
 * id in the group and the numeric value of its mode are one and the same number, and the code
 * casts freely between them. Clicks and calls from the program both end in setModeLoudly(), which
 * updates the state and then announces it unless the callback is suppressed.
 */
#include "chatui/routing_dial_view.h"

#include "chatui/chat_theme.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

namespace fennowl::app::chatui {

RoutingDialView::RoutingDialView(RoutingMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
  resize(200, 24);
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  segmented_ = new QWidget(this);
  segmented_->setObjectName(QStringLiteral("routing-segmented"));
  segmented_->setAccessibleName(QStringLiteral("Routing mode"));
  outer->addWidget(segmented_);
  auto* row = new QHBoxLayout(segmented_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  for (int i = 0; i < 4; ++i) {
    auto* b = new QToolButton(segmented_);
    b->setCheckable(true);
    b->setFont(monoFont(10, QFont::Medium));
    b->setToolTip(routingModeToolTip(i));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setFixedHeight(22);
    // applyLook() picks out the two end segments by these names, so a changed label needs its
    // selector there changed too.
    b->setObjectName(QStringLiteral("routing-segment-%1").arg(routingModeLabel(i).toLower()));
    group_->addButton(b, i);
    row->addWidget(b);
    buttons_[static_cast<std::size_t>(i)] = b;
  }
  buttons_[static_cast<std::size_t>(mode_)]->setChecked(true);
  // idClicked comes from clicks, not from setChecked(), so checking a button in setModeLoudly()
  // does not lead back here.
  connect(group_, &QButtonGroup::idClicked, this, &RoutingDialView::segmentChanged);
  updateSegmentColors();
  applyLook();
  setAccessibleDescription(accessibilityValue());
}

// Rounded segments; the selected one in the accent colour.
void RoutingDialView::applyLook() {
  const QPalette pal = palette();
  const QString border = style::Colors::separatorHairline.resolve(pal).name(QColor::HexArgb);
  const QString text = style::Colors::textPrimary.resolve(pal).name(QColor::HexArgb);
  const QString accent = pal.color(QPalette::Highlight).name(QColor::HexArgb);
  const QString onAccent = pal.color(QPalette::HighlightedText).name(QColor::HexArgb);
  // Segments drop their left border so that neighbours share one line instead of drawing two; the
  // first segment draws its own to close the row.
  segmented_->setStyleSheet(
      QStringLiteral("QToolButton { border: 1px solid %1; border-left: none; padding: 2px 6px; color: %2; "
                     "background: transparent; }"
                     "QToolButton#routing-segment-local { border-left: 1px solid %1; border-top-left-radius: 6px; "
                     "border-bottom-left-radius: 6px; }"
                     "QToolButton#routing-segment-rpli { border-top-right-radius: 6px; "
                     "border-bottom-right-radius: 6px; }"
                     "QToolButton:checked { background: %3; color: %4; }")
          .arg(border, text, accent, onAccent));
}

void RoutingDialView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colours are written into the style sheet as fixed text, so a new palette shows only after
  // the sheet is built again.
  if (event->type() == QEvent::PaletteChange && segmented_ != nullptr) applyLook();
}

// Sets the segments' texts; their colours come from the style sheet.
void RoutingDialView::updateSegmentColors() {
  for (int i = 0; i < 4; ++i) buttons_[static_cast<std::size_t>(i)]->setText(routingModeLabel(i));
}

QString RoutingDialView::accessibilityValue() const { return routingModeLabel(static_cast<int>(mode_)); }

// Choosing the current mode again does nothing and emits nothing. The signal comes last, so a slot
// that reads the dial already finds the new mode, button and description.
void RoutingDialView::setModeLoudly(RoutingMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  buttons_[static_cast<std::size_t>(mode_)]->setChecked(true);
  updateSegmentColors();
  setAccessibleDescription(accessibilityValue());
  if (!suppressCallback_) Q_EMIT modeChanged(mode_);
}

// Same change without modeChanged, for callers that already know the mode.
void RoutingDialView::setMode(RoutingMode mode) {
  suppressCallback_ = true;
  setModeLoudly(mode);
  suppressCallback_ = false;
}

// Clicking the third segment sends 2, which becomes the mode with value 2; ids outside 0 to 3 are
// dropped, since the mode later indexes the buttons.
void RoutingDialView::segmentChanged(int index) {
  if (index < 0 || index > 3) return;
  setModeLoudly(static_cast<RoutingMode>(index));
}

}  // namespace fennowl::app::chatui
