/*
 * Declares the pause toggle task; both action results finish it the same way.
 */
#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Pauses a playing television, otherwise sends Play.
class KVRTogglePauseTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    // Counts as the pause type for the manager's type-based removal and lookup.
    qint32 taskType() const override { return KVRTaskTypePause; }
    void start() override;
    void onPauseResult() override;
    void onPlayResult() override;
};
