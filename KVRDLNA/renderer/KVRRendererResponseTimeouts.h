#pragma once

#include <QVariantMap>

// Response time-outs of one television, in seconds, per UPnP action. Values
// missing from the data (or 0) take the action's default.
class KVRRendererResponseTimeouts {
public:
    KVRRendererResponseTimeouts();  // all defaults
    explicit KVRRendererResponseTimeouts(const QVariantMap& responseTimeoutsDictionary);

    // The action's time-out; for an id outside 0..13 its default.
    double timeoutForAction(qint32 action) const;

    double unknownResponseTimeout = 15;
    double setAVTransportURIResponseTimeout = 0;
    double playResponseTimeout = 0;
    double stopResponseTimeout = 0;
    double pauseResponseTimeout = 0;
    double seekResponseTimeout = 0;
    double getCurrentTransportActionsResponseTimeout = 0;
    double getTransportInfoResponseTimeout = 0;
    double getPositionInfoResponseTimeout = 0;
    double getMediaInfoResponseTimeout = 0;
    double setVolumeResponseTimeout = 0;
    double setMuteResponseTimeout = 0;
    double getVolumeResponseTimeout = 0;
    double getMuteResponseTimeout = 0;
    double getProtocolInfoResponseTimeout = 0;

private:
    double* field(qint32 action);
};
