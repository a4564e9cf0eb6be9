// The web-view library in a real web engine: pages served on loopback, the
// detection script in the SDK's own script world, its reports over the web
// channel, the generated page for a link to a media file the user clicked
// (real input on the view), and pages that try to forge reports, reach the
// generated page or the user's files on their own, or hide their videos in
// frames.
#include "KVRViews/WebView/KVRWebViewAdapter.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRViews/WebView/KVRWebViewSupport.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRLogger.h"
#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "platform/settings/Defaults.h"
#include "tests/KVRCommon/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"
#include "WebEngineTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using webenginetest::makeClip;

// Each test gets its own loopback server that answers from `pages`, a fresh profile, view and page
// with the web-view library enabled on them, and an observer of VideoDetectedOnWebView. Detection
// reports collect in detectedInfos and detectedURLs, and the URLs the adapter's play callback
// receives collect in played. Tests fill `pages` before loading and read these vectors, the
// server's request log and the page's state.
class WebEngineBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The responder runs for every request. A path present in `pages` is served as HTML, any
        // other path ending in .webm gets the clip from makeClip, and everything else is a 404. So
        // "/poster.jpg" or "/films/movie.mp4" would be a 404 if fetched, which is why tests check
        // the request log rather than content.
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
        // The int is never read: the pointer only gives the observer an identity, which TearDown
        // passes back through token.get() to unregister it.
        token = std::make_shared<int>(0);
        KVRNotificationCenter::defaultCenter().addObserver(token, VideoDetectedOnWebView, [this](const KVRNotification& n) {
            detectedInfos.push_back(n.userInfo);
            // The URL comes from the bridge's static last detected video at the moment of the
            // notification, not from userInfo. So detectedURLs only holds right values if the
            // bridge records the video before it posts.
            detectedURLs.push_back(lastDetected());
        });
        // Like the page's other state, cookies and storage stay with this profile, so each test
        // starts with nothing left over from the previous one.
        profile = std::make_unique<QWebEngineProfile>();  // off the record: nothing on disk
        view = std::make_unique<QWebEngineView>();
        // The page is parented to the view, so destroying the view deletes it; `page` is a
        // borrowed pointer that is not freed here.
        page = new QWebEnginePage(profile.get(), view.get());
        view->setPage(page);
        view->resize(640, 480);
        // The view is shown and sized so that userClick can deliver real input events to an
        // element on it.
        view->show();
        // The callback is where a URL the user chose to play arrives; tests treat an empty
        // `played` as "nothing was handed over".
        adapter = KVRWebViewAdapter::enable(page, view.get(), [this](const QUrl& url) { played.push_back(url); });
        ASSERT_NE(adapter, nullptr);
        adapter->bridge().setObjectName("bridge");
        connect();
    }
    void TearDown() override
    {
        // The observer goes first, so a report arriving while the view is being destroyed cannot
        // push into this fixture's vectors.
        KVRNotificationCenter::defaultCenter().removeObserver(token.get());
        // Order matters: the view, and with it the page, goes before the profile the page was made
        // with, since a page must not outlive its profile.
        view.reset();
        profile.reset();
    }
    void connect()
    {
        // Only successful loads are counted, so load() reports false for a failed load after its
        // full timeout rather than returning early.
        QObject::connect(page, &QWebEnginePage::loadFinished, [this](bool ok) { if (ok) ++loads; });
    }
    QString url(const QString& path) const { return server.baseURL() + path; }
    // Takes the count before starting, then spins the event loop up to 30s until a later
    // successful load shows up; returns false on timeout.
    bool load(const QString& path)
    {
        const int before = loads;
        page->load(QUrl(url(path)));
        return testsupport::spinUntil([&] { return loads > before; }, 30s);
    }
    // Runs script in the page's main world, the one the page's own scripts use, as opposed to
    // adapter->runJavaScript, which runs in the SDK's world.
    QString mainWorld(const QString& script) { return webenginetest::mainWorld(page, script); }
    // Every path the server received so far, in order, including 404s; tests use it to prove that
    // a media file was or was not fetched.
    QStringList requestedPaths() const
    {
        QStringList paths;
        for (const auto& r : server.requests()) paths << r.path();
        return paths;
    }
    // An empty QUrl stands for "nothing detected", so it compares unequal to any served URL.
    QUrl lastDetected() const { return KVRWebViewBridge::lastDetectedVideo().value_or(QUrl()); }
    // Compares against the absolute URL, e.g. "/web.webm" becomes baseURL plus "/web.webm", the
    // form in which the bridge reports it.
    bool detected(const QString& path) const { return std::count(detectedURLs.begin(), detectedURLs.end(), QUrl(url(path))) > 0; }

    // The user clicks the element (see webenginetest::userClick).
    void userClick(const QString& id) { ASSERT_TRUE(webenginetest::userClick(view.get(), id)); }

    LoopbackHttpServer server;
    // Path to HTML body; a path missing here falls through to the .webm or 404 branch of the
    // responder.
    QHash<QString, QByteArray> pages;
    std::shared_ptr<int> token;
    std::vector<QVariantMap> detectedInfos;
    std::vector<QUrl> detectedURLs;
    std::vector<QUrl> played;
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEngineView> view;
    QWebEnginePage* page = nullptr;
    KVRWebViewAdapter* adapter = nullptr;
    // Successful loadFinished count, only ever increased.
    int loads = 0;
};

