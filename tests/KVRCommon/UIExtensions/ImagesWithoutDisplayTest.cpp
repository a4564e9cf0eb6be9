#include "KVRCommon/UIExtensions/KVRImageThumbnails.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <thread>

// The image helpers run in processes without a GUI application (and on
// worker threads): the screen's scale factor is then 1.
TEST(ImagesWithoutDisplay, scaleFactorIsOneAndThumbnailsStillWork)
{
    ASSERT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(KVRImageThumbnails::screenScaleFactor(), 1.0);

    QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::red);
    std::optional<QImage> thumbnail;
    QImage scaled;
    std::thread worker([&] {
        thumbnail = KVRImageThumbnails::thumbnailWithSize(image, {50, 50});
        scaled = KVRImageThumbnails::imageScaledToSize(image, {20, 20});
    });
    worker.join();
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_EQ(thumbnail->size(), QSize(50, 25));
    EXPECT_EQ(thumbnail->devicePixelRatio(), 1.0);
    EXPECT_EQ(scaled.size(), QSize(20, 10));
}
