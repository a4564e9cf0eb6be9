#include "app/ApplicationMain.h"

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"
#include "KVRViews/Images/KVRVideoContentThumbnail.h"

#include <gtest/gtest.h>

// The programs' start-up installs the images library into the layers below
// it: before, devices have no icon image and media objects no thumbnail;
// after, each gets its own, with the background its Part gives it.
TEST(ApplicationHooks, startUpInstallsIconAndThumbnailFactories)
{
    EXPECT_EQ(KVRMediaItem::create()->thumbnail(), nullptr);
    EXPECT_EQ(KVRRendererDevice().iconImage(), nullptr);

    installApplicationHooks();

    auto item = KVRMediaItem::initWithUriTitle("http://127.0.0.1/a.mp4", "a");
    ASSERT_NE(item->thumbnail(), nullptr);
    EXPECT_EQ(item->thumbnail()->backgroundColor(), QColor(Qt::white));
    EXPECT_TRUE(item->thumbnail()->imageURL().isNull());
    EXPECT_EQ(KVRMediaItem::initWithMediaItem(*item)->thumbnail(), item->thumbnail());  // copies share it
    auto decoded = KVRMediaItem::initWithCoder(item->encodeWithCoder());
    ASSERT_NE(decoded->thumbnail(), nullptr);
    EXPECT_NE(decoded->thumbnail(), item->thumbnail());
    EXPECT_EQ(decoded->thumbnail()->backgroundColor(), QColor(Qt::white));
    EXPECT_NE(KVRMediaItem::create()->thumbnail(), item->thumbnail());

    auto playlist = KVRMediaPlayList::initWithPlayListTypePlayOnDeviceDelegate(0, 1, {});
    ASSERT_NE(playlist->thumbnail(), nullptr);
    EXPECT_EQ(playlist->thumbnail()->backgroundColor(), QColor(Qt::black));

    KVRRendererDevice device;
    const auto icon = device.iconImage();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(device.iconImage(), icon);  // made once, on first read
    EXPECT_TRUE(icon->imageData().isNull());
    EXPECT_FALSE(icon->backgroundColor().has_value());
}