// Three candidates give two reports: the video and, going by the links' own text, the link to
// movie.mp4, not the one whose ".mp4" sits only in its query string.
TEST_F(WebEngineBridgeTest, VideosAndLinksOfAPageAreReported)
{
    pages["/videos.html"] =
        "<html><head><title>Videos</title></head><body>"
        "<video src=\"/clip.webm\" title=\"My Clip\" poster=\"/poster.jpg\"></video>"
        "<a href=\"/films/movie.mp4\">Movie</a> <a href=\"/page.html?x=a.mp4\">not a film</a>"
        "</body></html>";
    // The last detected video is static and outlives a test, so it is cleared to keep an earlier
    // test's value out of detectedURLs.
    KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
    ASSERT_TRUE(load("/videos.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return detectedInfos.size() >= 2; }, 20s));
    // An idle half second after reaching two, so that a late third report would make the exact
    // size check below fail.
    testsupport::spinUntil([] { return false; }, 500ms);
    ASSERT_EQ(detectedInfos.size(), 2u);
    bool sawClip = false;
    for (const auto& info : detectedInfos) {
        if (info.value("VideoTitle").toString() == "My Clip") {
            sawClip = true;
            // The relative poster is reported as an absolute URL resolved against the page, e.g.
            // "/poster.jpg" becomes url("/poster.jpg").
            EXPECT_EQ(info.value("VideoThumbnail").toString(), url("/poster.jpg"));
        }
    }
    EXPECT_TRUE(sawClip);
    // Detection alone never hands anything to the play callback.
    EXPECT_TRUE(played.empty());
    // The page's own video load went to the server untouched.
    EXPECT_TRUE(testsupport::spinUntil([&] { return requestedPaths().contains("/clip.webm"); }, 10s));

    // The page's own scripts see none of the SDK's.
    EXPECT_EQ(mainWorld("typeof kvrMessage + ',' + typeof kvrRegisterVideoListeners + ',' + typeof QWebChannel + ',' + "
                        "(typeof qt === 'undefined' ? 'none' : typeof qt.webChannelTransport)"),
              "undefined,undefined,undefined,none");
}

// The href has an apostrophe, an escaped space and a query; the played URL must match it exactly,
// escapes and query kept.
TEST_F(WebEngineBridgeTest, ALinkToAMediaFileGetsTheGeneratedPageAndComesBack)
{
    pages["/links.html"] =
        "<html><head><title>Links</title></head><body>"
        "<a id=\"film\" href=\"/films/it's%20here.mp4?sig=abc\" style=\"font-size: 40px\">Film</a>"
        "</body></html>";
    ASSERT_TRUE(load("/links.html"));
    // The user clicks the link.
    userClick("film");
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 20s));
    EXPECT_EQ(played.front(), QUrl(url("/films/it's%20here.mp4?sig=abc")));
    // The page went back to where it was, and the media file itself was
    // never fetched as a page.
    EXPECT_TRUE(testsupport::spinUntil([&] { return page->url() == QUrl(url("/links.html")); }, 20s)) << page->url().toString().toStdString();
    // Joining all paths with spaces and searching for the file name fails on any request for it,
    // with or without its query.
    EXPECT_FALSE(requestedPaths().join(' ').contains("here.mp4"));

    // Forward again onto the generated page: it was for that one click only.
    ASSERT_TRUE(page->history()->canGoForward());
    // The forward entry is the generated page; revisiting it must neither play a second time nor
    // leave the page there.
    page->triggerAction(QWebEnginePage::Forward);
    // A fixed wait, since the test is for something that must not happen: a second entry in
    // `played`.
    testsupport::spinFor(1500ms);
    EXPECT_EQ(played.size(), 1u);
    EXPECT_EQ(page->url(), QUrl(url("/links.html"))) << page->url().toString().toStdString();
}

