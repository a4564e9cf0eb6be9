/*
 * Controls one DLNA television for the registry: commands become tasks on a task queue, tasks send
 * their UPnP actions through the action sender, and each polled state is evaluated to finish
 * awaited tasks, retry failed playback, detect buffering and stop HLS relays at their end. A
 * renderer must be built through initWithRendererDeviceMediaControllerDeviceData, which calls
 * start() once a shared_ptr owns it, because start() and every timer or posted block use
 * shared_from_this or weak_from_this. One recursive lock guards the mutable playback fields, while
 * the playlist, task manager and registry are called outside it. Timers, posted blocks and the
 * notification observer hold only weak references, so a destroyed renderer makes them do nothing.
 */
#include "KVRDLNA/renderer/controller/KVRMediaRenderer.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "KVRDLNA/Proxy/KVRProxyConnection.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/renderer/controller/KVRModalOverlayHook.h"
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"

#include <QRandomGenerator>
#include <QUrl>

#include <chrono>
#include <optional>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Every log line of a renderer goes through this sender, which pairs the class name with the
// renderer object.
KVRLogSender sender(const KVRMediaRenderer* r) { return KVRSender("KVRMediaRenderer", r); }

// Posted without an object: the first when a finished HLS relay is stopped or autoplay ends with
// nothing to play, the others when playback is seen to start or an awaited playback stops.
const QString kDidStopPlayingContent = QStringLiteral("KVRDidStopPlayingContent");
const QString kPlaybackStarted = QStringLiteral("KelvoroTVPlaybackStarted");
const QString kKelvoroDidStopPlayingContent = QStringLiteral("KelvoroTVDidStopPlayingContent");

// One second in nanoseconds: how long a playing track's position may stay unchanged before
// checkBuffering reports buffering.
constexpr uint64_t kOneSecondNs = 1'000'000'000ULL;

// Converts seconds to scheduler nanoseconds by truncation, e.g. 2.5 gives 2 500 000 000 ns;
// fractions of a nanosecond are dropped.
std::chrono::nanoseconds seconds(double s)
{
    return std::chrono::nanoseconds(qint64(s * 1e9));
}

// Public notifications go straight through the process-wide centre, with no object.
void postToDefaultCenter(const QString& name)
{
    KVRNotificationCenter::defaultCenter().post(KVRNotification{name, {}, {}});
}

// A device-and-playback alert with a single OK button and no delegate, used for device errors and
// unplayable content.
void showAlert(const QString& title, const QString& message)
{
    KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        KelvoroTVAlertType::DeviceAndPlayback, title, message, {}, QStringLiteral("OK"), {});
}

// Renders a flag as YES or NO for log lines.
QString yesNo(bool b) { return b ? QStringLiteral("YES") : QStringLiteral("NO"); }

}  // namespace

// The constructor cannot call start() itself, because start() needs shared_from_this, which only
// works once a shared_ptr owns the object. The returned renderer already has its task queue,
// device settings and notification observers.
std::shared_ptr<KVRMediaRenderer> KVRMediaRenderer::initWithRendererDeviceMediaControllerDeviceData(
    const KVRRendererDevicePtr& device, KVRUPnPActionSender* mediaController, const QString& deviceData,
    KVRMediaControllerWrapper* registry, Environment environment)
{
    std::shared_ptr<KVRMediaRenderer> renderer(
        new KVRMediaRenderer(device, mediaController, deviceData, registry, std::move(environment)));
    renderer->start();
    return renderer;
}

// Only stores collaborators; an empty scheduler or capabilities field falls back to the
// main-thread scheduler or the default manager, while an empty task-queue factory is handled later
// in start().
KVRMediaRenderer::KVRMediaRenderer(const KVRRendererDevicePtr& device, KVRUPnPActionSender* mediaController,
                                   const QString& deviceData, KVRMediaControllerWrapper* registry,
                                   Environment environment)
    : rendererDevice_(device),
      state_(std::make_shared<KVRRendererDeviceState>()),
      mediaController_(mediaController),
      deviceData_(deviceData),
      registry_(registry),
      scheduler_(environment.scheduler ? environment.scheduler : &MainThreadScheduler::shared()),
      capabilitiesManager_(environment.capabilities ? environment.capabilities
                                                    : &KVRRendererCapabilitiesManager::defaultManager()),
      taskQueueFactory_(std::move(environment.taskQueueFactory))
{
}

void KVRMediaRenderer::start()
{
    const KVRRendererDevice* d = rendererDevice_.get();
    KVRLogWithSender(sender(this), QStringLiteral("Renderer init. (friendlyname=\"%1\", modelname=\"%2\", alias=\"%3\")")
                                       .arg(d->friendlyName(), d->modelName(),
                                            capabilitiesManager_->aliasForRendererDevice(d).value_or(
                                                QStringLiteral("(null)"))));
    // A supplied factory builds the queue from this renderer; otherwise a task manager is made
    // around a weak reference to this renderer, so the manager does not keep its renderer alive,
    // and is wrapped as the queue.
    if (taskQueueFactory_) {
        taskManager_ = taskQueueFactory_(*this);
    } else {
        auto manager = KVRTaskManager::create(std::weak_ptr<KVRTaskRenderer>(shared_from_this()), *scheduler_);
        taskManager_ = KVRRendererTaskQueue::forTaskManager(manager);
        // Tasks take the manager from the renderer when they are made.
        manager->initPollingTask();
    }
    // Resets the bookkeeping: no task outcome is awaited (-1), no error was seen, and the stall
    // clock starts now, so checkBuffering measures an unchanged position from this moment.
    taskToFinish_ = -1;
    initializing_ = false;
    lastError_ = 0;
    lastTrackPosition_ = 0;
    lastStateUpdateTime_ = nowNanoseconds();
    retryCount_ = 0;

    // Per-device settings are looked up once and kept for the renderer's life; a missing
    // workaround set or timeout table stays null and the lookups below fall back to defaults.
    sequences_ = capabilitiesManager_->getSequencesForDevice(d);
    capabilities_ = capabilitiesManager_->getCapabilitiesForDevice(d);
    workarounds_ = capabilitiesManager_->getWorkaroundsForDevice(d);
    timeouts_ = capabilitiesManager_->getResponseTimeoutsForDevice(d);
    keyValueSettings_ = capabilitiesManager_->keyValueSettingsForDevice(d).value_or(QVariantMap());
    // A device with broken position reports never counts as buffering, since its unchanged
    // position would otherwise look like a stall.
    neverBuffering_ = workarounds_ && workarounds_->isWorkaroundEnabled(KVRWorkaroundBrokenGetPositionInfo);
    KVRLogWithSender(sender(this), QStringLiteral("Workarounds enabled: %1")
                                       .arg(workarounds_ ? workarounds_->workarounds().join(QStringLiteral(", "))
                                                         : QStringLiteral("(null)")));
    // Logs the settings as "key = value" pairs joined by commas, e.g. "a = 1, b = 2"; an empty map
    // logs an empty list.
    QStringList pairs;
    for (auto it = keyValueSettings_.cbegin(); it != keyValueSettings_.cend(); ++it)
        pairs << QStringLiteral("%1 = %2").arg(it.key(), it.value().toString());
    KVRLogWithSender(sender(this), QStringLiteral("Key/value settings: %1").arg(pairs.join(QStringLiteral(", "))));

    // The observer block holds a weak reference, so a notification arriving after destruction does
    // nothing; one handler serves both names and didReceiveNotification tells them apart.
    std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
    auto handler = [weak](const KVRNotification& n) {
        if (auto self = weak.lock()) self->didReceiveNotification(n);
    };
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(weak),
                                                                  KVR_SET_RENDERER_PLAYLIST, handler);
    KVRNotifications::RegisterObserverForNotificationWithSelector(std::weak_ptr<const void>(weak),
                                                                  KVR_PROXY_CONNECTION_STARTED_NOTIFICATION, handler);
    // Remembered so finish() and the destructor unregister the observer only once.
    registered_ = true;
}

