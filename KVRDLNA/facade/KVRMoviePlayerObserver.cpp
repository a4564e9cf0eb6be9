/*
 * Hands video playback from the host to the current television renderer and manages the cast
 * button shown over a web view's player. One lazily created instance keeps its state under mutex_,
 * while the view layer is a separate process-wide object, set with setViews and read under its own
 * mutex; every call that needs it does nothing until it is set. A hand-off picks a URL, position
 * and duration by context, builds a one-item playlist from them (or reuses the standalone one) and
 * posts it as KVR_SET_RENDERER_PLAYLIST. Timers run on scheduler_, and each callback first checks
 * a weak copy of alive_, returning when that has expired.
 */
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"
#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/server/KVRHTTPServer.h"
#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"

#include <QDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

// Guards creating and clearing gInstance; the instance is deleted only by resetForTesting.
std::mutex gInstanceMutex;
KVRMoviePlayerObserver* gInstance = nullptr;

// The view layer lives outside the instance, so resetForTesting leaves it set for the next
// instance.
std::mutex gViewsMutex;
std::shared_ptr<KVRMoviePlayerObserverViews> gViews;

// Seconds as whole seconds toward zero; what cannot be a duration is 0.
qint64 wholeSeconds(double seconds)
{
    // The ±9.0e18 bound keeps the truncated value inside qint64's range (about ±9.22e18), so the
    // conversion is defined: 12.9 gives 12, -3.7 gives -3, NaN or infinity gives 0.
    if (!std::isfinite(seconds) || seconds <= -9.0e18 || seconds >= 9.0e18) return 0;
    return qint64(std::trunc(seconds));
}

double finiteOrZero(double seconds)
{
    return std::isfinite(seconds) ? seconds : 0;
}

std::chrono::nanoseconds nanoseconds(double seconds)
{
    // Truncates toward zero after scaling: 0.5 s gives 500000000 ns.
    return std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9));
}

QString describe(const QObject* object)
{
    // Gives the class name and object name, such as "QWidget(player)", for log lines.
    if (!object) return QStringLiteral("(null)");
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(object->metaObject()->className()), object->objectName());
}

// Only a page's http(s) video is handed on: a page is no judge of what this
// machine serves.
bool isWebVideoURL(const QUrl& url)
{
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

const QString kButtonNeedsLayoutNotification = QStringLiteral("KVRButtonNeedsLayoutNotification");

}  // namespace

KVRMoviePlayerObserver& KVRMoviePlayerObserver::sharedInstance()
{
    // The lock makes concurrent first calls build a single instance.
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) gInstance = new KVRMoviePlayerObserver();
    return *gInstance;
}

void KVRMoviePlayerObserver::resetForTesting()
{
    KVRMoviePlayerObserver* old = nullptr;
    {
        std::lock_guard lock(gInstanceMutex);
        // The pointer is cleared under the lock and the object is destroyed after the lock is
        // released, so the destructor never runs while gInstanceMutex is held.
        old = std::exchange(gInstance, nullptr);
    }
    delete old;
}

KVRMoviePlayerObserver::KVRMoviePlayerObserver()
    : play2TVIcon_(QStringLiteral(":/bundle/play2tv.png")),
      playIcon_(QStringLiteral(":/bundle/play.png")),
      helpIcon_(QStringLiteral(":/bundle/help.png")),
      messageBoxImage_(QStringLiteral(":/bundle/kelvoro_dudavuz_nobackground.png")),
      nowPlayingLogo_(QStringLiteral(":/bundle/kelvoro_dudavuz_nobackground.png")),
      scheduler_(&MainThreadScheduler::shared())
{
    // Read once here; later changes to the picker setting are not seen by this instance.
    automaticDevicePicker_ = KelvoroTVPrivate::sharedInstance().automaticDevicePicker();
    // Off the main thread the buttons are made on the first call of kelvoroTVButton or
    // standaloneKelvoroTVButton instead, and only once views are set.
    if (MainThread::isMainThread()) makeButtons();
}

