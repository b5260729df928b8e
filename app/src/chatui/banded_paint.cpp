#include "chatui/banded_paint.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QWidget>

namespace fennowl::app::chatui {

namespace {
// Fills of fewer rows than about a hundred stay on the painting thread.
constexpr int kBandRows = 90;
}  // namespace

BandedPaintFilter* BandedPaintFilter::install(QWidget* widget) {
  auto* filter = new BandedPaintFilter(widget);
  widget->installEventFilter(filter);
  return filter;
}

bool BandedPaintFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Paint || painting_) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr) return false;
  // The window's backing store is what the widget paints into on screen.
  QBackingStore* store = widget->backingStore();
  QPaintDevice* device = store != nullptr ? store->paintDevice() : nullptr;
  QPaintEngine* engine = device != nullptr ? device->paintEngine() : nullptr;
  // Only the raster engine threads its fills.
  if (engine == nullptr || engine->type() != QPaintEngine::Raster) return false;
  // The system clip is the area this paint may touch, in device pixels. It
  // must be the one set for this very paint: a widget drawn into something
  // else (a grab, a render into an image) is painted as usual.
  const auto* paint = static_cast<QPaintEvent*>(event);
  const QRegion clip = engine->systemClip();
  const QRect bounds = clip.boundingRect();
  const qreal ratio = device->devicePixelRatio();
  const QRect expected = QRectF(QRectF(paint->region().boundingRect().translated(widget->mapTo(widget->window(), QPoint())))
                                    .topLeft() *
                                    ratio,
                                QSizeF(paint->region().boundingRect().size()) * ratio)
                             .toAlignedRect();
  if (clip.isEmpty() || bounds != expected || bounds.height() <= kBandRows) return false;
  painting_ = true;
  ++bandedPaints_;
  for (int top = bounds.top(); top <= bounds.bottom(); top += kBandRows) {
    const QRegion band = clip & QRect(bounds.left(), top, bounds.width(), kBandRows);
    if (band.isEmpty()) continue;
    engine->setSystemClip(band);
    // Each band is the same paint, clipped to the band.
    QPaintEvent part(paint->region());
    QCoreApplication::sendEvent(widget, &part);
  }
  engine->setSystemClip(clip);
  painting_ = false;
  return true;
}

}  // namespace fennowl::app::chatui