KVRMediaRenderer::~KVRMediaRenderer()
{
    // Skipped when finish() has already unregistered; both timers are then cancelled so neither
    // fires for a freed renderer.
    if (registered_) KVRNotifications::UnregisterObserver(this);
    proxyResponseTimer_.cancel();
    hlsStopTimer_.cancel();
}

// All timing, stall detection and the last update time included, reads the scheduler's clock.
uint64_t KVRMediaRenderer::nowNanoseconds() const { return scheduler_->nowNanoseconds(); }

// --- Life ---------------------------------------------------------------------

void KVRMediaRenderer::initRenderer(bool /*silentInit*/)
{
    {
        // Marks the renderer as initializing, so the next evaluated state completes initialisation
        // in checkTaskAccomplished instead of judging tasks.
        Guard g(lock_);
        initializing_ = true;
        lastError_ = 0;
    }
    // A URI recorded in the registry is moved into this renderer and cleared there, so no other
    // renderer takes it; updateCurrentMediaItem later matches it against the television's track
    // URI. The registry is read before this renderer's lock is taken.
    if (registry_) {
        const auto uri = registry_->lastRequestedURI();
        if (uri) {
            const auto item = registry_->lastRequestedMediaItem();
            registry_->setLastRequestedURI(std::nullopt);
            registry_->setLastRequestedMediaItem(nullptr);
            Guard g(lock_);
            lastRequestedURI_ = *uri;
            lastRequestedMediaItem_ = item;
        }
    }
    // Initialisation proceeds as a queued task; initializing_ stays true until
    // handleInitalisationComplete runs.
    taskManager_->addInitTask();
}

// The finishing flag lives in the task manager, so every command method below is dropped once
// finish() has begun.
bool KVRMediaRenderer::finishing() const { return taskManager_->finishing(); }

void KVRMediaRenderer::finish()
{
    // A second call returns at once.
    if (taskManager_->finishing()) return;
    KVRLogWithSender(sender(this), QStringLiteral("Media Renderer finishing: %1").arg(rendererDevice_->description()));
    // Set first so command methods, which check finishing(), stop queuing tasks while the rest of
    // this teardown runs.
    taskManager_->setFinishing(true);
    if (registered_) {
        KVRNotifications::UnregisterObserver(this);
        registered_ = false;
    }
    // Polling stops and the running task is invalidated before the playlist is finished, so no
    // further evaluation starts playback from it.
    taskManager_->stopPollingTimer();
    taskManager_->invalidateCurrentTask();
    // The playlist is taken under the lock but finished after releasing it, since the playlist has
    // this renderer as its delegate.
    KVRMediaPlayListPtr list;
    {
        Guard g(lock_);
        list = playlist_;
        // A controller that finished stays among the dead renderers for a
        // while: its watches must not replay, alert or announce an HLS end
        // for a television that is gone.
        proxyResponseTimer_.cancel();
        proxyResponseTimer_ = TimerHandle();
        proxyTimerStarted_ = false;
        hlsStopTimer_.cancel();
        shouldStopHLSPlayback_ = false;
    }
    if (list) list->finish();
    // Queued tasks are dropped but the current one is kept; checkFinished then lets the task
    // manager test whether finishing can complete.
    taskManager_->removeAllTasksButCurrent();
    taskManager_->checkFinished();
}

// Asks the registry to remove this renderer by its device UUID; without a registry only the log
// line is written.
void KVRMediaRenderer::finished()
{
    KVRLogWithSender(sender(this), QStringLiteral("Media Renderer finished: %1").arg(rendererDevice_->description()));
    if (registry_) registry_->removeMediaRendererWithUUID(rendererDevice_->uuid());
}

// Only logs; no state changes.
void KVRMediaRenderer::clear()
{
    KVRLogWithSender(sender(this), QStringLiteral("Renderer clear: %1").arg(rendererDevice_->description()));
}

// --- Commands -----------------------------------------------------------------

void KVRMediaRenderer::addPlaybackTaskWithFlags(const KVRMediaItemPtr& item, quint32 flags)
{
    if (finishing()) return;
    {
        Guard g(lock_);
        // A new playback request cancels a pending HLS stop, so the end-of-relay timer set in
        // didUpdateRendererState cannot stop the new item.
        shouldStopHLSPlayback_ = false;
        hlsStopTimer_.cancel();
    }
    taskManager_->addPlaybackTaskWithFlags(item, flags);
}

void KVRMediaRenderer::addSeekTask(double seconds)
{
    if (finishing()) return;
    taskManager_->addSeekTask(seconds);
}

// Seeks to the playlist's current track position, which each state evaluation keeps up to date, or
// to 0 when there is no playlist.
void KVRMediaRenderer::addSeekTask()
{
    if (finishing()) return;
    const auto list = playlist();
    taskManager_->addSeekTask(list ? list->currentTrackPosition() : 0);
}

void KVRMediaRenderer::addPauseTask()
{
    if (finishing()) return;
    taskManager_->addPauseTask();
}

