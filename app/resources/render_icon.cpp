// Renders the app's SVG icon into the PNG sizes of the icon theme:
//   fennowl_render_icon ICON.svg OUT_DIR NAME SIZE...
// writes OUT_DIR/hicolor/<SIZE>x<SIZE>/apps/NAME.png for each size. Run at
// build time.
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>

// Returns 2 for bad arguments and 1 when reading or writing fails. Each size is checked only when
// its turn comes, so PNGs written before a bad size stay.
int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fennowl_render_icon ICON.svg OUT_DIR NAME SIZE...\n");
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "fennowl_render_icon: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString out = QString::fromLocal8Bit(argv[2]);
  const QString name = QString::fromLocal8Bit(argv[3]);
  for (int i = 4; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
    if (!ok || size <= 0 || size > 4096) {
      std::fprintf(stderr, "fennowl_render_icon: bad size %s\n", argv[i]);
      return 2;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this fill the parts the drawing leaves
    // uncovered would show garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    // The single arg(size) fills both %2 places: "build" and 48 give build/hicolor/48x48/apps.
    const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(out).arg(size);
    const QString file = QStringLiteral("%1/%2.png").arg(dir, name);
    // mkpath also succeeds when the folder already exists, so a repeated run gets as far as the
    // save.
    if (!QDir().mkpath(dir) || !image.save(file, "PNG")) {
      std::fprintf(stderr, "fennowl_render_icon: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
