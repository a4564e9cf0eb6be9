// Image cache figures: a hit in the thumbnail memory cache against a hit in
// the disk cache (read, decode, scale, answer on the main loop), and the
// throughput of 1,000 thumbnails fetched from lighttpd on loopback, cold
// (network, part file, decode, commit) and warm (all from disk).
#include "KVRViews/Images/KVRImageCache.h"
#include "KVRViews/Images/KVRImageCacheFileService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kThumbnailCount = 1000;
const QSizeF kThumbnailSize(96, 96);

// lighttpd serving a folder on 127.0.0.1 until destroyed.
class Lighttpd {
public:
    // Picks a free port by listening on an ephemeral loopback port and closing the probe, then
    // writes a config into its own temporary folder. If the config cannot be written, or the
    // process does not start within 5 s, ready_ stays false and no server is polled.
    explicit Lighttpd(const QString& documentRoot)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        const QString conf = dir_.filePath("lighttpd.conf");
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QStringLiteral("server.document-root = \"%1\"\nserver.bind = \"127.0.0.1\"\nserver.port = %2\n"
                               "server.errorlog = \"%3\"\nmimetype.assign = (\".png\" => \"image/png\")\n")
                    .arg(documentRoot)
                    .arg(port_)
                    .arg(dir_.filePath("error.log"))
                    .toUtf8());
        f.close();
        // -D keeps lighttpd in the foreground as the child of process_, so terminate in the
        // destructor reaches the server itself.
        process_.start("lighttpd", {"-D", "-f", conf});
        if (!process_.waitForStarted(5000)) return;
        // Polls the port at most 100 times: each try waits up to 100 ms for a connection and
        // sleeps 20 ms after a failure, so about 12 s at most before giving up with ready_ false.
        for (int i = 0; i < 100 && !ready_; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port_);
            ready_ = s.waitForConnected(100);
            if (!ready_) QThread::msleep(20);
        }
    }
    ~Lighttpd()
    {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(path); }

private:
    // Declared before process_, so it is destroyed after it: the config and error log outlive the
    // server process.
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

// 1,000 different 320 x 240 pictures (gradients, so they are not trivially small).
const QTemporaryDir& pictures()
{
    // Built once on first use and held for the rest of the process, so every benchmark fetches the
    // same 1,000 files and only the first caller pays for writing them.
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir();
        for (int i = 0; i < kThumbnailCount; ++i) {
            QImage image(320, 240, QImage::Format_RGB32);
            QPainter painter(&image);
            QLinearGradient gradient(0, 0, 320, 240);
            // Start hue i % 360 and end hue (i * 7) % 360 give neighbouring files different
            // gradients, e.g. i = 2 runs from hue 2 to hue 14.
            gradient.setColorAt(0, QColor::fromHsv(i % 360, 200, 230));
            gradient.setColorAt(1, QColor::fromHsv((i * 7) % 360, 120, 60));
            painter.fillRect(image.rect(), gradient);
            painter.end();
            image.save(d->filePath(QStringLiteral("%1.png").arg(i)), "PNG");
        }
        return d;
    }();
    return *dir;
}

// Counts both kinds of answer, so a wait on answers() ends on failures as well as successes.
struct Counter : KVRImageCacheDelegate {
    int ok = 0;
    int failed = 0;
    void imageCacheDidDownloadImageFromURLUserData(KVRImageCache*, const QImage&, const QString&,
                                                   const QVariant&) override
    {
        ++ok;
    }
    void imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache*, const QString&, const QVariant&) override
    {
        ++failed;
    }
    int answers() const { return ok + failed; }
};

