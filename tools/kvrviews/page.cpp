// --page WEB_URL: the page in a web view with the SDK enabled for it, as a
// host with a browser would. The SDK finds the page's videos (its script in
// its own world, reports over the page's web channel) and posts
// "VideoDetectedOnWebView"; the rest is the host's part:
//   - a detected video becomes the observer's web-view URL, and the
//     embedding cast button (kelvoroTVButtonForWebView: at (0, 0), placed by
//     the host) goes over the video, (15, 40) from its corner;
//   - "KVRPlaying" reaches the delegate's playOnSelectedDevice, which the
//     SDK does not act on itself: kvrviews hands the video to the set that
//     is selected (else the cast button's picker chooses one). While the set
//     plays it, the SDK keeps the page's own copy quiet by itself.
// View lines: "webVideo" (rect of the video, in a same-origin frame too;
// title its media URL) and "embeddedCastButton". --host-info KEY[,KEY...]
// hands the SDK the host's information keys, as a host passes its own. The
// view and its page are deleted before the application ends.

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KelvoroTV.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRViews/WebView/KVRWebViewAdapter.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewSupport.h"
#include "KVRViews/WebView/KVRWebViewText.h"
#include "tools/kvrctl/KvrctlUPnP.h"

#include <QPointer>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

QPointer<QWebEngineView> gView;
QPointer<QWidget> gVideoMarker;
std::shared_ptr<int> gToken = std::make_shared<int>(0);

// Hands the page's video to the selected set, when one is selected.
void playOnSelectedDevice(const QUrl& url)
{
    auto& observer = KVRMoviePlayerObserver::sharedInstance();
    observer.setWebViewPlayerURL(url);
    observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextWebView);
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    const bool selected = registry && registry->currentMediaRenderer();
    KvrviewsPart::printLine(KvrctlUPnP::jsonLine({{QStringLiteral("event"), QStringLiteral("webPlaying")},
                                                  {QStringLiteral("url"), url.toString(QUrl::FullyEncoded)},
                                                  {QStringLiteral("handedOff"),
                                                   selected ? QStringLiteral("true") : QStringLiteral("false"), true}}));
    if (selected) observer.transferPlaybackToCurrentRenderer();
}