KVRMoviePlayerObserver::~KVRMoviePlayerObserver()
{
    // Pending timers are cancelled so none fires into a destroyed object.
    for (const TimerHandle& timer : {webViewReloadTimer_, pauseTimer_, showButtonTimer_}) timer.cancel();
    // Buttons a host placed belong to its views; loose ones are ours.
    for (QObject* button : {kelvoroTVButton_.data(), standaloneKelvoroTVButton_.data()})
        if (button && !button->parent()) button->deleteLater();
}

void KVRMoviePlayerObserver::setViews(std::shared_ptr<KVRMoviePlayerObserverViews> views)
{
    std::lock_guard lock(gViewsMutex);
    gViews = std::move(views);
}

std::shared_ptr<KVRMoviePlayerObserverViews> KVRMoviePlayerObserver::views()
{
    std::lock_guard lock(gViewsMutex);
    return gViews;
}

void KVRMoviePlayerObserver::makeButtons()
{
    // Only missing buttons are made; a button that was destroyed reads as null and is rebuilt
    // here.
    if (kelvoroTVButton_ && standaloneKelvoroTVButton_) return;
    const auto v = views();
    if (!v) return;
    // Made at the start, and again when one was destroyed: its holder (a
    // host's view, controls that did not give it back) took it down.
    const QSize icon = play2TVIcon_.size();
    if (!kelvoroTVButton_)
        kelvoroTVButton_ = v->createCastButton(QRect(0, 0, icon.width() + 6, icon.height() + 6), false);
    if (!standaloneKelvoroTVButton_)
        standaloneKelvoroTVButton_ = v->createCastButton(QRect(15, 20, icon.width(), icon.height()), true);
}

QObject* KVRMoviePlayerObserver::kelvoroTVButton()
{
    makeButtons();
    return kelvoroTVButton_;
}

QObject* KVRMoviePlayerObserver::standaloneKelvoroTVButton()
{
    makeButtons();
    return standaloneKelvoroTVButton_;
}

void KVRMoviePlayerObserver::enableKelvoroTVForWebView(QObject* webView)
{
    // Cleared so that enableKelvoroTVButtonForURLInViewFullscreen places the button itself rather
    // than asking a host to lay it out.
    kvrButtonInCustomView_ = false;
    if (webView) {
        webView_ = webView;
        log(QStringLiteral("_webView %1").arg(quintptr(webView), 0, 16));
    }
    // setContext also records the previous context for oldContext.
    setContext(KVRMoviePlayerContextWebView);
    // The now-playing panel over the host's view, showing no item yet.
    QObject* host = KelvoroTVPrivate::sharedInstance().viewForNowPlaying();
    if (!host) return;
    if (const auto v = views()) v->showNowPlayingInView(host);
}

QObject* KVRMoviePlayerObserver::kelvoroTVButtonForWebView(QObject* webView)
{
    // Set so that enableKelvoroTVButtonForURLInViewFullscreen posts kButtonNeedsLayoutNotification
    // for the host instead of placing the button, and records no placement for rotation.
    kvrButtonInCustomView_ = true;
    if (webView) {
        webView_ = webView;
        log(QStringLiteral("_webView %1").arg(quintptr(webView), 0, 16));
    }
    setContext(KVRMoviePlayerContextWebView);
    QObject* button = kelvoroTVButton();
    // Moves the button to the top-left of whatever view the host puts it in.
    if (button) button->setProperty("pos", QPoint(0, 0));
    return button;
}

bool KVRMoviePlayerObserver::showActionSheet(QObject* sheet)
{
    const auto v = views();
    // False when no view layer is set, the sheet is null, or the view layer does not show it.
    return v && sheet && v->showActionSheet(sheet);
}

void KVRMoviePlayerObserver::showNowPlayingViewForRenderer(const std::shared_ptr<KVRMediaRenderer>& renderer)
{
    if (const auto v = views()) v->showNowPlayingViewForRenderer(renderer);
}

void KVRMoviePlayerObserver::hideTestPlayView()
{
    if (const auto v = views()) v->hideTestPlayView();
}

void KVRMoviePlayerObserver::log(const QString& message) const
{
    KVRLogWithSender(KVRSender("KVRMoviePlayerObserver", this), message);
}

