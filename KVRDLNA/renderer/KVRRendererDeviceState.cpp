/*
 * Holds a renderer's AV transport state in two layers: feeders write only the staged temp fields,
 * and endUpdates copies them into the committed fields and works out the change flags in one
 * locked step. The code tables turn the strings the television sends into the header's enum codes,
 * with a default for unknown text. Only the feeders check that a transaction is open; endUpdates,
 * abortUpdates and endUpdatesWithNotification just clear the flag. Staged values are never reset,
 * so whatever was fed before an abort, or in an earlier cycle, is committed by the next endUpdates
 * unless overwritten.
 */
#include "KVRDLNA/renderer/KVRRendererDeviceState.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KVRNotifications.h"
#include "KVRDLNA/renderer/KVRInternalInconsistencyException.h"

#include <QStringList>

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Replaces a string so that the old value is released by the inline
// destructor here rather than inside QString::operator=, so race detectors
// see the reference count's synchronisation with readers' copies.
void replace(QString& target, const QString& value)
{
    QString copy(value);
    target.swap(copy);
}

// Copies field by field so that both strings go through the swap-based replace above, while the
// numbers are plain assignments.
void replace(DevicePositionInfo& target, const DevicePositionInfo& value)
{
    target.currentTrack = value.currentTrack;
    replace(target.trackURI, value.trackURI);
    replace(target.trackMetadata, value.trackMetadata);
    target.trackDuration = value.trackDuration;
    target.trackPosition = value.trackPosition;
}

bool sameURI(const QString& a, const QString& b)
{
    // A missing URI never equals anything, not even another missing one.
    if (a.isNull() || b.isNull()) return false;
    return a == b;
}
}  // namespace

qint32 KVRRendererDeviceState::transportStateForString(const QString& text)
{
    // Matching is exact and case-sensitive; any other text, including an empty string, maps to
    // NoMediaPresent, so this table never yields Buffering.
    if (text == QLatin1String("PLAYING")) return KVRTransportStatePlaying;
    if (text == QLatin1String("PAUSED_PLAYBACK")) return KVRTransportStatePaused;
    if (text == QLatin1String("STOPPED")) return KVRTransportStateStopped;
    if (text == QLatin1String("TRANSITIONING")) return KVRTransportStateTransitioning;
    return KVRTransportStateNoMediaPresent;
}

qint32 KVRRendererDeviceState::transportStatusForString(const QString& text)
{
    // Unknown or empty text maps to OK.
    if (text == QLatin1String("ERROR_OCCURRED")) return KVRTransportStatusErrorOccurred;
    if (text == QLatin1String("STATUS_MEDIA_END")) return KVRTransportStatusMediaEnd;
    if (text == QLatin1String("URI")) return KVRTransportStatusURI;
    if (text == QLatin1String("PREPARE")) return KVRTransportStatusPrepare;
    return KVRTransportStatusOK;
}

qint32 KVRRendererDeviceState::transportActionsForString(const QString& text)
{
    qint32 bits = 0;
    // Splits on commas without trimming, so "Play,Stop,Seek" gives 1|4|8 = 13, but "Play, Pause"
    // gives only Play because " Pause" keeps its space. Unknown names add no bit, and an empty
    // string gives 0.
    for (const QString& element : text.split(QLatin1Char(','))) {
        if (element == QLatin1String("Play")) bits |= KVRTransportActionPlay;
        else if (element == QLatin1String("Pause")) bits |= KVRTransportActionPause;
        else if (element == QLatin1String("Stop")) bits |= KVRTransportActionStop;
        else if (element == QLatin1String("Seek")) bits |= KVRTransportActionSeek;
        else if (element == QLatin1String("Previous")) bits |= KVRTransportActionPrevious;
        else if (element == QLatin1String("Next")) bits |= KVRTransportActionNext;
    }
    return bits;
}