// Puts the marker of the video and the cast button over the video whose
// source is `url` (else the page's first video).
void placeOverVideo(const QUrl& url)
{
    if (!gView) return;
    auto* adapter = KVRWebViewAdapter::adapterFor(gView->page());
    if (!adapter) return;
    const QString source = KVRWebViewText::javaScriptString(url.toString(QUrl::FullyEncoded));
    // The video may sit in a same-origin frame: its rectangle is then moved
    // by the frames' own places.
    const QString script = QStringLiteral(
        "(function (u) {"
        " function search(doc, dx, dy) {"
        "  var vs = doc.getElementsByTagName('video');"
        "  for (var i = 0; i < vs.length; i++) { var s = vs[i].currentSrc || vs[i].src || '';"
        "   if (s === u) { var r = vs[i].getBoundingClientRect(); return [dx + r.left, dy + r.top, r.width, r.height]; } }"
        "  var fs = doc.querySelectorAll('iframe, frame');"
        "  for (var j = 0; j < fs.length; j++) { var d = null; try { d = fs[j].contentDocument; } catch (e) { d = null; }"
        "   if (!d) { continue; } var fr = fs[j].getBoundingClientRect();"
        "   var found = search(d, dx + fr.left + fs[j].clientLeft, dy + fr.top + fs[j].clientTop); if (found) { return found; } }"
        "  return null; }"
        " var at = search(document, 0, 0);"
        " if (!at) { var first = document.getElementsByTagName('video')[0]; if (!first) { return ''; }"
        "  var r = first.getBoundingClientRect(); at = [r.left, r.top, r.width, r.height]; }"
        " return at.map(Math.round).join(','); })('%1')")
                               .arg(source);
    const QString title = url.toString(QUrl::FullyEncoded);
    adapter->runJavaScript(script, [title](const QString& result) {
        const QStringList parts = result.split(QLatin1Char(','));
        if (!gView || parts.size() != 4) return;
        const QRect rect(parts[0].toInt(), parts[1].toInt(), parts[2].toInt(), parts[3].toInt());
        if (!gVideoMarker) {
            gVideoMarker = new QWidget(gView);
            gVideoMarker->setObjectName(QStringLiteral("webVideo"));
            gVideoMarker->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        gVideoMarker->setWindowTitle(title);
        gVideoMarker->setGeometry(rect);
        gVideoMarker->show();
        if (auto* button = qobject_cast<QWidget*>(KVRMoviePlayerObserver::sharedInstance().kelvoroTVButton())) {
            button->setParent(gView);
            button->move(rect.topLeft() + QPoint(15, 40));
            button->raise();
            button->show();
        }
    });
}

bool step(Stage stage, Run& run)
{
    if (!run.has("page")) return true;
    switch (stage) {
    case Stage::Prepare: {
        const QUrl url(run.value("page"), QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            std::fprintf(stderr, "kvrviews: --page wants an http or https URL\n");
            return false;
        }
        // The host's information keys that change the page script, as a
        // host hands over its own (a key counts when present).
        if (run.has("host-info")) {
            QVariantMap info;
            for (const QString& key : run.value("host-info").split(QLatin1Char(','), Qt::SkipEmptyParts))
                info.insert(key.trimmed(), true);
            KVRWebViewBridge::setHostInformation(info);
        }
        // The web engine's scheme exists before the application does.
        if (!KVRWebViewSupport::install()) {
            std::fprintf(stderr, "kvrviews: the web engine did not take the SDK's media page scheme\n");
            return false;
        }
        return true;
    }
    case Stage::Window: {
        run.window->resize(960, 680);
        gView = new QWebEngineView(run.window);
        gView->setObjectName(QStringLiteral("webView"));
        gView->setGeometry(0, 80, 960, 600);
        // A new page has none of the old page's videos.
        QObject::connect(gView, &QWebEngineView::loadStarted, gView, [] {
            if (gVideoMarker) gVideoMarker->hide();
            if (auto* button = qobject_cast<QWidget*>(KVRMoviePlayerObserver::sharedInstance().kelvoroTVButton()))
                button->hide();
        });
        run.delegateExtensions.push_back([](KelvoroTVDelegate& d) {
            d.playOnSelectedDevice = [](const std::any& video) {
                if (const auto* url = std::any_cast<QUrl>(&video)) playOnSelectedDevice(*url);
            };
        });
        return true;
    }
    case Stage::Content: {
        // The button stays without a parent (so unseen) until a video is
        // found to put it over.
        KelvoroTV::kelvoroTVButtonForWebView(gView);
        KVRNotificationCenter::defaultCenter().addObserver(
            std::weak_ptr<const void>(gToken), VideoDetectedOnWebView, [](const KVRNotification&) {
                const auto video = KVRWebViewBridge::lastDetectedVideo();
                if (!video) return;
                KVRMoviePlayerObserver::sharedInstance().setWebViewPlayerURL(*video);
                placeOverVideo(*video);
            });
        return true;
    }
    case Stage::Show:
        gView->load(QUrl(run.value("page")));
        gView->show();
        return true;
    case Stage::Finish:
        // The view and its page go before the application does, which
        // releases the engine's profile.
        delete gView.data();
        return true;
    default:
        return true;
    }
}

const KvrviewsPart::Registrar registrar("page",
                                        {"--page WEB_URL [--host-info KEY[,KEY...]]\n"
                                         "      shows the page in a web view with the SDK enabled for it; its videos\n"
                                         "      (also in same-origin frames) are reported (webVideo) with the cast\n"
                                         "      button over them; --host-info hands the SDK the host's information\n"
                                         "      keys (JavaScriptTweak_PauseVideo, JavaScriptTweak_ScheduleVideoScan)",
                                         {"page", "host-info"},
                                         {},
                                         step});

}  // namespace
