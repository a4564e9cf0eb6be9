/*
 * Turns UPnP media renderers found by the control point into renderer devices for a listener, and
 * sends AVTransport, RenderingControl and ConnectionManager actions to them. Renderers with an
 * AVTransport service are kept by UUID in records_, which mutex_ guards along with the listener.
 * Each newly added renderer is reported on the main thread and then asked for its protocol info at
 * once. Each action is posted to the UPnP library thread, and its outcome comes back through
 * OnActionResponse. That method routes failures to the task's error handlers and successes to
 * deliverResult, which parses the output values and calls the matching task callback. Every
 * listener call goes through MainThread::async.
 */
#include "KVRDLNA/renderer/upnp/KVRMediaController.h"

#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPControlPoint.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPLibraryThread.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPValues.h"

#include "platform/dispatch/MainThread.h"

namespace {

// A null task is logged as "(null)", so the log still shows that an action went out with no task,
// as the protocol info query sent on discovery does.
QString describe(const KVRUPnPActionSender::Task& task)
{
    return task ? task->description() : QStringLiteral("(null)");
}

// Output arguments asked of GetPositionInfo; deliverResult reads Track, TrackURI, TrackMetaData,
// TrackDuration and RelTime from the answer and checks RelCount.
const QStringList kPositionOut = {QStringLiteral("Track"),     QStringLiteral("TrackDuration"),
                                  QStringLiteral("TrackMetaData"), QStringLiteral("TrackURI"),
                                  QStringLiteral("RelTime"),   QStringLiteral("AbsTime"),
                                  QStringLiteral("RelCount"),  QStringLiteral("AbsCount")};

// Gives true only when a current renderer device exists and its workarounds enable the
// broken-RelCount one; with no device or no workarounds it gives false, so a malformed RelCount
// then makes the position answer fail.
bool currentRendererHasBrokenRelCount()
{
    const auto device = KVRRendererDevice::currentDevice();
    if (!device) return false;
    const auto workarounds = KVRRendererCapabilitiesManager::defaultManager().getWorkaroundsForDevice(device.get());
    return workarounds && workarounds->isWorkaroundEnabled(KVRWorkaroundBrokenRelCountPhilipsTV);
}

} // namespace

KVRMediaController::KVRMediaController(KVRUPnPLibraryThread& thread, KVRUPnPControlPoint& controlPoint)
    : thread_(thread), controlPoint_(controlPoint)
{
}

KVRMediaController::~KVRMediaController() { queue_.stop(SerialQueue::StopMode::Drop); }

void KVRMediaController::log(const QString& line) const
{
    KVRLogWithSender(KVRSender("KVRMediaController", this), line);
}