void KVRMediaRenderer::addStopTask()
{
    if (finishing()) return;
    taskManager_->addStopTask();
}

void KVRMediaRenderer::addUpdateTask()
{
    if (finishing()) return;
    taskManager_->addUpdateTask();
}

// The local volume changes at once, before the device confirms it, so readers see the requested
// value immediately.
void KVRMediaRenderer::setVolume(float volume)
{
    if (finishing()) return;
    updateVolumeState(volume);
    taskManager_->addChangeVolumeTask(volume);
}

// Flips the local mute flag first and then queues a toggle on the device; setMuteMute sets mute_
// again to the value it actually sends.
void KVRMediaRenderer::toggleMute()
{
    if (finishing()) return;
    updateMuteState(!mute());
    taskManager_->addToggleMuteTask();
}

// --- Lookups --------------------------------------------------------------------

double KVRMediaRenderer::timeoutForAction(qint32 actionID) const
{
    if (timeouts_) return timeouts_->timeoutForAction(actionID);
    return KVRRendererUPnPActions::defaultTimeoutForAction(actionID);
}

bool KVRMediaRenderer::isWorkaroundEnabled(const QString& name) const
{
    return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

// Returns nullopt only for an absent key; a key present with an empty value returns that value.
std::optional<QVariant> KVRMediaRenderer::valueForKeyValueSetting(const QString& key) const
{
    const auto it = keyValueSettings_.constFind(key);
    if (it == keyValueSettings_.cend()) return std::nullopt;
    return it.value();
}

// Empty string when the capabilities manager knows no alias for the device.
QString KVRMediaRenderer::rendererAlias() const
{
    return capabilitiesManager_->aliasForRendererDevice(rendererDevice_.get()).value_or(QString());
}

// Shares ownership of this renderer as its own workaround source, reached through the base class.
KVRWorkaroundSourcePtr KVRMediaRenderer::workaroundSource() const
{
    return std::static_pointer_cast<const KVRWorkaroundSource>(
        std::const_pointer_cast<KVRMediaRenderer>(shared_from_this()));
}

// nullptr when there is no queue; otherwise whatever manager the queue exposes.
std::shared_ptr<KVRTaskManager> KVRMediaRenderer::taskManager() const
{
    return taskManager_ ? taskManager_->manager() : nullptr;
}

// A null task is ignored; otherwise its last action, state and type name are logged and the
// registry is told.
void KVRMediaRenderer::timeoutError(const TaskPtr& task)
{
    if (!task) return;
    timeoutErrorForAction(task->lastActionSent(), task->taskState(),
                          KVRMediaRendererTask::taskTypeString(task->taskType()));
}

void KVRMediaRenderer::timeoutErrorForAction(const QString& lastActionSent, quint64 taskState,
                                             const QString& taskTypeName)
{
    KVRLogWithSender(sender(this), QStringLiteral("taskTimeoutError:lastActionSend: %1").arg(lastActionSent));
    KVRLogWithSender(sender(this), QStringLiteral("taskState %1: : taskType %2").arg(taskState).arg(taskTypeName));
    // The registry gets this renderer's device data, the UDN it knows the renderer by, to handle
    // the timeout.
    if (registry_) registry_->handleActionResponseTimeout(deviceData_);
}

// --- Action senders -------------------------------------------------------------------

void KVRMediaRenderer::announce(const TaskPtr& task, qint32 action, const std::optional<QString>& info)
{
    if (task) task->setNextActionInfo(action, info);
}

// URI and metadata are logged in full and also become the task's action info.
void KVRMediaRenderer::setAVTransportURIUriMetadata(const TaskPtr& task, const QString& uri, const QString& metadata)
{
    KVRLogWithSender(sender(this), QStringLiteral("SetAVTransportURI:%1 metadata:%2").arg(uri, metadata));
    announce(task, KVRUPnPActionSetAVTransportURI, QStringLiteral("%1 metadata:%2").arg(uri, metadata));
    if (mediaController_) mediaController_->sendSetAVTransportURI(deviceData_, uri, metadata, task);
}

void KVRMediaRenderer::play(const TaskPtr& task)
{
    {
        // A new Play starts a new watch; one left from the previous item
        // would otherwise replay this one.
        Guard g(lock_);
        proxyResponseTimer_.cancel();
        proxyResponseTimer_ = TimerHandle();
        proxyTimerStarted_ = false;
    }
    announce(task, KVRUPnPActionPlay);
    // Without an action sender the task is announced but nothing is sent; the same holds for every
    // sender below.
    if (mediaController_) mediaController_->sendPlay(deviceData_, task);
}

void KVRMediaRenderer::stop(const TaskPtr& task)
{
    announce(task, KVRUPnPActionStop);
    if (mediaController_) mediaController_->sendStop(deviceData_, task);
}

void KVRMediaRenderer::pause(const TaskPtr& task)
{
    announce(task, KVRUPnPActionPause);
    if (mediaController_) mediaController_->sendPause(deviceData_, task);
}

void KVRMediaRenderer::seekPosition(const TaskPtr& task, double seconds)
{
    announce(task, KVRUPnPActionSeek);
    if (mediaController_) mediaController_->sendSeek(deviceData_, seconds, task);
}

void KVRMediaRenderer::getCurrentTransportActions(const TaskPtr& task)
{
    // Only the response timer: no action goes out.
    announce(task, KVRUPnPActionGetCurrentTransportActions);
}

void KVRMediaRenderer::getTransportInfo(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetTransportInfo);
    if (mediaController_) mediaController_->sendGetTransportInfo(deviceData_, task);
}

void KVRMediaRenderer::getPositionInfo(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetPositionInfo);
    if (mediaController_) mediaController_->sendGetPositionInfo(deviceData_, task);
}

void KVRMediaRenderer::getMediaInfo(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetMediaInfo);
    if (mediaController_) mediaController_->sendGetMediaInfo(deviceData_, task);
}

void KVRMediaRenderer::setVolumeVolume(const TaskPtr& task, float volume)
{
    // The info text uses printf %f, e.g. a volume of 0.5 becomes "0.500000".
    announce(task, KVRUPnPActionSetVolume, QString::asprintf("%f", double(volume)));
    // A send that reports failure, or no sender at all, marks the device as unable to control
    // volume and completes the task at once as if the device had answered.
    if (mediaController_ && mediaController_->sendSetVolume(deviceData_, volume, task)) return;
    rendererDevice_->setCanControlVolume(false);
    if (task) task->onSetVolumeResult();
}

