#pragma once

#include "KVRDLNA/renderer/KVRPlayerPresentation.h"
#include "KVRModel/MediaItems/KVRPlayerDevice.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class KVRAsyncImage;
class ProtocolInfo;

// One discovered media renderer. A null QString stands for "none" (a field
// never set, or a location that is not a URL for host()).
//
// Fields are guarded by the object's own lock, so a device may be read on
// the HTTP and proxy threads while the main thread updates it.
class KVRRendererDevice : public KVRPlayerDevice, public KVRPlayerPresentation {
public:
    KVRRendererDevice();
    KVRRendererDevice(const QString& friendlyName, const QString& modelName, const QString& modelNumber,
                      const QString& location, const QString& uuid, const QString& iconURL);
    ~KVRRendererDevice() override;
    KVRRendererDevice(const KVRRendererDevice&) = delete;
    KVRRendererDevice& operator=(const KVRRendererDevice&) = delete;

    // The registry's current device (installed by the registry); nullptr
    // when there is none or no registry.
    static std::shared_ptr<KVRRendererDevice> currentDevice();
    static void setCurrentDeviceProvider(std::function<std::shared_ptr<KVRRendererDevice>()> provider);
    // Makes the empty icon image that iconImage() creates on first read
    // (installed by the views library); without one iconImage() stays empty.
    static void setIconImageFactory(std::function<std::shared_ptr<KVRAsyncImage>()> factory);

    // KVRPlayerDevice
    QString name() const override { return friendlyName(); }
    QString uuid() const override;
    QList<const KVRCodec*> supportedCodecs() const override;
    QStringList supportedContainers() const override;
    QStringList supportedProtocols() const override;
    qint32 deviceType() const override { return kNetworkRenderer; }
    std::shared_ptr<const ProtocolInfo> protocolInfo() const override;

    // KVRPlayerPresentation
    QString friendlyName() const override;
    void setFriendlyName(const QString& friendlyName) override;
    QString modelName() const override;
    void setModelName(const QString& modelName) override;
    void setUuid(const QString& uuid) override;
    QString manufacturer() const override;
    void setManufacturer(const QString& manufacturer) override;
    bool canControlVolume() const override;
    void setCanControlVolume(bool canControlVolume) override;
    bool canMute() const override;
    void setCanMute(bool canMute) override;
    bool isIOSDevice() const override;
    QString iconURL() const override;
    void setIconURL(const QString& iconURL) override;

    QString location() const;
    void setLocation(const QString& location);  // also sets host
    QString modelNumber() const;
    void setModelNumber(const QString& modelNumber);
    QString modelURL() const;
    void setModelURL(const QString& modelURL);
    QString modelDescription() const;
    void setModelDescription(const QString& modelDescription);
    QString shortName() const;
    QString host() const;
    quint64 priority() const;
    void setPriority(quint64 priority);
    bool needsProxy() const;
    void setNeedsProxy(bool needsProxy);
    void setSupportedCodecs(const QList<const KVRCodec*>& codecs);
    void setSupportedContainers(const QStringList& containers);
    void setSupportedProtocols(const QStringList& protocols);
    std::shared_ptr<KVRAsyncImage> iconImage() const;
    bool useRenderingControlService() const;
    void setUseRenderingControlService(bool use);
    bool hasReceivedServicesData() const;
    void setHasReceivedServicesData(bool received);
    void setProtocolInfo(std::shared_ptr<const ProtocolInfo> protocolInfo);

    // KVRRendererDevice {friendlyName="...", modelName="...", UUID=..., location=...}
    QString description() const;

private:
    mutable std::mutex mutex_;
    QString iconURL_;
    QString location_;
    QString friendlyName_;
    QString modelName_;
    QString modelNumber_;
    QString uuid_;
    QString manufacturer_;
    QString modelURL_;
    QString modelDescription_;
    QString shortName_;
    QString host_;
    quint64 priority_ = 0;
    bool needsProxy_ = true;
    QList<const KVRCodec*> supportedCodecs_;
    QStringList supportedContainers_;
    QStringList supportedProtocols_;
    mutable std::shared_ptr<KVRAsyncImage> iconImage_;
    bool useRenderingControlService_ = false;
    bool canMute_ = false;
    bool canControlVolume_ = false;
    bool hasReceivedServicesData_ = false;
    std::shared_ptr<const ProtocolInfo> protocolInfo_;
};

using KVRRendererDevicePtr = std::shared_ptr<KVRRendererDevice>;
