/*
 * Runs one polling cycle as a chain of replies. start asks for the transport info, and each reply
 * sends the next request. Media info is requested only with the
 * KVRWorkaroundUseGetMediaInfoMetadata workaround, and mute only when requestMuteIfSupported sends
 * it; the last reply commits. The transport-info reply opens an update transaction on the
 * renderer's device state, which commitCycle ends and abortCycle aborts. Media-info values are
 * kept under lock_ between replies and take the place of the position reply's track URI and
 * metadata.
 */
#include "KVRDLNA/renderer/tasks/KVRPollingTask.h"

#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/tasks/KVRTaskManager.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"
#include "platform/dispatch/Scheduler.h"

void KVRPollingTask::start()
{
    KVRMediaRendererTask::start();
    {
        std::lock_guard l(lock_);
        // The task object is reused for every cycle, so values from an earlier cycle are cleared
        // here and cannot leak into this one.
        mediaInfoURI_.reset();
        mediaInfoMetadata_.reset();
    }
    auto r = renderer();
    if (!r) return;
    nextStep();
    r->getTransportInfo(self());
}

void KVRPollingTask::abortCycle()
{
    if (auto r = renderer()) {
        // Aborting undoes the transaction opened at the transport-info reply, and the task then
        // finishes without a commit.
        if (auto state = r->state()) state->abortUpdates();
    }
    finishTask();
}

void KVRPollingTask::handleTaskInvalid()
{
    stopActionResponseTimer();
    abortCycle();
}

std::shared_ptr<KVRTaskRenderer> KVRPollingTask::rendererForReply()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return nullptr;
    if (!isValid()) {
        abortCycle();
        return nullptr;
    }
    return renderer();
}

void KVRPollingTask::onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status,
                                                                 qint32 speed)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    auto r = renderer();
    if (!r) return;
    if (auto s = r->state()) {
        // The transport info is applied inside the transaction even when the task was invalidated
        // meanwhile; the abortCycle call right after then aborts that transaction.
        KVRRendererDeviceState::callFromCallback([&] {
            s->beginUpdates();
            s->didReceiveTransportInfoTransportStatusPlaybackSpeed(state, status, speed);
        });
    }
    if (!isValid()) {
        abortCycle();
        return;
    }
    nextStep();
    // With the workaround, the media info is fetched first, and its URI and metadata are used for
    // the position update.
    if (r->isWorkaroundEnabled(KVRWorkaroundUseGetMediaInfoMetadata))
        r->getMediaInfo(self());
    else
        r->getPositionInfo(self());
}

void KVRPollingTask::onGetMediaInfoResultCurrentURICurrentMetadata(const QString& currentURI,
                                                                  const QString& currentMetadata)
{
    auto r = rendererForReply();
    if (!r) return;
    {
        std::lock_guard l(lock_);
        mediaInfoURI_ = currentURI;
        mediaInfoMetadata_ = currentMetadata;
    }
    nextStep();
    r->getPositionInfo(self());
}

void KVRPollingTask::onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(
    qint32 track, const QString& trackURI, const QString& trackMetadata, double trackDuration, double trackPosition)
{
    auto r = rendererForReply();
    if (!r) return;
    nextStep();
    QString uri = trackURI;
    QString metadata = trackMetadata;
    {
        std::lock_guard l(lock_);
        // Both values must have arrived in this cycle; otherwise the position reply's own track
        // URI and metadata are used.
        if (mediaInfoURI_ && mediaInfoMetadata_) {
            uri = *mediaInfoURI_;
            metadata = *mediaInfoMetadata_;
        }
    }
    if (auto s = r->state()) {
        KVRRendererDeviceState::callFromCallback([&] {
            s->didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(track, uri, metadata,
                                                                                    trackDuration, trackPosition);
        });
    }
    r->getVolume(self());
}

void KVRPollingTask::onGetVolumeResult(float volume)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    auto r = renderer();
    if (!r) return;
    // The volume is stored on the renderer before the validity check, so it is kept even for an
    // aborted cycle.
    r->updateVolumeState(volume);
    if (!isValid()) {
        abortCycle();
        return;
    }
    // When a mute query is sent, its reply commits the cycle instead.
    if (requestMuteIfSupported(*r)) return;
    commitCycle();
}

void KVRPollingTask::onGetMuteResult(bool mute)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    actionsSent();
    if (!isValid()) {
        abortCycle();
        return;
    }
    auto r = renderer();
    if (!r) return;
    if (mute != r->mute()) r->updateMuteState(mute);
    commitCycle();
}

void KVRPollingTask::commitCycle()
{
    auto r = renderer();
    if (!r) return;
    if (auto s = r->state()) KVRRendererDeviceState::callFromCallback([&] { s->endUpdates(); });
    r->postRenderingControlUpdateNotification();
    std::weak_ptr<KVRMediaRendererTask> weak = weak_from_this();
    // notifyUpdateEnd runs later on the scheduler, after the rendering-control notification; the
    // weak pointer skips it if the task is gone.
    scheduler().post([weak] {
        if (auto task = weak.lock()) static_cast<KVRPollingTask&>(*task).notifyUpdateEnd();
    });
}

void KVRPollingTask::notifyUpdateEnd()
{
    if (isValid()) {
        // Only a still-valid cycle reports the update, but the task finishes either way.
        if (auto r = renderer()) r->didUpdateRendererState();
    }
    finishTask();
}
