#include "KVRViews/Images/KVRAsyncImage.h"

#include "KVRViews/Images/KVRAlbum.h"
#include "KVRViews/Images/KVRCommonThumbnail.h"
#include "KVRViews/Images/KVRImageCache.h"
#include "KVRViews/Images/KVRImageCacheFileService.h"
#include "KVRViews/Images/KVRVideoContentThumbnail.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/KVRViews/Images/ImageTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QTemporaryDir>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

using Reply = LoopbackHttpServer::Reply;

namespace {

// Serves "/big.png" (64 x 64 red), "/wide.png" (80 x 40 blue), "/dot.png"
// (1 x 1) and a 404 for anything else.
struct ImageServer {
    LoopbackHttpServer server;
    ImageServer()
    {
        server.setResponder([](const LoopbackHttpServer::Request& request) {
            Reply r;
            r.contentType = "image/png";
            if (request.path() == "/big.png")
                r.body = imagetest::pngBytes(64, 64, Qt::red);
            else if (request.path() == "/wide.png")
                r.body = imagetest::pngBytes(80, 40, Qt::blue);
            else if (request.path() == "/dot.png")
                r.body = imagetest::pngBytes(1, 1, Qt::red);
            else
                r.status = 404;
            return r;
        });
    }
    QString url(const char* path) const { return path ? server.baseURL() + path : QString(); }
    QStringList paths() const
    {
        QStringList out;
        for (const auto& request : server.requests()) out.append(request.path());
        return out;
    }
};

struct Updates : KVRAsyncImageDelegate {
    QList<QImage> images;
    void asyncImageDidUpdateImage(KVRAsyncImage*, const QImage& image) override { images.append(image); }
};

QImage filled(int w, int h, const QColor& color)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

}  // namespace

// The URL sequences of a video thumbnail, fetched through a cache and
// through its own downloader: a useless (1 x 1) or failing primary falls back
// to the secondary; when that fails too, or when both are the same URL, the
// delegate gets the default image once.
TEST(AsyncImage, videoThumbnailUrlSequences)
{
    struct Case {
        const char* primary;
        const char* secondary;
        QStringList requested;
        bool showsDefault;  // else the red 64 x 64 picture, fitted to 32 x 32
    };
    const QList<Case> cases = {
        {"/dot.png", "/big.png", {"/dot.png", "/big.png"}, false},
        {"/missing", "/big.png", {"/missing", "/big.png"}, false},
        {"/big.png", "/missing", {"/big.png"}, false},
        {nullptr, "/big.png", {"/big.png"}, false},
        {"/dot.png", "/missing", {"/dot.png", "/missing"}, true},
        {"/missing", "/dot.png", {"/missing", "/dot.png"}, true},
        {"/missing", "/missing", {"/missing"}, true},
        {"/dot.png", "/dot.png", {"/dot.png"}, true},
    };
    const QImage defaultImage = filled(8, 8, Qt::green);
    for (bool throughCache : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(QStringLiteral("%1 then %2, %3").arg(c.primary, c.secondary,
                         throughCache ? "through a cache" : "own downloader").toStdString());
            ImageServer images;
            QTemporaryDir dir;
            auto cache = throughCache ? KVRImageCache::cacheWithFileService(
                                            std::make_shared<KVRImageCacheFileService>(dir.path()))
                                      : nullptr;
            auto thumbnail = KVRVideoContentThumbnail::initWithBackgroundColor(QColor(Qt::white));
            auto updates = std::make_shared<Updates>();
            thumbnail->setDelegate(updates);
            thumbnail->setDefaultImage(defaultImage);
            thumbnail->setSize({32, 32});
            thumbnail->setSpinnerVisible(true);
            thumbnail->setPrimaryImageAtURLSecondaryURLImageCache(images.url(c.primary), images.url(c.secondary), cache);
            thumbnail->download();

            ASSERT_TRUE(testsupport::spinUntil([&] { return !updates->images.isEmpty(); }));
            testsupport::spinFor(std::chrono::milliseconds(100));
            ASSERT_EQ(updates->images.size(), 1);
            const QImage shown = updates->images.first();
            if (c.showsDefault) {
                EXPECT_EQ(shown, defaultImage);
            } else {
                EXPECT_EQ(shown.size(), QSize(32, 32));
                EXPECT_EQ(QColor(shown.pixel(16, 16)), QColor(Qt::red));
                EXPECT_EQ(thumbnail->imageData(), shown);
            }
            EXPECT_EQ(images.paths(), c.requested);
            EXPECT_TRUE(thumbnail->hasFinishedDownloading());
            EXPECT_FALSE(thumbnail->isDownloading());
            EXPECT_FALSE(thumbnail->isSpinnerVisible());
            EXPECT_FALSE(thumbnail->isSpinnerAnimating());
        }
    }
}

