/*
 * Builds per-action response time-outs from a dictionary keyed by action name, using each action's
 * default when an entry is missing, zero or unreadable. integerValue turns dictionary values into
 * whole seconds, field maps an action id to its member, and timeoutForAction reads through that
 * map.
 */
#include "KVRDLNA/renderer/KVRRendererResponseTimeouts.h"

#include "KVRDLNA/renderer/KVRRendererUPnPActions.h"

#include <cmath>

namespace {
qint64 integerValue(const QVariant& v)
{
    // Only integer, double and string variants are read; booleans, an invalid variant from a
    // missing key, and every other type give 0, which selects the default.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        // NaN and reals beyond the integers are no number of seconds (and
        // converting them would be undefined).
        const double d = v.toDouble();
        // Conversion truncates toward zero: 2.9 becomes 2, and 0.5 becomes 0 and so falls back to
        // the default.
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? qint64(d) : 0;
    }
    case QMetaType::QString: {
        bool ok = false;
        // Surrounding whitespace is trimmed, so " 30 " gives 30, while "30s" or "1.5" fail to
        // parse and give 0.
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    default:
        return 0;
    }
}
}  // namespace

KVRRendererResponseTimeouts::KVRRendererResponseTimeouts()
    : KVRRendererResponseTimeouts(QVariantMap())
{
}

KVRRendererResponseTimeouts::KVRRendererResponseTimeouts(const QVariantMap& dictionary)
{
    // The fallback for unknown actions is fixed here and never read from the dictionary.
    unknownResponseTimeout = 15;
    // Walks each id from SetAVTransportURI to GetProtocolInfo, the same range that field maps to
    // members.
    for (qint32 action = KVRUPnPActionSetAVTransportURI; action <= KVRUPnPActionGetProtocolInfo; ++action) {
        const QString name = *KVRRendererUPnPActions::nameForActionWithInfo(action);
        // Only exactly 0 selects the default: an entry of 20 stores 20.0, while a missing key
        // yields 0 and thus the action's default.
        qint64 seconds = integerValue(dictionary.value(name));
        *field(action) = seconds != 0 ? double(seconds) : KVRRendererUPnPActions::defaultTimeoutForAction(action);
    }
}

double* KVRRendererResponseTimeouts::field(qint32 action)
{
    switch (action) {
    case KVRUPnPActionSetAVTransportURI: return &setAVTransportURIResponseTimeout;
    case KVRUPnPActionPlay: return &playResponseTimeout;
    case KVRUPnPActionStop: return &stopResponseTimeout;
    case KVRUPnPActionPause: return &pauseResponseTimeout;
    case KVRUPnPActionSeek: return &seekResponseTimeout;
    case KVRUPnPActionGetCurrentTransportActions: return &getCurrentTransportActionsResponseTimeout;
    case KVRUPnPActionGetTransportInfo: return &getTransportInfoResponseTimeout;
    case KVRUPnPActionGetPositionInfo: return &getPositionInfoResponseTimeout;
    case KVRUPnPActionGetMediaInfo: return &getMediaInfoResponseTimeout;
    case KVRUPnPActionSetVolume: return &setVolumeResponseTimeout;
    case KVRUPnPActionSetMute: return &setMuteResponseTimeout;
    case KVRUPnPActionGetVolume: return &getVolumeResponseTimeout;
    case KVRUPnPActionGetMute: return &getMuteResponseTimeout;
    case KVRUPnPActionGetProtocolInfo: return &getProtocolInfoResponseTimeout;
    default: return nullptr;
    }
}

double KVRRendererResponseTimeouts::timeoutForAction(qint32 action) const
{
    // The cast lets this const reader share field's switch and only reads through the pointer; ids
    // that have no member fall back to the action's default.
    if (const double* f = const_cast<KVRRendererResponseTimeouts*>(this)->field(action)) return *f;
    return KVRRendererUPnPActions::defaultTimeoutForAction(action);
}
