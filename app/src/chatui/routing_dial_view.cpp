#include "chatui/routing_dial_view.h"

#include "chatui/chat_theme.h"

#include <QButtonGroup>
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
    b->setObjectName(QStringLiteral("routing-segment-%1").arg(routingModeLabel(i).toLower()));
    group_->addButton(b, i);
    row->addWidget(b);
    buttons_[static_cast<std::size_t>(i)] = b;
  }
  buttons_[static_cast<std::size_t>(mode_)]->setChecked(true);
  connect(group_, &QButtonGroup::idClicked, this, &RoutingDialView::segmentChanged);
  updateSegmentColors();
  setAccessibleDescription(accessibilityValue());
}

void RoutingDialView::updateSegmentColors() {
  for (int i = 0; i < 4; ++i) buttons_[static_cast<std::size_t>(i)]->setText(routingModeLabel(i));
}

QString RoutingDialView::accessibilityValue() const { return routingModeLabel(static_cast<int>(mode_)); }

void RoutingDialView::setModeLoudly(RoutingMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  buttons_[static_cast<std::size_t>(mode_)]->setChecked(true);
  updateSegmentColors();
  setAccessibleDescription(accessibilityValue());
  if (!suppressCallback_) Q_EMIT modeChanged(mode_);
}

void RoutingDialView::setMode(RoutingMode mode) {
  suppressCallback_ = true;
  setModeLoudly(mode);
  suppressCallback_ = false;
}

void RoutingDialView::segmentChanged(int index) {
  if (index < 0 || index > 3) return;
  setModeLoudly(static_cast<RoutingMode>(index));
}

}  // namespace fennowl::app::chatui