// One fetch per selected URL: download() twice starts one, after the answer
// it does nothing, and selecting the same URL text again keeps the image;
// another URL fetches again.
TEST(AsyncImage, fetchesOncePerSelectedUrl)
{
    ImageServer images;
    auto image = KVRAsyncImage::initWithBackgroundColor(std::nullopt);
    auto updates = std::make_shared<Updates>();
    image->setDelegate(updates);
    image->setImageAtURL(images.url("/big.png"));
    image->download();
    image->download();
    EXPECT_TRUE(image->isDownloading());
    ASSERT_TRUE(testsupport::spinUntil([&] { return updates->images.size() == 1; }));
    image->download();
    image->setImageAtURL(images.url("/big.png"));
    image->download();
    testsupport::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(images.paths(), QStringList({"/big.png"}));
    EXPECT_EQ(image->imageData().size(), QSize(64, 64));  // no size set: as fetched

    image->setImageAtURL(images.url("/wide.png"));
    EXPECT_FALSE(image->hasFinishedDownloading());
    image->download();
    ASSERT_TRUE(testsupport::spinUntil([&] { return updates->images.size() == 2; }));
    EXPECT_EQ(images.paths(), QStringList({"/big.png", "/wide.png"}));
}

// Fitting: only a size with both sides above 0 fits the image, over the
// background colour when one is set.
TEST(AsyncImage, sizesAndBackground)
{
    struct Case {
        QSizeF size;
        std::optional<QColor> background;
        QSize expected;
        bool opaque;
    };
    const QList<Case> cases = {
        {{100, 0}, std::nullopt, {80, 40}, false},
        {{0, 0}, QColor(Qt::black), {80, 40}, false},
        {{40, 40}, std::nullopt, {40, 20}, false},
        {{40, 40}, QColor(Qt::black), {40, 20}, true},
    };
    for (const Case& c : cases) {
        ImageServer images;
        auto image = KVRAsyncImage::initWithBackgroundColor(c.background);
        auto updates = std::make_shared<Updates>();
        image->setDelegate(updates);
        image->setSize(c.size);
        image->setImageAtURL(images.url("/wide.png"));
        image->download();
        ASSERT_TRUE(testsupport::spinUntil([&] { return updates->images.size() == 1; }));
        EXPECT_EQ(updates->images[0].size(), c.expected);
        EXPECT_EQ(!updates->images[0].hasAlphaChannel(), c.opaque);
    }
}

// Freeing the fetched image only when nobody shows it; a freed image is
// fetched again on the next download. cacheThumbnail puts what was fetched
// into the shared memory cache under its URL.
TEST(AsyncImage, releaseAndThumbnailCaching)
{
    ImageServer images;
    auto image = KVRCommonThumbnail::init();
    EXPECT_EQ(image->defaultImage().size(), QSize(128, 128));  // the program's photo-default.png
    auto updates = std::make_shared<Updates>();
    image->setDelegate(updates);
    image->setCacheThumbnail(true);
    const QString url = images.url("/big.png");
    image->setImageAtURL(url);
    image->download();
    ASSERT_TRUE(testsupport::spinUntil([&] { return updates->images.size() == 1; }));
    EXPECT_EQ(KVRImageCache::sharedKVRImageCache()->imageForUrlKey(url), image->imageData());

    EXPECT_FALSE(image->releaseImageDataIfNotDisplayed());
    EXPECT_EQ(image->imageData().size(), QSize(64, 64));
    image->setDelegate({});
    EXPECT_TRUE(image->releaseImageDataIfNotDisplayed());
    EXPECT_EQ(image->imageData(), image->defaultImage());
    image->setDelegate(updates);
    image->download();
    ASSERT_TRUE(testsupport::spinUntil([&] { return updates->images.size() == 2; }));
    EXPECT_EQ(images.paths().size(), 2);
}

