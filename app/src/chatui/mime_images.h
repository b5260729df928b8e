// Which pasted or dragged data counts as images, and how images are read
// from it into attachments.
#pragma once

#include "chatui/engine_types.h"

#include <QString>
#include <optional>
#include <vector>

class QMimeData;

namespace fennowl::app::chatui {

// png, jpg, jpeg and webp, compared lower-cased.
bool isImageFile(const QString& path);
// The file's bytes and MIME type, or none when its extension is not listed
// or it cannot be read.
std::optional<ChatImage> imageFromFile(const QString& path);

// True when the data holds an image, or a local file that is an image
// file.
bool hasImageContent(const QMimeData* data);
// An image in the data gives exactly one PNG attachment (files are then not
// consulted); otherwise each local image file in order; otherwise none.
std::vector<ChatImage> imagesFromMimeData(const QMimeData* data);

}  // namespace fennowl::app::chatui
