#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// How the control point came to inspect a renderer.
enum class KVRUPnPDiscoveryVia { Search, Scan, Remembered };

// One renderer the control point knows, as read from its description and
// its RenderingControl service. Immutable once made: other threads share it.
struct KVRUPnPDeviceRecord {
    QString uuid;        // the renderer's UDN without "uuid:"
    QString rootUuid;    // the root device's UDN without "uuid:" (its SSDP identity)
    QString deviceType;
    QString location;    // URL of the description document
    QString friendlyName;
    QString manufacturer;
    QString modelName;
    QString modelNumber;
    QString modelURL;
    QString modelDescription;
    QString iconURL;
    QStringList services;  // service types in the description's order
    bool hasAVTransport = false;
    bool hasRenderingControl = false;
    bool hasConnectionManager = false;
    bool canMute = false;           // RenderingControl declares "Mute"
    bool canControlVolume = false;  // RenderingControl declares "Volume"
    // Top of the "Volume" allowed range; none when the service declares none.
    std::optional<double> volumeMaximum;
    KVRUPnPDiscoveryVia via = KVRUPnPDiscoveryVia::Search;

    static QString viaText(KVRUPnPDiscoveryVia via);
};