KVRMediaPlayListPtr KVRMoviePlayerObserver::mediaPlayListWithURLPlaybackTimeDurationTitle(const QString& url,
                                                                                         double playbackTime,
                                                                                         double duration,
                                                                                         const QString& title)
{
    // The URL serves as both the item's URI and its object ID.
    const QString& text = url;
    // The duration becomes whole seconds toward zero: 125.8 gives 125, and NaN gives 0.
    auto item = KVRMediaItem::initWithUriTitleDuration(text, title, wholeSeconds(duration));
    item->setMediaType(KVRMediaItem::MediaTypeVideo);
    item->setObjectID(text);
    item->setFilename(QStringLiteral("dummy.mp4"));

    auto playlist = std::make_shared<KVRMediaPlayList>();
    playlist->addItemAndToDeviceList(item, true);
    playlist->setPlaylistType(0);
    // With seekAtStart on, the track position below is the point to start from: a playbackTime of
    // 42.5 is stored as 42.5, an infinite one as 0.
    playlist->setSeekAtStart(true);
    playlist->setCurrentMediaIndex(0);
    playlist->setCurrentTrackPosition(finiteOrZero(playbackTime));
    playlist->setAllItems();
    return playlist;
}

void KVRMoviePlayerObserver::transferPlaybackToCurrentRendererPlaybackTimeDuration(const QString& givenURL,
                                                                                   double playbackTime,
                                                                                   double duration)
{
    QString url = givenURL;
    const QUrl parsed(givenURL);
    if (parsed.isLocalFile() && QDir::isAbsolutePath(parsed.toLocalFile())) {
        // Local files go to the television through our HTTP server; a file
        // it does not serve becomes no URL, and the playback task reports it.
        const auto server = KVRServiceManager::defaultManager().httpServer();
        const auto served = server ? server->URLForLocalPath(parsed.toLocalFile()) : std::nullopt;
        // FullyEncoded percent-encodes characters such as spaces in the served path.
        url = served ? served->toString(QUrl::FullyEncoded) : QString();
    }

    KVRMediaPlayListPtr playlist;
    {
        std::lock_guard lock(mutex_);
        // In standalone mode the stored playlist is played and url, playbackTime and duration are
        // ignored; it may be null, which the check below logs and stops on.
        if (standalone_) {
            playlist = standalonePlaylist_;
        } else {
            playlist = mediaPlayListWithURLPlaybackTimeDurationTitle(
                url, playbackTime, duration,
                Editions::isVantrel() ? QStringLiteral("SkyvaneTV") : QStringLiteral("KelvoroTV"));
            // The new playlist becomes the standalone one, so a later standalone hand-off replays
            // it.
            standalonePlaylist_ = playlist;
        }
    }
    if (standalone()) log(QStringLiteral("Playing standalone playlist"));
    if (!playlist) {
        log(QStringLiteral("No playlist to play yet"));
        return;
    }
    // Called before the playlist is posted.
    KelvoroTVPrivate::sharedInstance().willStartPlayURL();
    KVRNotifications::PostWithObject(KVR_SET_RENDERER_PLAYLIST, playlist);
}

void KVRMoviePlayerObserver::transferNextPlaybackToCurrentRendererPlaybackTimeDuration(const QString& url,
                                                                                       double playbackTime,
                                                                                       double duration)
{
    // Only a player that is now playing moves on to the next URL.
    if (playerState() != KVRMoviePlayerStateNowPlaying) {
        log(QStringLiteral("Not in KVRMoviePlayerStateNowPlaying state, not playing next url!"));
        return;
    }
    log(QStringLiteral("Transfering playback from next URL\n (url: %1, duration: %2s, current playback time: %3)")
            .arg(url)
            .arg(duration, 0, 'f', 6)
            .arg(playbackTime, 0, 'f', 6));
    transferPlaybackToCurrentRendererPlaybackTimeDuration(url, playbackTime, duration);
}

