/*
 * Toggles mute in two actions: the read result sends the opposite value, and the set result ends
 * the task.
 */
#include "KVRDLNA/renderer/tasks/KVRToggleMuteTask.h"

#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRToggleMuteTask::start()
{
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    // When no mute request is made, the task finishes as if the set had answered.
    if (requestMuteIfSupported(*r)) return;
    onSetMuteResult();
}

void KVRToggleMuteTask::onGetMuteResult(bool mute)
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    if (auto r = renderer()) r->setMuteMute(self(), !mute);
}

void KVRToggleMuteTask::onSetMuteResult()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    actionsSent();
    finishTask();
}
