/*
 * Turns the device registry and the renderer notifications into one shared object whose Qt
 * properties (device count, transport state, position, duration, volume, mute, completion) other
 * code can watch. The class-level operations work through the registry: most first make the given
 * device current by its uuid, then act on whatever renderer the registry has as current. The
 * single instance is made lazily; its constructor turns autoplay off, follows the registry's
 * device list and subscribes to four notifications. didReceiveNotification sends each notification
 * either straight to a property or through handleDeviceStateChange, and every property change ends
 * in a publish method that emits the matching signal.
 */
#include "KVRDLNA/facade/KelvoroTV_DevicesAndMedia.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KVRServiceManager.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRRendererTaskQueue.h"
#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QFileInfo>

#include <cmath>
#include <limits>
#include <mutex>

namespace {

// Guards gInstance; sharedInstance creates it under this lock and resetForTesting clears it.
std::mutex gInstanceMutex;
KelvoroTV_DevicesAndMedia* gInstance = nullptr;

// Handled before any renderer lookup, because this notification needs no renderer.
const QString kDidStopPlayingContent = QStringLiteral("KVRDidStopPlayingContent");

// The renderer a renderer notification is about, whichever way it was posted.
KVRMediaRendererPtr rendererOf(const KVRNotification& n)
{
    // The object may be posted as a media renderer or as a task renderer; a task renderer that is
    // not a KVRMediaRenderer yields null from the cast.
    if (const auto* r = n.objectAs<KVRMediaRendererPtr>()) return *r;
    if (const auto* t = n.objectAs<std::shared_ptr<KVRTaskRenderer>>())
        return std::dynamic_pointer_cast<KVRMediaRenderer>(*t);
    return nullptr;
}

}  // namespace

KelvoroTV_DevicesAndMedia& KelvoroTV_DevicesAndMedia::sharedInstance()
{
    std::lock_guard lock(gInstanceMutex);
    // Created on first use and kept for the rest of the program unless resetForTesting removes it.
    if (!gInstance) gInstance = new KelvoroTV_DevicesAndMedia();
    return *gInstance;
}

void KelvoroTV_DevicesAndMedia::resetForTesting()
{
    KelvoroTV_DevicesAndMedia* old = nullptr;
    {
        std::lock_guard lock(gInstanceMutex);
        // The pointer is taken out under the lock but deleted after it is released, so nothing the
        // destructor triggers can block on gInstanceMutex.
        old = std::exchange(gInstance, nullptr);
    }
    delete old;
}

std::shared_ptr<KVRMediaControllerWrapper> KelvoroTV_DevicesAndMedia::registry()
{
    // The wrapper's default is preferred; the service manager's wrapper is used only when there is
    // none.
    if (auto r = KVRMediaControllerWrapper::defaultWrapper()) return r;
    // The service manager makes the program's registry.
    return KVRServiceManager::defaultManager().mediaControllerWrapper();
}

KelvoroTV_DevicesAndMedia::KelvoroTV_DevicesAndMedia()
{
    // Goes through the setter, so deviceCountChanged is emitted, though nothing can be connected
    // yet.
    setDeviceCount(0);
    relativePlaybackPosition_ = 0;
    transportState_ = 3;
    playbackCompleted_ = false;

    const auto reg = registry();
    reg->setAutoplay(0);
    // Remembered weakly. The lambda below updates the count only while that same registry is still
    // alive; once it is freed, lock() gives null, which never equals observed.
    observedRegistry_ = reg;
    KVRMediaControllerWrapper* observed = reg.get();
    connect(observed, &KVRMediaControllerWrapper::devicesListChanged, this, [this, observed] {
        const auto r = observedRegistry_.lock();
        if (r.get() == observed) setDeviceCount(int(r->deviceCount()));
    });

    // All four registrations share this weak token to observerToken_, which lives exactly as long
    // as this object.
    std::weak_ptr<const void> token = observerToken_;
    for (const QString& name : {KVR_DEVICE_STATE_CHANGED, KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED,
                                KVR_MEDIA_ITEM_PLAYBACK_STARTED, kDidStopPlayingContent}) {
        KVRNotifications::RegisterObserverForNotificationWithSelector(
            token, name, [this](const KVRNotification& n) { didReceiveNotification(n); });
    }
    KVRWebViewHooks::registerURLProtocolHandler();
}

