/*
 * Sends one Seek action to the stored position and, on its reply, marks the actions sent and
 * finishes the task.
 */
#include "KVRDLNA/renderer/tasks/KVRSeekTask.h"

#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRSeekTask::start()
{
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    nextStep();
    r->seekPosition(self(), seekPosition_);
}

void KVRSeekTask::onSeekResult()
{
    if (!acceptsResults()) return;
    actionsSent();
    finishTask();
}