void KVRMediaRenderer::setMuteMute(const TaskPtr& task, bool mute)
{
    announce(task, KVRUPnPActionSetMute, mute ? QStringLiteral("ON") : QStringLiteral("OFF"));
    {
        Guard g(lock_);
        // Set before sending, so readers see the requested state even if the device then refuses.
        mute_ = mute;
    }
    if (mediaController_ && mediaController_->sendSetMute(deviceData_, mute, task)) return;
    // A failed send disables mute control on this device and completes the task right away.
    rendererDevice_->setCanMute(false);
    if (task) task->onSetMuteResult();
}

void KVRMediaRenderer::getVolume(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetVolume);
    if (mediaController_ && mediaController_->sendGetVolume(deviceData_, task)) return;
    rendererDevice_->setCanControlVolume(false);
    // A failed read reports volume 0 so the task can still complete.
    if (task) task->onGetVolumeResult(0);
}

void KVRMediaRenderer::getMute(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetMute);
    if (mediaController_ && mediaController_->sendGetMute(deviceData_, task)) return;
    rendererDevice_->setCanMute(false);
    // A failed read reports unmuted so the task can still complete.
    if (task) task->onGetMuteResult(false);
}

void KVRMediaRenderer::getProtocolInfo(const TaskPtr& task)
{
    announce(task, KVRUPnPActionGetProtocolInfo);
    if (mediaController_) mediaController_->sendGetProtocolInfo(deviceData_, task);
}

// --- State bookkeeping ------------------------------------------------------------

void KVRMediaRenderer::updateVolumeState(float volume)
{
    Guard g(lock_);
    volume_ = volume;
}

void KVRMediaRenderer::updateMuteState(bool mute)
{
    KVRLogWithSender(sender(this), QStringLiteral("updated mute state: %1").arg(mute ? "ON" : "OFF"));
    Guard g(lock_);
    mute_ = mute;
}

// Posted immediately with this renderer as object, for listeners of rendering-control changes such
// as volume and mute.
void KVRMediaRenderer::postRenderingControlUpdateNotification()
{
    KVRNotifications::PostWithObjectPostNow(KVR_DEVICE_STATE_RENDERING_CONTROL_CHANGED, shared_from_this(), false);
}

void KVRMediaRenderer::setLastStateUpdateTimeToNow()
{
    Guard g(lock_);
    lastStateUpdateTime_ = nowNanoseconds();
}

// Playback started is announced only when the item pointer changes; setting the same item again,
// or null twice, posts nothing. The post happens after the lock is released.
void KVRMediaRenderer::setLastRequestedMediaItem(const KVRMediaItemPtr& item)
{
    bool changed;
    {
        Guard g(lock_);
        changed = item != lastRequestedMediaItem_;
        lastRequestedMediaItem_ = item;
    }
    if (changed) KVRNotifications::PostWithObjectPostNow(KVR_MEDIA_ITEM_PLAYBACK_STARTED, shared_from_this(), true);
}

void KVRMediaRenderer::setLastRequestedURI(const QString& uri)
{
    Guard g(lock_);
    // Stores a separate string built from the caller's characters.
    lastRequestedURI_ = QString(uri.constData(), uri.size());
}

// --- Polling cycle evaluation -------------------------------------------------------

void KVRMediaRenderer::didUpdateRendererState()
{
    // Runs after every polled state: the transport status goes to the app delegate, then the track
    // change, buffering, task outcome, playlist position and HLS end are evaluated in that order.
    KVRDelegateAccess::updateTransportStatus(state_->transportStatus());

    // On a new track URI equal to the current one whose main resource has no duration yet, only
    // the device's duration is filled in, e.g. a relay that started with 0 gets 120 s without its
    // item being replaced; otherwise the current item is looked up again.
    if (state_->trackURIChanged()) {
        const QString trackURI = state_->trackURI();
        KVRLogWithSender(sender(this), QStringLiteral("[UPnP]: -- AVTransportService (%1) update - CurrentTrackURI: %2")
                                           .arg(friendlyName(), trackURI));
        Guard g(lock_);
        KVRMediaItemResourcePtr resource = currentMediaItem_ ? currentMediaItem_->mainResource() : nullptr;
        if (currentURI_ == trackURI && resource && resource->duration() <= 0) {
            resource->setDuration(qint64(state_->trackDuration()));
        } else {
            updateCurrentMediaItem();
            currentURI_ = trackURI;
        }
    }

    if (state_->transportStateChanged() || state_->transportStatusChanged()) {
        KVRLogWithSender(sender(this),
                         QStringLiteral("[UPnP]: -- AVTransportService (%1) update - TransportState: %2, TransportStatus: %3")
                             .arg(friendlyName(), state_->transportStateString(), state_->transportStatusString()));
        const auto item = currentMediaItem();
        const auto res = item ? item->mainResource() : nullptr;
        KVRLogWithSender(sender(this),
                         QStringLiteral("CurrentMediaItem is HLS Proxy %1").arg(yesNo(res && res->isHLSProxy())));
    }

    // Both checks read the state just stored, and the buffering result is posted before the task
    // outcome is judged.
    checkBuffering();
    checkTaskAccomplished();
    // A playback task waiting for its outcome listens for its own renderer.
    KVRNotifications::PostWithObjectPostNow(KVR_DEVICE_STATE_CHANGED,
                                            std::static_pointer_cast<KVRTaskRenderer>(shared_from_this()), true);

    // The position goes into the playlist, so addSeekTask() and a replay that seeks at start
    // resume from it.
    const double position = state_->trackPosition();
    if (auto list = playlist()) list->setCurrentTrackPosition(position);

    // An HLS relay that reached its end is stopped shortly after, unless a
    // new playback request comes first.
    Guard g(lock_);
    const KVRMediaItemResourcePtr res = currentMediaItem_ ? currentMediaItem_->mainResource() : nullptr;
    const qint64 duration = res ? res->duration() : 0;
    // Within the last second of a known duration, e.g. position 119.2 of 120 s, the item is
    // dropped and a stop is scheduled after kHLSStopDelaySeconds. Clearing the item leaves later
    // polls with no duration, so the stop is not scheduled again; a playback request clears the
    // flag and cancels the timer.
    if (duration > 0 && position >= double(duration) - 1.0 && (!res || res->isHLSProxy())) {
        KVRLogWithSender(sender(this), QStringLiteral("will stop HLS"));
        currentMediaItem_.reset();
        shouldStopHLSPlayback_ = true;
        hlsStopTimer_.cancel();
        std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
        // The block rechecks the flag under the lock, but queues the stop and posts the
        // notification outside it, then clears the flag.
        hlsStopTimer_ = scheduler().after(seconds(kHLSStopDelaySeconds), [weak] {
            auto self = weak.lock();
            if (!self) return;
            {
                Guard g(self->lock_);
                if (!self->shouldStopHLSPlayback_) return;
            }
            self->addStopTask();
            postToDefaultCenter(kDidStopPlayingContent);
            Guard g(self->lock_);
            self->shouldStopHLSPlayback_ = false;
        });
    }
}

