#include "KVRViews/Images/KVRImageCache.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRSecurityUtils.h"
#include "KVRViews/Images/KVRImageCacheFileService.h"
#include "KVRViews/Images/KVRImageDownloader.h"
#include "platform/settings/Edition.h"
#include "platform/settings/Paths.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/KVRViews/Images/ImageTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

using imagetest::Recorder;
using Reply = LoopbackHttpServer::Reply;

namespace {

struct CacheFixture {
    QTemporaryDir dir;
    std::shared_ptr<KVRImageCache> cache = KVRImageCache::cacheWithFileService(
        std::make_shared<KVRImageCacheFileService>(dir.path()));

    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files); }
    QString cacheName(const QString& url) const { return KVRSecurityUtils::stringToMD5(url); }
};

Reply pngReply(int w, int h, const QColor& color = Qt::red)
{
    Reply r;
    r.contentType = "image/png";
    r.body = imagetest::pngBytes(w, h, color);
    return r;
}

// Collects the SDK log lines while alive.
struct LogTap {
    LogTap()
    {
        KVRLogSetTapForTesting([this](const QString& line) {
            QMutexLocker l(&mutex);
            lines.append(line);
        });
    }
    ~LogTap() { KVRLogSetTapForTesting(nullptr); }
    bool contains(const QString& text)
    {
        QMutexLocker l(&mutex);
        for (const QString& line : lines)
            if (line.contains(text)) return true;
        return false;
    }
    QMutex mutex;
    QStringList lines;
};

}  // namespace

// Several requesters of one URL share one GET and are answered in the order
// they asked, at the size of the first request; the image lands in the disk
// cache under the MD5 of its URL, and a new cache over the same folder
// answers from the file without a request.
TEST(ImageCache, requestersShareOneDownloadAndTheDiskCacheOutlivesTheCache)
{
    LoopbackHttpServer server;
    server.setResponder([](const auto&) { return pngReply(64, 48); });
    const QString url = server.baseURL() + "/thumb.png";
    CacheFixture f;
    auto log = std::make_shared<QList<Recorder::Answer>>();
    auto first = Recorder::make("first", log);
    auto second = Recorder::make("second", log);

    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, first, "a", true, {32, 32});
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, first, "a", true, {32, 32});  // already registered
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, second, "b", true, {16, 16});  // joins at 32 x 32
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, first, "c", true, {32, 32});
    ASSERT_TRUE(testsupport::spinUntil([&] { return log->size() == 3; }));
    testsupport::spinFor(std::chrono::milliseconds(50));

    ASSERT_EQ(log->size(), 3);
    const QStringList order = {(*log)[0].who + (*log)[0].userData.toString(),
                               (*log)[1].who + (*log)[1].userData.toString(),
                               (*log)[2].who + (*log)[2].userData.toString()};
    EXPECT_EQ(order, QStringList({"firsta", "secondb", "firstc"}));
    for (const auto& answer : *log) {
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.url, url);
        EXPECT_EQ(answer.image.size(), QSize(32, 24));
    }
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(f.files(), QStringList({f.cacheName(url)}));
    EXPECT_EQ(f.cache->currentDownloadTaskCount(), 0);
    QFile cached(f.dir.filePath(f.cacheName(url)));
    ASSERT_TRUE(cached.open(QIODevice::ReadOnly));
    EXPECT_EQ(cached.readAll(), pngReply(64, 48).body);  // the bytes as they came

    // Each disk hit is answered to the requester that asked, not to the most
    // recent one.
    auto fresh = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(f.dir.path()));
    auto diskLog = std::make_shared<QList<Recorder::Answer>>();
    auto third = Recorder::make("third", diskLog);
    auto fourth = Recorder::make("fourth", diskLog);
    fresh->getImageFromURLDelegateUserDataUseCacheSize(url, third, 3, true, QSizeF());
    fresh->getImageFromURLDelegateUserDataUseCacheSize(url, fourth, 4, true, {16, 16});
    ASSERT_TRUE(testsupport::spinUntil([&] { return diskLog->size() == 2; }));
    EXPECT_EQ((*diskLog)[0].who, "third");
    EXPECT_EQ((*diskLog)[0].userData, 3);
    EXPECT_EQ((*diskLog)[0].image.size(), QSize(64, 48));  // zero size: its own size
    EXPECT_EQ((*diskLog)[1].who, "fourth");
    EXPECT_EQ((*diskLog)[1].userData, 4);
    EXPECT_EQ((*diskLog)[1].image.size(), QSize(16, 12));
    EXPECT_EQ(server.requestCount(), 1);
}

