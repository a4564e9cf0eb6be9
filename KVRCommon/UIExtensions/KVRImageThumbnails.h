#pragma once

#include <QColor>
#include <QColorSpace>
#include <QImage>
#include <QList>
#include <QSizeF>

#include <optional>

// Scaling, thumbnails and bitmap contexts over QImage. Sizes are in
// device-independent pixels (an image's size is its pixel size divided by its
// device pixel ratio). Everything here works on any thread and needs no
// display; without a screen the screen's scale factor is 1.
namespace KVRImageThumbnails {

// The primary screen's device pixel ratio; 1.0 without a GUI application or
// without a screen.
qreal screenScaleFactor();

// The RGB colour space of the bitmap contexts (sRGB), made on the first call
// and kept.
const QColorSpace& colorSpace();

// A bitmap context: an image of the given pixel size, 8 bits per component
// and 4 bytes per pixel (a row is 4 x width bytes), cleared to zero, in
// colorSpace(). bitmapInfo picks the pixel layout: QImage::Format_RGBX8888
// skips the last byte, QImage::Format_RGBA8888_Premultiplied keeps
// premultiplied alpha there; any other layout of 4 bytes per pixel is
// accepted too. Nothing for a size that is not positive, a layout of another
// pixel width, or when the memory cannot be had.
std::optional<QImage> _tryCreateBitmapContextWithWidthHeightBitmapInfo(int width, int height,
                                                                       QImage::Format bitmapInfo);

// thumbnailWithSizeBackgroundColor without a colour.
std::optional<QImage> thumbnailWithSize(const QImage& image, const QSizeF& size);

// Scales the whole image so that it fits the size on the relatively wider
// side, at the screen's scale factor (so the pixel size is the image size
// times the scale, rounded, and the result's device pixel ratio is the
// screen's). With a colour the result is opaque over that colour, else it
// keeps premultiplied alpha. An image whose width or height is exactly 1 gives
// nothing, and so does one that cannot be drawn (empty image or size).
std::optional<QImage> thumbnailWithSizeBackgroundColor(const QImage& image, const QSizeF& size,
                                                       const std::optional<QColor>& backgroundColor);

// Draws the image into a new image of the size, adapted for a non-square
// image to its aspect ratio: a wider image keeps the requested width and gets
// its own height times (requested width / its width), a taller one keeps the
// requested height; a square image takes the size as it is. The result is at
// scale 1 (its pixel size is that size, rounded, at least 1 x 1). A null image
// or a size that is not positive gives a null image.
QImage imageScaledToSize(const QImage& image, const QSizeF& size);

// Fills the size with the image, scaled by the larger of the two ratios and
// centred, cropping the overflow; the result is at scale 1 with exactly that
// pixel size (rounded). QImage has no orientation: images read with
// QImageReader::setAutoTransform(true) are upright already. A null image or a
// size that is not positive gives a null image.
QImage thumbnailByScalingAndCroppingForSize(const QImage& image, const QSizeF& size);

// Gives nothing.
std::optional<QImage> collageForSizeThumbnails(const QSizeF& size, const QList<QImage>& thumbnails);

}  // namespace KVRImageThumbnails
