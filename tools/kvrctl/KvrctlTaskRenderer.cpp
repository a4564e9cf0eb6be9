/*
 * Acts as the renderer for a task manager inside kvrctl. create() copies the device's alias,
 * sequences, workarounds, timeouts and key-value settings from the capabilities manager. It then
 * makes the task manager on the main-thread scheduler and starts its polling task. Each action
 * method records the action on its task and sends it through the shared KVRUPnPActionSender to the
 * device's UDN; the transport commands also print an action line. didUpdateRendererState derives
 * the current item and the state reports from the state object. The mutex guards the item, URI and
 * task-to-finish fields.
 */
#include "tools/kvrctl/KvrctlTaskRenderer.h"

#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Scheduler.h"
#include "tools/kvrctl/KvrctlUPnP.h"

#include <QDateTime>

namespace {

// Seconds since the epoch with three decimal places, so 12345 ms prints as 12.345.
QString wallClock() { return QString::number(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 'f', 3); }

}  // namespace

KvrctlTaskRenderer::KvrctlTaskRenderer(KVRUPnPActionSender& sender, const KVRRendererDevicePtr& device, Report report)
    : sender_(sender), device_(device), report_(std::move(report))
{
}

std::shared_ptr<KvrctlTaskRenderer> KvrctlTaskRenderer::create(KVRUPnPActionSender& sender,
                                                               const KVRRendererDevicePtr& device, Report report)
{
    // The renderer is owned by a shared_ptr from the start, which shared_from_this() in
    // didUpdateRendererState needs.
    std::shared_ptr<KvrctlTaskRenderer> r(new KvrctlTaskRenderer(sender, device, std::move(report)));
    auto& caps = KVRRendererCapabilitiesManager::defaultManager();
    r->udn_ = device->uuid();
    // An empty string when the device has no alias.
    r->alias_ = caps.aliasForRendererDevice(device.get()).value_or(QString());
    r->sequences_ = caps.getSequencesForDevice(device.get());
    r->workarounds_ = caps.getWorkaroundsForDevice(device.get());
    r->timeouts_ = caps.getResponseTimeoutsForDevice(device.get());
    r->keyValueSettings_ = caps.keyValueSettingsForDevice(device.get());
    r->state_ = std::make_shared<KVRRendererDeviceState>();
    // The manager is made only after every field above is set, since it receives r and its polling
    // task starts at once.
    r->manager_ = KVRTaskManager::create(r, MainThreadScheduler::shared());
    r->manager_->initPollingTask();
    return r;
}

bool KvrctlTaskRenderer::isWorkaroundEnabled(const QString& name) const
{
    // With no workaround list, every workaround is off.
    return workarounds_ && workarounds_->isWorkaroundEnabled(name);
}

std::optional<QVariant> KvrctlTaskRenderer::valueForKeyValueSetting(const QString& key) const
{
    // Returns nullopt both when there are no settings and when the key is absent.
    if (!keyValueSettings_ || !keyValueSettings_->contains(key)) return std::nullopt;
    return keyValueSettings_->value(key);
}

double KvrctlTaskRenderer::timeoutForAction(qint32 action) const
{
    // Actions without device-specific timeouts use the defaults.
    return timeouts_ ? timeouts_->timeoutForAction(action) : KVRRendererUPnPActions::defaultTimeoutForAction(action);
}

KVRMediaItemPtr KvrctlTaskRenderer::currentMediaItem() const
{
    std::lock_guard l(mutex_);
    return currentItem_;
}

KVRMediaItemPtr KvrctlTaskRenderer::lastRequestedMediaItem() const
{
    std::lock_guard l(mutex_);
    return lastRequestedItem_;
}

void KvrctlTaskRenderer::setLastRequestedMediaItem(const KVRMediaItemPtr& item)
{
    std::lock_guard l(mutex_);
    lastRequestedItem_ = item;
}

void KvrctlTaskRenderer::setLastRequestedURI(const QString& uri)
{
    std::lock_guard l(mutex_);
    lastRequestedURI_ = uri;
}

qint32 KvrctlTaskRenderer::taskToFinish() const
{
    std::lock_guard l(mutex_);
    return taskToFinish_;
}

void KvrctlTaskRenderer::setTaskToFinish(qint32 type)
{
    std::lock_guard l(mutex_);
    taskToFinish_ = type;
}