void KVRMoviePlayerObserver::transferPlaybackToCurrentRenderer()
{
    // Read once so that all the branches below judge the same context.
    const int32_t ctx = context();
    if (ctx == KVRMoviePlayerContextNone) {
        log(QStringLiteral("Context not set (KVRMoviePlayerContextNone), not playing!"));
        return;
    }
    QString url;
    double position = 0;
    double duration = 0;
    // The values come from the renderer's current item and state; any missing piece leaves an
    // empty URL or 0. The callee then plays standalonePlaylist_ in this mode.
    if (standalone()) {
        const auto registry = KVRMediaControllerWrapper::defaultWrapper();
        const auto renderer = registry ? registry->currentMediaRenderer() : nullptr;
        const auto item = renderer ? renderer->currentMediaItem() : nullptr;
        if (item) {
            url = item->uri();
            // The main resource's duration is converted to double seconds.
            if (const auto res = item->mainResource()) duration = double(res->duration());
        }
        if (renderer && renderer->state()) position = renderer->state()->trackPosition();
        log(QStringLiteral("Using standalone button URL: %1").arg(url));
    } else if (ctx != KVRMoviePlayerContextMoviePlayer) {
        // A web page's video is an http(s) URL or nothing: the local-file
        // path of the hand-off (publishing a file on our HTTP server) is for
        // the host's own files, never for a URL a page chose.
        if (const auto page = webViewPlayerURL()) {
            const bool web = page->scheme() == QLatin1String("http") || page->scheme() == QLatin1String("https");
            // A non-http(s) page URL leaves url empty, and nothing is taken from the page.
            if (web) url = page->toString(QUrl::FullyEncoded);
            else log(QStringLiteral("Not handing a web view's non-http(s) URL to the set"));
        }
    } else {
        // The host's player hands off what it plays, from where it is.
        MoviePlayerSource source;
        {
            std::lock_guard lock(mutex_);
            // The newest registered source wins, since setMoviePlayerSource appends. It is copied
            // under the lock and called after release, so it can call back into the observer.
            if (!moviePlayerSources_.empty()) source = moviePlayerSources_.back().second;
        }
        // A null source, or one returning nothing, hands off an empty URL at 0 of 0 seconds.
        if (const auto snapshot = source ? source() : std::nullopt) {
            url = snapshot->url;
            position = snapshot->position;
            duration = snapshot->duration;
            log(QStringLiteral("Handing off the movie player at %1 of %2 s: %3")
                    .arg(position, 0, 'f', 1)
                    .arg(duration, 0, 'f', 1)
                    .arg(url));
        }
    }
    transferPlaybackToCurrentRendererPlaybackTimeDuration(url, position, duration);
}

void KVRMoviePlayerObserver::playTest()
{
    std::optional<QString> text = testURL();
    // A URL set with setTestURL takes precedence over the stored default.
    if (!text) text = Defaults::standard().stringForKey(kTestVideoURLKey);
    const QUrl url(text.value_or(QString()));
    // Only an http or https test URL is played; an unset, invalid or other-scheme value stops
    // here.
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        log(QStringLiteral("No test video URL set, not playing the test"));
        return;
    }
    auto playlist = mediaPlayListWithURLPlaybackTimeDurationTitle(url.toString(QUrl::FullyEncoded), 0, 0,
                                                                  QStringLiteral("KelvoroTV test"));
    if (const auto registry = KVRMediaControllerWrapper::defaultWrapper()) registry->setAutoplay(0);
    KVRNotifications::PostWithObject(KVR_SET_RENDERER_PLAYLIST, playlist);
}

int32_t KVRMoviePlayerObserver::context() const
{
    std::lock_guard lock(mutex_);
    return context_;
}

void KVRMoviePlayerObserver::setContext(int32_t context)
{
    std::lock_guard lock(mutex_);
    // Setting the same context twice makes oldContext equal to it.
    oldContext_ = context_;
    context_ = context;
}

int32_t KVRMoviePlayerObserver::oldContext() const
{
    std::lock_guard lock(mutex_);
    return oldContext_;
}

int32_t KVRMoviePlayerObserver::playerState() const
{
    std::lock_guard lock(mutex_);
    return playerState_;
}

void KVRMoviePlayerObserver::setNewPlayerState(int32_t state)
{
    std::lock_guard lock(mutex_);
    playerState_ = state;
}

bool KVRMoviePlayerObserver::standalone() const
{
    std::lock_guard lock(mutex_);
    return standalone_;
}

void KVRMoviePlayerObserver::setStandalone(bool standalone)
{
    std::lock_guard lock(mutex_);
    standalone_ = standalone;
}

std::optional<QString> KVRMoviePlayerObserver::testURL() const
{
    std::lock_guard lock(mutex_);
    return testURL_;
}