void KVRMediaController::setListener(std::shared_ptr<KVRMediaControllerListener> listener)
{
    // listener_ may be set while actions answer on other threads, hence the lock.
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::shared_ptr<KVRMediaControllerListener> KVRMediaController::listener() const
{
    // Returns a copy of the shared pointer taken under the lock, so callers can use the listener
    // after the mutex is released even if it is replaced meanwhile.
    std::lock_guard lock(mutex_);
    return listener_;
}

QString KVRMediaController::resultText(qint32 resultCode)
{
    // Codes with no name are logged with their number, e.g. 7 becomes "FAILURE (7)".
    switch (resultCode) {
    case KVRUPnPActionOutcome::kSuccess: return QStringLiteral("SUCCESS");
    case KVRUPnPActionOutcome::kUnknownRenderer: return QStringLiteral("UNKNOWN RENDERER");
    case KVRUPnPActionOutcome::kTimeout: return QStringLiteral("TIMEOUT");
    default: return QStringLiteral("FAILURE (%1)").arg(resultCode);
    }
}

// --- renderers ----------------------------------------------------------------

bool KVRMediaController::OnMRAdded(const std::shared_ptr<const KVRUPnPDeviceRecord>& record)
{
    log(QStringLiteral("OnMRAdded %1 ").arg(record->friendlyName));
    // Such a device is not recorded, so a later OnMRRemoved for it finds nothing and reports
    // nothing; false is returned on both paths.
    if (!record->hasAVTransport) {
        log(QStringLiteral("Ignoring device: %1 (no AVTransport service)").arg(record->friendlyName));
        return false;
    }
    {
        // The record is stored before GetProtocolInfo is sent, because deliverResult looks it up
        // by UUID to build the device description.
        std::lock_guard lock(mutex_);
        records_.insert(record->uuid, record);
    }
    auto device = std::make_shared<KVRRendererDevice>(record->friendlyName, record->modelName, record->modelNumber,
                                                      record->location, record->uuid, record->iconURL);
    device->setCanMute(record->canMute);
    device->setCanControlVolume(record->canControlVolume);
    device->setManufacturer(record->manufacturer);
    device->setModelURL(record->modelURL);
    device->setModelDescription(record->modelDescription);
    // The device is captured by value so it lives until the main thread runs the call; with no
    // listener nothing is reported, yet protocol info is still asked.
    if (auto l = listener()) MainThread::async([l, device] { l->addMediaRenderer(device); });
    // With a null task, the answer goes straight to deliverResult, which reports the renderer's
    // supported formats.
    sendGetProtocolInfo(record->uuid, nullptr);
    log(QStringLiteral("Device description url: %1").arg(record->location));
    return false;
}

void KVRMediaController::OnMRRemoved(const std::shared_ptr<const KVRUPnPDeviceRecord>& record)
{
    log(QStringLiteral("OnMRRemoved %1 ").arg(record->friendlyName));
    bool reported = false;
    {
        std::lock_guard lock(mutex_);
        // A nonzero count tells that the device was reported when added, so only those removals
        // reach the listener.
        reported = records_.remove(record->uuid) > 0;
    }
    if (!reported) return;  // never handed to the registry (no AVTransport)
    const QString uuid = record->uuid;
    if (auto l = listener()) MainThread::async([l, uuid] { l->removeDeviceWithUUID(uuid); });
}

std::shared_ptr<const KVRUPnPDeviceRecord> KVRMediaController::findRendererDevice(const QString& uuid) const
{
    std::lock_guard lock(mutex_);
    return records_.value(uuid);
}

void KVRMediaController::forgetRenderers()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

int KVRMediaController::removeDevice(const QString& uuid)
{
    int result = -1;
    // The control point is only touched on the library thread; result is captured by reference and
    // read after sync returns.
    thread_.sync([&] { result = controlPoint_.removeDevice(uuid); });
    return result;
}

int KVRMediaController::removeDeviceByUUID(const QString& uuid)
{
    int result = -1;
    thread_.sync([&] { result = controlPoint_.removeDeviceByUUID(uuid); });
    return result;
}

int KVRMediaController::removeAllMediaRenderers()
{
    int result = 0;
    thread_.sync([&] { result = controlPoint_.removeAllMediaRenderers(); });
    return result;
}

// --- actions ------------------------------------------------------------------

void KVRMediaController::send(const QString& udn, ServiceKind service, const QString& action, Args in,
                              QStringList outNames, Task task)
{
    // Any kind other than AVTransport or RenderingControl goes to ConnectionManager.
    const auto kind = service == ServiceKind::AVTransport        ? KVRUPnPControlPoint::Service::AVTransport
                      : service == ServiceKind::RenderingControl ? KVRUPnPControlPoint::Service::RenderingControl
                                                                 : KVRUPnPControlPoint::Service::ConnectionManager;
    // Arguments are moved into the posted lambda; the completion carries udn, action and task so
    // OnActionResponse can route the outcome to the right handler.
    thread_.post([this, udn, kind, action, in = std::move(in), outNames = std::move(outNames), task]() mutable {
        controlPoint_.callAction(udn, kind, action, in, outNames,
                                 [this, udn, action, task](KVRUPnPActionOutcome outcome) {
                                     OnActionResponse(udn, action, outcome, task);
                                 });
    });
}

void KVRMediaController::sendSetAVTransportURI(const QString& udn, const QString& uri, const QString& metadata,
                                               Task task)
{
    log(QStringLiteral("SetAVTransportURI (%1)").arg(describe(task)));
    // Every AVTransport and RenderingControl action here addresses InstanceID 0.
    send(udn, ServiceKind::AVTransport, QStringLiteral("SetAVTransportURI"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")},
          {QStringLiteral("CurrentURI"), uri},
          {QStringLiteral("CurrentURIMetaData"), metadata}},
         {}, std::move(task));
}

void KVRMediaController::sendPlay(const QString& udn, Task task)
{
    log(QStringLiteral("Play (%1)").arg(describe(task)));
    // Speed "1" asks for normal playback speed.
    send(udn, ServiceKind::AVTransport, QStringLiteral("Play"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}, {QStringLiteral("Speed"), QStringLiteral("1")}}, {},
         std::move(task));
}

