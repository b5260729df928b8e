// Images of a window in the light and the dark appearance for the
// Screenshots.* tests: written to FENNOWL_SCREENSHOT_DIR when it is set
// (./dev screenshots), otherwise only checked not to be blank.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <functional>
#include <set>

#include "ui/style.h"

namespace fennowl::app::testing {

// Grabs the window that `make` builds in each appearance (a window takes some
// colours once, when it is made) and saves it as <name>-light.png and
// <name>-dark.png.
inline void grabInBothAppearances(const QString& name, const std::function<QWidget*()>& make) {
  const QPalette saved = QApplication::palette();
  const char* dir = std::getenv("FENNOWL_SCREENSHOT_DIR");
  for (const auto appearance : {style::Appearance::light, style::Appearance::dark}) {
    QApplication::setPalette(style::paletteFor(appearance));
    QWidget* w = make();
    w->show();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QImage image = w->grab().toImage();
    w->hide();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
      for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 4u) << name.toStdString();
    if (dir != nullptr) {
      QDir().mkpath(dir);
      const QString suffix = appearance == style::Appearance::dark ? "-dark.png" : "-light.png";
      EXPECT_TRUE(image.save(QString(dir) + "/" + name + suffix));
    }
  }
  QApplication::setPalette(saved);
}

}  // namespace fennowl::app::testing