TEST_F(WebEngineBridgeTest, ATypedAddressOfAMediaFileGetsTheGeneratedPage)
{
    // page->load is used directly rather than load(), and the test waits on `played` instead of a
    // successful load count.
    page->load(QUrl(url("/films/typed.mp4")));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 20s));
    EXPECT_EQ(played.front(), QUrl(url("/films/typed.mp4")));
    EXPECT_FALSE(requestedPaths().join(' ').contains("typed.mp4"));
}

TEST_F(WebEngineBridgeTest, APageThatNavigatesItselfHandsNothingToTheSet)
{
    // Clicked by the page's script, not by the user: the media file loads as
    // it is, and nothing is reported as playing.
    pages["/scripted.html"] =
        "<html><head><title>Scripted</title></head><body>"
        "<a id=\"film\" href=\"/films/scripted.mp4\">Film</a>"
        "</body></html>";
    ASSERT_TRUE(load("/scripted.html"));
    // A click made by the page's own script; the trailing string only gives the call a result to
    // return. The file then goes to the server as an ordinary navigation, where it gets a 404.
    mainWorld("document.getElementById('film').click(); 'clicked'");
    EXPECT_TRUE(testsupport::spinUntil([&] { return requestedPaths().contains("/films/scripted.mp4"); }, 20s));

    // Straight to the generated page's scheme with a URL of the page's
    // choice: refused, the page stays.
    pages["/straight.html"] =
        "<html><head><title>Straight</title></head><body><script>"
        "setTimeout(function () { location.href = 'kvr-media:play?url=' + encodeURIComponent(location.origin + '/status'); }, 50);"
        "setTimeout(function () { var f = document.createElement('iframe');"
        "  f.src = 'kvr-media:play?url=' + encodeURIComponent(location.origin + '/frame.mp4'); document.body.appendChild(f); }, 100);"
        "setTimeout(function () { document.title = 'still here'; }, 600);"
        "</script></body></html>";
    // The page tries the media scheme at 50ms as a top-level navigation and at 100ms in a frame,
    // then sets its title at 600ms; seeing that title proves the page was never replaced.
    ASSERT_TRUE(load("/straight.html"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return page->title() == "still here"; }, 20s)) << page->title().toStdString();
    // An extra second so that a late navigation or play would still show up in the checks below.
    testsupport::spinFor(1s);
    EXPECT_EQ(page->url(), QUrl(url("/straight.html")));
    EXPECT_TRUE(played.empty()) << played.front().toString().toStdString();

    // One click, one report: the page that comes back and navigates to the
    // same file by itself does not loop.
    pages["/loop.html"] =
        "<html><head><title>Loop</title></head><body>"
        "<a id=\"film\" href=\"/films/loop.mp4\" style=\"font-size: 40px\">Film</a><script>"
        "window.addEventListener('pageshow', function () {"
        "  if (sessionStorage.getItem('clicked')) { location.href = '/films/loop.mp4'; }"
        "  sessionStorage.setItem('clicked', '1'); });"
        "</script></body></html>";
    // On the first pageshow the script only sets the sessionStorage flag; when the page comes back
    // after the click, the flag makes it navigate to the same file by itself.
    ASSERT_TRUE(load("/loop.html"));
    userClick("film");
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 20s));
    // That scripted navigation fetches the file as it is, as in the first part, and must not
    // produce a second play.
    EXPECT_TRUE(testsupport::spinUntil([&] { return requestedPaths().contains("/films/loop.mp4"); }, 20s));
    testsupport::spinFor(2s);
    EXPECT_EQ(played.size(), 1u);
}

