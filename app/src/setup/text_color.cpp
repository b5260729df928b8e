/*
 * Keeps a palette role of a widget matched to a color that depends on the palette around it. A
 * binding, owned by the widget as a child object, filters its events and resolves the color again
 * when the palette or parent changes. Setting the same role again reuses that binding.
 */
#include "setup/text_color.h"

#include <QApplication>
#include <QEvent>
#include <QVariant>

namespace fennowl::app {

namespace {

class ChangeableBinding : public QObject {
 public:
  ChangeableBinding(QWidget* widget, QPalette::ColorRole role, style::DynamicColor color)
      : QObject(widget), widget_(widget), role_(role), color_(color) {
    widget->installEventFilter(this);
  }

  QPalette::ColorRole role() const { return role_; }
  void setColor(const style::DynamicColor& color) {
    color_ = color;
    apply();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && !applying_ &&
        (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange ||
         event->type() == QEvent::ParentChange))
      apply();
    return false;
  }

  void apply() {
    // Resolved against the palette around the widget, so setting the role
    // never feeds back into its own resolution.
    const QPalette around =
        widget_->parentWidget() != nullptr ? widget_->parentWidget()->palette() : QApplication::palette(widget_);
    const QColor c = color_.resolve(around);
    // Skips a needless palette change when both groups already match; the Disabled group is
    // neither compared nor set.
    if (widget_->palette().color(QPalette::Active, role_) == c &&
        widget_->palette().color(QPalette::Inactive, role_) == c)
      return;
    // setPalette delivers PaletteChange before it returns, so the flag stops eventFilter from
    // re-entering apply.
    applying_ = true;
    QPalette p = widget_->palette();
    p.setColor(QPalette::Active, role_, c);
    p.setColor(QPalette::Inactive, role_, c);
    widget_->setPalette(p);
    applying_ = false;
  }

 private:
  QWidget* widget_;
  QPalette::ColorRole role_;
  style::DynamicColor color_;
  bool applying_ = false;
};

}  // namespace

void setDynamicColor(QWidget* widget, QPalette::ColorRole role, const style::DynamicColor& color) {
  // A second binding for the same role would answer the same events with its own color and fight
  // the first.
  for (QObject* child : widget->children()) {
    if (auto* b = dynamic_cast<ChangeableBinding*>(child); b != nullptr && b->role() == role) {
      b->setColor(color);
      return;
    }
  }
  (new ChangeableBinding(widget, role, color))->apply();
}

}  // namespace fennowl::app
