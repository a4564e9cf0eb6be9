/*
 * Implements the task engine's renderer over a FakeTelevision. create builds the device, its state
 * and the sequences before the task manager, then starts polling. Each action sender writes the
 * action's description onto the task and forwards the call to the television under this renderer's
 * udn. didUpdateRendererState picks the current item from the polled state and posts the change
 * notification. The volume and mute senders handle a television that refuses the call: they clear
 * the device capability and answer the task themselves.
 */
#include "FakeRenderer.h"

#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"
#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

FakeRenderer::FakeRenderer(FakeTelevision& television, Model model)
    : television_(television), model_(std::move(model))
{
}

std::shared_ptr<FakeRenderer> FakeRenderer::create(Scheduler& scheduler, FakeTelevision& television, Model model,
                                                   const QString& udn)
{
    // The constructor is private, so std::make_shared cannot reach it; owning the object through a
    // shared_ptr from the start is also what lets shared_from_this work later.
    std::shared_ptr<FakeRenderer> r(new FakeRenderer(television, std::move(model)));
    r->udn = udn;
    r->device_ = std::make_shared<KVRRendererDevice>(QStringLiteral("Living Room TV"), QStringLiteral("Model"),
                                                     QStringLiteral("1"), QStringLiteral("http://10.0.0.7:7676/desc.xml"),
                                                     udn, QString());
    // The device starts able to mute and control volume; the volume and mute senders clear these
    // flags when the television refuses a call.
    r->device_->setCanMute(true);
    r->device_->setCanControlVolume(true);
    r->device_->setNeedsProxy(false);
    r->state_ = std::make_shared<KVRRendererDeviceState>();
    r->sequences_ = std::make_shared<KVRRendererSequences>(r->model_.sequences, r->model_.descriptions);
    // The manager is created last and is handed this renderer, so every accessor already returns a
    // non-null device, state and sequences by then.
    r->manager_ = KVRTaskManager::create(r, scheduler);
    r->manager_->initPollingTask();
    return r;
}

std::optional<QVariant> FakeRenderer::valueForKeyValueSetting(const QString& key) const
{
    // The contains check tells a missing key (nullopt) apart from a key stored with an invalid
    // QVariant, which is returned as a value.
    if (!model_.keyValueSettings.contains(key)) return std::nullopt;
    return model_.keyValueSettings.value(key);
}

double FakeRenderer::timeoutForAction(qint32 action) const
{
    // No per-model override exists, so every action uses the engine's default timeout.
    return KVRRendererUPnPActions::defaultTimeoutForAction(action);
}

void FakeRenderer::setTaskToFinish(qint32 type)
{
    taskToFinish_ = type;
    // The history keeps every value, repeats included, while taskToFinish_ holds only the latest.
    taskToFinishHistory << type;
}

void FakeRenderer::didUpdateRendererState()
{
    // Counts every call, even one where nothing in the state changed.
    ++evaluations;
    // The current item is recomputed only when the track URI changed. If the television reports
    // the URI last requested, the requested item is reused as it is; otherwise it is rebuilt from
    // the track metadata, or cleared if there is none. An empty URI never matches, even when
    // lastRequestedURI is empty too.
    if (state_->trackURIChanged()) {
        const QString uri = state_->trackURI();
        if (!uri.isEmpty() && uri == lastRequestedURI)
            currentItem = lastRequestedItem;
        else if (!state_->trackMetadata().isEmpty())
            currentItem = KVRMediaItem::initWithMetadata(state_->trackMetadata());
        else
            currentItem = nullptr;
    }
    // Once playback is reported, a pending 1 becomes 8; this goes through setTaskToFinish, so the
    // change also appears in the history.
    if (state_->transportState() == KVRTransportStatePlaying && taskToFinish_ == 1) setTaskToFinish(8);
    // The object is sent as a KVRTaskRenderer pointer that shares ownership with this renderer.
    KVRNotifications::PostWithObjectPostNow(KVR_DEVICE_STATE_CHANGED,
                                            std::shared_ptr<KVRTaskRenderer>(shared_from_this()), true);
}

void FakeRenderer::setAVTransportURIUriMetadata(const TaskPtr& task, const QString& uri, const QString& metadata)
{
    task->setNextActionInfo(KVRUPnPActionSetAVTransportURI, QStringLiteral("%1 metadata:%2").arg(uri, metadata));
    television_.sendSetAVTransportURI(udn, uri, metadata, task);
}

void FakeRenderer::play(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionPlay, std::nullopt);
    television_.sendPlay(udn, task);
}

void FakeRenderer::stop(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionStop, std::nullopt);
    television_.sendStop(udn, task);
}

void FakeRenderer::pause(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionPause, std::nullopt);
    television_.sendPause(udn, task);
}

void FakeRenderer::seekPosition(const TaskPtr& task, double seconds)
{
    task->setNextActionInfo(KVRUPnPActionSeek, std::nullopt);
    television_.sendSeek(udn, seconds, task);
}

void FakeRenderer::getCurrentTransportActions(const TaskPtr& task)
{
    // Only the action is recorded; nothing is forwarded to the television.
    task->setNextActionInfo(KVRUPnPActionGetCurrentTransportActions, std::nullopt);
}

void FakeRenderer::getTransportInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetTransportInfo, std::nullopt);
    television_.sendGetTransportInfo(udn, task);
}

void FakeRenderer::getPositionInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetPositionInfo, std::nullopt);
    television_.sendGetPositionInfo(udn, task);
}

void FakeRenderer::getMediaInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetMediaInfo, std::nullopt);
    television_.sendGetMediaInfo(udn, task);
}

void FakeRenderer::setVolumeVolume(const TaskPtr& task, float v)
{
    // The volume is written with six decimals, so 0.5 becomes "0.500000".
    task->setNextActionInfo(KVRUPnPActionSetVolume, QString::number(v, 'f', 6));
    // A false return means the television refused: the timer is stopped so no timeout error
    // follows, and the task is answered at once.
    if (!television_.sendSetVolume(udn, v, task)) {
        device_->setCanControlVolume(false);
        task->stopActionResponseTimer();
        task->onSetVolumeResult();
    }
}

void FakeRenderer::setMuteMute(const TaskPtr& task, bool m)
{
    task->setNextActionInfo(KVRUPnPActionSetMute, m ? QStringLiteral("ON") : QStringLiteral("OFF"));
    // Set before sending, so mute() reports the requested value even when the television refuses.
    mute_ = m;
    if (!television_.sendSetMute(udn, m, task)) {
        device_->setCanMute(false);
        task->stopActionResponseTimer();
        task->onSetMuteResult();
    }
}

void FakeRenderer::getVolume(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetVolume, std::nullopt);
    if (!television_.sendGetVolume(udn, task)) {
        device_->setCanControlVolume(false);
        task->stopActionResponseTimer();
        // A refused read is answered with volume 0.
        task->onGetVolumeResult(0);
    }
}

void FakeRenderer::getMute(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetMute, std::nullopt);
    if (!television_.sendGetMute(udn, task)) {
        device_->setCanMute(false);
        task->stopActionResponseTimer();
        // A refused read is answered as not muted.
        task->onGetMuteResult(false);
    }
}

void FakeRenderer::getProtocolInfo(const TaskPtr& task)
{
    task->setNextActionInfo(KVRUPnPActionGetProtocolInfo, std::nullopt);
    television_.sendGetProtocolInfo(udn, task);
}
