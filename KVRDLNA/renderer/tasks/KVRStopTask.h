#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Stops the television and closes the HLS relay contexts. Its end starts no polling cycle.
class KVRStopTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeStop; }
    void start() override;
    void onStopResult() override;
};
