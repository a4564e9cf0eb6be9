/*
 * Implements KVRPlayerDevice entirely from values given to the constructor, so tests can register
 * devices with chosen names, UUIDs, codecs, containers, protocols and type. Codec strings pass
 * through KVRCodec::codecsArrayWithArray, which drops unparseable strings and returns the interned
 * codec pointers. The setters change what the fake reports after construction. Tests call
 * updatePlayerDevice after using them when the filtering indexes should pick up the new values.
 */
#pragma once

#include "KVRModel/MediaItems/KVRPlayerDevice.h"

#include <memory>

// A player device with settable capabilities.
class FakePlayerDevice : public KVRPlayerDevice {
public:
    // The type defaults to kNetworkRenderer. Codec strings are converted once here, not on every
    // call to supportedCodecs.
    FakePlayerDevice(QString name, QString uuid, QStringList codecs = {}, QStringList containers = {},
                     QStringList protocols = {}, qint32 type = kNetworkRenderer)
        : name_(std::move(name)),
          uuid_(std::move(uuid)),
          codecs_(KVRCodec::codecsArrayWithArray(codecs)),
          containers_(std::move(containers)),
          protocols_(std::move(protocols)),
          type_(type)
    {
    }

    // Returns a shared pointer, which tests assign to KVRPlayerDevicePtr or pass straight to
    // registerPlayerDevice.
    static std::shared_ptr<FakePlayerDevice> make(QString name, QString uuid, QStringList codecs = {},
                                                  QStringList containers = {}, QStringList protocols = {},
                                                  qint32 type = kNetworkRenderer)
    {
        return std::make_shared<FakePlayerDevice>(std::move(name), std::move(uuid), std::move(codecs),
                                                  std::move(containers), std::move(protocols), type);
    }

    QString name() const override { return name_; }
    QString uuid() const override { return uuid_; }
    QList<const KVRCodec*> supportedCodecs() const override { return codecs_; }
    QStringList supportedContainers() const override { return containers_; }
    QStringList supportedProtocols() const override { return protocols_; }
    qint32 deviceType() const override { return type_; }
    // Returns an empty pointer, so callers see it as equal to nullptr.
    std::shared_ptr<const ProtocolInfo> protocolInfo() const override { return {}; }

    // Replaces the whole codec list; invalid strings are again dropped.
    void setCodecs(const QStringList& codecs) { codecs_ = KVRCodec::codecsArrayWithArray(codecs); }
    void setContainers(const QStringList& c) { containers_ = c; }
    void setProtocols(const QStringList& p) { protocols_ = p; }

private:
    QString name_;
    QString uuid_;
    QList<const KVRCodec*> codecs_;
    QStringList containers_;
    QStringList protocols_;
    qint32 type_;
};