void KVRMediaController::sendPause(const QString& udn, Task task)
{
    log(QStringLiteral("Pause (%1)").arg(describe(task)));
    send(udn, ServiceKind::AVTransport, QStringLiteral("Pause"), {{QStringLiteral("InstanceID"), QStringLiteral("0")}},
         {}, std::move(task));
}

void KVRMediaController::sendStop(const QString& udn, Task task)
{
    log(QStringLiteral("Stop (%1)").arg(describe(task)));
    send(udn, ServiceKind::AVTransport, QStringLiteral("Stop"), {{QStringLiteral("InstanceID"), QStringLiteral("0")}},
         {}, std::move(task));
}

void KVRMediaController::sendSeek(const QString& udn, double seconds, Task task)
{
    // The target is relative to the track, built from seconds by seekTarget.
    send(udn, ServiceKind::AVTransport, QStringLiteral("Seek"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")},
          {QStringLiteral("Unit"), QStringLiteral("REL_TIME")},
          {QStringLiteral("Target"), KVRUPnPValues::seekTarget(seconds)}},
         {}, std::move(task));
}

void KVRMediaController::sendGetTransportInfo(const QString& udn, Task task)
{
    // The output names tell the control point which values to pull from the answer; deliverResult
    // reads the same names back.
    send(udn, ServiceKind::AVTransport, QStringLiteral("GetTransportInfo"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}},
         {QStringLiteral("CurrentTransportState"), QStringLiteral("CurrentTransportStatus"),
          QStringLiteral("CurrentSpeed")},
         std::move(task));
}

void KVRMediaController::sendGetPositionInfo(const QString& udn, Task task)
{
    send(udn, ServiceKind::AVTransport, QStringLiteral("GetPositionInfo"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}}, kPositionOut, std::move(task));
}

void KVRMediaController::sendGetMediaInfo(const QString& udn, Task task)
{
    send(udn, ServiceKind::AVTransport, QStringLiteral("GetMediaInfo"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}},
         {QStringLiteral("CurrentURI"), QStringLiteral("CurrentURIMetaData")}, std::move(task));
}

void KVRMediaController::sendGetCurrentTransportActions(const QString& udn, Task task)
{
    send(udn, ServiceKind::AVTransport, QStringLiteral("GetCurrentTransportActions"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}}, {QStringLiteral("Actions")}, std::move(task));
}

void KVRMediaController::sendGetProtocolInfo(const QString& udn, Task task)
{
    // Takes no inputs; of the two outputs only Sink is used.
    send(udn, ServiceKind::ConnectionManager, QStringLiteral("GetProtocolInfo"), {},
         {QStringLiteral("Source"), QStringLiteral("Sink")}, std::move(task));
}

bool KVRMediaController::sendGetMute(const QString& udn, Task task)
{
    const auto record = findRendererDevice(udn);
    // Nothing is sent for an unknown renderer or one without RenderingControl; false tells the
    // caller no answer will come.
    if (!record || !record->hasRenderingControl) return false;
    send(udn, ServiceKind::RenderingControl, QStringLiteral("GetMute"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}, {QStringLiteral("Channel"), QStringLiteral("Master")}},
         {QStringLiteral("CurrentMute")}, std::move(task));
    return true;
}