void KvrctlTaskRenderer::didUpdateRendererState()
{
    using KvrctlUPnP::Field;
    // A change of transport state or status always forces a report.
    bool changed = state_->transportStateChanged() || state_->transportStatusChanged();
    {
        std::lock_guard l(mutex_);
        // The item last asked for is the current one whenever the set plays
        // its URI (also when it asked for the URI the set already had).
        const QString uri = state_->trackURI();
        // Suppose the last request was for URI u. If the set reports u, the requested item becomes
        // current even without a URI change. If it reports v with trackURIChanged, the current
        // item is cleared. If it reports v without that flag, the current item is kept.
        if (!uri.isEmpty() && uri == lastRequestedURI_)
            currentItem_ = lastRequestedItem_;
        else if (state_->trackURIChanged())
            currentItem_ = nullptr;
        // While the transport plays, a task-to-finish of 1 or 4 becomes 8; other values are kept.
        if (state_->transportState() == KVRTransportStatePlaying && (taskToFinish_ == 1 || taskToFinish_ == 4))
            taskToFinish_ = 8;
        const qint64 now = qint64(Clock::monotonicNanoseconds());
        // Reports at least once a second while updates arrive. After a report at 0 ns, an update
        // at 1.2e9 ns reports and moves the mark. An update at 1.5e9 ns then reports only on a
        // state or status change.
        if (now - lastPositionReportNs_ >= 1'000'000'000LL) changed = true;
        if (changed) lastPositionReportNs_ = now;
    }
    // The report is built after the lock is released.
    if (changed) {
        report_(KvrctlUPnP::jsonLine({{"event", "state"},
                                      {"wall", wallClock(), true},
                                      {"state", state_->transportStateString()},
                                      {"status", state_->transportStatusString()},
                                      {"trackURI", state_->trackURI()},
                                      {"position", QString::number(state_->trackPosition(), 'f', 3), true}}));
    }
    // Posted on every update, reported or not, with this renderer as the object.
    KVRNotifications::PostWithObjectPostNow(KVR_DEVICE_STATE_CHANGED,
                                            std::shared_ptr<KVRTaskRenderer>(shared_from_this()), true);
}

void KvrctlTaskRenderer::timeoutError(const TaskPtr& task)
{
    report_(KvrctlUPnP::jsonLine({{"event", "timeoutError"},
                                  {"wall", wallClock(), true},
                                  {"action", task->lastActionSent()},
                                  {"taskType", KVRMediaRendererTask::taskTypeString(task->taskType())}}));
}

void KvrctlTaskRenderer::forwardErrorToEnclosingApp(qint32 code)
{
    report_(KvrctlUPnP::jsonLine({{"event", "playbackFailed"}, {"wall", wallClock(), true},
                                  {"code", QString::number(code), true}}));
}

void KvrctlTaskRenderer::finished()
{
    report_(KvrctlUPnP::jsonLine({{"event", "finished"}}));
}

void KvrctlTaskRenderer::reportAction(const TaskPtr& task)
{
    report_(KvrctlUPnP::jsonLine({{"event", "action"},
                                  {"wall", wallClock(), true},
                                  {"taskType", KVRMediaRendererTask::taskTypeString(task->taskType())},
                                  {"name", task->lastActionSent().section(QLatin1Char(':'), 0, 0)}}));
}

void KvrctlTaskRenderer::setAVTransportURIUriMetadata(const TaskPtr& task, const QString& uri, const QString& metadata)
{
    // The action info carries both the URI and the metadata.
    task->setNextActionInfo(KVRUPnPActionSetAVTransportURI, QStringLiteral("%1 metadata:%2").arg(uri, metadata));
    reportAction(task);
    sender_.sendSetAVTransportURI(udn_, uri, metadata, task);
}

void KvrctlTaskRenderer::play(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionPlay, std::nullopt);
    reportAction(task);
    sender_.sendPlay(udn_, task);
}

void KvrctlTaskRenderer::stop(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionStop, std::nullopt);
    reportAction(task);
    sender_.sendStop(udn_, task);
}

void KvrctlTaskRenderer::pause(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionPause, std::nullopt);
    reportAction(task);
    sender_.sendPause(udn_, task);
}

void KvrctlTaskRenderer::seekPosition(const TaskPtr& task, double seconds)
{
    task->setNextActionInfo(KVRUPnPActionSeek, std::nullopt);
    reportAction(task);
    sender_.sendSeek(udn_, seconds, task);
}

void KvrctlTaskRenderer::getCurrentTransportActions(const TaskPtr& task)
{
    // Only records the action on the task; nothing is sent or reported here.
    task->setNextActionInfo(KVRUPnPActionGetCurrentTransportActions, std::nullopt);
}

void KvrctlTaskRenderer::getTransportInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetTransportInfo, std::nullopt);
    // Query actions are sent without an action line.
    sender_.sendGetTransportInfo(udn_, task);
}

void KvrctlTaskRenderer::getPositionInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetPositionInfo, std::nullopt);
    sender_.sendGetPositionInfo(udn_, task);
}

void KvrctlTaskRenderer::getMediaInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetMediaInfo, std::nullopt);
    sender_.sendGetMediaInfo(udn_, task);
}

void KvrctlTaskRenderer::setVolumeVolume(const TaskPtr& task, float volume)
{
    task->setNextActionInfo(KVRUPnPActionSetVolume, QString::number(volume, 'f', 6));
    // When the sender refuses, the device is marked as unable to control volume. The response
    // timer is stopped and the task gets its result at once, so no timeout follows.
    if (!sender_.sendSetVolume(udn_, volume, task)) {
        device_->setCanControlVolume(false);
        task->stopActionResponseTimer();
        task->onSetVolumeResult();
    }
}

void KvrctlTaskRenderer::setMuteMute(const TaskPtr& task, bool m)
{
    task->setNextActionInfo(KVRUPnPActionSetMute, m ? QStringLiteral("ON") : QStringLiteral("OFF"));
    // mute_ takes the requested value before the send and keeps it even when the send is refused.
    mute_ = m;
    if (!sender_.sendSetMute(udn_, m, task)) {
        device_->setCanMute(false);
        task->stopActionResponseTimer();
        task->onSetMuteResult();
    }
}

void KvrctlTaskRenderer::getVolume(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetVolume, std::nullopt);
    if (!sender_.sendGetVolume(udn_, task)) {
        device_->setCanControlVolume(false);
        task->stopActionResponseTimer();
        // A refused GetVolume hands the task a volume of 0.
        task->onGetVolumeResult(0);
    }
}

void KvrctlTaskRenderer::getMute(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetMute, std::nullopt);
    if (!sender_.sendGetMute(udn_, task)) {
        device_->setCanMute(false);
        task->stopActionResponseTimer();
        // A refused GetMute hands the task "not muted".
        task->onGetMuteResult(false);
    }
}

void KvrctlTaskRenderer::getProtocolInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetProtocolInfo, std::nullopt);
    sender_.sendGetProtocolInfo(udn_, task);
}
