#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// Transport state codes of a renderer.
enum KVRRendererTransportState : qint32 {
    KVRTransportStatePlaying = 0,
    KVRTransportStatePaused = 1,
    KVRTransportStateStopped = 2,
    KVRTransportStateTransitioning = 3,
    KVRTransportStateNoMediaPresent = 4,
    KVRTransportStateBuffering = 5,
};

// Transport status codes of a renderer.
enum KVRRendererTransportStatus : qint32 {
    KVRTransportStatusOK = 0,
    KVRTransportStatusErrorOccurred = 1,
    KVRTransportStatusMediaEnd = 2,
    KVRTransportStatusURI = 3,
    KVRTransportStatusPrepare = 4,
};

// Transport action bits.
enum KVRRendererTransportAction : qint32 {
    KVRTransportActionPlay = 1,
    KVRTransportActionPause = 2,
    KVRTransportActionStop = 4,
    KVRTransportActionSeek = 8,
    KVRTransportActionPrevious = 16,
    KVRTransportActionNext = 32,
};

struct DevicePositionInfo {
    qint64 currentTrack = 0;
    QString trackURI = QStringLiteral("");
    QString trackMetadata = QStringLiteral("");
    double trackDuration = 0;
    double trackPosition = 0;
};

struct DeviceTransportInfo {
    qint32 transportState = KVRTransportStateNoMediaPresent;
    qint32 transportStatus = KVRTransportStatusOK;
    qint64 playbackSpeed = 0;
};

// What the program last learned about one television's AV transport. The
// polling task fills it once per cycle inside a transaction (beginUpdates,
// the feeders, then endUpdates or abortUpdates); only endUpdates makes the
// new values visible, all at once, and records which of them changed.
//
// Every reader and writer takes the object's lock, so a reader on any thread
// sees either the whole previous commit or the whole new one; strings are
// returned as copies.
//
// A feeder called outside a transaction throws
// KVRInternalInconsistencyException. Code that feeds the state from inside a
// C library callback must go through callFromCallback, which never lets an
// exception leave.
class KVRRendererDeviceState : public std::enable_shared_from_this<KVRRendererDeviceState> {
public:
    KVRRendererDeviceState() = default;
    KVRRendererDeviceState(const KVRRendererDeviceState&) = delete;
    KVRRendererDeviceState& operator=(const KVRRendererDeviceState&) = delete;

    // Code tables.
    static qint32 transportStateForString(const QString& text);
    static qint32 transportStatusForString(const QString& text);
    static qint32 transportActionsForString(const QString& text);
    static QString nameForTransportState(qint32 state);

    // Transaction.
    void beginUpdates();
    void didReceiveTransportInfoTransportStatusPlaybackSpeed(const QString& transportState,
                                                            const QString& transportStatus, qint64 playbackSpeed);
    void didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(qint64 currentTrack,
                                                                              const QString& trackURI,
                                                                              const QString& trackMetadata,
                                                                              double trackDuration,
                                                                              double trackPosition);
    void didReceiveTransportActions(const QString& actions);
    void endUpdates();
    void abortUpdates();
    // Closes the transaction without committing; posts the notification
    // (object: a weak pointer to this state) when the name is not empty.
    void endUpdatesWithNotification(const QString& notificationName);

    // Runs the block and swallows any exception it raises, logging it.
    // Returns false when the block raised.
    static bool callFromCallback(const std::function<void()>& block) noexcept;

    // Committed values.
    qint64 currentTrack() const;
    QString trackURI() const;
    QString trackMetadata() const;
    double trackDuration() const;
    double trackPosition() const;
    qint32 transportState() const;
    qint32 transportStatus() const;
    qint64 playbackSpeed() const;
    QString transportStateString() const;
    // The committed status text exactly as the television sent it.
    QString transportStatusString() const;
    qint32 transportActions() const;

    bool isUpdating() const;
    bool trackURIChanged() const;
    bool transportStateChanged() const;
    bool transportStatusChanged() const;

    bool isBuffering() const;
    void setIsBuffering(bool buffering);

private:
    void checkUpdating() const;

    mutable std::recursive_mutex lock_;
    DevicePositionInfo currentPositionInfo_;
    DeviceTransportInfo currentTransportInfo_;
    DevicePositionInfo tempPositionInfo_;
    DeviceTransportInfo tempTransportInfo_;
    bool isUpdating_ = false;
    bool isBuffering_ = false;
    bool trackURIChanged_ = false;
    bool transportStateChanged_ = false;
    bool transportStatusChanged_ = false;
    qint32 transportActions_ = KVRTransportActionPlay;
    qint32 tempTransportActions_ = KVRTransportActionPlay;
    QString transportState_;
    QString transportStatus_;
    QString tempTransportState_;
    QString tempTransportStatus_;
};
