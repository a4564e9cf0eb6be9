// The web-view library in a real web engine: pages served on loopback, the
// detection script in the SDK's own script world, its reports over the web
// channel, the generated page for a link to a media file, and a page that
// tries to forge reports.
#include "KVRViews/WebView/KVRWebViewAdapter.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRViews/WebView/KVRWebViewSupport.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A two-second VP8 clip made by ffmpeg for this run (empty when ffmpeg is
// missing).
QByteArray makeClip()
{
    static QByteArray clip;
    static bool made = false;
    if (made) return clip;
    made = true;
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.webm");
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "2", "-c:v", "libvpx",
                       "-b:v", "100k", "-y", path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return clip;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) clip = f.readAll();
    return clip;
}

class WebEngineBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setResponder([this](const LoopbackHttpServer::Request& r) {
            LoopbackHttpServer::Reply reply;
            const QString path = r.path();
            if (pages.contains(path)) {
                reply.contentType = "text/html; charset=utf-8";
                reply.body = pages.value(path);
            } else if (path.endsWith(".webm")) {
                reply.contentType = "video/webm";
                reply.body = makeClip();
            } else {
                reply.status = 404;
                reply.contentType = "text/plain";
            }
            return reply;
        });
        token = std::make_shared<int>(0);
        KVRNotificationCenter::defaultCenter().addObserver(token, VideoDetectedOnWebView, [this](const KVRNotification& n) {
            detectedInfos.push_back(n.userInfo);
        });
        profile = std::make_unique<QWebEngineProfile>();  // off the record: nothing on disk
        view = std::make_unique<QWebEngineView>();
        page = new QWebEnginePage(profile.get(), view.get());
        view->setPage(page);
        view->resize(640, 480);
        view->show();
        adapter = KVRWebViewAdapter::enable(page, view.get(), [this](const QUrl& url) { played.push_back(url); });
        ASSERT_NE(adapter, nullptr);
        adapter->bridge().setObjectName("bridge");
        connect();
    }
    void TearDown() override
    {
        KVRNotificationCenter::defaultCenter().removeObserver(token.get());
        view.reset();
        profile.reset();
    }
    void connect()
    {
        QObject::connect(page, &QWebEnginePage::loadFinished, [this](bool ok) { if (ok) ++loads; });
    }
    QString url(const QString& path) const { return server.baseURL() + path; }
    bool load(const QString& path)
    {
        const int before = loads;
        page->load(QUrl(url(path)));
        return testsupport::spinUntil([&] { return loads > before; }, 30s);
    }
    QString mainWorld(const QString& script)
    {
        QString result;
        bool done = false;
        page->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& v) { result = v.toString(); done = true; });
        testsupport::spinUntil([&] { return done; }, 10s);
        return result;
    }
    QStringList requestedPaths() const
    {
        QStringList paths;
        for (const auto& r : server.requests()) paths << r.path();
        return paths;
    }
    QUrl lastDetected() const { return KVRWebViewBridge::lastDetectedVideo().value_or(QUrl()); }

    LoopbackHttpServer server;
    QHash<QString, QByteArray> pages;
    std::shared_ptr<int> token;
    std::vector<QVariantMap> detectedInfos;
    std::vector<QUrl> played;
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEngineView> view;
    QWebEnginePage* page = nullptr;
    KVRWebViewAdapter* adapter = nullptr;
    int loads = 0;
};

