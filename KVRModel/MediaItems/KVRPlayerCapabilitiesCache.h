#pragma once

#include "KVRModel/MediaItems/KVRPlayerDevice.h"

#include <QMutex>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The last known codecs, containers and protocols of each kind of player
// device, kept in the resource property list "CodecCache" so that they are
// known before the web service answers again. The cache is written back
// whenever it changes and when the application quits.
//
// Shape: device name -> { "codecs": [server strings], "containers": [...],
// "protocols": [...] }. Without a "CodecCache" resource (neither a library
// copy nor a shipped one) the cache is absent: lookups answer nothing,
// updates change nothing and nothing is written.
class KVRPlayerCapabilitiesCache {
public:
    static KVRPlayerCapabilitiesCache& sharedPlayerCapabilitiesCache();

    QList<const KVRCodec*> codecsForPlayerDevice(const KVRPlayerDevice& device) const;
    std::optional<QStringList> containersForPlayerDevice(const KVRPlayerDevice& device) const;
    std::optional<QStringList> protocolsForPlayerDevice(const KVRPlayerDevice& device) const;

    void updateCodecsForPlayerDevice(const QStringList& codecs, const KVRPlayerDevice& device);
    void updateContainersForPlayerDevice(const QStringList& containers, const KVRPlayerDevice& device);
    void updateProtocolsForPlayerDevice(const QStringList& protocols, const KVRPlayerDevice& device);

    // "iDevice" (type 1), the alias or "Unsupported" (type 2), else "Unknown".
    static QString playerDeviceName(const KVRPlayerDevice& device);
    static QString keyPathForPlayerDeviceWithNameCapsType(const QString& name, const QString& capsType);
    void setCacheValueForPlayerDeviceWithNameCapsType(const QVariant& value, const QString& name,
                                                      const QString& capsType);
    std::optional<QVariant> cachedValueForPlayerDeviceWithNameCapsType(const QString& name,
                                                                        const QString& capsType) const;

    // Writes the whole cache as the binary property list "CodecCache" into
    // the library folder (nothing when the cache is absent).
    void writeCache();

    // Tests: forget the cache and read "CodecCache" again.
    void reloadForTesting();

    static const QString kCodecs;
    static const QString kContainers;
    static const QString kProtocols;

private:
    KVRPlayerCapabilitiesCache();
    void load();

    mutable QMutex mutex_;       // guards cache_
    QMutex writeMutex_;          // orders whole-cache writes
    std::optional<QVariantMap> cache_;
};