void KVRMediaRenderer::updateCurrentMediaItem()
{
    Guard g(lock_);
    const QString trackURI = state_->trackURI();
    // When the television plays the URI this renderer last requested, the requested item object is
    // reused with its title, type and durations; a null requested URI never matches.
    if (!lastRequestedURI_.isNull() && lastRequestedURI_ == trackURI) {
        KVRLogWithSender(sender(this), QStringLiteral("the current media item is the last requested media item"));
        currentMediaItem_ = lastRequestedMediaItem_;
    } else {
        const QString metadata = state_->trackMetadata();
        // Otherwise the item is rebuilt from the track metadata the device reports and marked not
        // shareable; a parse that yields null, or empty metadata, leaves no current item.
        if (!metadata.isEmpty()) {
            KVRLogWithSender(sender(this), QStringLiteral("getting current media item from metadata"));
            currentMediaItem_ = KVRMediaItem::initWithMetadata(metadata);
            if (currentMediaItem_) currentMediaItem_->setShareable(false);
        } else {
            KVRLogWithSender(sender(this), QStringLiteral("empty metadata"));
            currentMediaItem_.reset();
        }
    }
    KVRLogWithSender(sender(this), QStringLiteral("mediaItem title: %1")
                                       .arg(currentMediaItem_ ? currentMediaItem_->title() : QStringLiteral("(null)")));
}

void KVRMediaRenderer::checkBuffering()
{
    bool was;
    bool buffering;
    {
        Guard g(lock_);
        was = state_->isBuffering();
        const qint32 transportState = state_->transportState();
        const qint32 mediaType = currentMediaItem_ ? currentMediaItem_->mediaType() : KVRMediaItem::MediaTypeUnknown;
        // Stopped, or a device with broken position reports, is never buffering.
        if (transportState == KVRTransportStateStopped || neverBuffering_) {
            buffering = false;
        } else if (mediaType != KVRMediaItem::MediaTypePhoto && mediaType != KVRMediaItem::MediaTypeUnknown) {
            const double position = state_->trackPosition();
            if (position != 0) {
                buffering = false;
                const uint64_t now = nowNanoseconds();
                if (position != lastTrackPosition_) {
                    lastTrackPosition_ = position;
                    lastStateUpdateTime_ = now;
                } else if (now - lastStateUpdateTime_ >= kOneSecondNs && transportState == KVRTransportStatePlaying) {
                    buffering = true;
                }
            } else {
                buffering = true;
            }
        } else {
            // Photos and unknown items have no position to watch, so only the Transitioning state
            // counts.
            buffering = transportState == KVRTransportStateTransitioning;
        }
        state_->setIsBuffering(buffering);
    }
    // Listeners hear only changes, posted after the lock is released.
    if (buffering != was)
        KVRNotifications::PostWithObjectPostNow(KVR_MEDIA_RENDERER_BUFFERING_CHANGED, shared_from_this(), true);
}

qint32 KVRMediaRenderer::getErrorState() const
{
    // ErrorOccurred is a device error unless the picture-display workaround is on, where it is
    // ignored; a URI status means the content cannot be played; any other status is no error.
    switch (state_->transportStatus()) {
    case KVRTransportStatusErrorOccurred:
        return isWorkaroundEnabled(KVRWorkaroundXBMCPictureDisplayBug) ? NoError : DeviceError;
    case KVRTransportStatusURI:
        return CannotPlay;
    default:
        return NoError;
    }
}

void KVRMediaRenderer::forwardErrorToEnclosingApp(qint32 code)
{
    // Hands the code to the app delegate's playback-failed callback.
    KVRDelegateAccess::playbackFailed(code);
}

void KVRMediaRenderer::replayCurrentItem()
{
    const auto list = playlist();
    // Treats the playlist's current item as just prepared, which queues a new playback; without a
    // playlist a null item reaches playlistItemReadyOk and nothing happens.
    playlistItemReadyOk(list ? list->currentMediaItem() : nullptr, true);
}

void KVRMediaRenderer::showDeviceErrorAlert()
{
    showAlert(QStringLiteral("Error occurred on device."),
              QStringLiteral("Please try again or reset your play-out device."));
}

void KVRMediaRenderer::handleInitalisationComplete()
{
    const auto item = currentMediaItem();
    // The poll interval depends on the current item's media type, unknown when there is none.
    taskManager_->setPollingTimeInteval(item ? item->mediaType() : KVRMediaItem::MediaTypeUnknown);
    taskManager_->startPollingTimer();
    if (registry_) {
        // A playlist the registry saved for this renderer during a halt is restored and started,
        // then removed from the registry so it is not restored twice, and the renderer awaits
        // kTaskPlaybackFinished.
        if (auto stored = registry_->storedPlaylistForMediaRenderer(*this)) {
            setMediaItemList(stored);
            playCurrent();
            registry_->clearPlaybackInfoForRenderer(*this);
            setTaskToFinish(kTaskPlaybackFinished);
        }
    }
    Guard g(lock_);
    // Cleared last, so the next evaluation judges tasks instead of completing initialisation
    // again.
    initializing_ = false;
    lastError_ = 0;
}