// Replies that must never become a cache file: each is answered (with a
// failure, or for a complete chunked reply from memory), leaves nothing in
// the folder and no running task, so the next request asks the server again.
TEST(ImageCache, badRepliesFailAndLeaveNoFile)
{
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        const char* logged;  // a part of the logged failure reason
    };
    const QByteArray png = imagetest::pngBytes(40, 40, Qt::blue);
    auto reply = [&](auto change) {
        Reply r = pngReply(40, 40, Qt::blue);
        change(r);
        return r;
    };
    const QList<Case> cases = {
        {"complete chunked reply (unknown length: memory only)", reply([](Reply& r) { r.chunked = true; }), true, ""},
        {"chunked reply cut mid-body", reply([&](Reply& r) { r.chunked = true; r.cutAfter = png.size() / 2; }), false, ""},
        {"connection closed mid-body", reply([&](Reply& r) { r.cutAfter = png.size() / 2; }), false, ""},
        {"404 whose body is an image", reply([](Reply& r) { r.status = 404; }), false, "HTTP status 404"},
        {"500 with an error page", [] { Reply r; r.status = 500; r.body = "<html>oops</html>"; return r; }(), false, "HTTP status 500"},
        {"200 with an empty body", [] { Reply r; r.contentType = "image/png"; return r; }(), false, ""},
        {"200 with an HTML page", [] { Reply r; r.contentType = "text/html"; r.body = "<html>login</html>"; return r; }(), false, ""},
        {"50 MiB body", [] { Reply r; r.contentType = "image/png"; r.generatedBodyLength = 50ll << 20; return r; }(), false,
         "download limit"},
        {"50 MiB chunked body", [] { Reply r; r.chunked = true; r.generatedBodyLength = 50ll << 20; return r; }(), false,
         "download limit"},
        {"PNG header claiming 40000 x 40000", [] { Reply r; r.contentType = "image/png"; r.body = imagetest::pngClaiming(40000, 40000); return r; }(),
         false, "40000x40000 pixels exceeds the decoding limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogTap tap;
        LoopbackHttpServer server;
        server.setResponder([&](const auto&) { return c.reply; });
        const QString url = server.baseURL() + "/image";
        CacheFixture f;
        auto recorder = Recorder::make("r");

        struct rusage before {};
        getrusage(RUSAGE_SELF, &before);
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, recorder, 1, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return !recorder->answers().isEmpty(); }, std::chrono::seconds(20)));
        testsupport::spinFor(std::chrono::milliseconds(100));
        struct rusage after {};
        getrusage(RUSAGE_SELF, &after);
        const qint64 sentForFirstRequest = server.bodyBytesSent();
        const qsizetype requestsForFirst = server.requestCount();

        ASSERT_EQ(recorder->answers().size(), 1);
        EXPECT_EQ(recorder->answers()[0].ok, c.ok);
        EXPECT_EQ(recorder->answers()[0].url, url);
        EXPECT_EQ(f.files(), QStringList());
        EXPECT_EQ(f.cache->currentDownloadTaskCount(), 0);
        if (*c.logged) {
            EXPECT_TRUE(tap.contains(c.logged)) << tap.lines.join('\n').toStdString();
        }
        // Neither the oversized body nor the oversized picture was taken into memory.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024);  // KiB
        if (c.reply.generatedBodyLength > 0) {
            EXPECT_LT(sentForFirstRequest, 30ll << 20);
        }

        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, recorder, 2, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return recorder->answers().size() == 2; }, std::chrono::seconds(20)));
        if (c.reply.cutAfter < 0) {
            EXPECT_EQ(server.requestCount(), 2);
        } else {
            // Qt sends a GET again when the server hung up before it had read
            // the reply, so a download can reach a cutting server twice; the
            // second request must still go to the server.
            EXPECT_GE(requestsForFirst, 1);
            EXPECT_GT(server.requestCount(), requestsForFirst);
        }
    }
}

