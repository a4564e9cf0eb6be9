/*
 * Decides which bridge's page video the selected set plays. Each bridge's reported video URLs are
 * kept with a process-wide report counter, and a playlist hand-off marks the bridge that reported
 * that item's URL most recently as casting. Device-change and stop notifications, moved onto the
 * main thread, then end the session when the set no longer plays that item. All state lives on the
 * single shared instance: the per-bridge report history, the counter, and one session holding the
 * casting bridge plus weak links to the item and the renderer.
 */
#include "KVRViews/WebView/KVRWebViewCasting.h"

#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"
#include "KVRModel/MediaItems/KVRMediaItemList.h"
#include "KVRModel/MediaItems/KVRMediaPlayList.h"
#include "platform/dispatch/MainThread.h"

#include <algorithm>

namespace {

const QString kDidStopPlayingContent = QStringLiteral("KVRDidStopPlayingContent");

QString keyOf(const QUrl& url)
{
    // Reports and hand-offs are both keyed by this fully encoded form, so one URL compares equal
    // whichever side it came from.
    return url.toString(QUrl::FullyEncoded);
}

// The item a handed-over list starts with.
KVRMediaItemPtr firstItemOf(const KVRNotification& notification)
{
    // A playlist gives its current item, or otherwise the item at its current position; an item
    // list gives the item at its current index; any other object gives null.
    if (const auto* p = notification.objectAs<std::shared_ptr<KVRMediaPlayList>>()) {
        if (!*p) return nullptr;
        if ((*p)->currentMediaItem()) return (*p)->currentMediaItem();
        return (*p)->itemAtIndex((*p)->currentMediaPosition());
    }
    if (const auto* l = notification.objectAs<std::shared_ptr<KVRMediaItemList>>()) {
        return *l ? (*l)->itemAtIndex((*l)->currentMediaIndex()) : nullptr;
    }
    return nullptr;
}

// Runs the handler on the main thread, where the bridges live.
void onMainThread(std::function<void()> handler)
{
    // On the main thread the handler runs at once, inside the notification's delivery.
    if (MainThread::isMainThread()) {
        handler();
        return;
    }
    MainThread::async(std::move(handler));
}

}  // namespace

KVRWebViewCasting& KVRWebViewCasting::shared()
{
    // Never deleted, so bridges destroyed late in shutdown can still remove themselves, and the
    // observers' captured `this` stays valid.
    static KVRWebViewCasting* instance = new KVRWebViewCasting();  // lives until the process ends
    return *instance;
}

KVRWebViewCasting::KVRWebViewCasting() = default;

void KVRWebViewCasting::log(const QString& text) const
{
    KVRLogWithSender(KVRSender("KVRWebViewCasting", this), text);
}

void KVRWebViewCasting::observeOnce()
{
    // The observers are registered once, under `token_`, whose lifetime is the instance's.
    if (observing_) return;
    observing_ = true;
    auto& center = KVRNotificationCenter::defaultCenter();
    const std::weak_ptr<const void> token = token_;
    center.addObserver(token, KVR_SET_RENDERER_PLAYLIST, [this](const KVRNotification& n) {
        onMainThread([this, n] { handOver(n); });
    });
    // Both device notifications only re-check the session through followSet.
    for (const QString& name : {KVR_DEVICE_STATE_CHANGED, KVR_DEVICE_CHANGED}) {
        center.addObserver(token, name, [this](const KVRNotification&) { onMainThread([this] { followSet(); }); });
    }
    center.addObserver(token, kDidStopPlayingContent, [this](const KVRNotification&) {
        onMainThread([this] { end(QStringLiteral("the set stopped playing")); });
    });
}

void KVRWebViewCasting::addBridge(KVRWebViewBridge* bridge)
{
    if (!bridge) return;
    observeOnce();
    // QHash::insert replaces an existing entry, so re-adding a bridge clears its history.
    reported_.insert(bridge, {});
}

void KVRWebViewCasting::removeBridge(KVRWebViewBridge* bridge)
{
    reported_.remove(bridge);
    // A session whose bridge pointer has already gone null is cleared here as well.
    if (session_.bridge == bridge || !session_.bridge) session_ = Session();
}