void KVRMoviePlayerObserver::setTestURL(const std::optional<QString>& url)
{
    std::lock_guard lock(mutex_);
    testURL_ = url;
}

KVRMediaPlayListPtr KVRMoviePlayerObserver::standalonePlaylist() const
{
    std::lock_guard lock(mutex_);
    return standalonePlaylist_;
}

void KVRMoviePlayerObserver::setStandalonePlaylist(const KVRMediaPlayListPtr& playlist)
{
    std::lock_guard lock(mutex_);
    standalonePlaylist_ = playlist;
}

bool KVRMoviePlayerObserver::controlsVisible() const
{
    std::lock_guard lock(mutex_);
    return controlsVisible_;
}

std::optional<QUrl> KVRMoviePlayerObserver::webViewPlayerURL() const
{
    std::lock_guard lock(mutex_);
    return webViewPlayerURL_;
}

void KVRMoviePlayerObserver::setWebViewPlayerURL(const std::optional<QUrl>& url)
{
    std::lock_guard lock(mutex_);
    webViewPlayerURL_ = url;
}

void KVRMoviePlayerObserver::installViewHooks(const ViewHooks& hooks)
{
    std::lock_guard lock(mutex_);
    // Hooks are merged: only the non-empty ones replace what is installed, so an empty hook cannot
    // clear an earlier one.
    if (hooks.hideNowPlayingView) viewHooks_.hideNowPlayingView = hooks.hideNowPlayingView;
    if (hooks.showInfoViewInView) viewHooks_.showInfoViewInView = hooks.showInfoViewInView;
    if (hooks.hideInfoView) viewHooks_.hideInfoView = hooks.hideInfoView;
}

void KVRMoviePlayerObserver::setMoviePlayerSource(const void* owner, MoviePlayerSource source)
{
    std::lock_guard lock(mutex_);
    // Each owner has at most one source: registering again moves it to the back and makes it
    // current, and a null source only removes the owner's entry.
    std::erase_if(moviePlayerSources_, [owner](const auto& entry) { return entry.first == owner; });
    if (source) moviePlayerSources_.emplace_back(owner, std::move(source));
}

void KVRMoviePlayerObserver::clearMoviePlayerSource(const void* owner)
{
    std::lock_guard lock(mutex_);
    std::erase_if(moviePlayerSources_, [owner](const auto& entry) { return entry.first == owner; });
}

void KVRMoviePlayerObserver::hideNowPlayingView()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied under the lock and run with mutex_ released, so it may call the
        // observer's locking accessors.
        hook = viewHooks_.hideNowPlayingView;
    }
    if (hook) hook();
}

void KVRMoviePlayerObserver::showInfoViewInView(const QString& text, QObject* view)
{
    std::function<void(const QString&, QObject*)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = viewHooks_.showInfoViewInView;
    }
    if (hook) hook(text, view);
}

void KVRMoviePlayerObserver::hideInfoView()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = viewHooks_.hideInfoView;
    }
    if (hook) hook();
}

// --- The web view's cast button and panel ----------------------------------------------

void KVRMoviePlayerObserver::setScheduler(Scheduler* scheduler)
{
    // Pending timers belong to the old scheduler and are cancelled with it; a null scheduler
    // restores the main-thread one.
    for (const TimerHandle& timer : {webViewReloadTimer_, pauseTimer_, showButtonTimer_}) timer.cancel();
    webViewReloadTimer_ = pauseTimer_ = showButtonTimer_ = TimerHandle();
    scheduler_ = scheduler ? scheduler : &MainThreadScheduler::shared();
}

void KVRMoviePlayerObserver::clearWebViewMembers()
{
    // The context and player state are left as they are; only the web view's references are
    // dropped.
    webView_ = nullptr;
    kvrButtonInCustomView_ = false;
    buttonPlacement_.reset();
    setWebViewPlayerURL(std::nullopt);
}

void KVRMoviePlayerObserver::removeWebViewControls()
{
    log(QStringLiteral("All UIWebViews players removed"));
    setNewPlayerState(KVRMoviePlayerStateIdle);
    // When the host supplies a now-playing view, the panel and button stay and only the members
    // are cleared.
    if (!KelvoroTVPrivate::sharedInstance().viewForNowPlaying()) {
        if (const auto v = views()) v->removeNowPlayingFromSuperview();
        disableKelvoroTVButtonForWebView();
    }
    clearWebViewMembers();
}