void KVRMediaRenderer::checkTaskAccomplished()
{
    // While initializing, an evaluation only completes initialisation; outcome handling starts
    // with the next one.
    if (initializing()) {
        handleInitalisationComplete();
        return;
    }
    const qint32 error = getErrorState();
    qint32 lastError;
    {
        Guard g(lock_);
        lastError = lastError_;
    }

    // An error is handled only on the evaluation where it first appears, since lastError_ is
    // stored at the end of every call; a device repeating the same error is handled once until a
    // clean poll resets it.
    if (error != NoError && lastError == NoError) {
        stopProxyResponseTimer();
        qint32 retries;
        {
            Guard g(lock_);
            retries = retryCount_;
        }
        // Replays the current item while retryCount_ is below kMaxReplays, e.g. at 0 the first
        // error replays and makes it 1. retryCount_ returns to 0 at start and after a device-error
        // alert.
        if (retries < kMaxReplays) {
            KVRLogWithSender(sender(this), QStringLiteral("RETRYING: %1").arg(retries));
            replayCurrentItem();
            Guard g(lock_);
            retryCount_++;
        } else {
            std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
            // The report runs later on the scheduler through a weak reference; which playback
            // error the app receives depends on the awaited task, and which alert shows depends on
            // the error kind.
            scheduler().post([weak, error] {
                auto self = weak.lock();
                if (!self) return;
                const qint32 task = self->taskToFinish();
                if (task == kTaskPlaybackFinished)
                    self->forwardErrorToEnclosingApp(KelvoroTVPlaybackError::DeviceError);
                else if (task == 1)
                    self->forwardErrorToEnclosingApp(KelvoroTVPlaybackError::ItemFailed);
                if (error == DeviceError) {
                    self->showDeviceErrorAlert();
                    Guard g(self->lock_);
                    self->retryCount_ = 0;
                } else if (error == CannotPlay) {
                    showAlert(QStringLiteral("Device cannot play the content."),
                              QStringLiteral("Please try again or choose another piece of content."));
                }
            });
        }
    } else if (error == NoError) {
        // With no error, the transport state decides whether the awaited task is done.
        const qint32 task = taskToFinish();
        switch (state_->transportState()) {
        case KVRTransportStatePlaying:
            // Whatever started the watch (this item or an earlier one), the
            // television plays now: it ends, flag or not.
            if (proxyWatchRunning()) stopProxyResponseTimer();
            // For these awaited tasks, reaching Playing announces the start, hides the loading
            // overlay and switches to awaiting the end of playback.
            if (task == 1 || task == 4) {
                KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PLAYING"));
                postToDefaultCenter(kPlaybackStarted);
                hideModalLoadingView();
                setTaskToFinish(kTaskPlaybackFinished);
            } else if (task == 2 || task == 3 || task == 6 || task == 7) {
                setTaskToFinish(kTaskPlaybackFinished);
                hideModalLoadingView();
            }
            break;
        case KVRTransportStatePaused:
            // These awaited tasks are done once paused; -1 means no outcome is awaited.
            if (task == 3 || task == 4) {
                KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PAUSED"));
                setTaskToFinish(-1);
            }
            break;
        case KVRTransportStateStopped:
        case KVRTransportStateNoMediaPresent:
            // A stop while awaiting the end of playback, outside Prepare status, ends the item:
            // overlay hidden, proxy use cleared, stop announced. The autoplay mode then picks what
            // follows: 2 plays the next item, 1 repeats the current one, 3 picks a random index,
            // and anything else or no playlist posts the content-stopped notification.
            if (task == kTaskPlaybackFinished) {
                if (state_->transportStatus() != KVRTransportStatusPrepare) {
                    KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: STOPPED, NOT PREPARE"));
                    hideModalLoadingView();
                    setUsingProxy(false);
                    setTaskToFinish(-1);
                    postToDefaultCenter(kKelvoroDidStopPlayingContent);
                    const auto list = playlist();
                    const qint32 mode = list ? list->autoplay() : 0;
                    if (mode == 2) {
                        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PLAY NEXT"));
                        playNext();
                    } else if (mode == 1) {
                        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PLAY AGAIN"));
                        playCurrent();
                    } else if (mode == 3 && list->count() > 0) {
                        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PLAY RANDOM"));
                        // The index is the generated number modulo the count, e.g. 4 000 000 007
                        // with 5 items gives index 2.
                        playAtIndex(qint64(QRandomGenerator::global()->generate() % quint32(list->count())));
                    } else {
                        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: STOP WITH LOGO FORCED"));
                        postToDefaultCenter(kDidStopPlayingContent);
                    }
                }
            } else if (task == 4) {
                setTaskToFinish(-1);
            } else if (task == 1 && isWorkaroundEnabled(KVRWorkaroundXBMCPictureDisplayBug)) {
                KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: XBMC workaround, taskToFinish: PLAYBACK"));
                hideModalLoadingView();
                setTaskToFinish(-1);
            }
            break;
        case KVRTransportStateTransitioning:
            // While the television transitions for this awaited task the proxy watch starts;
            // startProxyResponseTimer ignores the call when a watch is already running and ends
            // any watch when the proxy is not in use.
            if (task == 1) startProxyResponseTimer(kProxyWatchSeconds);
            KVRLogWithSender(sender(this), QStringLiteral("TRANSITIONING"));
            break;
        default:
            break;
        }
    }

    Guard g(lock_);
    // Stored on every evaluation, including NoError, which re-arms the error branch for the next
    // new error.
    lastError_ = error;
}

// --- Proxy response watch ------------------------------------------------------------

void KVRMediaRenderer::startProxyResponseTimer(double secondsToWait)
{
    KVRLogWithSender(sender(this), QStringLiteral("Start requested"));
    Guard g(lock_);
    // The watch only makes sense for a television that fetches through the
    // proxy; a watch still running for an earlier item ends here as well.
    if (!usingProxy_) {
        proxyResponseTimer_.cancel();
        proxyResponseTimer_ = TimerHandle();
        proxyTimerStarted_ = false;
        return;
    }
    // A running watch is not restarted, so repeated Transitioning polls keep the first deadline.
    if (proxyTimerStarted_) return;
    proxyResponseTimer_.cancel();
    proxyStartInterval_ = secondsToWait;
    std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
    // On expiry proxyResponseTimeout runs, unless the renderer is gone.
    proxyResponseTimer_ = scheduler().after(seconds(secondsToWait), [weak] {
        if (auto self = weak.lock()) self->proxyResponseTimeout();
    });
    proxyTimerStarted_ = true;
    KVRLogWithSender(sender(this), QStringLiteral("Start proxy response timer %1").arg(secondsToWait, 0, 'f', 6));
}

// An empty TimerHandle marks no watch; play, finish, stop, expiry and a start without proxy all
// reset the handle to one.
bool KVRMediaRenderer::proxyWatchRunning() const
{
    Guard g(lock_);
    return proxyResponseTimer_.isValid();
}

void KVRMediaRenderer::stopProxyResponseTimer()
{
    KVRLogWithSender(sender(this), QStringLiteral("Stop requested"));
    Guard g(lock_);
    // Does nothing more when no watch is armed.
    if (!proxyResponseTimer_.isValid()) return;
    proxyResponseTimer_.cancel();
    proxyResponseTimer_ = TimerHandle();
    proxyTimerStarted_ = false;
    KVRLogWithSender(sender(this), QStringLiteral("Stop proxy response timer"));
}