void KVRWebViewCasting::noteReportedVideo(KVRWebViewBridge* bridge, const QUrl& video)
{
    auto it = reported_.find(bridge);
    if (it == reported_.end() || !video.isValid()) return;
    QHash<QString, quint64>& videos = it.value();
    // The counter is shared by all bridges and increases with every report, so reporting a URL
    // again refreshes its entry. For example, a 65th distinct URL pushes the size to 65, and the
    // URL with the smallest counter is erased.
    videos.insert(keyOf(video), ++reports_);
    if (videos.size() <= kMaxRememberedVideos) return;
    // A page that keeps reporting new videos: the oldest one is forgotten.
    auto oldest = std::min_element(videos.begin(), videos.end());
    videos.erase(oldest);
}

KVRWebViewBridge* KVRWebViewCasting::reporterOf(const QString& video) const
{
    KVRWebViewBridge* found = nullptr;
    quint64 latest = 0;
    for (auto it = reported_.cbegin(); it != reported_.cend(); ++it) {
        // Zero means never reported. Counters are unique, so ties cannot occur: if A reported the
        // URL at 3 and B at 7, the result is B.
        const quint64 when = it.value().value(video, 0);
        if (when > latest) {
            latest = when;
            found = it.key();
        }
    }
    return found;
}

void KVRWebViewCasting::handOver(const KVRNotification& notification)
{
    const KVRMediaItemPtr item = firstItemOf(notification);
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    const auto renderer = registry ? registry->currentMediaRenderer() : nullptr;
    if (!renderer) return;  // no set takes it: whatever plays goes on
    const QUrl url = item ? QUrl(item->uri(), QUrl::TolerantMode) : QUrl();
    KVRWebViewBridge* bridge = url.isValid() ? reporterOf(keyOf(url)) : nullptr;
    // A hand-off that is not a page's video ends whatever session is running.
    if (!bridge) {
        end(QStringLiteral("the set was given something else"));
        return;
    }
    if (session_.bridge && session_.bridge != bridge) session_.bridge->setCasting(false);
    // The session starts with `played` false, so followSet waits to see the set play the item.
    session_ = Session{bridge, item, renderer, false};
    log(QStringLiteral("the set plays a video of web view %1: %2")
            .arg(quintptr(bridge), 0, 16)
            .arg(KVRWebViewText::loggableURL(url)));
    bridge->setCasting(true);
}

void KVRWebViewCasting::followSet()
{
    if (!session_.bridge) return;
    const auto renderer = session_.renderer.lock();
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    // A renderer that has been freed, or is no longer the selected one, ends the session.
    if (!renderer || !registry || registry->currentMediaRenderer() != renderer) {
        end(QStringLiteral("the set is no longer the selected one"));
        return;
    }
    const auto item = session_.item.lock();
    const auto playlist = renderer->playlist();
    // The item is gone, or the set's playlist has moved to another item.
    if (!item || !playlist || playlist->currentMediaItem() != item) {
        end(QStringLiteral("the set no longer has the video"));
        return;
    }
    const auto state = renderer->state();
    // With no state yet, the session is left as it is until the next notification.
    if (!state) return;
    const qint32 transport = state->transportState();
    // A stop ends the session only after the set was seen playing, paused or buffering on the
    // item; a stopped state right after the hand-off, before playback starts, is ignored.
    if (renderer->currentMediaItem() == item &&
        (transport == KVRTransportStatePlaying || transport == KVRTransportStatePaused ||
         transport == KVRTransportStateBuffering)) {
        session_.played = true;
    } else if (session_.played &&
               (transport == KVRTransportStateStopped || transport == KVRTransportStateNoMediaPresent)) {
        end(QStringLiteral("the set stopped"));
    }
}

void KVRWebViewCasting::end(const QString& reason)
{
    // The session is copied and cleared first, so it resets even when the bridge is gone or was
    // not casting.
    QPointer<KVRWebViewBridge> bridge = session_.bridge;
    session_ = Session();
    if (!bridge || !bridge->casting()) return;
    log(QStringLiteral("web view %1 no longer casts: %2").arg(quintptr(bridge.data()), 0, 16).arg(reason));
    bridge->setCasting(false);
}