TEST_F(WebEngineBridgeTest, VideosAndLinksOfAPageAreReported)
{
    pages["/videos.html"] =
        "<html><head><title>Videos</title></head><body>"
        "<video src=\"/clip.webm\" title=\"My Clip\" poster=\"/poster.jpg\"></video>"
        "<a href=\"/films/movie.mp4\">Movie</a> <a href=\"/page.html?x=a.mp4\">not a film</a>"
        "</body></html>";
    KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
    ASSERT_TRUE(load("/videos.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return detectedInfos.size() >= 2; }, 20s));
    testsupport::spinUntil([] { return false; }, 500ms);
    ASSERT_EQ(detectedInfos.size(), 2u);
    bool sawClip = false;
    for (const auto& info : detectedInfos) {
        if (info.value("VideoTitle").toString() == "My Clip") {
            sawClip = true;
            EXPECT_EQ(info.value("VideoThumbnail").toString(), url("/poster.jpg"));
        }
    }
    EXPECT_TRUE(sawClip);
    EXPECT_TRUE(played.empty());
    // The page's own video load went to the server untouched.
    EXPECT_TRUE(testsupport::spinUntil([&] { return requestedPaths().contains("/clip.webm"); }, 10s));

    // The page's own scripts see none of the SDK's.
    EXPECT_EQ(mainWorld("typeof kvrMessage + ',' + typeof kvrRegisterVideoListeners + ',' + typeof QWebChannel + ',' + "
                        "(typeof qt === 'undefined' ? 'none' : typeof qt.webChannelTransport)"),
              "undefined,undefined,undefined,none");
}

TEST_F(WebEngineBridgeTest, ALinkToAMediaFileGetsTheGeneratedPageAndComesBack)
{
    pages["/links.html"] =
        "<html><head><title>Links</title></head><body>"
        "<a id=\"film\" href=\"/films/it's%20here.mp4?sig=abc\">Film</a>"
        "</body></html>";
    ASSERT_TRUE(load("/links.html"));
    mainWorld("document.getElementById('film').click(); 'clicked'");
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 20s));
    EXPECT_EQ(played.front(), QUrl(url("/films/it's%20here.mp4?sig=abc")));
    // The page went back to where it was, and the media file itself was
    // never fetched as a page.
    EXPECT_TRUE(testsupport::spinUntil([&] { return page->url() == QUrl(url("/links.html")); }, 20s)) << page->url().toString().toStdString();
    EXPECT_FALSE(requestedPaths().join(' ').contains("here.mp4"));
}

TEST_F(WebEngineBridgeTest, APageCannotForgeReports)
{
    if (makeClip().isEmpty()) GTEST_SKIP() << "ffmpeg could not make a clip";
    pages["/forger.html"] =
        "<html><head><title>Forger</title></head><body>"
        "<video id=\"v\" src=\"/real.webm\" muted autoplay></video>"
        "<script>"
        "try { kvrMessage('KVRPlaying', 'http://forged.example/one.mp4'); } catch (e) {}"
        "try { window.kvrBridge.receive('KVRPlaying:http%3A%2F%2Fforged.example%2Ftwo.mp4'); } catch (e) {}"
        "try { qt.webChannelTransport.send(JSON.stringify({type: 6, object: 'kvrBridge', method: 'receive',"
        "  args: ['KVRPlaying:http%3A%2F%2Fforged.example%2Fthree.mp4'], id: 1})); } catch (e) {}"
        "var f = document.createElement('iframe');"
        "f.src = 'kvr-message:KVRPlaying%3Ahttp%3A%2F%2Fforged.example%2Ffour.mp4'; document.body.appendChild(f);"
        "document.getElementById('v').dispatchEvent(new Event('play'));"
        "setTimeout(function () { location.href = 'kvr-message:KVRPlaying%3Ahttp%3A%2F%2Fforged.example%2Ffive.mp4'; }, 10);"
        "</script></body></html>";
    ASSERT_TRUE(load("/forger.html"));
    // The positive control: the page's real video, playing, reaches the
    // bridge through the SDK's own script.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 30s));
    testsupport::spinUntil([] { return false; }, 1s);
    for (const QUrl& u : played) {
        EXPECT_EQ(u, QUrl(url("/real.webm"))) << u.toString().toStdString();
    }
    EXPECT_FALSE(lastDetected().host().contains("forged"));
}

TEST_F(WebEngineBridgeTest, ScriptsRunInTheSDKWorld)
{
    pages["/title.html"] = "<html><head><title>A Title</title></head><body>x</body></html>";
    ASSERT_TRUE(load("/title.html"));
    QString result;
    bool done = false;
    adapter->runJavaScript("document.title + ':' + typeof kvrStopVideo", [&](const QString& r) { result = r; done = true; });
    ASSERT_TRUE(testsupport::spinUntil([&] { return done; }, 10s));
    EXPECT_EQ(result, "A Title:function");
}

}  // namespace

// The engine's scheme must be registered before the application object; as
// root the engine's own sandbox cannot start, and this machine has no GPU.
int main(int argc, char** argv)
{
    testsupport::prepareTemporaryHome();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS",
           "--disable-gpu --disable-dev-shm-usage --disable-background-networking --disable-component-update "
           "--no-first-run --autoplay-policy=no-user-gesture-required",
           1);
    KVRWebViewSupport::install();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