// Runs the Qt event loop, waiting up to 10 ms per round, until done is true; the cache answers
// through that loop, so without it no count would change. There is no time limit: a request that
// is never answered keeps this spinning.
void spinUntil(const std::function<bool()>& done)
{
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// Fetches every picture through the cache; answers all counted.
void fetchAll(KVRImageCache& cache, const Lighttpd& server, const std::shared_ptr<Counter>& counter)
{
    // Counts relative to the answers already seen, so one Counter can serve the warm-up and every
    // iteration; the index i goes along as user data.
    const int before = counter->answers();
    for (int i = 0; i < kThumbnailCount; ++i)
        cache.getImageFromURLDelegateUserDataUseCacheSize(server.url(QStringLiteral("%1.png").arg(i)), counter, i,
                                                          true, kThumbnailSize);
    spinUntil([&] { return counter->answers() - before == kThumbnailCount; });
}

// Needs no server: 500 grey 96 x 72 thumbnails are stored under made-up URLs, and the loop cycles
// through keys i % 500, so every lookup asks for a stored entry.
void BM_MemoryCacheHit(benchmark::State& state)
{
    QTemporaryDir dir;
    auto cache = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(dir.path()));
    QImage thumbnail(96, 72, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(Qt::gray);
    for (int i = 0; i < 500; ++i) cache->addImageForUrlKey(thumbnail, QStringLiteral("http://host/%1.png").arg(i));
    int i = 0;
    for (auto _ : state) {
        QImage image = cache->imageForUrlKey(QStringLiteral("http://host/%1.png").arg(i++ % 500));
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_MemoryCacheHit)->Unit(benchmark::kMicrosecond);

void BM_DiskCacheHit(benchmark::State& state)
{
    Lighttpd server(pictures().path());
    if (!server.ready()) {
        state.SkipWithError("lighttpd did not start");
        return;
    }
    QTemporaryDir dir;
    auto cache = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(dir.path()));
    auto counter = std::make_shared<Counter>();
    const QString url = server.url("0.png");
    // The first request fills the cache from lighttpd outside the timed loop; each iteration then
    // asks for the same URL and waits for one more answer.
    cache->getImageFromURLDelegateUserDataUseCacheSize(url, counter, {}, true, kThumbnailSize);
    spinUntil([&] { return counter->answers() == 1; });
    for (auto _ : state) {
        const int before = counter->answers();
        cache->getImageFromURLDelegateUserDataUseCacheSize(url, counter, {}, true, kThumbnailSize);
        spinUntil([&] { return counter->answers() > before; });
    }
    // Failures do not end the loop; they are only reported once it has finished.
    if (counter->failed) state.SkipWithError("a request failed");
}
BENCHMARK(BM_DiskCacheHit)->Unit(benchmark::kMicrosecond);

// Argument 1 (warm) fills the cache once before timing, so every iteration is served from it;
// argument 0 (cold) replaces the cache and its folder before each iteration, with the timer
// paused.
void BM_ThousandThumbnails(benchmark::State& state)
{
    const bool warm = state.range(0) == 1;
    Lighttpd server(pictures().path());
    if (!server.ready()) {
        state.SkipWithError("lighttpd did not start");
        return;
    }
    auto counter = std::make_shared<Counter>();
    std::unique_ptr<QTemporaryDir> dir;
    std::shared_ptr<KVRImageCache> cache;
    auto freshCache = [&] {
        // The old cache is released before the old folder is replaced and deleted, so the cache
        // goes before its files do.
        cache.reset();
        dir = std::make_unique<QTemporaryDir>();
        cache = KVRImageCache::cacheWithFileService(std::make_shared<KVRImageCacheFileService>(dir->path()));
    };
    freshCache();
    if (warm) fetchAll(*cache, server, counter);
    for (auto _ : state) {
        if (!warm) {
            state.PauseTiming();
            freshCache();
            state.ResumeTiming();
        }
        fetchAll(*cache, server, counter);
    }
    state.SetItemsProcessed(state.iterations() * kThumbnailCount);
    // The failed count covers the warm-up fetch too.
    state.counters["failed"] = counter->failed;
}
BENCHMARK(BM_ThousandThumbnails)->ArgName("warm")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Created before any benchmark runs, because spinUntil drives its event loop.
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
