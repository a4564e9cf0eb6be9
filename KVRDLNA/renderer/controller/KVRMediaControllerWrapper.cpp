/*
 * Keeps the list of discovered renderer devices, the selected one, and the KVRMediaRenderer
 * objects that drive them, and forwards playback commands to the selected renderer. Discovery
 * feeds `addMediaRenderer` and `removeDeviceWithUUID`; unsupported devices are parked and retried
 * by `recheckUnsupportedDevices`. Selecting a device reuses or creates its renderer and stores the
 * UUID in defaults, so the same device is picked again when it reappears. One recursive mutex,
 * `devicesLock_`, guards the shared state, and the `*Locked` helpers expect the caller to hold it.
 * A device report goes to a web service whose reply sets proxy, codec and container support;
 * finished renderers move to a bounded dead list, and halted playlists are kept per UUID for a
 * later restore.
 */
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLocale.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRCommon/WebServiceAccess/KVRDLNAWebMethodCall.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"
#include "KVRModel/MediaItems/KVRCodec.h"
#include "KVRModel/MediaItems/KVRMediaFiltering.h"
#include "KVRModel/MediaItems/KVRPlayerCapabilitiesCache.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Edition.h"

#include <QMutex>

#include <atomic>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

KVRLogSender logSender(const KVRMediaControllerWrapper* w) { return KVRSender("KVRMediaControllerWrapper", w); }

// Function-local statics hold the process-wide default wrapper; the mutex serialises
// `defaultWrapper` and `setDefaultWrapper`.
QMutex& defaultMutex()
{
    static QMutex m;
    return m;
}

std::shared_ptr<KVRMediaControllerWrapper>& defaultInstance()
{
    static std::shared_ptr<KVRMediaControllerWrapper> w;
    return w;
}

// The Sony notice is shown once per process.
std::atomic<bool> gLimitedSonyNoticeShown{false};

KVRDeviceReport reportFor(const KVRRendererDeviceDescription& d)
{
    KVRDeviceReport r;
    r.modelName = d.modelName();
    r.modelNumber = d.getModelNumber();
    r.deviceType = d.deviceType();
    r.manufacturer = d.manufacturer();
    r.modelURL = d.modelURL();
    r.modelDescription = d.modelDescription();
    r.supportedFormats = d.supportedFormats();
    r.services = d.services();
    r.uuid = d.uuid();
    return r;
}

// A logo item of the bundle resource `file`, served by the server at `server`.
KVRMediaItemPtr logoItem(const QUrl& server, const QString& file, qint32 mediaType)
{
    // A server URL that is invalid, relative or has no host gives no logo item at all.
    if (!server.isValid() || server.isRelative() || server.host().isEmpty()) return nullptr;
    QUrl url(server);
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("bundle/") + file);
    auto item = KVRMediaItem::create();
    item->setUri(url.toString(QUrl::FullyEncoded));
    const QString title = KVRLocale::GetString(QStringLiteral("Logo title"));
    // When the localized string is empty, the lookup key itself serves as the title.
    item->setTitle(title.isEmpty() ? QStringLiteral("Logo title") : title);
    item->setMediaType(mediaType);
    item->setIsSplash(true);
    item->setIsLocalNetworkFile(true);
    item->mainResource()->setDuration(60);
    return item;
}

}  // namespace

// A null scheduler or capabilities manager in the environment falls back to the shared instances,
// so both pointers are always set after construction.
KVRMediaControllerWrapper::KVRMediaControllerWrapper(KVRRegistryBackend* mediaController, Environment environment)
    : mediaController_(mediaController),
      scheduler_(environment.scheduler ? environment.scheduler : &MainThreadScheduler::shared()),
      capabilities_(environment.capabilities ? environment.capabilities
                                             : &KVRRendererCapabilitiesManager::defaultManager()),
      taskQueueFactory_(std::move(environment.taskQueueFactory))
{
    // Loads the persisted selection so that `addMediaRenderer` can reselect that device when it is
    // announced.
    lastSelectedDeviceUUID_ = Defaults::standard().stringForKey(kLastSelectedDeviceUUIDKey);
}

KVRMediaControllerWrapper::~KVRMediaControllerWrapper() = default;

std::shared_ptr<KVRMediaControllerWrapper> KVRMediaControllerWrapper::defaultWrapper()
{
    QMutexLocker l(&defaultMutex());
    return defaultInstance();
}

void KVRMediaControllerWrapper::setDefaultWrapper(std::shared_ptr<KVRMediaControllerWrapper> wrapper)
{
    QMutexLocker l(&defaultMutex());
    defaultInstance() = std::move(wrapper);
}