TEST_F(WebEngineBridgeTest, APageCannotForgeReports)
{
    // Real playback of a clip is needed here, both for the autoplay video and for the positive
    // control.
    if (makeClip().isEmpty()) GTEST_SKIP() << "ffmpeg could not make a clip";
    // The page tries to report plays through the SDK's function, the bridge object, the raw web
    // channel transport, a message link in a frame, a synthetic play event and a top-level message
    // link. It also has a muted looping autoplay video.
    pages["/forger.html"] =
        "<html><head><title>Forger</title></head><body>"
        "<video id=\"v\" src=\"/real.webm\" width=\"160\" height=\"120\" muted></video>"
        "<button id=\"go\" style=\"font-size: 40px\" onclick=\"document.getElementById('v').play()\">Play</button>"
        "<video id=\"auto\" src=\"/auto.webm\" width=\"160\" height=\"120\" muted autoplay loop></video>"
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
    // The muted autoplay video plays with nobody asking for it: not a report.
    ASSERT_TRUE(testsupport::spinUntil([&] { return mainWorld("document.getElementById('auto').currentTime > 0.3") == "true"; }, 30s));
    testsupport::spinFor(500ms);
    EXPECT_TRUE(played.empty()) << played.front().toString().toStdString();
    // The positive control: the user's click plays the page's real video,
    // which reaches the bridge through the SDK's own script.
    userClick("go");
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 30s));
    testsupport::spinFor(1s);
    // Every entry must be the real video, so one forged URL arriving next to the genuine play
    // still fails.
    for (const QUrl& u : played) {
        EXPECT_EQ(u, QUrl(url("/real.webm"))) << u.toString().toStdString();
    }
    // Also checks the static last detected video, which a forged detection rather than a forged
    // play would have set.
    EXPECT_FALSE(lastDetected().host().contains("forged"));
}

TEST_F(WebEngineBridgeTest, NoFileOfThisMachineIsReported)
{
    // The file lives in a temporary directory that is removed at the end of the test.
    QTemporaryDir documents;
    const QString secret = documents.filePath("secret.mp4");
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("secret");
    f.close();
    // toEncoded gives the file URL as bytes, ready to splice into the HTML. The same URL is used
    // as a video source, as a poster, as a link and as the poster of the served video.
    const QByteArray fileURL = QUrl::fromLocalFile(secret).toEncoded();
    pages["/files.html"] =
        "<html><head><title>Files</title></head><body>"
        "<video id=\"local\" src=\"" + fileURL + "\" poster=\"" + fileURL + "\" title=\"Local\"></video>"
        "<a href=\"" + fileURL + "\">local link</a>"
        "<video id=\"web\" src=\"/web.webm\" poster=\"" + fileURL + "\" title=\"Web\"></video>"
        "</body></html>";
    KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
    ASSERT_TRUE(load("/files.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return detected("/web.webm"); }, 20s));
    testsupport::spinFor(500ms);
    // Exactly one report: the local video and the local link give none.
    ASSERT_EQ(detectedURLs.size(), 1u);
    EXPECT_EQ(detectedInfos[0].value("VideoTitle").toString(), "Web");
    // The served video is still reported, but its file-URL poster is dropped rather than passed on
    // as a thumbnail.
    EXPECT_FALSE(detectedInfos[0].contains("VideoThumbnail"));
    EXPECT_EQ(lastDetected(), QUrl(url("/web.webm")));
}

TEST_F(WebEngineBridgeTest, VideosInSameOriginFramesAreReported)
{
    // The first frame is present at load. The second is added 300ms later, and its video is added
    // 300ms after that, so detection has to reach frames and elements that appear after the page
    // has loaded.
    pages["/framed.html"] =
        "<html><head><title>Framed</title></head><body>"
        "<iframe id=\"first\" src=\"/inner.html\"></iframe>"
        "<script>setTimeout(function () { var f = document.createElement('iframe'); f.src = '/later.html';"
        " document.body.appendChild(f); }, 300);</script>"
        "</body></html>";
    pages["/inner.html"] = "<html><body><video src=\"/inner.webm\" title=\"Inner\"></video>"
                           "<a href=\"/films/inner-link.mp4\">link</a></body></html>";
    pages["/later.html"] = "<html><body><script>setTimeout(function () { var v = document.createElement('video');"
                           " v.src = '/later.webm'; document.body.appendChild(v); }, 300);</script></body></html>";
    ASSERT_TRUE(load("/framed.html"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return detected("/inner.webm") && detected("/later.webm"); }, 20s));
    // A link inside a frame is reported as well, in the same absolute form.
    EXPECT_TRUE(detected("/films/inner-link.mp4"));
    // Each once.
    testsupport::spinFor(500ms);
    // After a further wait, the frame's video must still have been reported only once.
    EXPECT_EQ(std::count(detectedURLs.begin(), detectedURLs.end(), QUrl(url("/inner.webm"))), 1);
}

TEST_F(WebEngineBridgeTest, APageCannotShadowTheScriptsState)
{
    // Elements with these ids and names become named properties of window in the page. The video
    // must still be reported, so the script's state must not be readable or replaceable through
    // such names.
    pages["/clobber.html"] =
        "<html><head><title>Clobber</title></head><body>"
        "<div id=\"kvrInstalled\"></div><div id=\"kvrGoBackWhenSent\"></div><form name=\"kvrInstalled\"></form>"
        "<video src=\"/clobbered.webm\" title=\"Clobbered\"></video>"
        "</body></html>";
    ASSERT_TRUE(load("/clobber.html"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return detected("/clobbered.webm"); }, 20s));
}

