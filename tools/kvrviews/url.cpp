// The host's content: --url MEDIA_URL plays in kvrviews' own movie player
// (Qt Multimedia painted into our own widget, no audio output) with the
// SDK's controls laid over it by KVRMoviePlayerController; the observer's
// cast button sits among the controls. Nothing in the SDK sets the
// observer's context to "movie player", so the host does it, and it keeps
// the standalone playlist (what the window's standalone button plays) at
// the player's URL and duration, from the start; the controls' cast button
// hands off from where the player is (KVRMoviePlayerController). Under the player is the host's
// now-playing view (the delegate's viewForNowPlaying): after a set is
// picked, the SDK's now-playing panel appears there and follows the set,
// and the local player pauses.
// View lines: "moviePlayer" (the picture, title its URL), "controls".

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRViews/Cast/KVRButton.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerController.h"
#include "KVRViews/MoviePlayer/KVRMoviePlayerControls.h"
#include "KVRViews/MoviePlayer/KVRQtMoviePlayer.h"
#include "KVRViews/MoviePlayer/KVRVideoView.h"
#include "platform/settings/Edition.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

constexpr QRect kPlayerFrame(0, 60, 640, 360);
constexpr QRect kNowPlayingFrame(0, 430, 640, 200);

QPointer<QWidget> gPlayerArea;
QPointer<QWidget> gNowPlayingArea;
QPointer<KVRQtMoviePlayer> gPlayer;
QPointer<KVRMoviePlayerController> gController;
std::shared_ptr<int> gToken = std::make_shared<int>(0);

QString playlistTitle()
{
    return Editions::isVantrel() ? QStringLiteral("SkyvaneTV") : QStringLiteral("KelvoroTV");
}

// The standalone playlist: the item from its start, with the duration the
// local player knows (the controls' cast button hands off from where the
// player is instead).
void refreshStandalonePlaylist(const QString& url)
{
    const double position = 0;
    const double duration = gPlayer ? gPlayer->duration() : 0;
    KVRMoviePlayerObserver::sharedInstance().setStandalonePlaylist(
        KVRMoviePlayerObserver::mediaPlayListWithURLPlaybackTimeDurationTitle(url, position, duration,
                                                                             playlistTitle()));
}

bool step(Stage stage, Run& run)
{
    if (!run.has("url")) return true;
    switch (stage) {
    case Stage::Prepare: {
        const QUrl url(run.value("url"), QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            std::fprintf(stderr, "kvrviews: --url wants an http or https URL\n");
            return false;
        }
        return true;
    }
    case Stage::Window: {
        run.window->resize(kPlayerFrame.width(), kNowPlayingFrame.bottom() + 1);
        gPlayerArea = new QWidget(run.window);
        gPlayerArea->setObjectName(QStringLiteral("playerArea"));
        gPlayerArea->setGeometry(kPlayerFrame);
        gNowPlayingArea = new QWidget(run.window);
        gNowPlayingArea->setObjectName(QStringLiteral("nowPlayingArea"));
        gNowPlayingArea->setGeometry(kNowPlayingFrame);
        run.delegateExtensions.push_back([](KelvoroTVDelegate& d) {
            d.viewForNowPlaying = []() -> QObject* { return gNowPlayingArea.data(); };
        });
        return true;
    }
    case Stage::Content: {
        // After the SDK started: the controller registers the player with
        // the observer, which reads the delegate when it is made.
        const QString url = run.value("url");
        auto& observer = KVRMoviePlayerObserver::sharedInstance();
        gPlayer = new KVRQtMoviePlayer(false, gPlayerArea);
        QWidget* picture = gPlayer->view();
        picture->setParent(gPlayerArea);
        picture->setObjectName(QStringLiteral("moviePlayer"));
        picture->setWindowTitle(url);
        picture->setGeometry(QRect(QPoint(0, 0), kPlayerFrame.size()));
        picture->show();
        auto* controls = new KVREmbeddedControls();
        controls->awakeFromNib();
        gController = new KVRMoviePlayerController(gPlayer, controls, nullptr, gPlayerArea);
        gController->addControlsToViewHierarchy();
        observer.setContext(KVRMoviePlayerObserver::KVRMoviePlayerContextMoviePlayer);
        refreshStandalonePlaylist(url);
        // The standalone button's playlist learns the duration.
        if (auto* button = qobject_cast<KVRButton*>(observer.standaloneKelvoroTVButton()))
            QObject::connect(button, &QAbstractButton::pressed, button, [url] { refreshStandalonePlaylist(url); });
        // Once a set plays it, the local copy waits.
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            std::weak_ptr<const void>(gToken), KVR_SET_RENDERER_PLAYLIST, [](const KVRNotification&) {
                QMetaObject::invokeMethod(
                    gPlayerArea.data(), [] { if (gPlayer) gPlayer->pause(); }, Qt::QueuedConnection);
            });
        gPlayer->setURL(QUrl(url));
        gPlayer->play();
        return true;
    }
    default:
        return true;
    }
}

const KvrviewsPart::Registrar registrar("url",
                                        {"--url MEDIA_URL\n"
                                         "      plays the URL in a movie player with the SDK's controls (the cast\n"
                                         "      button among them) over it; the now-playing panel shows under it\n"
                                         "      once a set plays it; the standalone button plays it too",
                                         {"url"},
                                         {},
                                         step});

}  // namespace