// Runs when the television did not fetch from the proxy in time: replays the current item while
// retries remain, otherwise shows a device error, resets the retry count and hides the overlay on
// the scheduler.
void KVRMediaRenderer::proxyResponseTimeout()
{
    KVRLogWithSender(sender(this), QStringLiteral("TIMEOUT: NO REQUEST FROM RENDERER"));
    qint32 retries;
    {
        Guard g(lock_);
        retries = retryCount_;
    }
    if (retries < kMaxReplays) {
        KVRLogWithSender(sender(this), QStringLiteral("RETRYING %1").arg(retries));
        replayCurrentItem();
        Guard g(lock_);
        retryCount_++;
    } else {
        std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
        scheduler().post([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->showDeviceErrorAlert();
            {
                Guard g(self->lock_);
                self->retryCount_ = 0;
            }
            self->hideModalLoadingView();
        });
    }
    // The fired watch's handle is replaced with an empty one, so proxyWatchRunning reports false.
    Guard g(lock_);
    proxyResponseTimer_.cancel();
    proxyResponseTimer_ = TimerHandle();
}

// --- Playlist -----------------------------------------------------------------------

void KVRMediaRenderer::setMediaItemList(const std::shared_ptr<KVRMediaItemList>& list)
{
    // The controller's lock guards only the swap: the task manager and the
    // registry take their own locks and call back into this controller, so
    // they are never called with it held.
    taskManager_->stopPollingTimer();
    KVRMediaPlayListPtr fresh;
    // A KVRMediaPlayList is used as it is; any other list is wrapped in a new playlist whose type
    // follows its current item (3 for video, 1 for audio, 2 otherwise), with this renderer as
    // delegate and position 0.
    if (list) {
        if (auto asPlaylist = std::dynamic_pointer_cast<KVRMediaPlayList>(list)) {
            fresh = asPlaylist;
        } else {
            const auto current = list->itemAtIndex(list->currentMediaIndex());
            const qint32 type = current && current->isVideo() ? 3 : current && current->isAudio() ? 1 : 2;
            fresh = KVRMediaPlayList::initWithPlayListTypePlayerDeviceDelegate(type, rendererDevice_, weak_from_this());
            fresh->setCurrentTrackPosition(0);
            fresh->setMediaPlaylist(list.get());
        }
    }
    KVRMediaPlayListPtr old;
    {
        Guard g(lock_);
        // The swap is the only step under the lock; the old playlist is finished afterwards, and a
        // null list just clears the playlist.
        old = std::move(playlist_);
        playlist_ = fresh;
    }
    if (old) old->finish();
    if (!fresh) return;
    // The new playlist takes the registry's autoplay mode and becomes the registry's current
    // playlist.
    fresh->setDelegate(weak_from_this());
    if (registry_) {
        fresh->setAutoplay(registry_->autoplay());
        registry_->setCurrentMediaPlaylist(fresh);
    }
}

KVRMediaPlayListPtr KVRMediaRenderer::playlist() const
{
    Guard g(lock_);
    return playlist_;
}

void KVRMediaRenderer::playCurrent()
{
    // Each play method moves the playlist's cursor and asks it to prepare that item; nothing is
    // queued here, and without a playlist nothing happens.
    if (auto list = playlist()) list->prepareCurrentItem();
}

void KVRMediaRenderer::playNext()
{
    if (auto list = playlist()) {
        list->setNext();
        list->prepareCurrentItem();
    }
}

void KVRMediaRenderer::playPrevious()
{
    if (auto list = playlist()) {
        list->setPrevious();
        list->prepareCurrentItem();
    }
}

void KVRMediaRenderer::playAtIndex(qint64 index)
{
    if (auto list = playlist()) {
        list->setAtIndex(index);
        list->prepareCurrentItem();
    }
}

void KVRMediaRenderer::playlistItemReadyOk(const KVRMediaItemPtr& item, bool ok)
{
    const auto list = playlist();
    // Ignores a failed preparation, a null item and an item that is no longer the playlist's
    // current one, so a late preparation for an earlier cursor position queues nothing.
    if (!ok || !item || !list || list->currentMediaItem() != item) return;
    std::weak_ptr<KVRMediaRenderer> weak = weak_from_this();
    // Playback is queued on the scheduler; when the playlist asks to seek at start and holds a
    // position, the seek follows once and the flag is cleared, e.g. position 30 queues playback
    // then a seek to 30.
    scheduler().post([weak, item, list] {
        auto self = weak.lock();
        if (!self) return;
        self->addPlaybackTaskWithFlags(item, 0x1);
        if (list->currentTrackPosition() > 0 && list->seekAtStart()) {
            list->setSeekAtStart(false);
            self->addSeekTask(list->currentTrackPosition());
        }
    });
    // Neighbours are prepared ahead; the playlist is re-read because preparing the previous item
    // can replace it, and then the old playlist's next item is not prepared.
    list->preparePrevious();
    if (playlist() == list)
        list->prepareNext();
    else
        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: PLAYLIST CHANGED WHILE PREPARING PREVIOUS OR "
                                                      "NEXT MEDIAITEM! THIS IS CAUSED BY KVRAsyncTask!"));
}

// --- Logo and reset ---------------------------------------------------------------------

bool KVRMediaRenderer::shouldDisplayLogo() const
{
    // A logo is only for an idle television (stopped or no media), not over a splash item, not
    // over a photo with the picture-display workaround on, and not while the registry holds a
    // stored playlist to restore.
    const qint32 transportState = state_->transportState();
    if (transportState != KVRTransportStateStopped && transportState != KVRTransportStateNoMediaPresent) return false;
    const auto item = currentMediaItem();
    if (item && item->isSplash()) return false;
    if (item && item->isPhoto() && isWorkaroundEnabled(KVRWorkaroundXBMCPictureDisplayBug)) return false;
    return !(registry_ && registry_->storedPlaylistForMediaRenderer(*this));
}

bool KVRMediaRenderer::stopWithLogo()
{
    // Returns false without changing anything when no logo should show; otherwise drops the
    // playlist and queues playback of the registry's logo item.
    if (!shouldDisplayLogo()) return false;
    setMediaItemList(nullptr);
    addPlaybackTaskWithFlags(registry_ ? registry_->logoMediaItem() : nullptr, 0x4);
    return true;
}

void KVRMediaRenderer::resetRenderer()
{
    // Unlike stopWithLogo, no shouldDisplayLogo check, and the playback uses flags 0xC.
    setMediaItemList(nullptr);
    addPlaybackTaskWithFlags(registry_ ? registry_->logoMediaItem() : nullptr, 0xC);
}