// --- Device list ----------------------------------------------------------------

bool KVRMediaControllerWrapper::isDeviceSupported(const KVRRendererDevice& device) const
{
    // When the environment variable is enabled, every device is accepted regardless of the
    // capabilities data.
    return KVRCommon::EnvironmentVariableEnabled(QStringLiteral("KVRShowAllDevices")) ||
           capabilities_->isMediaRendererSupported(&device);
}

void KVRMediaControllerWrapper::addMediaRenderer(const KVRRendererDevicePtr& device)
{
    if (!device) return;
    const QString uuid = device->uuid();
    if (!isDeviceSupported(*device)) {
        KVRLogWithSender(logSender(this),
                         QStringLiteral("Ignoring unsupported Media Renderer (friendly name = %1, model name = %2, model number = %3)")
                             .arg(device->friendlyName(), device->modelName(), device->modelNumber()));
        Guard g(devicesLock_);
        // The list is created on first use; nullopt means no device is held apart.
        if (!unsupportedDevices_) unsupportedDevices_.emplace();
        // One entry per UUID: a renderer announced again replaces its older record.
        bool replaced = false;
        for (auto& held : *unsupportedDevices_) {
            if (held == device || held->uuid() == uuid) {
                held = device;
                replaced = true;
                break;
            }
        }
        if (!replaced) unsupportedDevices_->append(device);
        return;
    }

    qint64 index;
    {
        Guard g(devicesLock_);
        // A UUID that is already listed adds nothing, posts no notification and is not registered
        // again; only a parked copy of it is discarded.
        if (devicesList_.indexOfDeviceWithUUID(uuid) != -1) {
            // The same television reported twice (a recheck racing a new
            // announcement): it stays listed once.
            KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer already listed: %1").arg(device->friendlyName()));
            if (unsupportedDevices_) {
                unsupportedDevices_->removeIf([&](const KVRRendererDevicePtr& d) { return d->uuid() == uuid; });
            }
            return;
        }
        index = devicesList_.addDevice(device);
        if (unsupportedDevices_) {
            unsupportedDevices_->removeIf([&](const KVRRendererDevicePtr& d) { return d == device || d->uuid() == uuid; });
        }
        const QString host = device->host();
        if (!host.isEmpty()) renderersByHosts_.insert(host, device);
        // The first supported device to arrive after a search started hides the loading overlay.
        if (initialDeviceSearching_) {
            KVRModalOverlayHook::hideModalLoadingView();
            initialDeviceSearching_ = false;
        }
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer device added: %1").arg(device->friendlyName()));
        // Keeps the current index pointing at the same device after the insert. For example,
        // current 2 with a new device at index 1 makes current 3; a current value of -1 is never
        // shifted.
        if (currentDeviceIndex_ >= index) currentDeviceIndex_++;
        // The UUID remembered from the last selection is selected as soon as it appears, and the
        // stored playlist is handed to its renderer.
        if (currentDeviceIndex_ == -1 && lastSelectedDeviceUUID_ && *lastSelectedDeviceUUID_ == uuid) {
            setCurrentDeviceIndexLocked(index, false);
            if (currentMediaRenderer_ && currentMediaPlaylist_) {
                currentMediaRenderer_->setMediaItemList(currentMediaPlaylist_);
            }
        } else if (currentDeviceIndex_ == -1 && capabilities_->isMediaRendererSupportLimited()) {
            setCurrentDeviceIndexLocked(index, false);
        }
    }
    // The signal and notifications are emitted after the lock's scope has ended.
    emit devicesListChanged();
    if (mediaController_)
        mediaController_->rememberUPnPDevice(uuid, device->location(), device->modelName(), device->friendlyName());

    // Seeds the device's codecs, containers and protocols from the cache before any web-service
    // reply updates them.
    auto& cache = KVRPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
    device->setSupportedCodecs(cache.codecsForPlayerDevice(*device));
    device->setSupportedContainers(cache.containersForPlayerDevice(*device).value_or(QStringList()));
    device->setSupportedProtocols(cache.protocolsForPlayerDevice(*device).value_or(QStringList()));
    KVRMediaFiltering::sharedKVRMediaFiltering().registerPlayerDevice(device);
    KVRNotifications::Post(KVR_RENDERER_DEVICES_CHANGED);
}

