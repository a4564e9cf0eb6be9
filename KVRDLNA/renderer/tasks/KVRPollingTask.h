#pragma once

#include "KVRDLNA/renderer/tasks/KVRMediaRendererTask.h"

#include <optional>

// Reads the television's transport and rendering-control state in one
// polling cycle (GetTransportInfo, [GetMediaInfo,] GetPositionInfo,
// GetVolume, GetMute) and commits it to the renderer's device state in one
// transaction. An invalidated cycle ends at its next result and commits
// nothing. The manager reuses it for every cycle (clear, then start).
class KVRPollingTask final : public KVRMediaRendererTask {
public:
    using KVRMediaRendererTask::KVRMediaRendererTask;

    qint32 taskType() const override { return KVRTaskTypeUpdate; }
    void start() override;
    // The cycle relies on the UPnP library's own time-out.
    void actionResponseTimeout() override {}
    // An invalidated cycle commits nothing.
    void handleTaskInvalid() override;

    void onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status,
                                                     qint32 speed) override;
    void onGetMediaInfoResultCurrentURICurrentMetadata(const QString& currentURI,
                                                      const QString& currentMetadata) override;
    void onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(qint32 track, const QString& trackURI,
                                                                                const QString& trackMetadata,
                                                                                double trackDuration,
                                                                                double trackPosition) override;
    void onGetVolumeResult(float volume) override;
    void onGetMuteResult(bool mute) override;

private:
    void abortCycle();
    // The start of a reply that moves the cycle on: stops the reply timer,
    // ignores a late reply and aborts the cycle of a task no longer valid.
    // Returns the renderer to go on with, or null when there is nothing to do.
    std::shared_ptr<KVRTaskRenderer> rendererForReply();
    void commitCycle();
    void notifyUpdateEnd();

    std::optional<QString> mediaInfoURI_;
    std::optional<QString> mediaInfoMetadata_;
};
