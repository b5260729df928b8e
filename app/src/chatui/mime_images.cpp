/*
 * Turns pasted or dropped data into image attachments, with pixels in the data taking precedence
 * over files it points to. One function answers from format names and file suffixes whether the
 * data looks like images; the other decodes the pixels, encodes them again as PNG, or falls back
 * to reading the local files. Both file paths go through the same suffix table.
 */
#include "chatui/mime_images.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <filesystem>

namespace fennowl::app::chatui {

namespace {

std::optional<QString> mimeTypeForExtension(const QString& ext) {
  const QString e = ext.toLower();
  if (e == QLatin1String("png")) return QStringLiteral("image/png");
  if (e == QLatin1String("jpg") || e == QLatin1String("jpeg")) return QStringLiteral("image/jpeg");
  if (e == QLatin1String("webp")) return QStringLiteral("image/webp");
  return std::nullopt;
}

// A candidate that does not decode gives a null image, so the next one is tried; a null result
// means that none decoded.
QImage imageOf(const QMimeData* data) {
  if (data->hasImage()) {
    QImage image = qvariant_cast<QImage>(data->imageData());
    if (!image.isNull()) return image;
  }
  // Raw image bytes offered under an image type.
  for (const char* type : {"image/png", "image/tiff"}) {
    if (data->hasFormat(QLatin1String(type))) {
      QImage image = QImage::fromData(data->data(QLatin1String(type)));
      if (!image.isNull()) return image;
    }
  }
  return {};
}

}  // namespace

bool isImageFile(const QString& path) { return mimeTypeForExtension(QFileInfo(path).suffix()).has_value(); }

std::optional<ChatImage> imageFromFile(const QString& path) {
  if (!mimeTypeForExtension(QFileInfo(path).suffix())) return std::nullopt;
  // The one reader of an image file, under the rule of every file put into
  // a request.
  return ChatImage::fromFile(std::filesystem::path(path.toStdString()));
}

// Decodes nothing, so true does not promise an attachment: broken bytes offered as image/png pass
// here, yet imagesFromMimeData() may return an empty list.
bool hasImageContent(const QMimeData* data) {
  if (data == nullptr) return false;
  if (data->hasImage() || data->hasFormat(QStringLiteral("image/png")) || data->hasFormat(QStringLiteral("image/tiff")))
    return true;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile() && isImageFile(url.toLocalFile())) return true;
  }
  return false;
}

std::vector<ChatImage> imagesFromMimeData(const QMimeData* data) {
  std::vector<ChatImage> out;
  if (data == nullptr) return out;
  QImage image = imageOf(data);
  if (!image.isNull()) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // If encoding fails, `out` is still empty and the files below get their turn.
    if (image.save(&buffer, "PNG")) {
      out.push_back(ChatImage{png.toBase64().toStdString(), "image/png"});
      return out;
    }
  }
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    if (auto img = imageFromFile(url.toLocalFile())) out.push_back(std::move(*img));
  }
  return out;
}

}  // namespace fennowl::app::chatui
