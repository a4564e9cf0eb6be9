/*
 * Builds scaled images with QPainter into new QImages. These are a thumbnail fitted by its
 * relatively wider side at the screen's scale factor, an aspect-adapted copy, and a fill-and-crop
 * thumbnail; the last two are at scale 1. Each function computes a pixel size, rounds it with
 * roundedLength, allocates a target (through the bitmap-context helper for the first kind) and
 * draws the whole source into a target rectangle with smooth filtering.
 */
#include "KVRCommon/UIExtensions/KVRImageThumbnails.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <cmath>
#include <limits>

namespace KVRImageThumbnails {

namespace {

// Rounds a pixel length; lengths that cannot make an image give 0.
int roundedLength(qreal length)
{
    // Non-finite lengths, lengths that would round to 0, and lengths above INT_MAX / 8 all give 0.
    // Callers treat 0 as no image or raise it to 1.
    if (!std::isfinite(length) || length < 0.5 || length > std::numeric_limits<int>::max() / 8) return 0;
    return int(std::lround(length));
}

void drawScaled(QImage& target, const QRectF& rect, const QImage& image)
{
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.drawImage(rect, image, QRectF(image.rect()));
}

}  // namespace

qreal screenScaleFactor()
{
    // primaryScreen needs a QGuiApplication, so with no application, or only a QCoreApplication,
    // the factor is 1.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 1.0;
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

const QColorSpace& colorSpace()
{
    // A function-local static is initialised once, thread-safely, on first use.
    static const QColorSpace space(QColorSpace::SRgb);
    return space;
}

std::optional<QImage> _tryCreateBitmapContextWithWidthHeightBitmapInfo(int width, int height,
                                                                       QImage::Format bitmapInfo)
{
    if (width <= 0 || height <= 0) return std::nullopt;
    if (bitmapInfo == QImage::Format_Invalid || QImage::toPixelFormat(bitmapInfo).bitsPerPixel() != 32) {
        return std::nullopt;
    }
    QImage context(width, height, bitmapInfo);
    if (context.isNull()) return std::nullopt;
    // fill(0) zeroes every byte, so every channel, including alpha, starts at 0.
    context.fill(0);
    context.setColorSpace(colorSpace());
    return context;
}

std::optional<QImage> thumbnailWithSize(const QImage& image, const QSizeF& size)
{
    return thumbnailWithSizeBackgroundColor(image, size, std::nullopt);
}

std::optional<QImage> thumbnailWithSizeBackgroundColor(const QImage& image, const QSizeF& size,
                                                       const std::optional<QColor>& backgroundColor)
{
    const QSizeF imageSize = image.deviceIndependentSize();
    if (imageSize.width() == 1 || imageSize.height() == 1) return std::nullopt;
    if (image.isNull() || imageSize.isEmpty()) return std::nullopt;

    // Cross-multiplying compares the aspect ratios without dividing. For example, a 200x100 image
    // against a 50x50 size gives 10000 > 5000, so the image is wider and is fitted by width.
    const bool relativelyWider =
        imageSize.width() * size.height() > size.width() * imageSize.height();
    const qreal screenScale = screenScaleFactor();
    const qreal scale = (relativelyWider ? size.width() / imageSize.width()
                                         : size.height() / imageSize.height()) * screenScale;
    const int width = roundedLength(imageSize.width() * scale);
    // Continuing the example at a screen scale of 2: scale = 50 / 200 x 2 = 0.5, giving 100x50
    // pixels, which show as 50x25 once the ratio of 2 is set.
    const int height = roundedLength(imageSize.height() * scale);

    const QImage::Format layout = backgroundColor ? QImage::Format_RGBX8888
                                                  : QImage::Format_RGBA8888_Premultiplied;
    std::optional<QImage> context = _tryCreateBitmapContextWithWidthHeightBitmapInfo(width, height, layout);
    if (!context) return std::nullopt;
    // RGBX ignores the alpha byte, so the colour fill makes the result opaque.
    if (backgroundColor) context->fill(*backgroundColor);
    drawScaled(*context, QRectF(0, 0, width, height), image);
    context->setDevicePixelRatio(screenScale);
    return context;
}

QImage imageScaledToSize(const QImage& image, const QSizeF& size)
{
    const QSizeF imageSize = image.deviceIndependentSize();
    if (image.isNull() || imageSize.isEmpty() || !(size.width() > 0) || !(size.height() > 0)) return {};

    QSizeF fitted = size;
    if (imageSize.width() > imageSize.height()) {
        // For a 300x100 image into 60x60, the height becomes 100 x 60 / 300 = 20, giving 60x20.
        fitted.setHeight(imageSize.height() * (size.width() / imageSize.width()));
    } else if (imageSize.height() > imageSize.width()) {
        fitted.setWidth(imageSize.width() * (size.height() / imageSize.height()));
    }
    if (!std::isfinite(fitted.width()) || !std::isfinite(fitted.height())) return {};
    // qMax keeps a very thin fitted side at 1 pixel rather than 0.
    const int width = qMax(1, roundedLength(fitted.width()));
    const int height = qMax(1, roundedLength(fitted.height()));

    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    if (result.isNull()) return {};
    result.fill(Qt::transparent);
    drawScaled(result, QRectF(0, 0, width, height), image);
    return result;
}

QImage thumbnailByScalingAndCroppingForSize(const QImage& image, const QSizeF& size)
{
    const QSizeF imageSize = image.deviceIndependentSize();
    if (image.isNull() || imageSize.isEmpty()) return {};
    const int width = roundedLength(size.width());
    const int height = roundedLength(size.height());
    if (width <= 0 || height <= 0) return {};

    const qreal widthFactor = size.width() / imageSize.width();
    const qreal heightFactor = size.height() / imageSize.height();
    const qreal scale = qMax(widthFactor, heightFactor);
    const QSizeF scaled = imageSize * scale;
    // For a 200x100 image into 50x50, the factors are 0.25 and 0.5, so the scale is 0.5 and the
    // scaled size is 100x50. The origin (-25, 0) centres it, so 25 pixels on each side fall
    // outside the target and are clipped.
    const QPointF origin((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2);

    QImage result(width, height, QImage::Format_ARGB32_Premultiplied);
    if (result.isNull()) return {};
    result.fill(Qt::transparent);
    drawScaled(result, QRectF(origin, scaled), image);
    return result;
}

std::optional<QImage> collageForSizeThumbnails(const QSizeF& size, const QList<QImage>& thumbnails)
{
    return std::nullopt;
}

}  // namespace KVRImageThumbnails
