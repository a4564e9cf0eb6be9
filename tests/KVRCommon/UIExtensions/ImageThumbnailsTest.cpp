/*
 * Tests KVRImageThumbnails. It covers aspect-fit thumbnails sized for the primary screen's scale,
 * optionally drawn over an opaque background, and plain aspect scaling at ratio 1. It also covers
 * fill-and-crop thumbnails and cleared bitmap contexts in one shared colour space. Target sizes
 * are device-independent, and the size table lists pixel sizes for screen scale 1 and 2 only.
 * Empty images, zero targets and sources whose device-independent width or height is 1 are
 * expected to yield no thumbnail.
 */
#include "KVRCommon/UIExtensions/KVRImageThumbnails.h"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <cmath>

using namespace KVRImageThumbnails;

namespace {

QImage filled(int width, int height, const QColor& color, qreal devicePixelRatio = 1.0)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    // The ratio makes the device-independent size the pixel size divided by it: for example, 200 x
    // 100 at ratio 2 counts as 100 x 50.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

bool sameColor(const QColor& a, const QColor& b, int tolerance = 2)
{
    // Each channel, alpha included, may differ by up to tolerance, to allow for rounding during
    // smoothing and format conversion.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance && std::abs(a.alpha() - b.alpha()) <= tolerance;
}

}  // namespace

TEST(ImageThumbnails, screenScaleFactorIsThePrimaryScreens)
{
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(screenScaleFactor(), QGuiApplication::primaryScreen()->devicePixelRatio());
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == "2") {
        EXPECT_EQ(screenScaleFactor(), 2.0);
    }
}

// Pixel sizes of thumbnailWithSize for a screen scale of 1 and of 2.
TEST(ImageThumbnails, thumbnailSizes)
{
    struct Case {
        QSize image;
        qreal imageRatio;
        QSizeF target;
        std::optional<QSize> atScale1;
        std::optional<QSize> atScale2;
    };
    // Worked cases: 300 x 100 into 100 x 50 is limited by width, so the height 33.3 rounds to 33,
    // and at scale 2 it is 200 x 66.7, giving 67. 3 x 7 into 10 x 10 is limited by height, so the
    // width 4.29 gives 4, and at scale 2 8.57 gives 9.
    const Case cases[] = {
        {{200, 100}, 1, {50, 50}, QSize(50, 25), QSize(100, 50)},   // wider: fits the width
        {{100, 200}, 1, {50, 50}, QSize(25, 50), QSize(50, 100)},   // taller: fits the height
        {{100, 100}, 1, {50, 50}, QSize(50, 50), QSize(100, 100)},
        {{300, 100}, 1, {100, 50}, QSize(100, 33), QSize(200, 67)},  // rounded to nearest
        {{3, 7}, 1, {10, 10}, QSize(4, 10), QSize(9, 20)},
        {{100, 40}, 1, {100, 40}, QSize(100, 40), QSize(200, 80)},  // same aspect: the height
        {{200, 100}, 2, {50, 50}, QSize(50, 25), QSize(100, 50)},   // sizes in device-independent pixels
        {{80, 60}, 1, {320, 320}, QSize(320, 240), QSize(640, 480)}, // enlarging
        {{1, 100}, 1, {50, 50}, std::nullopt, std::nullopt},        // width exactly 1
        {{100, 1}, 1, {50, 50}, std::nullopt, std::nullopt},        // height exactly 1
        {{2, 2}, 2, {50, 50}, std::nullopt, std::nullopt},          // 1 x 1 at ratio 2
        {{0, 0}, 1, {50, 50}, std::nullopt, std::nullopt},
        {{100, 100}, 1, {0, 0}, std::nullopt, std::nullopt},
    };
    const qreal scale = screenScaleFactor();
    // Other scales would need their own expected sizes, so the test stops rather than check
    // against the wrong table.
    ASSERT_TRUE(scale == 1.0 || scale == 2.0) << scale;
    for (const Case& c : cases) {
        const QImage image = c.image.isEmpty() ? QImage() : filled(c.image.width(), c.image.height(), Qt::red, c.imageRatio);
        const std::optional<QImage> thumbnail = thumbnailWithSize(image, c.target);
        const std::optional<QSize> expected = scale == 1.0 ? c.atScale1 : c.atScale2;
        SCOPED_TRACE(testing::Message() << c.image.width() << "x" << c.image.height() << "@" << c.imageRatio
                                        << " -> " << c.target.width() << "x" << c.target.height());
        ASSERT_EQ(thumbnail.has_value(), expected.has_value());
        if (!expected) continue;
        EXPECT_EQ(thumbnail->size(), *expected);
        // The thumbnail carries the screen scale as its ratio, so its device-independent size
        // equals the fitted target.
        EXPECT_EQ(thumbnail->devicePixelRatio(), scale);
        EXPECT_EQ(thumbnail->format(), QImage::Format_RGBA8888_Premultiplied);
        EXPECT_TRUE(sameColor(thumbnail->pixelColor(thumbnail->width() / 2, thumbnail->height() / 2), Qt::red));
    }
}

