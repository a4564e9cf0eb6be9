// A page's own copy of a video that a set plays goes quiet because the SDK
// hands it to the set, whatever the host is: here a host that is not
// kvrviews binds its web views through the facade, and its delegate hands
// a page's playing video to the selected set through the devices-and-media
// facade. The set is a renderer controller of the program's registry over a
// fake network, whose polling cycles the test reports as the set would; the
// pages run in the real web engine.
#include "KVRViews/WebView/KVRWebViewAdapter.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewCasting.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/KVRDLNA/renderer/controller/ControllerTestSupport.h"
#include "WebEngineTestSupport.h"

#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>
#include <vector>

namespace {

using namespace controllertest;
using namespace std::chrono_literals;
using webenginetest::mainWorld;

const QString kSamsung = QStringLiteral("Samsung DTV DMR");

class WebViewCastingTest : public ::testing::Test {
protected:
    // One web view of the host, bound to the SDK through the facade.
    struct HostView {
        std::unique_ptr<QWebEngineView> view;
        QWebEnginePage* page = nullptr;
        int loads = 0;
        KVRWebViewBridge* bridge() const
        {
            auto* adapter = KVRWebViewAdapter::adapterFor(page);
            return adapter ? &adapter->bridge() : nullptr;
        }
    };

    void SetUp() override
    {
        if (webenginetest::makeClip(10).isEmpty()) GTEST_SKIP() << "ffmpeg could not make a clip";
        server.setResponder([this](const LoopbackHttpServer::Request& r) {
            LoopbackHttpServer::Reply reply;
            const QString path = r.path();
            if (pages.contains(path)) {
                reply.contentType = "text/html; charset=utf-8";
                reply.body = pages.value(path);
            } else if (path.endsWith(".webm")) {
                // Served with ranges, as a page's video is: the page's copy
                // can be moved to its end.
                reply.contentType = "video/webm";
                reply.body = webenginetest::makeClip(10);
                reply.headers.append(std::pair<QByteArray, QByteArray>("Accept-Ranges", "bytes"));
                const QByteArray range = r.header("Range");
                if (range.startsWith("bytes=")) {
                    const QList<QByteArray> ends = range.mid(6).split('-');
                    const qsizetype size = reply.body.size();
                    const qsizetype first = ends.value(0).toLongLong();
                    const qsizetype last = ends.value(1).isEmpty() ? size - 1 : std::min<qsizetype>(ends.value(1).toLongLong(), size - 1);
                    if (first < size && first <= last) {
                        reply.status = 206;
                        const QByteArray span = QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
                                                QByteArray::number(size);
                        reply.headers.append(std::pair<QByteArray, QByteArray>("Content-Range", "bytes " + span));
                        reply.body = reply.body.mid(first, last - first + 1);
                    }
                }
            } else {
                reply.status = 404;
                reply.contentType = "text/plain";
            }
            return reply;
        });
        detectedToken = std::make_shared<int>(0);
        KVRNotificationCenter::defaultCenter().addObserver(detectedToken, VideoDetectedOnWebView,
                                                           [this](const KVRNotification&) { ++detections; });

        // The program's registry with one Samsung set, selected and past its
        // start.
        capabilities = builtInCapabilities();
        ASSERT_TRUE(capabilities);
        registry = defaultRecordingRegistry(backend, scheduler, *capabilities);
        KVRMoviePlayerObserver::resetForTesting();
        KelvoroTV_DevicesAndMedia::resetForTesting();
        registry->addMediaRenderer(makeDevice(QStringLiteral("set-1"), kSamsung));
        ASSERT_TRUE(registry->setCurrentDeviceWithUUIDSilentInit(QStringLiteral("set-1"), false));
        cycle(*registry->currentMediaRenderer(), "STOPPED", "OK", 0, "");

        // The host: a page's playing video goes to the selected set, when
        // one is selected.
        auto delegate = std::make_shared<KelvoroTVDelegate>();
        delegate->playOnSelectedDevice = [this](const std::any& video) {
            const auto* url = std::any_cast<QUrl>(&video);
            if (!url) return;
            asked.push_back(*url);
            const auto renderer = registry->currentMediaRenderer();
            if (renderer) KelvoroTV_DevicesAndMedia::playMediaOnDevice(url->toString(QUrl::FullyEncoded), device());
        };
        delegate->showSDKAlertForType = [](int32_t) { return false; };
        KVRDelegateAccess::resetForTesting();
        KVRDelegateAccess::setDelegate(delegate);

        profile = std::make_unique<QWebEngineProfile>();  // off the record
    }
    void TearDown() override
    {
        views.clear();
        profile.reset();
        KVRNotificationCenter::defaultCenter().removeObserver(detectedToken.get());
        KelvoroTV_DevicesAndMedia::resetForTesting();
        KVRMoviePlayerObserver::resetForTesting();
        KVRMediaControllerWrapper::setDefaultWrapper(nullptr);
        registry.reset();
        KVRDelegateAccess::resetForTesting();
        testsupport::spinFor(5ms);
    }

