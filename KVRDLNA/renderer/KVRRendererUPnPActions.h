#pragma once

#include <QString>

#include <optional>

// UPnP action ids, shared with the task engine.
enum KVRRendererUPnPAction : qint32 {
    KVRUPnPActionUnknown = -1,
    KVRUPnPActionSetAVTransportURI = 0,
    KVRUPnPActionPlay = 1,
    KVRUPnPActionStop = 2,
    KVRUPnPActionPause = 3,
    KVRUPnPActionSeek = 4,
    KVRUPnPActionGetCurrentTransportActions = 5,
    KVRUPnPActionGetTransportInfo = 6,
    KVRUPnPActionGetPositionInfo = 7,
    KVRUPnPActionGetMediaInfo = 8,
    KVRUPnPActionSetVolume = 9,
    KVRUPnPActionSetMute = 10,
    KVRUPnPActionGetVolume = 11,
    KVRUPnPActionGetMute = 12,
    KVRUPnPActionGetProtocolInfo = 13,
};

// Names and default response time-outs of the UPnP actions.
class KVRRendererUPnPActions {
public:
    // "ActionPlay" and its siblings ("ActionUnknown" for -1); with an info
    // text "name:info". Nothing for an id outside the table.
    static std::optional<QString> nameForActionWithInfo(qint32 action,
                                                        const std::optional<QString>& info = std::nullopt);
    // Seconds: 15 for SetAVTransportURI, Seek and unknown (-1), 10 otherwise.
    static double defaultTimeoutForAction(qint32 action);
};