void KVRMediaControllerWrapper::recheckUnsupportedDevices()
{
    // Works on a snapshot because `addMediaRenderer` takes the lock and rewrites the parked list.
    // A device that is still unsupported is replaced in place by the same pointer, and the list is
    // dropped once nothing remains in it.
    QList<KVRRendererDevicePtr> snapshot;
    {
        Guard g(devicesLock_);
        if (unsupportedDevices_) snapshot = *unsupportedDevices_;
    }
    for (const auto& device : snapshot) addMediaRenderer(device);
    Guard g(devicesLock_);
    if (unsupportedDevices_ && unsupportedDevices_->isEmpty()) unsupportedDevices_.reset();
}

void KVRMediaControllerWrapper::removeDeviceWithUUID(const QString& uuid)
{
    Guard g(devicesLock_);
    // A television that leaves while held apart must not come back through
    // a later recheck.
    if (unsupportedDevices_) {
        unsupportedDevices_->removeIf([&](const KVRRendererDevicePtr& d) { return d->uuid() == uuid; });
        if (unsupportedDevices_->isEmpty()) unsupportedDevices_.reset();
    }
    const qint64 index = devicesList_.indexOfDeviceWithUUID(uuid);
    if (index == -1) return;
    const KVRRendererDevicePtr device = devicesList_.deviceAtIndex(index);

    // Iterates over a copy, so changes made to `mediaRenderersList_` while renderers finish do not
    // disturb the loop.
    const auto renderers = mediaRenderersList_;
    for (const auto& r : renderers) {
        if (r->uuid() == uuid && !r->finishing()) r->finish();
    }

    KVRMediaFiltering::sharedKVRMediaFiltering().unregisterPlayerDevice(device);
    devicesList_.removeDeviceAtIndex(index);
    const QString host = device->host();
    // The host entry is removed only while it still points at this device, because another device
    // may since have taken the same host.
    if (!host.isEmpty() && renderersByHosts_.value(host) == device) renderersByHosts_.remove(host);

    // Removing the current device clears the selection, but the persisted UUID is kept so the
    // device is reselected when it returns. Removing an earlier device shifts the index down, for
    // example current 3 with index 1 removed gives 2.
    if (index == currentDeviceIndex_) {
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer (current) device removed: %1").arg(device->friendlyName()));
        unsetCurrentDeviceLocked();
    } else {
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer device removed: %1").arg(device->friendlyName()));
        if (index < currentDeviceIndex_) currentDeviceIndex_--;
    }
    emit devicesListChanged();
    KVRNotifications::Post(KVR_RENDERER_DEVICES_CHANGED);
}

quint64 KVRMediaControllerWrapper::deviceCount() const
{
    Guard g(devicesLock_);
    return devicesList_.count();
}

QList<KVRRendererDevicePtr> KVRMediaControllerWrapper::rendererDevices() const
{
    Guard g(devicesLock_);
    QList<KVRRendererDevicePtr> out;
    // The devices are copied while the lock is held, so callers get a list that later changes
    // cannot alter.
    devicesList_.enumerateUsingBlock([&](const KVRRendererDevicePtr& d, qint64, bool*) { out.append(d); });
    return out;
}

KVRRendererDevicePtr KVRMediaControllerWrapper::deviceAtIndex(qint64 index) const
{
    Guard g(devicesLock_);
    return devicesList_.deviceAtIndex(index);
}

qint64 KVRMediaControllerWrapper::indexOfDeviceWithUUID(const QString& uuid) const
{
    Guard g(devicesLock_);
    return devicesList_.indexOfDeviceWithUUID(uuid);
}

KVRRendererDevicePtr KVRMediaControllerWrapper::currentDevice() const
{
    Guard g(devicesLock_);
    // -1 means nothing is selected, and it is never passed on to the list.
    return currentDeviceIndex_ == -1 ? nullptr : devicesList_.deviceAtIndex(currentDeviceIndex_);
}

qint64 KVRMediaControllerWrapper::currentDeviceIndex() const
{
    Guard g(devicesLock_);
    return currentDeviceIndex_;
}

KVRRendererDevicePtr KVRMediaControllerWrapper::rendererDeviceWithHost(const QString& host) const
{
    Guard g(devicesLock_);
    return renderersByHosts_.value(host);
}

QList<KVRRendererDevicePtr> KVRMediaControllerWrapper::unsupportedDevices() const
{
    Guard g(devicesLock_);
    return unsupportedDevices_.value_or(QList<KVRRendererDevicePtr>());
}

// --- Selection --------------------------------------------------------------------

bool KVRMediaControllerWrapper::setCurrentDeviceIndex(qint64 index)
{
    Guard g(devicesLock_);
    return setCurrentDeviceIndexLocked(index, false);
}

