// A widget colour role that follows the appearance and can be changed later
// (a memory line that turns to the warning colour, a status text that turns
// green): one binding per widget and role, re-resolved on palette changes.
#pragma once

#include <QPalette>
#include <QWidget>

#include "ui/style.h"

namespace fennowl::app {

// Sets `role` of `widget` to `color` now and on every later palette change,
// replacing the colour an earlier call set for the same role.
inline void setDynamicColor(QWidget* widget, QPalette::ColorRole role, const style::DynamicColor& color) {
  style::bindColor(widget, role, color);
}
inline void setTextColor(QWidget* widget, const style::DynamicColor& color) {
  setDynamicColor(widget, QPalette::WindowText, color);
}

}  // namespace fennowl::app
