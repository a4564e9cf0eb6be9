/*
 * Sends Stop to the television and closes every HLS relay context at once, without waiting; only
 * the Stop reply ends the task.
 */
#include "KVRDLNA/renderer/tasks/KVRStopTask.h"

#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"
#include "KVRDLNA/renderer/tasks/KVRTaskRenderer.h"

void KVRStopTask::start()
{
    KVRMediaRendererTask::start();
    auto r = renderer();
    if (!r) return;
    nextStep();
    r->stop(self());
    KVRLocalStreams::shared()->closeHLSContexts();
}

void KVRStopTask::onStopResult()
{
    stopActionResponseTimer();
    if (!acceptsResults()) return;
    finishTask();
}