// An image destroyed or switched to another URL while its fetch runs
// withdraws from the cache: the download is cancelled and nothing answers.
TEST(AsyncImage, withdrawsFromTheCache)
{
    ImageServer images;
    QTemporaryDir dir;
    auto cache = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(dir.path()));
    auto updates = std::make_shared<Updates>();
    {
        auto image = KVRAsyncImage::initWithBackgroundColor(std::nullopt);
        image->setDelegate(updates);
        image->setImageAtURLImageCache(images.url("/big.png"), cache);
        image->download();
        EXPECT_EQ(cache->currentDownloadTaskCount(), 1);
    }
    EXPECT_EQ(cache->currentDownloadTaskCount(), 0);

    auto image = KVRAsyncImage::initWithBackgroundColor(std::nullopt);
    image->setDelegate(updates);
    image->setImageAtURLImageCache(images.url("/big.png"), cache);
    image->download();
    image->setImageAtURL(QString());  // back to the default image
    EXPECT_EQ(cache->currentDownloadTaskCount(), 0);
    testsupport::spinFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(updates->images.isEmpty());  // the default (null) image equals the current one
}

// Two images of one URL share the cache's download. The first one's answer
// moves the second to another URL: the second must not take the old
// picture, nor count its new URL as fetched; its own download then fetches it.
TEST(AsyncImage, imageMovedToAnotherUrlDuringAnAnswerFetchesTheNewUrl)
{
    struct Hook : KVRAsyncImageDelegate {
        std::function<void()> onUpdate;
        QList<QImage> images;
        void asyncImageDidUpdateImage(KVRAsyncImage*, const QImage& image) override
        {
            images.append(image);
            if (auto f = std::exchange(onUpdate, nullptr)) f();
        }
    };
    ImageServer images;
    QTemporaryDir dir;
    auto cache = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(dir.path()));
    auto first = KVRAsyncImage::initWithBackgroundColor(std::nullopt);
    auto second = KVRAsyncImage::initWithBackgroundColor(std::nullopt);
    auto firstUpdates = std::make_shared<Hook>();
    auto secondUpdates = std::make_shared<Hook>();
    first->setDelegate(firstUpdates);
    second->setDelegate(secondUpdates);
    first->setImageAtURLImageCache(images.url("/big.png"), cache);
    second->setImageAtURLImageCache(images.url("/big.png"), cache);
    firstUpdates->onUpdate = [&] { second->setImageAtURL(images.url("/wide.png")); };
    first->download();
    second->download();
    ASSERT_TRUE(testsupport::spinUntil([&] { return firstUpdates->images.size() == 1; }));
    testsupport::spinFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(secondUpdates->images.isEmpty()) << "the old URL's picture reached the moved image";
    EXPECT_FALSE(second->hasFinishedDownloading());
    EXPECT_FALSE(second->isDownloading());

    second->download();
    ASSERT_TRUE(testsupport::spinUntil([&] { return secondUpdates->images.size() == 1; }));
    EXPECT_EQ(second->imageData().size(), QSize(80, 40));
    EXPECT_EQ(images.paths(), QStringList({"/big.png", "/wide.png"}));

    // An answer for a URL the image no longer shows is dropped, whoever
    // sends it.
    second->setImageAtURL(images.url("/dot.png"));
    second->imageCacheDidDownloadImageFromURLUserData(cache.get(), filled(5, 5, Qt::green), images.url("/wide.png"),
                                                      QVariant());
    second->imageCacheDidFailToDownloadImageFromUrlUserData(cache.get(), images.url("/wide.png"), QVariant());
    EXPECT_FALSE(second->hasFinishedDownloading());
    EXPECT_EQ(secondUpdates->images.size(), 1);
}

TEST(AsyncImage, albumWalks)
{
    struct Album : KVRAlbum::PhotoAlbum {
        QList<std::shared_ptr<KVRAlbum::Photo>> photos;
        qsizetype count() const override { return photos.size(); }
        std::shared_ptr<KVRAlbum::Photo> photoAtIndex(qsizetype i) const override { return photos.value(i); }
    } album;
    for (int i = 0; i < 4; ++i) {
        auto photo = std::make_shared<KVRAlbum::Photo>();
        if (i != 2) photo->fullImage = filled(2, 2, Qt::red);
        album.photos.append(photo);
    }
    QList<qsizetype> walked;
    KVRAlbum::enumerateAllPhotosInAlbumUsingBlock(album, [&](const auto&, qsizetype i) { walked.append(i); });
    EXPECT_EQ(walked, QList<qsizetype>({0, 1, 2, 3}));

    QList<qsizetype> released;
    KVRAlbum::releaseAllFullImagesInAlbumExceptPhotoUsingBlock(album, album.photos[1],
                                                               [&](const auto&, qsizetype i) { released.append(i); });
    EXPECT_EQ(released, QList<qsizetype>({0, 3}));
    EXPECT_FALSE(album.photos[1]->fullImage.isNull());
    EXPECT_TRUE(album.photos[0]->fullImage.isNull() && album.photos[3]->fullImage.isNull());
}