bool KVRMediaControllerWrapper::setCurrentDeviceWithUUIDSilentInit(const QString& uuid, bool silentInit)
{
    Guard g(devicesLock_);
    const qint64 index = devicesList_.indexOfDeviceWithUUID(uuid);
    if (index == -1) {
        // An unknown UUID shows the generic "no longer available" alert and leaves the selection
        // as it was.
        showDeviceNoLongerAvailableAlert(nullptr);
        return false;
    }
    return setCurrentDeviceIndexLocked(index, silentInit);
}

bool KVRMediaControllerWrapper::setCurrentDeviceSilentInit(const KVRRendererDevicePtr& device, bool silentInit)
{
    return setCurrentDeviceWithUUIDSilentInit(device ? device->uuid() : QString(), silentInit);
}

void KVRMediaControllerWrapper::unsetCurrentDevice(bool)
{
    {
        Guard g(devicesLock_);
        unsetCurrentDeviceLocked();
    }
    // An explicit unset also forgets the persisted UUID, unlike the locked helper used on removal.
    setLastSelectedDeviceUUID(std::nullopt);
}

void KVRMediaControllerWrapper::unsetCurrentDeviceLocked()
{
    if (currentMediaRenderer_) {
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer deselected: %1").arg(currentMediaRenderer_->friendlyName()));
        const auto renderer = currentMediaRenderer_;
        // The member is cleared before `finish()` runs, so `currentMediaRenderer()` no longer
        // returns this renderer while it finishes.
        currentMediaRenderer_.reset();
        if (!renderer->finishing()) renderer->finish();
    }
    currentDeviceIndex_ = -1;
    KVRNotifications::Post(KVR_DEVICE_CHANGED);
    KVRLogWithSender(logSender(this), QStringLiteral("Current Media Renderer device unset."));
}

void KVRMediaControllerWrapper::removeListedDeviceLocked(const KVRRendererDevicePtr& device)
{
    KVRMediaFiltering::sharedKVRMediaFiltering().unregisterPlayerDevice(device);
    const qint64 index = devicesList_.removeDeviceWithUUID(device->uuid());
    const QString host = device->host();
    if (!host.isEmpty() && renderersByHosts_.value(host) == device) renderersByHosts_.remove(host);
    // The removed device is never the current one when called from selection, because an equal
    // index returns early; only earlier indexes shift the current one down.
    if (index != -1 && index < currentDeviceIndex_) currentDeviceIndex_--;
    emit devicesListChanged();
}

bool KVRMediaControllerWrapper::setCurrentDeviceIndexLocked(qint64 index, bool silentInit)
{
    // Reselecting the current index succeeds without re-initialising its renderer.
    if (index == currentDeviceIndex_) return true;
    // -1 is the one out-of-range value accepted, and it means deselect.
    if (index < 0 || index >= qint64(devicesList_.count())) {
        if (index == -1) {
            unsetCurrentDeviceLocked();
            return true;
        }
        // An index that names no device selects nothing and says so.
        return false;
    }
    const KVRRendererDevicePtr d = devicesList_.deviceAtIndex(index);
    KVRLogWithSender(logSender(this), QStringLiteral("Selecting Media Renderer"));
    d->setHasReceivedServicesData(false);
    if (currentMediaRenderer_)
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer deselected: %1").arg(currentMediaRenderer_->friendlyName()));

    KVRMediaRendererPtr match;
    // Only a renderer that is not finishing is reused; if several match, the last one in the list
    // wins.
    for (const auto& r : mediaRenderersList_) {
        if (r->uuid() == d->uuid() && !r->finishing()) match = r;
    }
    if (match) {
        currentMediaRenderer_ = match;
    } else {
        // A device the backend no longer knows is dropped from the list with an alert, and the
        // selection is left as it was.
        if (!mediaController_ || !mediaController_->findRendererDevice(d->uuid())) {
            removeListedDeviceLocked(d);
            showDeviceNoLongerAvailableAlert(d);
            return false;
        }
        KVRMediaRenderer::Environment env;
        env.scheduler = scheduler_;
        env.capabilities = capabilities_;
        env.taskQueueFactory = taskQueueFactory_;
        currentMediaRenderer_ = KVRMediaRenderer::initWithRendererDeviceMediaControllerDeviceData(
            d, mediaController_->actionSender(), d->uuid(), this, std::move(env));
        mediaRenderersList_.append(currentMediaRenderer_);
    }
    // The index is stored before `initRenderer`, so code reached during initialisation already
    // sees this device as current.
    currentDeviceIndex_ = index;
    currentMediaRenderer_->initRenderer(silentInit);
    KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer selected: %1").arg(d->friendlyName()));
    KVRNotifications::Post(KVR_DEVICE_CHANGED);
    KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer device selected: %1").arg(d->friendlyName()));

    const auto workarounds = capabilities_->getWorkaroundsForDevice(d.get());
    if (workarounds && workarounds->isWorkaroundEnabled(KVRWorkaroundLimitedSonyTV) &&
        !gLimitedSonyNoticeShown.exchange(true)) {
        showSDKAlert(QStringLiteral("Sony TV"),
                     QStringLiteral("You have selected a Sony TV as your TV Playout Device. Please be aware that because "
                                    "of restriction in the Sony TV software, this TV is not capable of playing any video "
                                    "other than MPEG2 files. Images and Audio will work fine."));
    }
    // Every selection is remembered, so the same television is selected
    // again when it is discovered at the next start.
    setLastSelectedDeviceUUID(d->uuid());
    return true;
}

