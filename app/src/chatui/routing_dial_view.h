// The four-segment dial of the composer that shows and changes the active
// session's routing mode: LOCAL, SMART, CLOUD and RPLI. A user's choice is
// reported through modeChanged; setMode changes the dial silently.
#pragma once

#include "chatui/engine_types.h"

#include <QWidget>
#include <array>

class QButtonGroup;
class QToolButton;

namespace fennowl::app::chatui {

class RoutingDialView : public QWidget {
  Q_OBJECT
 public:
  explicit RoutingDialView(RoutingMode mode, QWidget* parent = nullptr);

  RoutingMode mode() const { return mode_; }
  // Changes the selection; reports the change unless it is the current mode.
  void setModeLoudly(RoutingMode mode);
  // Changes the selection without reporting it.
  void setMode(RoutingMode mode);
  // The current mode's label (the dial's accessibility value).
  QString accessibilityValue() const;
  QWidget* segmented() const { return segmented_; }
  QToolButton* segment(int index) const { return buttons_[static_cast<std::size_t>(index)]; }

 public Q_SLOTS:
  // A click on segment `index`; indices outside 0–3 (no selection) are
  // ignored.
  void segmentChanged(int index);

 Q_SIGNALS:
  void modeChanged(fennowl::app::RoutingMode mode);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void updateSegmentColors();
  void applyLook();

  bool suppressCallback_ = false;
  QWidget* segmented_ = nullptr;
  QButtonGroup* group_ = nullptr;
  std::array<QToolButton*, 4> buttons_{};
  RoutingMode mode_;
};

}  // namespace fennowl::app::chatui
