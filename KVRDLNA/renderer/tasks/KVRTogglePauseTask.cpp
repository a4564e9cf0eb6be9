/*
 * Sends Pause to a television whose last known transport state is playing, and Play otherwise;
 * either result ends the task.
 */
#include "KVRDLNA/renderer/tasks/KVRTogglePauseTask.h"

#include "KVRDLNA/renderer/KVRRendererDeviceState.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRTogglePauseTask::start()
{
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    nextStep();
    auto state = r->state();
    // A missing state counts as not playing, so Play is sent.
    if (state && state->transportState() == KVRTransportStatePlaying)
        r->pause(self());
    else
        r->play(self());
}

void KVRTogglePauseTask::onPauseResult()
{
    if (!acceptsResults()) return;
    actionsSent();
    finishTask();
}

void KVRTogglePauseTask::onPlayResult()
{
    if (!acceptsResults()) return;
    actionsSent();
    finishTask();
}