QString KVRRendererDeviceState::nameForTransportState(qint32 state)
{
    switch (state) {
    case KVRTransportStatePlaying: return QStringLiteral("PLAYING");
    // Paused is named "PAUSED", not the "PAUSED_PLAYBACK" that transportStateForString parses, so
    // the two tables do not round-trip for this state.
    case KVRTransportStatePaused: return QStringLiteral("PAUSED");
    case KVRTransportStateStopped: return QStringLiteral("STOPPED");
    case KVRTransportStateTransitioning: return QStringLiteral("TRANSITIONING");
    case KVRTransportStateNoMediaPresent: return QStringLiteral("NOMEDIAPRESENT");
    case KVRTransportStateBuffering: return QStringLiteral("BUFFERING");
    default: return QStringLiteral("None");
    }
}

void KVRRendererDeviceState::checkUpdating() const
{
    // The feeders call this while already holding the lock, so isUpdating_ is read under it.
    if (!isUpdating_)
        throw KVRInternalInconsistencyException(
            QStringLiteral("You must use the %1 method before updating data").arg(QStringLiteral("beginUpdates")));
}

void KVRRendererDeviceState::beginUpdates()
{
    Guard g(lock_);
    // Leaves the staged values as they are, so a feeder not called in this cycle lets the previous
    // cycle's values be committed again.
    isUpdating_ = true;
}

void KVRRendererDeviceState::didReceiveTransportInfoTransportStatusPlaybackSpeed(const QString& transportState,
                                                                                const QString& transportStatus,
                                                                                qint64 playbackSpeed)
{
    Guard g(lock_);
    // The check runs before any staged field is written, so a rejected call changes nothing; the
    // guard releases the lock as the exception leaves.
    checkUpdating();
    tempTransportInfo_.playbackSpeed = playbackSpeed;
    // Both the parsed code and the raw text are staged: after commit, transportStatusString
    // returns the raw status text, while transportStateString is rebuilt from the code.
    tempTransportInfo_.transportState = transportStateForString(transportState);
    tempTransportInfo_.transportStatus = transportStatusForString(transportStatus);
    replace(tempTransportState_, transportState);
    replace(tempTransportStatus_, transportStatus);
}

void KVRRendererDeviceState::didReceivePositionInfoTrackURITrackMetadataTrackDurationTrackPosition(
    qint64 currentTrack, const QString& trackURI, const QString& trackMetadata, double trackDuration,
    double trackPosition)
{
    Guard g(lock_);
    checkUpdating();
    tempPositionInfo_.currentTrack = currentTrack;
    replace(tempPositionInfo_.trackURI, trackURI);
    replace(tempPositionInfo_.trackMetadata, trackMetadata);
    tempPositionInfo_.trackDuration = trackDuration;
    tempPositionInfo_.trackPosition = trackPosition;
}

void KVRRendererDeviceState::didReceiveTransportActions(const QString& actions)
{
    Guard g(lock_);
    checkUpdating();
    tempTransportActions_ = transportActionsForString(actions);
}

void KVRRendererDeviceState::endUpdates()
{
    Guard g(lock_);
    // The flags compare staged against committed values before the copies below overwrite them.
    // Because sameURI never matches a null string, a null URI on either side always sets
    // trackURIChanged_; the default URIs are empty rather than null, so two defaults compare
    // equal. Only the URI, state and status set flags; speed, position and actions do not.
    trackURIChanged_ = !sameURI(currentPositionInfo_.trackURI, tempPositionInfo_.trackURI);
    transportStateChanged_ = currentTransportInfo_.transportState != tempTransportInfo_.transportState;
    transportStatusChanged_ = currentTransportInfo_.transportStatus != tempTransportInfo_.transportStatus;
    transportActions_ = tempTransportActions_;
    replace(transportState_, tempTransportState_);
    replace(transportStatus_, tempTransportStatus_);
    replace(currentPositionInfo_, tempPositionInfo_);
    currentTransportInfo_ = tempTransportInfo_;
    // Commits even when no transaction was opened, because isUpdating_ is not checked here.
    isUpdating_ = false;
}