// A download that fails lets go of its transfer: the connection closes
// at once, whatever the reply was doing, instead of staying open with the
// transfer stuck on the access manager's thread (and its memory with it).
TEST(ImageCache, failedDownloadsCloseTheirConnections)
{
    struct Case {
        const char* name;
        Reply reply;
    };
    const QList<Case> cases = {
        {"body past the download limit", [] { Reply r; r.contentType = "image/png"; r.generatedBodyLength = 50ll << 20; return r; }()},
        {"chunked body past the download limit", [] { Reply r; r.chunked = true; r.generatedBodyLength = 50ll << 20; return r; }()},
        {"404 with a long body", [] { Reply r; r.status = 404; r.generatedBodyLength = 8ll << 20; return r; }()},
        {"redirect to a local file", [] { Reply r; r.status = 302; r.headers = {{"Location", "file:///etc/hostname"}}; return r; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        server.setResponder([&](const auto&) { return c.reply; });
        CacheFixture f;
        auto recorder = Recorder::make("r");
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(server.baseURL() + "/image", recorder, 1, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return !recorder->answers().isEmpty(); }, std::chrono::seconds(20)));
        EXPECT_FALSE(recorder->answers()[0].ok);
        EXPECT_TRUE(testsupport::spinUntil([&] { return server.openConnections() == 0; }, std::chrono::seconds(10)))
            << server.openConnections() << " connection(s) still open";
    }
}

// Withdrawing one of two requesters keeps the download for the other;
// withdrawing the last one cancels it and leaves no part file behind.
TEST(ImageCache, cancellingRequesters)
{
    LoopbackHttpServer server;
    server.setResponder([](const auto& request) {
        if (request.path() == "/slow") {
            Reply r;
            r.contentType = "image/png";
            r.generatedBodyLength = 8 << 20;  // takes a while to arrive
            return r;
        }
        return pngReply(20, 20);
    });
    CacheFixture f;
    auto log = std::make_shared<QList<Recorder::Answer>>();
    auto kept = Recorder::make("kept", log);
    auto gone = Recorder::make("gone", log);
    const QString url = server.baseURL() + "/a.png";

    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, gone, 1, true, QSizeF());
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, kept, 2, true, QSizeF());
    f.cache->cancelImageGetFromURLDelegate(url, gone.get());
    ASSERT_TRUE(testsupport::spinUntil([&] { return !log->isEmpty(); }));
    testsupport::spinFor(std::chrono::milliseconds(50));
    ASSERT_EQ(log->size(), 1);
    EXPECT_EQ((*log)[0].who, "kept");
    EXPECT_TRUE((*log)[0].ok);
    EXPECT_EQ(server.requestCount(), 1);

    const QString slow = server.baseURL() + "/slow";
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(slow, gone, 3, true, QSizeF());
    ASSERT_TRUE(testsupport::spinUntil([&] { return server.bodyBytesSent() > 0; }));
    f.cache->cancelAllDownloadTasksForDelegate(gone.get());
    EXPECT_EQ(f.cache->currentDownloadTaskCount(), 0);
    testsupport::spinFor(std::chrono::milliseconds(300));
    EXPECT_EQ(log->size(), 1);
    EXPECT_EQ(f.files(), QStringList({f.cacheName(url)}));  // no part file of the cancelled download
}

// clear() forgets the table but not the downloads: their requesters are
// still answered, and a request after clear() starts a download of its own.
TEST(ImageCache, clearKeepsRunningDownloadsAnswering)
{
    LoopbackHttpServer server;
    server.setResponder([](const auto&) { return pngReply(10, 10); });
    CacheFixture f;
    auto log = std::make_shared<QList<Recorder::Answer>>();
    auto a = Recorder::make("a", log);
    auto b = Recorder::make("b", log);
    const QString url = server.baseURL() + "/c.png";
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, a, {}, false, QSizeF());
    f.cache->clear();
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, b, {}, false, QSizeF());
    ASSERT_TRUE(testsupport::spinUntil([&] { return log->size() == 2; }));
    EXPECT_TRUE((*log)[0].ok && (*log)[1].ok);
    EXPECT_EQ(server.requestCount(), 2);
}