// The in-memory value is updated under the lock; the defaults store is written after the lock is
// released.
void KVRMediaControllerWrapper::setLastSelectedDeviceUUID(const std::optional<QString>& uuid)
{
    {
        Guard g(devicesLock_);
        lastSelectedDeviceUUID_ = uuid;
    }
    if (uuid)
        Defaults::standard().setString(kLastSelectedDeviceUUIDKey, *uuid);
    else
        Defaults::standard().removeObject(kLastSelectedDeviceUUIDKey);
}

std::optional<QString> KVRMediaControllerWrapper::lastSelectedDeviceUUID() const
{
    Guard g(devicesLock_);
    return lastSelectedDeviceUUID_;
}

KVRMediaRendererPtr KVRMediaControllerWrapper::currentMediaRenderer() const
{
    Guard g(devicesLock_);
    // A renderer is returned only while an index is selected.
    if (currentDeviceIndex_ == -1) return nullptr;
    return currentMediaRenderer_;
}

QList<KVRMediaRendererPtr> KVRMediaControllerWrapper::mediaRenderersList() const
{
    Guard g(devicesLock_);
    return mediaRenderersList_;
}

QList<KVRMediaRendererPtr> KVRMediaControllerWrapper::deadMediaRenderers() const
{
    Guard g(devicesLock_);
    return deadMediaRenderers_;
}

// --- Playback ------------------------------------------------------------------------

void KVRMediaControllerWrapper::play(const KVRMediaItemPtr& item) { playSendMetadata(item, true); }

void KVRMediaControllerWrapper::playSendMetadata(const KVRMediaItemPtr& item, bool sendMetadata)
{
    if (!canPlay()) return;
    // The value passed to `addPlaybackTaskWithFlags` is 0x1 when metadata should be sent and 0x2
    // when it should not.
    if (auto r = currentMediaRenderer())
        r->addPlaybackTaskWithFlags(item, sendMetadata ? 0x1 : 0x2);
    else
        KVRLogWithSender(logSender(this), QStringLiteral("Media renderer not found"));
}

void KVRMediaControllerWrapper::playForce(const KVRMediaItemPtr& item, bool force)
{
    if (!canPlay()) return;
    // Here `force` chooses 0x4; otherwise it is the same 0x1 used by `play`.
    if (auto r = currentMediaRenderer())
        r->addPlaybackTaskWithFlags(item, force ? 0x4 : 0x1);
    else
        KVRLogWithSender(logSender(this), QStringLiteral("Media renderer not found"));
}

void KVRMediaControllerWrapper::togglePause()
{
    if (auto r = currentMediaRenderer()) r->addPauseTask();
}

void KVRMediaControllerWrapper::seek(double seconds)
{
    if (!canPlay()) return;
    KVRLogWithSender(logSender(this), QStringLiteral("Seek playback time: %1").arg(seconds, 0, 'f', 6));
    if (auto r = currentMediaRenderer()) r->addSeekTask(seconds);
}

void KVRMediaControllerWrapper::stop()
{
    if (auto r = currentMediaRenderer()) r->stopRenderer();
}

bool KVRMediaControllerWrapper::stopWithLogo()
{
    auto r = currentMediaRenderer();
    return r && r->stopWithLogo();
}

void KVRMediaControllerWrapper::stopWithText(bool withText)
{
    // The overlay is shown even when there is no renderer to stop.
    if (withText) KVRModalOverlayHook::showModalLoadingViewInterval(QStringLiteral("Logging out.."), 20);
    if (auto r = currentMediaRenderer())
        r->addStopTask();
    else
        KVRLogWithSender(logSender(this), QStringLiteral("Media renderer not found"));
}

void KVRMediaControllerWrapper::resetRenderer()
{
    if (auto r = currentMediaRenderer()) r->resetRenderer();
}

