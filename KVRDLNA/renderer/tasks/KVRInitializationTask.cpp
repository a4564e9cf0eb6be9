/*
 * Chains readVolume, readMute and end. Each read sends its action only when the device supports
 * it, and either the action's result callback or the skip moves on to the next step. end marks the
 * actions as sent, posts a rendering-control update and finishes the task.
 */
#include "KVRDLNA/renderer/tasks/KVRInitializationTask.h"

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRInitializationTask::start()
{
    KVRMediaRendererTask::start();
    readVolume();
}

void KVRInitializationTask::readVolume()
{
    auto r = renderer();
    if (!r) return;
    auto device = r->rendererDevice();
    if (device && device->canControlVolume()) {
        nextStep();
        r->getVolume(self());
        return;
    }
    readMute();
}

void KVRInitializationTask::readMute()
{
    auto r = renderer();
    if (!r) return;
    // requestMuteIfSupported returns false when the device cannot mute, so the task ends without
    // waiting for an answer.
    if (requestMuteIfSupported(*r)) return;
    end();
}

void KVRInitializationTask::end()
{
    actionsSent();
    if (auto r = renderer()) r->postRenderingControlUpdateNotification();
    finishTask();
}

void KVRInitializationTask::onGetVolumeResult(float volume)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (auto r = renderer()) r->updateVolumeState(volume);
    readMute();
}

void KVRInitializationTask::onGetMuteResult(bool mute)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (auto r = renderer()) r->updateMuteState(mute);
    end();
}

// The sink and source lists are ignored; the answer only moves the chain on to the volume read.
void KVRInitializationTask::onGetProtocolInfoResultSourcesSinks(const QStringList&, const QStringList&)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    readVolume();
}
