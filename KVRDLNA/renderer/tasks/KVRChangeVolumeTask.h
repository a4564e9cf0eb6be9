#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Sets the volume (0..1 of the television's range), then reads the mute state back: setting a volume takes the mute off.
class KVRChangeVolumeTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeVolume; }
    void start() override;
    void onSetVolumeResult() override;
    void onGetMuteResult(bool mute) override;

    float targetVolume() const { return targetVolume_; }
    void setTargetVolume(float volume) { targetVolume_ = volume; }

private:
    float targetVolume_ = 0;
};