    QString url(const QString& path) const { return server.baseURL() + path; }
    KVRRendererDevicePtr device() const
    {
        const auto renderer = registry->currentMediaRenderer();
        return renderer ? renderer->rendererDevice() : nullptr;
    }

    HostView& addView()
    {
        auto host = std::make_unique<HostView>();
        host->view = std::make_unique<QWebEngineView>();
        host->page = new QWebEnginePage(profile.get(), host->view.get());
        host->view->setPage(host->page);
        host->view->resize(480, 360);
        host->view->show();
        HostView* raw = host.get();
        QObject::connect(host->page, &QWebEnginePage::loadFinished, [raw](bool ok) { if (ok) ++raw->loads; });
        KelvoroTV::enableForWebView(host->view.get());
        views.push_back(std::move(host));
        return *raw;
    }
    bool load(HostView& host, const QString& path)
    {
        const int before = host.loads;
        host.page->load(QUrl(url(path)));
        return testsupport::spinUntil([&] { return host.loads > before; }, 30s);
    }
    // The main loop and what the set's controller scheduled.
    void spin()
    {
        testsupport::spinFor(20ms);
        scheduler.runPending();
        testsupport::spinFor(20ms);
    }
    // The set reports one polling cycle; with `playing` it plays what it was
    // given (the item the playback task asked for).
    void setReports(const char* state)
    {
        const auto renderer = registry->currentMediaRenderer();
        ASSERT_TRUE(renderer);
        const auto playlist = renderer->playlist();
        const auto item = playlist ? playlist->currentMediaItem() : nullptr;
        const QString uri = item ? item->uri() : QString();
        if (item && renderer->currentMediaItem() != item) {
            renderer->setLastRequestedURI(uri);
            renderer->setLastRequestedMediaItem(item);
        }
        cycle(*renderer, state, "OK", 1, uri);
        spin();
    }
    QString currentItemURI() const
    {
        const auto renderer = registry->currentMediaRenderer();
        const auto playlist = renderer ? renderer->playlist() : nullptr;
        const auto item = playlist ? playlist->currentMediaItem() : nullptr;
        return item ? item->uri() : QString();
    }
    static QString muted(HostView& host) { return mainWorld(host.page, "String(document.getElementById('v').muted)"); }
    // The page's copy is quiet as the SDK makes it: muted, and moved to its
    // last second once it played a little (the page saw the jump), so it has
    // ended.
    static bool quiet(HostView& host)
    {
        return mainWorld(host.page, "(function () { var v = document.getElementById('v');"
                                    " return String(v.muted && v.ended && window.seekedTo >= v.duration - 1.5); })()") ==
               "true";
    }

    LoopbackHttpServer server;
    QHash<QString, QByteArray> pages;
    std::shared_ptr<int> detectedToken;
    int detections = 0;
    std::vector<QUrl> asked;
    FakeScheduler scheduler;
    FakeBackend backend;
    std::unique_ptr<KVRRendererCapabilitiesManager> capabilities;
    std::shared_ptr<KVRMediaControllerWrapper> registry;
    std::unique_ptr<QWebEngineProfile> profile;
    std::vector<std::unique_ptr<HostView>> views;
};

const char* const kPlayerPage =
    "<html><head><title>Player</title></head><body>"
    "<video id=\"v\" src=\"/long.webm\" width=\"160\" height=\"120\"></video>"
    "<button id=\"go\" style=\"font-size: 40px\" onclick=\"window.seekedTo = 0; document.getElementById('v').play()\">"
    "Play</button><script>window.seekedTo = 0;"
    " document.getElementById('v').addEventListener('seeked', function () { window.seekedTo = this.currentTime; });"
    "</script></body></html>";

TEST_F(WebViewCastingTest, APageWhoseVideoASetPlaysStaysQuietUntilTheSetStops)
{
    pages["/player.html"] = kPlayerPage;
    HostView& host = addView();
    ASSERT_TRUE(load(host, "/player.html"));
    KVRWebViewBridge* bridge = host.bridge();
    ASSERT_TRUE(bridge);
    const QUrl video(url("/long.webm"));

    // The user plays the page's video: the host hands it to the set, and the
    // page's own copy goes quiet.
    ASSERT_TRUE(webenginetest::userClick(host.view.get(), "go"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return asked.size() == 1; }, 20s));
    EXPECT_EQ(asked.back(), video);
    ASSERT_TRUE(testsupport::spinUntil([&] { return bridge->casting(); }, 10s));
    EXPECT_EQ(QUrl(currentItemURI()), video);
    EXPECT_TRUE(testsupport::spinUntil([&] { return quiet(host); }, 20s));