void KVRRendererDeviceState::abortUpdates()
{
    Guard g(lock_);
    // Closes the transaction only; the staged values remain and the change flags keep their last
    // values.
    isUpdating_ = false;
}

void KVRRendererDeviceState::endUpdatesWithNotification(const QString& notificationName)
{
    {
        Guard g(lock_);
        // The lock is dropped before posting, so the notification is not sent while holding it; as
        // with abortUpdates, nothing is committed.
        isUpdating_ = false;
    }
    // weak_from_this yields an empty weak pointer when this state is not owned by a shared_ptr.
    if (!notificationName.isEmpty())
        KVRNotifications::PostWithObjectPostNow(notificationName, weak_from_this(), true);
}

bool KVRRendererDeviceState::callFromCallback(const std::function<void()>& block) noexcept
{
    try {
        // A null block counts as success.
        if (block) block();
        return true;
    } catch (const KVRInternalInconsistencyException& e) {
        KVRLogWithSender(KVRSender("KVRRendererDeviceState"),
                         QStringLiteral("%1: %2").arg(QLatin1String(KVRInternalInconsistencyException::name()),
                                                      e.reason()));
    } catch (const std::exception& e) {
        KVRLogWithSender(KVRSender("KVRRendererDeviceState"), QString::fromUtf8(e.what()));
    } catch (...) {
        KVRLogWithSender(KVRSender("KVRRendererDeviceState"), QStringLiteral("Unknown exception"));
    }
    return false;
}

// Getters read only committed fields, so values fed during an open transaction stay invisible
// until endUpdates.
qint64 KVRRendererDeviceState::currentTrack() const { Guard g(lock_); return currentPositionInfo_.currentTrack; }
QString KVRRendererDeviceState::trackURI() const { Guard g(lock_); return currentPositionInfo_.trackURI; }
QString KVRRendererDeviceState::trackMetadata() const { Guard g(lock_); return currentPositionInfo_.trackMetadata; }
double KVRRendererDeviceState::trackDuration() const { Guard g(lock_); return currentPositionInfo_.trackDuration; }
double KVRRendererDeviceState::trackPosition() const { Guard g(lock_); return currentPositionInfo_.trackPosition; }
qint32 KVRRendererDeviceState::transportState() const { Guard g(lock_); return currentTransportInfo_.transportState; }
qint32 KVRRendererDeviceState::transportStatus() const { Guard g(lock_); return currentTransportInfo_.transportStatus; }
qint64 KVRRendererDeviceState::playbackSpeed() const { Guard g(lock_); return currentTransportInfo_.playbackSpeed; }

QString KVRRendererDeviceState::transportStateString() const
{
    Guard g(lock_);
    // Rebuilt from the code, so this reads "PAUSED" even when the television sent
    // "PAUSED_PLAYBACK", and "NOMEDIAPRESENT" for unknown text.
    return nameForTransportState(currentTransportInfo_.transportState);
}

QString KVRRendererDeviceState::transportStatusString() const { Guard g(lock_); return transportStatus_; }
qint32 KVRRendererDeviceState::transportActions() const { Guard g(lock_); return transportActions_; }
bool KVRRendererDeviceState::isUpdating() const { Guard g(lock_); return isUpdating_; }
bool KVRRendererDeviceState::trackURIChanged() const { Guard g(lock_); return trackURIChanged_; }
bool KVRRendererDeviceState::transportStateChanged() const { Guard g(lock_); return transportStateChanged_; }
bool KVRRendererDeviceState::transportStatusChanged() const { Guard g(lock_); return transportStatusChanged_; }
bool KVRRendererDeviceState::isBuffering() const { Guard g(lock_); return isBuffering_; }

// Buffering lies outside the transaction: it changes at once, endUpdates leaves it alone, and the
// parsed transport state never reports Buffering.
void KVRRendererDeviceState::setIsBuffering(bool buffering)
{
    Guard g(lock_);
    isBuffering_ = buffering;
}
