/*
 * Sends SetVolume only when the device can control volume, otherwise going straight to the result
 * step. Either way it then asks for the mute state, stores it, marks its actions as sent and
 * finishes.
 */
#include "KVRDLNA/renderer/tasks/KVRChangeVolumeTask.h"

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRChangeVolumeTask::start()
{
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    auto device = r->rendererDevice();
    if (device && device->canControlVolume()) {
        nextStep();
        r->setVolumeVolume(self(), targetVolume_);
        return;
    }
    onSetVolumeResult();
}

void KVRChangeVolumeTask::onSetVolumeResult()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (auto r = renderer()) r->getMute(self());
}

void KVRChangeVolumeTask::onGetMuteResult(bool mute)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    // When the renderer has this mute workaround enabled, the reported value is kept; otherwise
    // mute is stored as off, since setting a volume clears it.
    if (auto r = renderer()) r->updateMuteState(r->isWorkaroundEnabled(KVRWorkaroundMuteNotOffSonyTV) ? mute : false);
    actionsSent();
    finishTask();
}