void KVRMediaRenderer::stopRenderer()
{
    // Drops and finishes the playlist, then queues a plain stop.
    setMediaItemList(nullptr);
    addStopTask();
}

void KVRMediaRenderer::haltPlayback()
{
    // Only a television fetching through the proxy is halted; others keep playing.
    if (!usingProxy()) {
        KVRLogWithSender(sender(this), QStringLiteral("NOT USING PROXY, NOT HALTING"));
        return;
    }
    // The registry has no logo item in this system; a playback request
    // without an item becomes a stop.
    KVRMediaItemPtr logo = registry_ ? registry_->logoMediaItem() : nullptr;
    // A logo item keeps its folder and gets a new file name, e.g. "<server>/bundle/KelvoroTV.jpg"
    // becomes "<server>/bundle/ReopenKelvoroTVImageFile".
    if (logo) {
        QUrl folder(logo->uri());
        folder = folder.adjusted(QUrl::RemoveFilename);
        logo->setUri(folder.resolved(QUrl(QStringLiteral("ReopenKelvoroTVImageFile"))).toString());
    }
    addPlaybackTaskWithFlags(logo, 0x4);
}

bool KVRMediaRenderer::isPlaying() const
{
    const auto item = currentMediaItem();
    // A playing splash item, or Playing with no known item, counts as not playing.
    return item && state_->transportState() == KVRTransportStatePlaying && !item->isSplash();
}

// --- Notifications ------------------------------------------------------------------------

void KVRMediaRenderer::didReceiveNotification(const KVRNotification& notification)
{
    if (notification.name == KVR_SET_RENDERER_PLAYLIST) {
        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: SetRendererPlaylistNotification"));
        // A new playlist is taken only by the registry's current renderer while it is not
        // finishing; an object that is neither a playlist nor an item list clears the playlist,
        // and playCurrent then does nothing.
        if (!registry_ || registry_->currentMediaRenderer().get() != this || finishing()) return;
        std::shared_ptr<KVRMediaItemList> list;
        if (auto p = notification.objectAs<std::shared_ptr<KVRMediaPlayList>>())
            list = *p;
        else if (auto l = notification.objectAs<std::shared_ptr<KVRMediaItemList>>())
            list = *l;
        KVRLogWithSender(sender(this), QStringLiteral("KVRMediaRenderer: SETTING PLAYLIST"));
        setMediaItemList(list);
        playCurrent();
    } else if (notification.name == KVR_PROXY_CONNECTION_STARTED_NOTIFICATION) {
        // The object is the proxy connection that opened its remote fetch;
        // what it serves the television is its proxy URL followed by the
        // requested path. (An already built text is taken as it is.)
        std::optional<QString> text;
        if (const auto* connection = notification.objectAs<std::shared_ptr<KVRProxyConnection>>()) {
            // A null connection gives no text.
            if (*connection) text = (*connection)->proxyURL() + (*connection)->reqURL().path();
        } else if (const QString* built = notification.objectAs<QString>()) {
            text = *built;
        }
        KVRLogWithSender(sender(this), QStringLiteral("proxy passed by notification %1")
                                           .arg(text ? *text : QStringLiteral("(null)")));
        // Matters only while transitioning: when the proxied URL equals the URI the television is
        // loading, the watch restarts with a full kProxyWatchSeconds, since the television has
        // begun fetching.
        if (state_->transportState() != KVRTransportStateTransitioning || !text) return;
        const QString uri = currentURI();
        KVRLogWithSender(sender(this), QStringLiteral("proxyURL: %1 | currentURI: %2").arg(*text, uri));
        if (*text == uri) {
            KVRLogWithSender(sender(this), QStringLiteral("URI is the same"));
            stopProxyResponseTimer();
            startProxyResponseTimer(kProxyWatchSeconds);
        }
    }
}

// --- Readers ----------------------------------------------------------------------------------

QString KVRMediaRenderer::uuid() const { return rendererDevice_->uuid(); }
QString KVRMediaRenderer::friendlyName() const { return rendererDevice_->friendlyName(); }

// Each reader copies its field under the lock, so callers on other threads get a consistent value.
KVRMediaItemPtr KVRMediaRenderer::currentMediaItem() const
{
    Guard g(lock_);
    return currentMediaItem_;
}

KVRMediaItemPtr KVRMediaRenderer::lastRequestedMediaItem() const
{
    Guard g(lock_);
    return lastRequestedMediaItem_;
}

QString KVRMediaRenderer::lastRequestedURI() const
{
    Guard g(lock_);
    return lastRequestedURI_;
}

QString KVRMediaRenderer::currentURI() const
{
    Guard g(lock_);
    return currentURI_;
}

float KVRMediaRenderer::volume() const
{
    Guard g(lock_);
    return volume_;
}

bool KVRMediaRenderer::mute() const
{
    Guard g(lock_);
    return mute_;
}

bool KVRMediaRenderer::usingProxy() const
{
    Guard g(lock_);
    return usingProxy_;
}

void KVRMediaRenderer::setUsingProxy(bool usingProxy)
{
    Guard g(lock_);
    // Cleared when awaited playback stops; while false, startProxyResponseTimer ends any watch
    // instead of starting one.
    usingProxy_ = usingProxy;
}

bool KVRMediaRenderer::initializing() const
{
    Guard g(lock_);
    return initializing_;
}

qint32 KVRMediaRenderer::taskToFinish() const
{
    Guard g(lock_);
    return taskToFinish_;
}

void KVRMediaRenderer::setTaskToFinish(qint32 taskType)
{
    // -1 means no outcome is awaited; checkTaskAccomplished compares the transport state against
    // this value on each evaluation.
    Guard g(lock_);
    taskToFinish_ = taskType;
}

qint32 KVRMediaRenderer::lastError() const
{
    Guard g(lock_);
    return lastError_;
}

qint32 KVRMediaRenderer::retryCount() const
{
    Guard g(lock_);
    return retryCount_;
}

bool KVRMediaRenderer::proxyTimerStarted() const
{
    Guard g(lock_);
    return proxyTimerStarted_;
}

bool KVRMediaRenderer::shouldStopHLSPlayback() const
{
    Guard g(lock_);
    return shouldStopHLSPlayback_;
}

void KVRMediaRenderer::hideModalLoadingView()
{
    // Called when playback starts, stops, or fails for good after the retries run out.
    KVRModalOverlayHook::hideModalLoadingView();
}