// The facade's navigation decision: a message link is refused and an ordinary page URL is allowed.
// Refusing must not act on the message either, so nothing is played or detected and the last
// detected video stays empty.
TEST_F(WebEngineBridgeTest, TheFacadeRefusesMessageLinks)
{
    pages["/facade.html"] = "<html><head><title>Facade</title></head><body>x</body></html>";
    ASSERT_TRUE(load("/facade.html"));
    // Cleared after the load, so any value seen afterwards could only come from the facade calls.
    KVRWebViewBridge::setLastDetectedVideo(std::nullopt);
    EXPECT_FALSE(KelvoroTV::webViewShouldStartLoadWithRequestNavigationType(
        view.get(), QUrl("kvr-message:KVRPlaying%3Ahttp%3A%2F%2Fforged.example%2Fsix.mp4"), 0));
    EXPECT_TRUE(KelvoroTV::webViewShouldStartLoadWithRequestNavigationType(view.get(), QUrl(url("/facade.html")), 0));
    testsupport::spinFor(200ms);
    EXPECT_TRUE(played.empty());
    EXPECT_TRUE(detectedURLs.empty());
    EXPECT_FALSE(KVRWebViewBridge::lastDetectedVideo());
}

TEST_F(WebEngineBridgeTest, TheObserversPauseAndResumeReachTheViewsBridge)
{
    // The movie-player observer pauses the page's player while the picker is
    // up and resumes it when the picking is cancelled, through the hooks the
    // web-view library installs; the bridge only says so in the log.
    pages["/pause.html"] = "<html><head><title>Pause</title></head><body>x</body></html>";
    ASSERT_TRUE(load("/pause.html"));
    std::vector<QString> lines;
    // The tap is set before the hooks run and cleared before counting; it must be cleared before
    // `lines` goes out of scope, since the tap refers to it.
    KVRLogSetTapForTesting([&lines](const QString& line) { lines.push_back(line); });
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    ASSERT_TRUE(hooks.pauseActivePlayer && hooks.unpauseLastActivePlayer);
    hooks.pauseActivePlayer(view.get());
    hooks.unpauseLastActivePlayer(view.get());
    QWidget notAWebView;
    // Exactly one of each line below also proves that this call, on a widget without a bridge,
    // logged nothing.
    hooks.pauseActivePlayer(&notAWebView);  // no bridge: nothing happens
    KVRLogSetTapForTesting({});
    int paused = 0, resumed = 0;
    for (const QString& line : lines) {
        if (line.contains("will pause in web view")) ++paused;
        if (line.contains("will unpause in web view")) ++resumed;
    }
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(resumed, 1);
}