// A cached file that vanished or went bad is answered with a failure and
// forgotten, so the next request downloads again.
TEST(ImageCache, unusableCacheFilesAreAnsweredAndDropped)
{
    LoopbackHttpServer server;
    server.setResponder([](const auto&) { return pngReply(12, 12); });
    const QString url = server.baseURL() + "/d.png";
    struct Case {
        const char* name;
        std::function<void(CacheFixture&)> spoil;
    };
    const QList<Case> cases = {
        {"folder removed", [](CacheFixture& f) { ASSERT_TRUE(f.cache->removeCacheDirectory()); }},
        {"file overwritten with text", [url](CacheFixture& f) {
             QFile file(f.dir.filePath(f.cacheName(url)));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("not an image");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFixture f;
        auto r = Recorder::make("r");
        const qsizetype before = server.requestCount();
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, r, {}, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return r->answers().size() == 1; }));
        ASSERT_TRUE(f.cache->imageCacheFileService()->containsObjectForURL(url));
        c.spoil(f);

        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, r, {}, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return r->answers().size() == 2; }));
        EXPECT_FALSE(r->answers()[1].ok);
        EXPECT_FALSE(QFile::exists(f.dir.filePath(f.cacheName(url))));
        EXPECT_EQ(server.requestCount(), before + 1);

        QDir().mkpath(f.dir.path());
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, r, {}, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return r->answers().size() == 3; }));
        EXPECT_TRUE(r->answers()[2].ok);
        EXPECT_EQ(server.requestCount(), before + 2);
    }
}

// Only http and https reach the network; "file://" is read only when the
// caller asks for it, and never lands in the disk cache; a missing URL is
// answered at once.
TEST(ImageCache, urlSchemes)
{
    QTemporaryDir files;
    const QString localPath = files.filePath("local.png");
    {
        QFile file(localPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(imagetest::pngBytes(9, 7, Qt::green));
    }
    const QString fileURL = QUrl::fromLocalFile(localPath).toString();
    struct Case {
        QString url;
        bool allowLocal;
        bool ok;
    };
    const QList<Case> cases = {
        {fileURL, false, false},
        {fileURL, true, true},
        {"ftp://127.0.0.1/x.png", true, false},
        {"data:image/png;base64,AAAA", true, false},
        {"http://", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        CacheFixture f;
        auto r = Recorder::make("r");
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(c.url, r, {}, true, QSizeF(), c.allowLocal);
        ASSERT_TRUE(testsupport::spinUntil([&] { return r->answers().size() == 1; }));
        EXPECT_EQ(r->answers()[0].ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r->answers()[0].image.size(), QSize(9, 7));
        }
        EXPECT_EQ(f.files(), QStringList());
    }

    CacheFixture f;
    auto r = Recorder::make("r");
    LogTap tap;
    f.cache->getImageFromURLDelegateUserDataUseCacheSize(QString(), r, 5, true, QSizeF());
    ASSERT_EQ(r->answers().size(), 1);  // at once, without the event loop
    EXPECT_FALSE(r->answers()[0].ok);
    EXPECT_TRUE(r->answers()[0].url.isNull());
    EXPECT_TRUE(tap.contains("Url can't be nil!"));
}

// The disk cache lives under the user's cache folder of the edition, never
// under the HTTP server's document root.
TEST(ImageCache, defaultFolderIsOutsideTheServedDocuments)
{
    const QString folder = KVRImageCacheFileService::defaultDirectory();
    EXPECT_EQ(folder, qEnvironmentVariable("XDG_CACHE_HOME") + "/" + Editions::currentName() + "/ImageCache");
    EXPECT_FALSE(folder.startsWith(Paths::documentsFolder() + "/"));
    KVRImageCacheFileService service;
    EXPECT_TRUE(QDir(folder).exists());
}

// The thumbnail memory cache keeps a byte budget: the least recently used
// images go first.
TEST(ImageCache, thumbnailMemoryCacheHasAByteBudget)
{
    CacheFixture f;
    QImage big(1024, 1024, QImage::Format_ARGB32);  // 4 MiB
    big.fill(Qt::gray);
    const int count = int(2 * KVRImageCache::kThumbnailCacheCost / big.sizeInBytes());
    for (int i = 0; i < count; ++i) f.cache->addImageForUrlKey(big.copy(), QString::number(i));
    EXPECT_TRUE(f.cache->imageForUrlKey("0").isNull());
    EXPECT_FALSE(f.cache->imageForUrlKey(QString::number(count - 1)).isNull());
    qint64 kept = 0;
    for (int i = 0; i < count; ++i) kept += f.cache->imageForUrlKey(QString::number(i)).sizeInBytes();
    EXPECT_LE(kept, KVRImageCache::kThumbnailCacheCost);
}

// Redirects are followed to http only, a few times at most; the image is
// cached under the URL that was asked for.
TEST(ImageCache, redirects)
{
    LoopbackHttpServer server;
    server.setResponder([&](const LoopbackHttpServer::Request& request) {
        Reply r;
        r.status = 302;
        if (request.path() == "/moved")
            r.headers = {{"Location", "/a.png"}};
        else if (request.path() == "/to-file")
            r.headers = {{"Location", "file:///etc/hostname"}};
        else if (request.path() == "/loop")
            r.headers = {{"Location", "/loop"}};
        else
            return pngReply(6, 6);
        return r;
    });
    struct Case {
        const char* path;
        bool ok;
    };
    for (const Case& c : {Case{"/moved", true}, Case{"/to-file", false}, Case{"/loop", false}}) {
        SCOPED_TRACE(c.path);
        CacheFixture f;
        auto r = Recorder::make("r");
        const QString url = server.baseURL() + c.path;
        const qsizetype before = server.requestCount();
        f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, r, {}, true, QSizeF());
        ASSERT_TRUE(testsupport::spinUntil([&] { return r->answers().size() == 1; }));
        EXPECT_EQ(r->answers()[0].ok, c.ok);
        EXPECT_EQ(f.files(), c.ok ? QStringList({f.cacheName(url)}) : QStringList());
        // A redirect loop ends after a few rounds (Qt may resend a request
        // once on a connection the server had just closed).
        EXPECT_LE(server.requestCount() - before, 12);
    }
}