// --- Properties ------------------------------------------------------------------------

void KelvoroTV_DevicesAndMedia::setDeviceCount(int count)
{
    // Unlike the publish methods there is no equality check, so every call emits, even with an
    // unchanged count.
    deviceCount_ = count;
    emit deviceCountChanged(count);
}

void KelvoroTV_DevicesAndMedia::publishRelativePlaybackPosition(int percent)
{
    // Emits on every call. handleDeviceStateChange therefore signals the relative position on each
    // accepted state update, even when the value is unchanged.
    relativePlaybackPosition_ = percent;
    emit relativePlaybackPositionChanged(percent);
}

void KelvoroTV_DevicesAndMedia::publishTrackPosition(double position)
{
    // Unchanged values are not re-emitted. This pattern holds for every publish method below
    // except the relative position.
    if (position == trackPosition_) return;
    trackPosition_ = position;
    emit trackPositionChanged(position);
}

void KelvoroTV_DevicesAndMedia::publishDuration(double duration)
{
    if (duration == duration_) return;
    duration_ = duration;
    emit durationChanged(duration);
}

void KelvoroTV_DevicesAndMedia::publishMute(bool mute)
{
    if (mute == mute_) return;
    mute_ = mute;
    emit muteChanged(mute);
}

void KelvoroTV_DevicesAndMedia::publishVolume(float volume)
{
    if (volume == volume_) return;
    volume_ = volume;
    emit volumeChanged(volume);
}

void KelvoroTV_DevicesAndMedia::publishTransportState(int state)
{
    if (state == transportState_) return;
    transportState_ = state;
    emit transportStateChanged(state);
}

void KelvoroTV_DevicesAndMedia::changePlaybackCompleted(bool completed)
{
    if (completed == playbackCompleted_) return;
    playbackCompleted_ = completed;
    emit playbackCompletedChanged(completed);
}

void KelvoroTV_DevicesAndMedia::copyState(int32_t rendererState)
{
    // Known renderer codes are published shifted by one. A renderer state equal to
    // KVRTransportStatePlaying becomes KVRTransportStatePlaying + 1, and any code outside the
    // Playing…Buffering range becomes 0, so 0 is never a shifted code.
    const bool known = rendererState >= KVRTransportStatePlaying && rendererState <= KVRTransportStateBuffering;
    publishTransportState(known ? rendererState + 1 : 0);
}