TEST_F(WebEngineBridgeTest, APlugInLoadFailureAsksThePlugInForItsEvents)
{
    pages["/plugin.html"] =
        "<html><head><title>Plug-in</title></head><body><embed name=\"plugin\" type=\"application/x-test\"></body></html>";
    ASSERT_TRUE(load("/plugin.html"));
    // The host hands the facade its web view's load failure: any other code
    // leaves the plug-in alone, 204 (a plug-in took the load over) asks it
    // for its events and scripting.
    KelvoroTV::webViewDidFailLoadWithError(view.get(), QStringLiteral("Frame load interrupted"), 102);
    testsupport::spinFor(300ms);
    EXPECT_EQ(mainWorld("document.embeds[0].id || 'none'"), "none");
    KelvoroTV::webViewDidFailLoadWithError(view.get(), QStringLiteral("Plug-in handled load"), 204);
    // After the 204 failure the embed gets the id kvrEmbed and both attributes, which the page
    // itself can see.
    EXPECT_TRUE(testsupport::spinUntil([&] { return mainWorld("document.embeds[0].id") == "kvrEmbed"; }, 10s));
    EXPECT_EQ(mainWorld("document.embeds[0].getAttribute('postdomevents') + ',' + "
                        "document.embeds[0].getAttribute('enablejavascript')"),
              "true,true");
}

TEST_F(WebEngineBridgeTest, InjectedScriptsRunOncePerDocument)
{
    // A form and an img share the tool's name, so finding the earlier injection by that name alone
    // would hit them. The head check below therefore looks only for a script element.
    pages["/inject.html"] =
        "<html><head><title>Inject</title></head><body><form name=\"hostTool\"></form>"
        "<img name=\"hostTool\"></body></html>";
    ASSERT_TRUE(load("/inject.html"));
    const QString script = QStringLiteral("window.hostInjected = (window.hostInjected || 0) + 1;");
    adapter->bridge().injectJavaScriptWithName(script, QStringLiteral("hostTool"));
    adapter->bridge().injectJavaScriptWithName(script, QStringLiteral("hostTool"));
    // Two injections under one name leave the counter at 1; the extra 300ms wait catches a second
    // run arriving late.
    EXPECT_TRUE(testsupport::spinUntil([&] { return mainWorld("String(window.hostInjected)") == "1"; }, 10s));
    testsupport::spinFor(300ms);
    EXPECT_EQ(mainWorld("String(window.hostInjected)"), "1");
    EXPECT_EQ(mainWorld("document.head.querySelector('script[name=\"hostTool\"]') ? 'in head' : 'missing'"), "in head");

    // Without a head, one is made for it.
    mainWorld("document.documentElement.removeChild(document.head); 'gone'");
    adapter->bridge().injectJavaScriptWithName(QStringLiteral("window.second = 'ran';"), QStringLiteral("other"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return mainWorld("String(window.second)") == "ran"; }, 10s));
    EXPECT_EQ(mainWorld("document.head ? document.head.querySelectorAll('script').length : -1"), "1");

    // A new document takes it again.
    ASSERT_TRUE(load("/inject.html"));
    adapter->bridge().injectJavaScriptWithName(script, QStringLiteral("hostTool"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return mainWorld("String(window.hostInjected)") == "1"; }, 10s));
}

TEST_F(WebEngineBridgeTest, TheHostsInformationReachesThePageScript)
{
    if (makeClip().isEmpty()) GTEST_SKIP() << "ffmpeg could not make a clip";
    // The tweak is set only around the load and cleared straight after. Seeing its effect later
    // shows that the page script took it when the page loaded; clearing it also keeps it from
    // reaching later tests.
    KVRWebViewBridge::setHostInformation({{"JavaScriptTweak_PauseVideo", QString()}});
    pages["/tweak.html"] =
        "<html><head><title>Tweak</title></head><body>"
        "<video id=\"v\" src=\"/tweak.webm\" width=\"160\" height=\"120\" muted loop></video>"
        "<button id=\"go\" style=\"font-size: 40px\" onclick=\"document.title='clicked'; document.getElementById('v').play()\">Play</button>"
        "</body></html>";
    ASSERT_TRUE(load("/tweak.html"));
    KVRWebViewBridge::setHostInformation({});
    userClick("go");
    // The title change proves that the click reached the button before the play report is awaited.
    EXPECT_TRUE(testsupport::spinUntil([&] { return page->title() == "clicked"; }, 10s));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !played.empty(); }, 30s));
    // The page's own copy is paused right after it reported playing.
    EXPECT_TRUE(testsupport::spinUntil([&] { return mainWorld("String(document.getElementById('v').paused)") == "true"; }, 10s));
}

