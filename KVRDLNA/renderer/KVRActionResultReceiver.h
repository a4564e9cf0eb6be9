#pragma once

#include <QString>
#include <QStringList>

#include <QtGlobal>

// What the UPnP control-point bridge sees of a renderer task: the task that
// sent an action travels with it and receives its result, its error or its
// time-out. The bridge calls these on the UPnP library thread; an
// implementation defers anything that touches the task queue to the main
// thread. The bridge keeps the receiver alive (shared ownership) until the
// action's answer has been delivered, so a late answer never reaches freed
// memory; a receiver that no longer cares says so through isValid().
class KVRActionResultReceiver {
public:
    virtual ~KVRActionResultReceiver() = default;

    // Task type codes: 0 polling (no receiver counts as 0), 1 playback, ...
    virtual qint32 taskType() const = 0;
    virtual bool isValid() const = 0;
    // For logs: "<ClassName: 0x..., valid|INVALID>".
    virtual QString description() const = 0;
    // A workaround of the task's renderer ("VolumeZeroFail" for SetVolume).
    virtual bool rendererHasWorkaround(const QString& name) const { return false; }

    // Error entries.
    virtual void handleTimeout() = 0;                                              // library time-out (-20014)
    virtual void handleErrorDescription(qint32 code, const QString& description) = 0; // UPnP fault or failure
    virtual void handleActionResponseErrorDescription(qint32 code, const QString& description) = 0;
    virtual void handleTaskInvalid() = 0; // an answer arrived for an invalid task

    // Results; empty unless a task cares.
    virtual void onSetAVTransportURIResult() {}
    virtual void onPlayResult() {}
    virtual void onStopResult() {}
    virtual void onPauseResult() {}
    virtual void onSeekResult() {}
    virtual void onGetCurrentTransportActionsResult() {}
    virtual void onGetTransportInfoResultStatusPlaybackSpeed(const QString& state, const QString& status,
                                                             qint32 speed) {}
    virtual void onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(
        qint32 track, const QString& trackURI, const QString& trackMetadata, double trackDuration,
        double trackPosition) {}
    virtual void onGetMediaInfoResultCurrentURICurrentMetadata(const QString& currentURI,
                                                              const QString& currentMetadata) {}
    virtual void onGetProtocolInfoResultSourcesSinks(const QStringList& sources, const QStringList& sinks) {}
    virtual void onSetVolumeResult() {}
    virtual void onSetMuteResult() {}
    virtual void onGetVolumeResult(float volume) {}
    virtual void onGetMuteResult(bool mute) {}
};