TEST(ImageThumbnails, thumbnailOverABackgroundColourIsOpaque)
{
    // The fill has alpha 0 everywhere, so in the first thumbnail only the background colour can
    // show.
    const QImage halfTransparent = filled(40, 20, QColor(0, 0, 0, 0));
    const std::optional<QImage> thumbnail = thumbnailWithSizeBackgroundColor(halfTransparent, {20, 20}, QColor(Qt::green));
    ASSERT_TRUE(thumbnail.has_value());
    // With a background colour the result is RGBX, with no alpha channel, and the pixel is green.
    // The thumbnail made without one below keeps the transparency.
    EXPECT_EQ(thumbnail->format(), QImage::Format_RGBX8888);
    EXPECT_FALSE(thumbnail->hasAlphaChannel());
    EXPECT_TRUE(sameColor(thumbnail->pixelColor(0, 0), Qt::green));

    const std::optional<QImage> clear = thumbnailWithSize(halfTransparent, {20, 20});
    ASSERT_TRUE(clear.has_value());
    EXPECT_EQ(clear->pixelColor(0, 0).alpha(), 0);
}

TEST(ImageThumbnails, imageScaledToSizeFollowsTheImagesAspect)
{
    struct Case {
        QSize image;
        QSizeF requested;
        QSize expected;
    };
    // Worked cases: 300 x 200 asked for 100 x 100 keeps the width, so the height is 200 * 100 /
    // 300 = 66.7, rounded to 67. 1000 x 1 would give a height of 0.1, which rounds to 0 but is
    // held at one pixel.
    const Case cases[] = {
        {{200, 100}, {50, 50}, {50, 25}},    // wider: requested width kept
        {{200, 100}, {50, 10}, {50, 25}},    // ... whatever height was asked
        {{100, 200}, {50, 50}, {25, 50}},    // taller: requested height kept
        {{100, 200}, {10, 50}, {25, 50}},
        {{100, 100}, {40, 60}, {40, 60}},    // square: the size as it is
        {{300, 200}, {100, 100}, {100, 67}}, // rounded
        {{1000, 1}, {100, 100}, {100, 1}},   // never below one pixel
    };
    for (const Case& c : cases) {
        const QImage scaled = imageScaledToSize(filled(c.image.width(), c.image.height(), Qt::blue), c.requested);
        EXPECT_EQ(scaled.size(), c.expected) << c.image.width() << "x" << c.image.height();
        // Unlike thumbnailWithSize, imageScaledToSize ignores the screen scale and returns ratio
        // 1.
        EXPECT_EQ(scaled.devicePixelRatio(), 1.0);
    }
    EXPECT_TRUE(imageScaledToSize(QImage(), {10, 10}).isNull());
    // A zero width in the request gives a null image, just as a null source does.
    EXPECT_TRUE(imageScaledToSize(filled(10, 10, Qt::blue), {0, 10}).isNull());
}

