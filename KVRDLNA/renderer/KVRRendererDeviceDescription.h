#pragma once

#include <QString>
#include <QStringList>

// The UPnP device data of a renderer, as the control-point bridge reads it
// from the device description.
struct KVRUPnPDeviceData {
    QString uuid;
    QString deviceType;
    QString modelNumber;
    QString modelDescription;
    QString modelName;
    QString modelURL;
    QString manufacturer;
    QString friendlyName;
    QStringList services;  // service type URNs, in the device's order
};

// A snapshot of a renderer's device description and its sink protocol-info
// list, reported to the web service.
class KVRRendererDeviceDescription {
public:
    explicit KVRRendererDeviceDescription(const KVRUPnPDeviceData& deviceData);

    const QString& uuid() const { return uuid_; }
    const QString& deviceType() const { return deviceType_; }
    // The model number, or "0" when it is empty.
    QString getModelNumber() const;
    const QString& modelDescription() const { return modelDescription_; }
    const QString& modelName() const { return modelName_; }
    const QString& modelURL() const { return modelURL_; }
    const QString& manufacturer() const { return manufacturer_; }
    const QString& friendlyName() const { return friendlyName_; }
    const QStringList& services() const { return services_; }
    const QStringList& supportedFormats() const { return supportedFormats_; }
    void setSupportedFormats(const QStringList& formats) { supportedFormats_ = formats; }

private:
    QString uuid_;
    QString deviceType_;
    QString modelNumber_;
    QString modelDescription_;
    QString modelName_;
    QString modelURL_;
    QString manufacturer_;
    QString friendlyName_;
    QStringList services_;
    QStringList supportedFormats_;
};
