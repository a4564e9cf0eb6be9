#pragma once

#include "KVRModel/MediaItems/KVRCodec.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class ProtocolInfo;

// How media filtering, the capability cache and item lists see a device
// that can play media. The renderer device model implements it; the media
// model only ever talks to this interface.
class KVRPlayerDevice {
public:
    // deviceType values.
    static constexpr qint32 kLocalDevice = 1;    // the handheld / local pseudo device
    static constexpr qint32 kNetworkRenderer = 2;  // a DLNA renderer

    virtual ~KVRPlayerDevice() = default;

    virtual QString name() const = 0;
    virtual QString uuid() const = 0;
    virtual QList<const KVRCodec*> supportedCodecs() const = 0;
    virtual QStringList supportedContainers() const = 0;
    virtual QStringList supportedProtocols() const = 0;
    virtual qint32 deviceType() const = 0;
    // Nothing sets it today; an empty pointer is a valid answer.
    virtual std::shared_ptr<const ProtocolInfo> protocolInfo() const = 0;
};

using KVRPlayerDevicePtr = std::shared_ptr<KVRPlayerDevice>;
