#include "chatui/banded_paint.h"

#include <QBackingStore>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

using fennowl::app::chatui::BandedPaintFilter;

namespace {

struct TallBarWindow {
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  QScrollBar* bar = new QScrollBar(Qt::Vertical, window.get());

  TallBarWindow(int value, QSize size) {
    window->resize(size.width() + 20, size.height() + 20);
    bar->setGeometry(10, 10, size.width(), size.height());
    bar->setRange(0, 5000);
    bar->setPageStep(400);
    bar->setValue(value);
  }
  // What the window shows of the bar once shown, straight from its backing
  // store.
  QImage shown() {
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) return {};
    auto* image = dynamic_cast<QImage*>(window->backingStore()->paintDevice());
    if (image == nullptr) return {};
    const qreal ratio = image->devicePixelRatio();
    return image->copy(QRectF(QRectF(bar->geometry()).topLeft() * ratio, QSizeF(bar->size()) * ratio).toAlignedRect());
  }
};

// A bar painted in bands shows exactly what the same bar painted at once
// shows, whether tall or short, its handle anywhere, and in a grab too.
TEST(BandedPaint, PaintsTheSamePixelsAsOnePaint) {
  for (QSize size : {QSize(14, 900), QSize(14, 91), QSize(14, 40), QSize(200, 300)}) {
    for (int value : {0, 1234, 5000}) {
      SCOPED_TRACE(QStringLiteral("%1x%2 at %3").arg(size.width()).arg(size.height()).arg(value).toStdString());
      TallBarWindow plain(value, size);
      TallBarWindow banded(value, size);
      BandedPaintFilter* filter = BandedPaintFilter::install(banded.bar);
      const QImage expected = plain.shown();
      const QImage got = banded.shown();
      ASSERT_FALSE(expected.isNull());
      EXPECT_EQ(got, expected);
      // Only a paint taller than one band is split.
      EXPECT_EQ(filter->bandedPaints() > 0, size.height() > 90);
      EXPECT_EQ(banded.bar->grab().toImage(), plain.bar->grab().toImage());
    }
  }
}

}  // namespace