    // The set plays it, paused on the way; then it stops by itself: the page
    // gets its sound back.
    setReports("PLAYING");
    setReports("PAUSED_PLAYBACK");
    EXPECT_TRUE(bridge->casting());
    setReports("STOPPED");
    EXPECT_TRUE(testsupport::spinUntil([&] { return !bridge->casting(); }, 10s));
    EXPECT_TRUE(testsupport::spinUntil([&] { return muted(host) == "false"; }, 10s));

    // Played again in the page, it is cast again, and quiet again.
    ASSERT_TRUE(webenginetest::userClick(host.view.get(), "go"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return asked.size() == 2; }, 20s));
    ASSERT_TRUE(testsupport::spinUntil([&] { return bridge->casting(); }, 10s));
    EXPECT_TRUE(testsupport::spinUntil([&] { return quiet(host); }, 20s));
    setReports("PLAYING");

    // The user takes the video back to this machine (no set selected): the
    // casting ends, and the page's video plays when the user starts it,
    // with its sound, to the end.
    KelvoroTV_DevicesAndMedia::changeDevice(KelvoroTV_DevicesAndMedia::rendererByUUID(KelvoroTV_DevicesAndMedia::kHostDeviceUUID));
    spin();
    EXPECT_FALSE(registry->currentMediaRenderer());
    EXPECT_TRUE(testsupport::spinUntil([&] { return !bridge->casting(); }, 10s));
    EXPECT_TRUE(testsupport::spinUntil([&] { return muted(host) == "false"; }, 10s));
    ASSERT_TRUE(webenginetest::userClick(host.view.get(), "go"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return asked.size() == 3; }, 20s));
    EXPECT_TRUE(testsupport::spinUntil([&] {
        return mainWorld(host.page, "(function () { var v = document.getElementById('v');"
                                    " return String(!v.muted && !v.paused && v.currentTime > 2.5); })()") == "true";
    }, 20s)) << mainWorld(host.page, "var v = document.getElementById('v'); v.currentTime + ' ' + v.muted + ' ' + v.paused")
                    .toStdString();
    EXPECT_FALSE(bridge->casting());
}

TEST_F(WebViewCastingTest, OnlyTheWebViewWhoseVideoTheSetPlaysIsQuiet)
{
    pages["/first.html"] = "<html><body><video id=\"v\" src=\"/first.webm\" width=\"160\" height=\"120\"></video></body></html>";
    pages["/second.html"] = "<html><body><video id=\"v\" src=\"/second.webm\" width=\"160\" height=\"120\"></video></body></html>";
    HostView& first = addView();
    HostView& second = addView();
    ASSERT_TRUE(load(first, "/first.html"));
    ASSERT_TRUE(load(second, "/second.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return detections >= 2; }, 20s));
    KVRWebViewBridge* a = first.bridge();
    KVRWebViewBridge* b = second.bridge();
    ASSERT_TRUE(a && b);
    // What a host's cast button hands over: a video the page reported.
    auto handOver = [&](const QString& video) {
        KelvoroTV_DevicesAndMedia::playMediaOnDevice(video, device());
        spin();
    };
    auto castingIs = [&](bool onFirst, bool onSecond) {
        return testsupport::spinUntil([&] {
            return a->casting() == onFirst && b->casting() == onSecond && muted(first) == (onFirst ? "true" : "false") &&
                   muted(second) == (onSecond ? "true" : "false");
        }, 10s);
    };

    handOver(url("/first.webm"));
    EXPECT_TRUE(castingIs(true, false));
    EXPECT_EQ(KVRWebViewCasting::shared().castingBridge(), a);

    handOver(url("/second.webm"));
    EXPECT_TRUE(castingIs(false, true));

    // Something no page reported replaces it: no page stays quiet.
    handOver(QStringLiteral("http://10.0.0.9/elsewhere.mp4"));
    EXPECT_TRUE(castingIs(false, false));
    EXPECT_EQ(KVRWebViewCasting::shared().castingBridge(), nullptr);

    // The user stops the set: the next cycle of the set ends the casting.
    handOver(url("/first.webm"));
    EXPECT_TRUE(castingIs(true, false));
    setReports("PLAYING");
    KelvoroTV_DevicesAndMedia::stopMediaOnDevice(device());
    setReports("PLAYING");  // the stop is under way: the set has no video of ours any more
    EXPECT_TRUE(castingIs(false, false));

    // A page that goes away while its video is cast takes nothing with it.
    handOver(url("/second.webm"));
    EXPECT_TRUE(castingIs(false, true));
    views.pop_back();
    spin();
    EXPECT_EQ(KVRWebViewCasting::shared().castingBridge(), nullptr);
    setReports("PLAYING");
    EXPECT_FALSE(a->casting());
}

}  // namespace