void KVRMoviePlayerObserver::disableKelvoroTVButtonForWebView()
{
    log(QStringLiteral("disableKelvoroTVButtonForWebView"));
    // With no URL and no view, this removes the button and forgets its placement in web view
    // context, then stops at the first check that fails. Outside web view context it does nothing.
    enableKelvoroTVButtonForURLInViewFullscreen(std::nullopt, nullptr, false);
    clearWebViewMembers();
}

bool KVRMoviePlayerObserver::placeCastButton(QObject* button, QObject* view, bool fullscreen)
{
    const auto v = views();
    if (!v || !button || !view) return false;
    // Fullscreen puts the button inside the view at (15, 70). Embedded puts it in the superview,
    // offset from the view's top-left: a view at (100, 200) gives (115, 240).
    if (fullscreen) return v->addSubviewAtOrigin(view, button, QPoint(15, 70));
    QObject* superview = v->superviewOf(view);
    const auto frame = v->frameOf(view);
    if (!superview || !frame) return false;
    return v->addSubviewAtOrigin(superview, button, frame->topLeft() + QPoint(15, 40));
}

void KVRMoviePlayerObserver::enableKelvoroTVButtonForURLInViewFullscreen(const std::optional<QUrl>& url, QObject* view,
                                                                         bool fullscreen)
{
    // Outside web view context nothing happens. Otherwise the button is first removed and its
    // placement forgotten, so each early return below leaves it hidden.
    if (context() != KVRMoviePlayerContextWebView) return;
    const auto v = views();
    QObject* button = kelvoroTVButton();
    if (v && button) v->removeFromSuperview(button);
    buttonPlacement_.reset();
    log(QStringLiteral("Disabling kvr button"));

    if (!controlsVisible()) {
        log(QStringLiteral("CONTROLS HIDDEN"));
        return;
    }
    if (automaticDevicePicker_) return;
    if (!view) {
        log(QStringLiteral("uiView nil"));
        return;
    }
    const int32_t state = playerState();
    // Only the Idle and PickerShown states may show the button.
    if (state != KVRMoviePlayerStateIdle && state != KVRMoviePlayerStatePickerShown) {
        log(QStringLiteral("_playerState wrongl"));
        return;
    }
    if (url && !isWebVideoURL(*url)) log(QStringLiteral("Not a web video URL: %1").arg(url->scheme()));
    // A URL without http(s) and a host is dropped, so the check below stops on it.
    setWebViewPlayerURL(url && isWebVideoURL(*url) ? url : std::nullopt);
    if (!webViewPlayerURL()) {
        log(QStringLiteral("_webViewPlayerURL nil"));
        return;
    }
    if (!button) return;

    // A host-laid-out button gets no placement record, so showCastButtonAfterRotate never moves
    // it.
    if (kvrButtonInCustomView_) {
        KVRNotifications::PostWithObject(kButtonNeedsLayoutNotification, button);
    } else if (!placeCastButton(button, view, fullscreen)) {
        log(QStringLiteral("No place for the kvr button in %1").arg(describe(view)));
        return;
    } else {
        buttonPlacement_ = ButtonPlacement{view, fullscreen};
    }
    log((fullscreen ? QStringLiteral("Enabling kvr button %1 for fullscreen in %2")
                    : QStringLiteral("Enabling kvr button %1 for embedded in %2"))
            .arg(describe(button), describe(view)));
    if (v) v->makeFirstResponder(button);
    // Only in PickerShown does this pause the page's active player, through the current web-view
    // hooks, when a web view is known.
    if (state != KVRMoviePlayerStateIdle) {
        const KVRWebViewHooks hooks = KVRWebViewHooks::current();
        if (hooks.pauseActivePlayer && webView_) hooks.pauseActivePlayer(webView_);
    }
}

