// --page WEB_URL: the page in a web view with the SDK enabled for it, as a
// host with a browser would. The SDK finds the page's videos (its script in
// its own world, reports over the page's web channel) and posts
// "VideoDetectedOnWebView"; the rest is the host's part:
//   - a detected video becomes the observer's web-view URL, and the
//     embedding cast button (kelvoroTVButtonForWebView: at (0, 0), placed by
//     the host) goes over the video, (15, 40) from its corner;
//   - "KVRPlaying" reaches the delegate's playOnSelectedDevice, which the
//     SDK does not act on itself: kvrviews hands the video to the set that
//     is selected (else the cast button's picker chooses one).
// View lines: "webVideo" (rect of the video, title its media URL) and
// "embeddedCastButton".

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRCommon/KVRNotificationCenter.h"
#include "KVRCommon/KVRNotifications.h"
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

KVRWebViewBridge* bridge()
{
    auto* adapter = gView ? KVRWebViewAdapter::adapterFor(gView->page()) : nullptr;
    return adapter ? &adapter->bridge() : nullptr;
}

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
    const QString script = QStringLiteral(
        "(function (u) { var vs = document.getElementsByTagName('video'); var best = null;"
        " for (var i = 0; i < vs.length; i++) { var s = vs[i].currentSrc || vs[i].src || '';"
        "  if (!best) { best = vs[i]; } if (s === u) { best = vs[i]; break; } }"
        " if (!best) { return ''; } var r = best.getBoundingClientRect();"
        " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)].join(','); })('%1')")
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
        // The web engine's scheme exists before the application does.
        KVRWebViewSupport::install();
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
        // Once the page's video plays on a set, the page keeps its own copy
        // quiet.
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(gToken), KVR_SET_RENDERER_PLAYLIST, [](const KVRNotification&) {
                if (auto* b = bridge()) b->setCasting(true);
            });
        return true;
    }
    case Stage::Show:
        gView->load(QUrl(run.value("page")));
        gView->show();
        return true;
    default:
        return true;
    }
}

const KvrviewsPart::Registrar registrar("page",
                                        {"--page WEB_URL\n"
                                         "      shows the page in a web view with the SDK enabled for it; its videos\n"
                                         "      are reported (webVideo) with the cast button over them",
                                         {"page"},
                                         {},
                                         step});

}  // namespace