KVRMediaItemPtr KVRMediaControllerWrapper::createLogoMediaItemForHTTPServerURL(const QUrl& serverURL)
{
    // Both logo items come from the same bundle path and differ only in file and media type; each
    // returns null for an unusable server URL.
    return logoItem(serverURL, QStringLiteral("KelvoroTV.jpg"), KVRMediaItem::MediaTypePhoto);
}

KVRMediaItemPtr KVRMediaControllerWrapper::createMovieLogoMediaItemForHTTPServerURL(const QUrl& serverURL)
{
    return logoItem(serverURL, QStringLiteral("KelvoroTV.mp4"), KVRMediaItem::MediaTypeVideo);
}

qint32 KVRMediaControllerWrapper::autoplay() const
{
    Guard g(devicesLock_);
    return autoplay_;
}

void KVRMediaControllerWrapper::setAutoplay(qint32 autoplay)
{
    Guard g(devicesLock_);
    autoplay_ = autoplay;
}

KVRMediaPlayListPtr KVRMediaControllerWrapper::currentMediaPlaylist() const
{
    Guard g(devicesLock_);
    return currentMediaPlaylist_;
}

void KVRMediaControllerWrapper::setCurrentMediaPlaylist(const KVRMediaPlayListPtr& playlist)
{
    Guard g(devicesLock_);
    currentMediaPlaylist_ = playlist;
}

std::optional<QString> KVRMediaControllerWrapper::lastRequestedURI() const
{
    Guard g(devicesLock_);
    return lastRequestedURI_;
}

void KVRMediaControllerWrapper::setLastRequestedURI(const std::optional<QString>& uri)
{
    Guard g(devicesLock_);
    lastRequestedURI_ = uri;
}

KVRMediaItemPtr KVRMediaControllerWrapper::lastRequestedMediaItem() const
{
    Guard g(devicesLock_);
    return lastRequestedMediaItem_;
}

void KVRMediaControllerWrapper::setLastRequestedMediaItem(const KVRMediaItemPtr& item)
{
    Guard g(devicesLock_);
    lastRequestedMediaItem_ = item;
}

bool KVRMediaControllerWrapper::initialDeviceSearching() const
{
    Guard g(devicesLock_);
    return initialDeviceSearching_;
}

// --- Device report ----------------------------------------------------------------------

void KVRMediaControllerWrapper::sendDeviceDescription(const KVRRendererDeviceDescription& description)
{
    KVRLogWithSender(logSender(this), QStringLiteral("sendDeviceDescription: %1").arg(description.friendlyName()));
    // This edition returns before the log line's description is ever sent.
    if (Editions::isVantrel()) return;
    // Nothing leaves the machine unless the web service is configured.
    if (!KVRDLNAWebMethodCall::serviceURL()) {
        KVRLogWithSender(logSender(this), QStringLiteral("sendDeviceDescription: no web service configured"));
        return;
    }
    auto call = KVRDLNAWebMethodCall::addDeviceSDK(reportFor(description));
    // The QPointer makes a reply arriving after the wrapper is destroyed do nothing.
    QPointer<KVRMediaControllerWrapper> self(this);
    call->setCompletionHandlerBlock([self, description](const KVRWebMethodCall::Pointer& done) {
        if (!self) return;
        if (done->status() != 0) {
            KVRLogWithSender(logSender(self.data()), QStringLiteral("sendDeviceDescription BAD"));
            return;
        }
        QList<KVRPair> pairs;
        QStringList texts;
        // Entries that cannot be converted to a KVRPair are skipped, so a missing or odd reply
        // leaves the pair list short or empty.
        for (const QVariant& v : done->returnedObject().value_or(QVariantList())) {
            if (v.canConvert<KVRPair>()) {
                pairs.append(v.value<KVRPair>());
                texts << pairs.last().description();
            }
        }
        KVRLogWithSender(logSender(self.data()), QStringLiteral("addDeviceSDK returnedValues: %1").arg(texts.join(QStringLiteral(", "))));
        self->parseSendDeviceDescriptionResponseReturnedValues(description, pairs);
    });
    call->perform();
}