// A requester withdrawn by an earlier requester's answer (its delegate
// cancels on the spot) hears nothing: the answer round goes by the live
// list, not by a copy taken before it started. Both ways of withdrawing.
TEST(ImageCache, requesterWithdrawnDuringAnotherAnswerIsNotAnswered)
{
    struct Withdrawing : KVRImageCacheDelegate {
        std::function<void()> onAnswer;
        int answers = 0;
        void imageCacheDidDownloadImageFromURLUserData(KVRImageCache*, const QImage&, const QString&,
                                                       const QVariant&) override
        {
            ++answers;
            if (onAnswer) onAnswer();
        }
        void imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache*, const QString&,
                                                             const QVariant&) override
        {
            ++answers;
            if (onAnswer) onAnswer();
        }
    };
    LoopbackHttpServer server;
    server.setResponder([](const auto& request) {
        if (request.path() == "/missing.png") {
            Reply r;
            r.status = 404;
            return r;
        }
        return pngReply(20, 20);
    });
    for (const char* path : {"/a.png", "/missing.png"}) {
        for (const bool all : {false, true}) {
            SCOPED_TRACE(std::string(path) + (all ? " cancelAll" : " cancelOne"));
            CacheFixture f;
            const QString url = server.baseURL() + path;
            auto first = std::make_shared<Withdrawing>();
            auto second = std::make_shared<Withdrawing>();
            first->onAnswer = [&] {
                if (all)
                    f.cache->cancelAllDownloadTasksForDelegate(second.get());
                else
                    f.cache->cancelImageGetFromURLDelegate(url, second.get());
            };
            f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, first, 1, false, QSizeF());
            f.cache->getImageFromURLDelegateUserDataUseCacheSize(url, second, 2, false, QSizeF());
            ASSERT_TRUE(testsupport::spinUntil([&] { return first->answers == 1; }));
            testsupport::spinFor(std::chrono::milliseconds(50));
            EXPECT_EQ(second->answers, 0);
            EXPECT_EQ(f.cache->currentDownloadTaskCount(), 0);
        }
    }
}
