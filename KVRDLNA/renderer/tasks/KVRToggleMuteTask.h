#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

// Reads the mute state and sets the opposite.
class KVRToggleMuteTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeMute; }
    void start() override;
    void onGetMuteResult(bool mute) override;
    void onSetMuteResult() override;
};