TEST(ImageThumbnails, scalingAndCroppingFillsTheSizeAndCutsTheOverflow)
{
    // 200 x 100: green 0-39 | red 40-99 | blue 100-159 | green 160-199.
    QImage source(200, 100, QImage::Format_ARGB32_Premultiplied);
    source.fill(Qt::green);
    for (int y = 0; y < 100; ++y) {
        for (int x = 40; x < 160; ++x) source.setPixelColor(x, y, x < 100 ? QColor(Qt::red) : QColor(Qt::blue));
    }

    // Scale max(50/200, 50/100) = 0.5: 100 x 50, centred, 25 pixels cut on each side,
    // which removes exactly the green bands' outer parts.
    const QImage square = thumbnailByScalingAndCroppingForSize(source, {50, 50});
    ASSERT_EQ(square.size(), QSize(50, 50));
    // Red covers source columns 40-99, which become 20-49 after halving and 0-24 after the
    // 25-pixel cut, so column 12 is red. Blue covers 100-159, which becomes 25-54 and so fills
    // column 37.
    EXPECT_TRUE(sameColor(square.pixelColor(12, 25), Qt::red));
    EXPECT_TRUE(sameColor(square.pixelColor(37, 25), Qt::blue));
    EXPECT_TRUE(sameColor(square.pixelColor(25, 0), square.pixelColor(25, 49)));  // no bars top or bottom
    // The crop leaves no transparent margin, so even a corner pixel is fully opaque.
    EXPECT_EQ(square.pixelColor(1, 1).alpha(), 255);

    struct Case {
        QSize image;
        QSizeF target;
    };
    // 10 x 10 into 30 x 90 enlarges by max(3, 9) = 9, giving 90 x 90, and the width is then
    // cropped to 30.
    const Case sizes[] = {{{200, 100}, {50, 50}}, {{100, 200}, {80, 30}}, {{64, 64}, {64, 64}}, {{10, 10}, {30, 90}}};
    for (const Case& c : sizes) {
        const QImage cropped = thumbnailByScalingAndCroppingForSize(filled(c.image.width(), c.image.height(), Qt::red), c.target);
        EXPECT_EQ(cropped.size(), c.target.toSize());
        // Filled completely: every corner is covered.
        for (const QPoint corner : {QPoint(0, 0), QPoint(cropped.width() - 1, cropped.height() - 1)}) {
            EXPECT_TRUE(sameColor(cropped.pixelColor(corner), Qt::red)) << c.target.width() << "x" << c.target.height();
        }
    }
    // A zero target size gives a null image rather than an empty crop.
    EXPECT_TRUE(thumbnailByScalingAndCroppingForSize(source, {0, 0}).isNull());
}

TEST(ImageThumbnails, bitmapContexts)
{
    const std::optional<QImage> context = _tryCreateBitmapContextWithWidthHeightBitmapInfo(3, 2, QImage::Format_RGBX8888);
    ASSERT_TRUE(context.has_value());
    // Three pixels of four bytes give 12 bytes per row with no padding; the five premultiplied
    // pixels below give 20.
    EXPECT_EQ(context->bytesPerLine(), 12);
    EXPECT_EQ(context->depth(), 32);
    EXPECT_EQ(context->colorSpace(), colorSpace());
    // Cleared: colour bytes zero (the skipped fourth byte reads 0xff in Qt).
    for (int y = 0; y < 2; ++y) {
        for (int i = 0; i < 12; ++i) EXPECT_EQ(context->constScanLine(y)[i], i % 4 == 3 ? 0xff : 0) << i;
    }
    const std::optional<QImage> premultiplied =
        _tryCreateBitmapContextWithWidthHeightBitmapInfo(5, 1, QImage::Format_RGBA8888_Premultiplied);
    ASSERT_TRUE(premultiplied.has_value());
    EXPECT_EQ(premultiplied->bytesPerLine(), 20);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(premultiplied->constScanLine(0)[i], 0) << i;
    // Non-positive dimensions, a 16-bit format and an invalid format all yield no context.
    EXPECT_FALSE(_tryCreateBitmapContextWithWidthHeightBitmapInfo(0, 2, QImage::Format_RGBX8888));
    EXPECT_FALSE(_tryCreateBitmapContextWithWidthHeightBitmapInfo(3, -1, QImage::Format_RGBX8888));
    EXPECT_FALSE(_tryCreateBitmapContextWithWidthHeightBitmapInfo(3, 2, QImage::Format_RGB16));
    EXPECT_FALSE(_tryCreateBitmapContextWithWidthHeightBitmapInfo(3, 2, QImage::Format_Invalid));

    // colorSpace returns the same object on every call, so both addresses match.
    EXPECT_EQ(&colorSpace(), &colorSpace());
    EXPECT_TRUE(colorSpace().isValid());
    // A collage from one 10 x 10 thumbnail for a 100 x 100 size is expected to give no value.
    EXPECT_FALSE(collageForSizeThumbnails({100, 100}, {filled(10, 10, Qt::red)}).has_value());
}
