/*
 * Maps each discovery route to its log word; a value outside the enum falls back to "search".
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPDeviceRecord.h"

QString KVRUPnPDeviceRecord::viaText(KVRUPnPDiscoveryVia via)
{
    switch (via) {
    case KVRUPnPDiscoveryVia::Search: return QStringLiteral("search");
    case KVRUPnPDiscoveryVia::Scan: return QStringLiteral("scan");
    case KVRUPnPDiscoveryVia::Remembered: return QStringLiteral("remembered");
    }
    return QStringLiteral("search");
}