int32_t KelvoroTV_DevicesAndMedia::relativePlaybackPositionForPostionAndDuration(double position, double duration)
{
    // Beyond the duration the value passes 100; what a television may send
    // (no duration, NaN, absurd values) never turns into an undefined cast.
    if (duration == 0 || !std::isfinite(duration) || !std::isfinite(position)) return 0;
    // Truncates toward zero. Position 59.9 of duration 60 gives 99.83, so 99; position 200 of 100
    // gives 200; position 10 of duration -20 gives -50.
    const double percent = std::trunc(100.0 * position / duration);
    if (std::isnan(percent)) return 0;
    // Clamps before the cast. Position 1e12 of duration 1 gives 1e14, which becomes INT32_MAX.
    if (percent >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (percent <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(percent);
}

// --- Notifications -------------------------------------------------------------------------

void KelvoroTV_DevicesAndMedia::didReceiveNotification(const KVRNotification& notification)
{
    // Sets the completed flag to true. playMediaOnDevice and seekMediaOnDeviceAtPosition set it
    // back to false.
    if (notification.name == kDidStopPlayingContent) {
        changePlaybackCompleted(true);
        return;
    }
    const auto renderer = rendererOf(notification);
    if (notification.name == KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED) {
        // The current television's mute state is followed whatever it shows.
        updateVolumeState();
    }
    // Transport state, position and volume are taken only from a renderer that has a current media
    // item. The mute update above runs before this check.
    if (!renderer || !renderer->currentMediaItem()) return;
    if (notification.name == KVR_DEVICE_STATE_CHANGED) {
        handleDeviceStateChange(renderer);
    } else if (notification.name == KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED) {
        // Taken from the notifying renderer, which need not be the registry's current one.
        publishVolume(renderer->volume());
        publishMute(renderer->mute());
    }
}

void KelvoroTV_DevicesAndMedia::updateVolumeState()
{
    // Reads through the registry remembered at construction, not through registry(); once that
    // registry is gone, nothing is published.
    const auto reg = observedRegistry_.lock();
    const auto current = reg ? reg->currentMediaRenderer() : nullptr;
    if (current) publishMute(current->mute());
}

void KelvoroTV_DevicesAndMedia::handleDeviceStateChange(const KVRMediaRendererPtr& renderer)
{
    if (!renderer) return;
    const auto item = renderer->currentMediaItem();
    const auto state = renderer->state();
    if (!state) return;
    // Runs before the current-renderer check, so a non-current renderer's state still sets
    // transportState.
    copyState(state->transportState());

    const auto reg = registry();
    const auto current = reg ? reg->currentMediaRenderer() : nullptr;
    // Position and duration come only from the current renderer (same uuid), and not while it is
    // transitioning.
    if (!item || !current || current->uuid() != renderer->uuid() ||
        state->transportState() == KVRTransportStateTransitioning)
        return;

    double d = state->trackDuration();
    // A reported duration of 0 falls back to the item's main resource. With no resource it stays
    // 0, which makes the relative position 0.
    if (d == 0) {
        const auto res = item->mainResource();
        d = res ? double(res->duration()) : 0;
    }
    const double position = state->trackPosition();
    // The relative position is computed from the fallback duration, not from the reported one.
    publishRelativePlaybackPosition(relativePlaybackPositionForPostionAndDuration(position, d));
    publishTrackPosition(position);
    publishDuration(d);
}

// --- Class-level operations -----------------------------------------------------------------

QList<KVRRendererDevicePtr> KelvoroTV_DevicesAndMedia::detectedMediaRenderers()
{
    QList<KVRRendererDevicePtr> list;
    if (const auto reg = registry()) list = reg->rendererDevices();
    // A fresh host pseudo device is appended last on every call, even with no registry, so the
    // list is never empty. It can only be recognised by its uuid.
    auto host = std::make_shared<KVRRendererDevice>();
    host->setUuid(kHostDeviceUUID);
    list.append(host);
    return list;
}

KVRRendererDevicePtr KelvoroTV_DevicesAndMedia::rendererByUUID(const QString& uuid)
{
    for (const auto& d : detectedMediaRenderers()) {
        // The first device with a matching uuid wins, the host device included.
        if (d && d->uuid() == uuid) return d;
    }
    return nullptr;
}

void KelvoroTV_DevicesAndMedia::selectDevice(const KVRRendererDevicePtr& device)
{
    if (!device) return;
    // Selection is by uuid alone. A null device changes nothing, and the later steps of the caller
    // then act on whichever renderer is current.
    if (const auto reg = registry()) reg->setCurrentDeviceWithUUIDSilentInit(device->uuid(), false);
}

void KelvoroTV_DevicesAndMedia::playMediaOnDevice(const QString& url, const KVRRendererDevicePtr& device)
{
    // Cleared first, so the next stop notification changes the flag and emits again. Playback is
    // handed over with start time 0 and duration 0.
    sharedInstance().changePlaybackCompleted(false);
    selectDevice(device);
    KVRMoviePlayerObserver::sharedInstance().transferPlaybackToCurrentRendererPlaybackTimeDuration(url, 0, 0);
}

void KelvoroTV_DevicesAndMedia::playImageOnDeviceDuration(const QString& url, const KVRRendererDevicePtr& device,
                                                          qint64 duration)
{
    selectDevice(device);
    const auto reg = registry();
    if (!reg) return;
    if (const auto renderer = reg->currentMediaRenderer()) {
        // If the current renderer already shows this exact URL, nothing is sent.
        if (const auto current = renderer->currentMediaItem(); current && current->uri() == url) return;
    }
    auto item = KVRMediaItem::initWithUriTitleDuration(url, QStringLiteral("Splash"), duration);
    item->setMediaType(KVRMediaItem::MediaTypePhoto);
    item->setIsSplash(true);
    // The file name is the last component of the URL's path.
    QString name = QFileInfo(QUrl(url).path()).fileName();
    const QString query = QUrl(url).query();
    if (!query.isEmpty()) name.remove(query);
    item->setFilename(name);
    reg->playForce(item, true);
}

void KelvoroTV_DevicesAndMedia::stopMediaOnDevice(const KVRRendererDevicePtr& device)
{
    selectDevice(device);
    stopMediaOnCurrentDevice();
}

void KelvoroTV_DevicesAndMedia::stopMediaOnCurrentDevice()
{
    if (const auto reg = registry()) {
        // The playlist is emptied after stop, so nothing in it continues afterwards.
        reg->stop();
        if (const auto list = reg->currentMediaPlaylist()) list->removeAllItems();
    }
    // Publishes Stopped at once, without waiting for a renderer notification.
    sharedInstance().copyState(KVRTransportStateStopped);
}

void KelvoroTV_DevicesAndMedia::pauseMediaOnDevice(const KVRRendererDevicePtr& device)
{
    selectDevice(device);
    if (const auto reg = registry()) reg->togglePause();
}

void KelvoroTV_DevicesAndMedia::seekMediaOnDeviceAtPosition(const QUrl&, const KVRRendererDevicePtr&, double position)
{
    // Seeks on the registry's current renderer; the media and device arguments do not take part.
    sharedInstance().changePlaybackCompleted(false);
    if (const auto reg = registry()) reg->seek(position);
}

void KelvoroTV_DevicesAndMedia::changeDevice(const KVRRendererDevicePtr& device)
{
    const auto reg = registry();
    if (!reg) return;
    const auto currentRenderer = reg->currentMediaRenderer();
    const QString currentUUID = currentRenderer ? currentRenderer->uuid() : QString();
    const auto currentItem = currentRenderer ? currentRenderer->currentMediaItem() : nullptr;
    const QString currentURL = currentItem ? currentItem->uri() : QString();

    // A null device means stopping the current renderer, if there is one.
    if (!device) {
        if (currentRenderer) stopMediaOnCurrentDevice();
        return;
    }
    // Choosing the device that is already current does nothing.
    if (currentRenderer && device->uuid() == currentUUID) return;

    auto& self = sharedInstance();
    // Read before stopMediaOnCurrentDevice, which publishes the stopped state and would overwrite
    // it.
    const int noted = self.transportState();
    double position = 0;
    if (const auto list = reg->currentMediaPlaylist()) position = list->currentTrackPosition();
    // The playlist's position is preferred; a 0 there falls back to the last published track
    // position.
    if (position == 0) position = self.trackPosition();

    stopMediaOnCurrentDevice();
    if (device->uuid() == kHostDeviceUUID) {
        // Switching to the host pseudo device leaves the registry with no current device and
        // transfers nothing.
        reg->setCurrentDeviceIndex(-1);
        return;
    }
    selectDevice(device);
    // Playback resumes on the new device at the saved position only when the state noted before
    // stopping was 1.
    if (noted == 1)
        KVRMoviePlayerObserver::sharedInstance().transferPlaybackToCurrentRendererPlaybackTimeDuration(currentURL,
                                                                                                      position, 0);
}

void KelvoroTV_DevicesAndMedia::setVolume(float volume)
{
    const auto reg = registry();
    if (const auto renderer = reg ? reg->currentMediaRenderer() : nullptr) renderer->setVolume(volume);
}

void KelvoroTV_DevicesAndMedia::setMute(bool mute)
{
    const auto reg = registry();
    const auto renderer = reg ? reg->currentMediaRenderer() : nullptr;
    // The queue can only toggle mute, so a task is added only when the renderer's mute differs
    // from the wanted value.
    if (!renderer || renderer->mute() == mute) return;
    renderer->taskQueue().addToggleMuteTask();
}

void KelvoroTV_DevicesAndMedia::volumeForDevice(const KVRRendererDevicePtr&)
{
    const auto reg = registry();
    const auto renderer = reg ? reg->currentMediaRenderer() : nullptr;
    if (!renderer) return;
    renderer->taskQueue().addChangeVolumeTask(0.4f);
}

void KelvoroTV_DevicesAndMedia::resetRenderer()
{
    if (const auto reg = registry()) reg->resetRenderer();
}

void KelvoroTV_DevicesAndMedia::lookForKnownDevices()
{
    KVRServiceManager::defaultManager().lookForKnownDevices();
}