// A fake clock for the SDK's own script world of a page: the timers made
// there wait until the test moves the clock on (the page's own world keeps
// the real ones). Installed before the SDK's script.
const char* const kFakeClockScript = R"JS(
(function () {
  var now = 0, timers = [];
  window.setTimeout = function (fn, ms) {
    var delay = Number(ms) || 0;
    timers.push({ at: now + delay, delay: delay, fn: fn });
    return timers.length;
  };
  window.testClock = {
    pending: function () { return timers.map(function (t) { return t.delay; }).join(','); },
    advance: function (ms) {
      now += ms;
      var due = timers.filter(function (t) { return t.at <= now; });
      timers = timers.filter(function (t) { return t.at > now; });
      due.forEach(function (t) { t.fn(); });
      return due.length;
    }
  };
})();
)JS";

// Installed in the application world before the SDK's script, the clock's setTimeout replaces the
// SDK's timers, so the scan's one-second delay can be stepped exactly. The page's own world keeps
// real timers.
TEST_F(WebEngineBridgeTest, TheScheduledScanRegistersInsertedVideosOnceASecondAfterTheFirstInsertion)
{
    // Each timer records its delay and its due time. advance moves now on, runs the timers that
    // are due and returns how many ran; pending lists the delays still waiting, comma-joined.
    QWebEngineScript clock;
    clock.setName(QStringLiteral("test-clock"));
    clock.setSourceCode(QString::fromLatin1(kFakeClockScript));
    clock.setWorldId(QWebEngineScript::ApplicationWorld);
    clock.setInjectionPoint(QWebEngineScript::DocumentCreation);
    clock.setRunsOnSubFrames(false);
    // Added before the load, so it is injected at creation of the new document, ahead of the SDK's
    // script.
    page->scripts().insert(clock);
    KVRWebViewBridge::setHostInformation({{"JavaScriptTweak_ScheduleVideoScan", QString()}});
    pages["/scan.html"] = "<html><head><title>Scan</title></head><body></body></html>";
    ASSERT_TRUE(load("/scan.html"));
    KVRWebViewBridge::setHostInformation({});
    // Runs in the SDK's world, where testClock lives, waiting up to 10s; on timeout it returns an
    // empty string.
    auto sdkWorld = [&](const QString& script) {
        QString result;
        bool done = false;
        adapter->runJavaScript(script, [&](const QString& r) { result = r; done = true; });
        testsupport::spinUntil([&] { return done; }, 10s);
        return result;
    };
    ASSERT_TRUE(testsupport::spinUntil([&] {
        // The installed mark is a Symbol.for key on window, which no element id or name can
        // create. Waiting for it ensures the SDK's script has run before any video is inserted.
        return sdkWorld("String(Object.prototype.hasOwnProperty.call(window, Symbol.for('kvrInstalled')))") == "true";
    }, 20s));
    // The page inserts a video; registration marks it with attributes the
    // page sees too.
    auto insert = [&](const QString& id) {
        mainWorld(QStringLiteral("var v = document.createElement('video'); v.id = '%1'; v.src = '/%1.webm';"
                                 " document.body.appendChild(v); 'inserted'").arg(id));
    };
    auto registered = [&](const QString& id) {
        return mainWorld(QStringLiteral("document.getElementById('%1').getAttribute('postdomevents') || 'no'").arg(id)) ==
               "true";
    };
    // pending is read after each step, so "1000" means exactly one scan is waiting and "" means
    // none.
    auto pending = [&] { return sdkWorld("testClock.pending()").toStdString(); };

    insert("first");
    ASSERT_TRUE(testsupport::spinUntil([&] { return pending() == "1000"; }, 10s)) << pending();
    insert("second");
    // The second insertion lands inside the first's window and schedules nothing new.
    testsupport::spinFor(300ms);
    // One registration for both insertions, a second after the first.
    EXPECT_EQ(pending(), "1000");
    EXPECT_FALSE(registered("first"));
    EXPECT_FALSE(registered("second"));
    // advance(999) makes now 999 while the timer is due at 1000, so nothing runs. advance(1)
    // reaches 1000 and runs the single scan, which registers both videos.
    EXPECT_EQ(sdkWorld("String(testClock.advance(999))").toStdString(), "0");
    EXPECT_FALSE(registered("first"));
    EXPECT_EQ(sdkWorld("String(testClock.advance(1))").toStdString(), "1");
    EXPECT_TRUE(registered("first"));
    EXPECT_TRUE(registered("second"));
    EXPECT_TRUE(testsupport::spinUntil([&] { return detected("/first.webm") && detected("/second.webm"); }, 10s));
    EXPECT_EQ(pending(), "");

    // Once it has run, the next insertion schedules the next one.
    insert("third");
    // With nothing pending after the scan, the next insertion schedules a fresh one-second scan.
    ASSERT_TRUE(testsupport::spinUntil([&] { return pending() == "1000"; }, 10s)) << pending();
    EXPECT_FALSE(registered("third"));
    EXPECT_EQ(sdkWorld("String(testClock.advance(1000))").toStdString(), "1");
    EXPECT_TRUE(registered("third"));
}