// Searches depth-first, in child order, and returns the first match. Non-widget children and
// everything under them are skipped, and only the exact class name matches, not a base class.
QObject* KVRMoviePlayerObserver::findClassInViewHierarchyName(QObject* view, const QString& className)
{
    if (!view) return nullptr;
    for (QObject* child : view->children()) {
        if (!child->isWidgetType()) continue;
        if (QLatin1String(child->metaObject()->className()) == className) return child;
        if (QObject* found = findClassInViewHierarchyName(child, className)) return found;
    }
    return nullptr;
}

void KVRMoviePlayerObserver::startWebViewReloadTimer()
{
    stopWebViewReloadTimer();
    // The callback holds only a weak copy, so it does nothing once alive_ has been released.
    std::weak_ptr<int> alive = alive_;
    webViewReloadTimer_ = scheduler_->after(nanoseconds(kWebViewReloadSeconds), [this, alive] {
        if (alive.expired()) return;
        webViewReloadTimerTimeout();
    });
}

void KVRMoviePlayerObserver::stopWebViewReloadTimer()
{
    webViewReloadTimer_.cancel();
    webViewReloadTimer_ = TimerHandle();
}

void KVRMoviePlayerObserver::webViewReloadTimerTimeout()
{
    // The timeout only logs and clears the handle; willReloadWebViewAutomatically is true only
    // while the timer is pending.
    log(QStringLiteral("webViewReloadTimerTimeout"));
    stopWebViewReloadTimer();
}

bool KVRMoviePlayerObserver::willReloadWebViewAutomatically(QObject* webView) const
{
    // True only while the reload timer is pending and for the same web view it was started for.
    return webViewReloadTimer_.isValid() && webView == webView_.data();
}

void KVRMoviePlayerObserver::startPauseTimer()
{
    stopPauseTimer();
    std::weak_ptr<int> alive = alive_;
    // A zero delay still runs the callback on a later turn of the scheduler, not inside this call.
    pauseTimer_ = scheduler_->after(std::chrono::nanoseconds(0), [this, alive] {
        if (alive.expired()) return;
        pauseTimerTimeout();
    });
}

void KVRMoviePlayerObserver::stopPauseTimer()
{
    pauseTimer_.cancel();
    pauseTimer_ = TimerHandle();
}

void KVRMoviePlayerObserver::pauseTimerTimeout()
{
    stopPauseTimer();
}

void KVRMoviePlayerObserver::kelvoroTVDidCancelDeviceSelection(const KVRNotification&)
{
    log(QStringLiteral("kelvoroTVDidCancelDeviceSelection PLAY"));
    // Cancelling device selection stops any pending reload and resumes the page's last active
    // player, when a web view is known.
    stopWebViewReloadTimer();
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    if (hooks.unpauseLastActivePlayer && webView_) hooks.unpauseLastActivePlayer(webView_);
}

void KVRMoviePlayerObserver::deviceOrientationDidChange(Qt::ScreenOrientation orientation)
{
    // The primary orientation is the screen's own, not a turn; a desktop has
    // no face-up or face-down.
    if (!controlsVisible() || orientation == Qt::PrimaryOrientation) return;
    // Frames are updated at once, but the button comes back only after
    // kShowButtonAfterRotateSeconds. A new turn cancels the pending show, so only the last one
    // fires.
    setFramesAfterRotate();
    showButtonTimer_.cancel();
    std::weak_ptr<int> alive = alive_;
    showButtonTimer_ = scheduler_->after(nanoseconds(kShowButtonAfterRotateSeconds), [this, alive] {
        if (alive.expired()) return;
        // The handle is cleared first, so the timer no longer reads as pending while the button is
        // placed.
        showButtonTimer_ = TimerHandle();
        showCastButtonAfterRotate();
    });
}

void KVRMoviePlayerObserver::showCastButtonAfterRotate()
{
    // The button goes back over its view, whose frame the turn may have
    // changed; only where it was placed and while that still holds.
    if (!buttonPlacement_ || !buttonPlacement_->view || context() != KVRMoviePlayerContextWebView ||
        !controlsVisible())
        return;
    // The button is placed again with the view and fullscreen mode recorded when it was first
    // placed.
    if (placeCastButton(kelvoroTVButton(), buttonPlacement_->view, buttonPlacement_->fullscreen))
        log(QStringLiteral("Showing kvr button again in %1").arg(describe(buttonPlacement_->view)));
}
