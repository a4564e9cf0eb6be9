#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Seeks to a position (seconds from the start of the track).
class KVRSeekTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeSeek; }
    void start() override;
    void onSeekResult() override;

    double seekPosition() const { return seekPosition_; }
    void setSeekPosition(double seconds) { seekPosition_ = seconds; }

private:
    double seekPosition_ = 0;
};
