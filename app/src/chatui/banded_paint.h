// Paints a tall widget in horizontal bands.
#pragma once

#include <QObject>

class QWidget;

namespace fennowl::app::chatui {

// The raster painter hands every fill taller than about a hundred rows to a
// pool of threads and waits for them: for a thin, tall widget such as a
// scroll bar, waking the pool costs far more than the fill. Installed on such
// a widget, this filter has each of its paints done in bands short enough to
// be filled on the painting thread. What is painted stays the same: each band
// is the same paint, clipped to the band.
class BandedPaintFilter : public QObject {
 public:
  // Installs a filter owned by the widget.
  static BandedPaintFilter* install(QWidget* widget);

  bool eventFilter(QObject* watched, QEvent* event) override;
  // How many paints were done in bands.
  int bandedPaints() const { return bandedPaints_; }

 private:
  explicit BandedPaintFilter(QObject* parent) : QObject(parent) {}
  bool painting_ = false;
  int bandedPaints_ = 0;
};

}  // namespace fennowl::app::chatui
