/*
 * Declares the initialization task, whose private steps run in a fixed order (volume, then mute,
 * then end), each one advanced by an overridden result callback.
 */
#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Reads volume and mute once after a television was selected.
class KVRInitializationTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeInit; }
    void start() override;
    void onGetVolumeResult(float volume) override;
    void onGetMuteResult(bool mute) override;
    void onGetProtocolInfoResultSourcesSinks(const QStringList& sources, const QStringList& sinks) override;

private:
    void readVolume();
    void readMute();
    void end();
};
