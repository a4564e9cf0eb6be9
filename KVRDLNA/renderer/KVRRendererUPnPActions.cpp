/*
 * Turns the KVRRendererUPnPAction ids into log names and default response time-outs. Both methods
 * are stateless switches over the same enum values.
 */
#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"

std::optional<QString> KVRRendererUPnPActions::nameForActionWithInfo(qint32 action,
                                                                    const std::optional<QString>& info)
{
    // The name stays a Latin-1 C string until the switch has chosen one. Ids outside the enum
    // return nothing before any formatting takes place.
    const char* name = nullptr;
    switch (action) {
    case KVRUPnPActionSetAVTransportURI: name = "ActionSetAVTransportURI"; break;
    case KVRUPnPActionPlay: name = "ActionPlay"; break;
    case KVRUPnPActionStop: name = "ActionStop"; break;
    case KVRUPnPActionPause: name = "ActionPause"; break;
    case KVRUPnPActionSeek: name = "ActionSeek"; break;
    case KVRUPnPActionGetCurrentTransportActions: name = "ActionGetCurrentTransportActions"; break;
    case KVRUPnPActionGetTransportInfo: name = "ActionGetTransportInfo"; break;
    case KVRUPnPActionGetPositionInfo: name = "ActionGetPositionInfo"; break;
    case KVRUPnPActionGetMediaInfo: name = "ActionGetMediaInfo"; break;
    case KVRUPnPActionSetVolume: name = "ActionSetVolume"; break;
    case KVRUPnPActionSetMute: name = "ActionSetMute"; break;
    case KVRUPnPActionGetVolume: name = "ActionGetVolume"; break;
    case KVRUPnPActionGetMute: name = "ActionGetMute"; break;
    case KVRUPnPActionGetProtocolInfo: name = "ActionGetProtocolInfo"; break;
    case KVRUPnPActionUnknown: name = "ActionUnknown"; break;
    default: return std::nullopt;
    }
    const QString text = QString::fromLatin1(name);
    // For example, action 1 with info "x" gives "ActionPlay:x". An info value that is present but
    // empty still appends the colon, giving "ActionPlay:".
    if (info) return QStringLiteral("%1:%2").arg(text, *info);
    return text;
}

double KVRRendererUPnPActions::defaultTimeoutForAction(qint32 action)
{
    switch (action) {
    // The URI set, the seek and the unknown action get 15 seconds, and every other id, including
    // ones outside the enum, gets 10.
    case KVRUPnPActionSetAVTransportURI:
    case KVRUPnPActionSeek:
    case KVRUPnPActionUnknown:
        return 15;
    default:
        return 10;
    }
}