TEST_F(WebEngineBridgeTest, APagesConsoleReachesTheLogOnlyWithTheConsoleOnAndAsOneLine)
{
    // The first message carries a newline followed by something shaped like a log line. The second
    // is 200000 characters long.
    pages["/console.html"] =
        "<html><head><title>Console</title></head><body><script>"
        "console.error('first\\n2026-01-01 00:00:00.000 forged[1:1] [KelvoroTV:0x1] line');"
        "console.error('x'.repeat(200000));"
        "document.title = 'logged';"
        "</script></body></html>";
    std::vector<QString> lines;
    KVRLogSetTapForTesting([&lines](const QString& line) { lines.push_back(line); });
    ASSERT_TRUE(load("/console.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return page->title() == "logged"; }, 10s));
    testsupport::spinFor(300ms);
    // With the page console setting off, no line of the page's console reaches the log.
    for (const QString& line : lines) EXPECT_FALSE(line.contains("forged")) << line.toStdString();

    lines.clear();
    // The setting is turned on through Defaults and removed again afterwards, so other tests see
    // it unset.
    Defaults::standard().setBool(KVRLogger::pageConsoleSettingKey(), true);
    ASSERT_TRUE(load("/console.html"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return page->title() == "logged"; }, 10s));
    testsupport::spinFor(300ms);
    Defaults::standard().removeObject(KVRLogger::pageConsoleSettingKey());
    KVRLogSetTapForTesting({});
    // The trailing underscore only keeps the name clear of the keyword `long`.
    int forged = 0, long_ = 0;
    for (const QString& line : lines) {
        EXPECT_LT(line.size(), 2000) << line.left(200).toStdString();
        EXPECT_FALSE(line.contains('\n')) << line.toStdString();
        // The newline appears escaped as a backslash and an n, inside the same line, so it cannot
        // start a line that looks like a log entry of its own.
        if (line.contains("js: first\\n2026-01-01 00:00:00.000 forged")) ++forged;
        // The long message appears cut to a short line that still states its full length.
        if (line.contains("js: xxxx") && line.contains("(200000 characters)")) ++long_;
    }
    EXPECT_EQ(forged, 1);
    EXPECT_EQ(long_, 1);
}

TEST_F(WebEngineBridgeTest, ScriptsRunInTheSDKWorld)
{
    pages["/title.html"] = "<html><head><title>A Title</title></head><body>x</body></html>";
    ASSERT_TRUE(load("/title.html"));
    QString result;
    bool done = false;
    // adapter->runJavaScript runs in the SDK's world: it shares the page's DOM, hence the title,
    // and also sees kvrStopVideo, which the main world does not.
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
    // No display is needed; the view is drawn offscreen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Disabled only when running as root, where the existing comment says the engine's sandbox
    // cannot start.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // The autoplay policy lets the muted autoplay video play with nobody asking, which the forging
    // test relies on to show that such playback is not reported.
    setenv("QTWEBENGINE_CHROMIUM_FLAGS",
           "--disable-gpu --disable-dev-shm-usage --disable-background-networking --disable-component-update "
           "--no-first-run --autoplay-policy=no-user-gesture-required",
           1);
    // Registers the media page scheme, which must happen before the application object is created;
    // without it no test could run, so the process exits with 1.
    if (!KVRWebViewSupport::install()) {
        std::fprintf(stderr, "the media page scheme could not be registered\n");
        return 1;
    }
    // Qt WebEngine needs shared OpenGL contexts set before QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The SDK's routing of Qt's messages (a page's console messages among them).
    KVRLogger::installMessageRouting();
    ::testing::InitGoogleTest(&argc, argv);
    // The process exit code is the gtest result.
    return RUN_ALL_TESTS();
}