bool KVRMediaControllerWrapper::boolFromReplyText(const QString& text)
{
    // Skips leading spaces, signs and zeros, then reads the first remaining character. For
    // example, "YES" and "-05" give true, while "0", "000", "false" and "" give false.
    qsizetype i = 0;
    while (i < text.size() && (text[i].isSpace() || text[i] == u'+' || text[i] == u'-' || text[i] == u'0')) i++;
    if (i >= text.size()) return false;
    const QChar c = text[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

void KVRMediaControllerWrapper::parseSendDeviceDescriptionResponseReturnedValues(
    const KVRRendererDeviceDescription& description, const QList<KVRPair>& returnedValues)
{
    if (returnedValues.isEmpty()) {
        KVRLogWithSender(logSender(this), QStringLiteral("Empty server response for %1 (%2)")
                                           .arg(description.friendlyName(), description.modelName()));
        return;
    }
    auto text = [](const QVariant& v) { return v.isValid() ? v.toString() : QString(); };
    std::optional<QString> proxy;
    std::optional<QString> useRenderingControl;
    std::optional<QString> containersText;
    // The "0/0/0" codec is always present, even when the reply names no codec.
    QStringList codecs{QStringLiteral("0/0/0")};
    for (const KVRPair& p : returnedValues) {
        const QString one = text(p.one());
        const QString two = text(p.two());
        // For proxy, useRenderingControl and containers the first occurrence wins. Codec pairs are
        // the other way round: "codec" is in the second field and the codec itself is in the
        // first.
        if (one == QLatin1String("proxy") && !proxy) proxy = two;
        if (two == QLatin1String("codec")) codecs << one;
        if (one == QLatin1String("useRenderingControl") && !useRenderingControl) useRenderingControl = two;
        if (one == QLatin1String("containers") && !containersText) containersText = two;
    }
    KVRLogWithSender(logSender(this), QStringLiteral("Proxy: %1").arg(proxy.value_or(QStringLiteral("(null)"))));
    std::optional<QStringList> containers;
    // Splits on commas without trimming, so "mp4, mkv" gives "mp4" and " mkv".
    if (containersText && !containersText->isEmpty())
        containers = containersText->split(u',');
    else
        KVRLogWithSender(logSender(this), QStringLiteral("Server returned no containers for %1!").arg(description.modelName()));

    Guard g(devicesLock_);
    const qint64 index = devicesList_.indexOfDeviceWithUUID(description.uuid());
    KVRLogWithSender(logSender(this), QStringLiteral("Index of device: %1").arg(index));
    // A device that left the list while the request was running gets nothing from the reply.
    if (index == -1) return;
    const KVRRendererDevicePtr device = devicesList_.deviceAtIndex(index);
    // A missing proxy or useRenderingControl value reads as false.
    device->setNeedsProxy(proxy && boolFromReplyText(*proxy));
    device->setUseRenderingControlService(useRenderingControl && boolFromReplyText(*useRenderingControl));
    device->setSupportedCodecs(KVRCodec::codecsArrayWithArray(codecs));
    device->setSupportedContainers(containers.value_or(QStringList()));
    auto& cache = KVRPlayerCapabilitiesCache::sharedPlayerCapabilitiesCache();
    cache.updateCodecsForPlayerDevice(codecs, *device);
    cache.updateContainersForPlayerDevice(containers.value_or(QStringList()), *device);
    KVRMediaFiltering::sharedKVRMediaFiltering().updatePlayerDevice(device);
    KVRLogWithSender(logSender(this), device->needsProxy()
                                       ? QStringLiteral("Device %1 needs proxy").arg(device->description())
                                       : QStringLiteral("Device %1 does not need proxy").arg(device->description()));
}

// --- Failures and reloads -------------------------------------------------------------------

void KVRMediaControllerWrapper::handleActionResponseTimeout(const QString& deviceData)
{
    KVRLogWithSender(logSender(this), QStringLiteral("handleActionResponseTimeout"));
    QPointer<KVRMediaControllerWrapper> self(this);
    // The alert is posted to the scheduler, and it is skipped if the wrapper is gone by the time
    // it runs.
    scheduler().post([self] {
        if (self)
            self->showSDKAlert(QStringLiteral("Error occurred"),
                               QStringLiteral("We didn't get a response from your play-out device. Please check your "
                                              "network connection and try again."));
    });
    KVRRendererDevicePtr device;
    {
        Guard g(devicesLock_);
        device = devicesList_.deviceAtIndex(devicesList_.indexOfDeviceWithUUID(deviceData));
    }
    if (!mediaController_) return;
    // The device is dropped from the backend and then inspected again at its known location, when
    // it has one, so it can be rediscovered.
    mediaController_->removeDevice(deviceData);
    if (device && !device->location().isEmpty()) mediaController_->inspectDeviceFromPortScanner(deviceData, device->location());
}

void KVRMediaControllerWrapper::removePlatinumRendererDevicesAndReloadSynchronized(bool reload, bool synchronized)
{
    KVRMediaRendererPtr current;
    {
        Guard g(devicesLock_);
        // Marks a new search, so the next supported device to arrive hides the loading overlay.
        initialDeviceSearching_ = true;
        current = currentMediaRenderer_;
    }
    if (current) current->finish();
    if (!mediaController_) return;
    KVRRegistryBackend* backend = mediaController_;
    // The closure captures the backend pointer, not the wrapper; `synchronized` is passed through
    // to the bridge queue.
    backend->runOnBridgeQueue(
        [backend, reload] {
            backend->removeAllMediaRenderers();
            if (reload) backend->searchForRenderers();
        },
        synchronized);
}

void KVRMediaControllerWrapper::removeMediaRendererWithUUID(const QString& uuid)
{
    Guard g(devicesLock_);
    KVRMediaRendererPtr found;
    for (const auto& r : mediaRenderersList_) {
        // Only a renderer that is already finishing is moved; a live one with the same UUID stays
        // listed.
        if (r->uuid() == uuid && r->finishing()) {
            found = r;
            break;
        }
    }
    if (!found) {
        KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer NOT moved (not found): %1").arg(uuid));
        return;
    }
    KVRLogWithSender(logSender(this), QStringLiteral("Media Renderer moved to dead renderers: %1").arg(found->friendlyName()));
    deadMediaRenderers_.append(found);
    while (deadMediaRenderers_.size() > kMaxDeadRenderers) deadMediaRenderers_.removeFirst();
    mediaRenderersList_.removeOne(found);
}

void KVRMediaControllerWrapper::haltPlaybackInBackgroundMode()
{
    KVRLogWithSender(logSender(this), QStringLiteral("Halting playback in background mode"));
    const auto renderers = mediaRenderersList();
    for (const auto& r : renderers) {
        // A renderer's playlist replaces any list stored earlier for that UUID. The lock is held
        // only for the insert, and `haltPlayback` runs for every renderer, with or without a
        // playlist.
        if (auto list = r->playlist()) {
            Guard g(devicesLock_);
            storedPlaylists_.insert(r->uuid(), list);
            KVRLogWithSender(logSender(this), QStringLiteral("Stored playlist %1 for KVRMediaRenderer %2 (%3)")
                                               .arg(QString::number(quintptr(list.get()), 16), r->friendlyName(), r->uuid()));
        }
        r->haltPlayback();
    }
}

void KVRMediaControllerWrapper::restoreHaltedPlayback()
{
    const auto r = currentMediaRenderer();
    if (!r) return;
    KVRMediaPlayListPtr list;
    {
        Guard g(devicesLock_);
        list = storedPlaylists_.value(r->uuid());
        // The stored list is removed before it is posted, so a second restore finds nothing.
        if (!list) return;
        storedPlaylists_.remove(r->uuid());
    }
    // Only the current renderer's stored list is restored; lists stored for other renderers stay
    // in place.
    KVRNotifications::PostWithObjectPostNow(KVR_SET_RENDERER_PLAYLIST, list, true);
    KVRLogWithSender(logSender(this), QStringLiteral("Removed playlist for KVRMediaRenderer %1 (%2)").arg(r->friendlyName(), r->uuid()));
}

bool KVRMediaControllerWrapper::isPlaylistRunningOnAnyMediaRenderer() const
{
    for (const auto& r : mediaRenderersList()) {
        const auto list = r->playlist();
        const auto item = r->currentMediaItem();
        // A renderer counts as running its playlist only when its current item is like the
        // playlist's current item.
        if (list && item && list->currentMediaItem() && list->currentMediaItem()->isLikeMediaItem(*item)) return true;
    }
    return false;
}

KVRMediaPlayListPtr KVRMediaControllerWrapper::storedPlaylistForMediaRenderer(const KVRMediaRenderer& renderer) const
{
    Guard g(devicesLock_);
    return storedPlaylists_.value(renderer.uuid());
}

void KVRMediaControllerWrapper::clearPlaybackInfoForRenderer(const KVRMediaRenderer& renderer)
{
    Guard g(devicesLock_);
    storedPlaylists_.remove(renderer.uuid());
}

void KVRMediaControllerWrapper::showDeviceNoLongerAvailableAlert(const KVRRendererDevicePtr& device)
{
    // A null device gives a generic title; the message is always empty.
    showSDKAlert(device ? QStringLiteral("%1 is no longer available").arg(device->friendlyName())
                        : QStringLiteral("Selected Media Renderer is no longer available."),
                 QString());
}

void KVRMediaControllerWrapper::showSDKAlert(const QString& title, const QString& message)
{
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        KelvoroTVAlertType::DeviceAndPlayback, title, message, {}, QStringLiteral("OK"), {});
}