bool KVRMediaController::sendGetVolume(const QString& udn, Task task)
{
    const auto record = findRendererDevice(udn);
    if (!record || !record->hasRenderingControl) return false;
    send(udn, ServiceKind::RenderingControl, QStringLiteral("GetVolume"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")}, {QStringLiteral("Channel"), QStringLiteral("Master")}},
         {QStringLiteral("CurrentVolume")}, std::move(task));
    return true;
}

bool KVRMediaController::sendSetMute(const QString& udn, bool mute, Task task)
{
    const auto record = findRendererDevice(udn);
    if (!record || !record->hasRenderingControl) return false;
    send(udn, ServiceKind::RenderingControl, QStringLiteral("SetMute"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")},
          {QStringLiteral("Channel"), QStringLiteral("Master")},
          {QStringLiteral("DesiredMute"), mute ? QStringLiteral("1") : QStringLiteral("0")}},
         {}, std::move(task));
    return true;
}

bool KVRMediaController::sendSetVolume(const QString& udn, float volume, Task task)
{
    const auto record = findRendererDevice(udn);
    // Setting volume also needs canControlVolume, which reading it does not.
    if (!record || !record->hasRenderingControl || !record->canControlVolume) return false;
    // With no task, zeroFails is false; volumeValue scales the fraction to the renderer's
    // volumeMaximum and takes this flag into account.
    const bool zeroFails = task && task->rendererHasWorkaround(KVRWorkaroundVolumeZeroFail);
    const int value = KVRUPnPValues::volumeValue(volume, record->volumeMaximum, zeroFails);
    send(udn, ServiceKind::RenderingControl, QStringLiteral("SetVolume"),
         {{QStringLiteral("InstanceID"), QStringLiteral("0")},
          {QStringLiteral("Channel"), QStringLiteral("Master")},
          {QStringLiteral("DesiredVolume"), QString::number(value)}},
         {}, std::move(task));
    return true;
}

// --- answers ------------------------------------------------------------------

qint32 KVRMediaController::OnActionResponse(const QString& udn, const QString& action,
                                            const KVRUPnPActionOutcome& outcome, const Task& task)
{
    const qint32 code = outcome.resultCode;
    // Tasks of type 0 are not logged here.
    if (task && task->taskType() != 0)
        log(QStringLiteral("%1 %2, (%3)").arg(action, resultText(code), task->description()));
    if (code != KVRUPnPActionOutcome::kSuccess) {
        // A timeout goes only to the task's timeout handler; without a task it is just logged and
        // no result is delivered.
        if (code == KVRUPnPActionOutcome::kTimeout) {
            if (task) task->handleTimeout();
            else log(QStringLiteral("%1: action failed!").arg(action));
            return code;
        }
        // The renderer's own UPnP error description is preferred when it sent a code.
        const QString description = outcome.upnpCode != 0 ? outcome.upnpDescription
                                                          : QStringLiteral("Action %1 failed.").arg(action);
        // Failures with a task end here, so task result callbacks are only reached after a
        // success.
        if (task) {
            task->handleErrorDescription(outcome.upnpCode, description);
            return code;
        }
        // Without a task a failed answer still reaches deliverResult, which logs the protocol info
        // and transport actions results and ignores the rest.
        log(QStringLiteral("%1: action failed!").arg(action));
        deliverResult(udn, action, outcome, task);
        return code;
    }
    // A successful answer for a task that is no longer valid is not delivered; it returns 0 as a
    // success does.
    if (task && !task->isValid()) {
        task->handleTaskInvalid();
        return 0;
    }
    deliverResult(udn, action, outcome, task);
    return 0;
}

void KVRMediaController::deliverResult(const QString& udn, const QString& action, const KVRUPnPActionOutcome& outcome,
                                       const Task& task)
{
    const auto& out = outcome.out;
    const bool failed = outcome.resultCode != KVRUPnPActionOutcome::kSuccess;
    // Protocol info is handled with or without a task, and its result goes to the listener, not to
    // the task.
    if (action == QLatin1String("GetProtocolInfo")) {
        log(QStringLiteral("GetProtocolInfoResult:  %1").arg(resultText(outcome.resultCode)));
        if (failed) return;
        const auto record = findRendererDevice(udn);
        // The renderer may have been removed while the query was on its way; then nothing is
        // reported.
        if (!record) return;
        KVRUPnPDeviceData data;
        data.uuid = record->uuid;
        data.deviceType = record->deviceType;
        data.modelNumber = record->modelNumber;
        data.modelDescription = record->modelDescription;
        data.modelName = record->modelName;
        data.modelURL = record->modelURL;
        data.manufacturer = record->manufacturer;
        data.friendlyName = record->friendlyName;
        data.services = record->services;
        auto description = std::make_shared<KVRRendererDeviceDescription>(data);
        QStringList sinks;
        // Empty and blank entries are skipped and the rest trimmed, e.g. "a, ,b" gives the two
        // formats "a" and "b".
        for (const QString& s : out.value(QStringLiteral("Sink")).split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!s.trimmed().isEmpty()) sinks << s.trimmed();
        description->setSupportedFormats(sinks);
        if (auto l = listener()) MainThread::async([l, description] { l->sendDeviceDescription(description); });
        return;
    }
    if (action == QLatin1String("GetCurrentTransportActions")) {
        log(QStringLiteral("GetCurrentTransportActionsResult:  %1").arg(resultText(outcome.resultCode)));
        // The task may be null here, since this action is also handled before the task check
        // below.
        if (task) task->onGetCurrentTransportActionsResult();
        return;
    }
    // Every remaining action reports only to a task.
    if (!task) return;
    if (action == QLatin1String("SetAVTransportURI")) task->onSetAVTransportURIResult();
    else if (action == QLatin1String("Play")) task->onPlayResult();
    else if (action == QLatin1String("Pause")) task->onPauseResult();
    else if (action == QLatin1String("Stop")) task->onStopResult();
    else if (action == QLatin1String("Seek")) task->onSeekResult();
    else if (action == QLatin1String("SetMute")) task->onSetMuteResult();
    else if (action == QLatin1String("SetVolume")) task->onSetVolumeResult();
    else if (action == QLatin1String("GetMute"))
        task->onGetMuteResult(KVRUPnPValues::booleanValue(out.value(QStringLiteral("CurrentMute"))));
    else if (action == QLatin1String("GetVolume")) {
        const auto record = findRendererDevice(udn);
        // The raw value is scaled back to a fraction of volumeMaximum; 0 is reported when the
        // record is gone or volume is not controllable.
        const float volume = record && record->canControlVolume
                                 ? KVRUPnPValues::volumeFraction(out.value(QStringLiteral("CurrentVolume")),
                                                                 record->volumeMaximum)
                                 : 0.0f;
        task->onGetVolumeResult(volume);
    } else if (action == QLatin1String("GetTransportInfo")) {
        if (failed) {
            task->handleActionResponseErrorDescription(outcome.resultCode, QStringLiteral("GetTransportInfo"));
            return;
        }
        // CurrentSpeed is parsed leniently by relaxedInteger.
        task->onGetTransportInfoResultStatusPlaybackSpeed(
            out.value(QStringLiteral("CurrentTransportState")), out.value(QStringLiteral("CurrentTransportStatus")),
            KVRUPnPValues::relaxedInteger(out.value(QStringLiteral("CurrentSpeed"))));
    } else if (action == QLatin1String("GetPositionInfo")) {
        // RelCount must be a number; a renderer known to send something else
        // gets 0 in its place instead of a failed answer.
        const QString relCount = out.value(QStringLiteral("RelCount"));
        // An absent RelCount reads as a null string and is not counted as broken; only a present
        // value that fails strictInteger is.
        const bool relCountBroken = !relCount.isNull() && !KVRUPnPValues::strictInteger(relCount);
        // A broken RelCount from a renderer without the workaround is reported as kFailed, though
        // the action itself succeeded.
        if (failed || (relCountBroken && !currentRendererHasBrokenRelCount())) {
            task->handleActionResponseErrorDescription(failed ? outcome.resultCode : KVRUPnPActionOutcome::kFailed,
                                                       QStringLiteral("GetPositionInfo"));
            return;
        }
        // RelTime is handed on as the track position; TrackURI is XML-unescaped, while the
        // metadata is passed unchanged.
        task->onGetPositionInfoResultTrackURITrackMetadataTrackDurationTrackPosition(
            KVRUPnPValues::relaxedInteger(out.value(QStringLiteral("Track"))),
            KVRUPnPValues::xmlUnescape(out.value(QStringLiteral("TrackURI"))), out.value(QStringLiteral("TrackMetaData")),
            KVRUPnPValues::durationSeconds(out.value(QStringLiteral("TrackDuration"))),
            KVRUPnPValues::durationSeconds(out.value(QStringLiteral("RelTime"))));
    } else if (action == QLatin1String("GetMediaInfo")) {
        if (failed) {
            task->handleActionResponseErrorDescription(outcome.resultCode, QStringLiteral("GetMediaInfo"));
            return;
        }
        // CurrentURI is XML-unescaped; CurrentURIMetaData is passed on as received.
        task->onGetMediaInfoResultCurrentURICurrentMetadata(
            KVRUPnPValues::xmlUnescape(out.value(QStringLiteral("CurrentURI"))),
            out.value(QStringLiteral("CurrentURIMetaData")));
    }
}
