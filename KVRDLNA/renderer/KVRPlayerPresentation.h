/*
 * Describes how the facade and the device pickers see a device: name, model, uuid and
 * manufacturer, plus whether volume and mute can be controlled, each as a getter/setter pair an
 * implementation must supply. isIOSDevice, iconURL and setIconURL may be left out; their defaults
 * answer false, an empty URL and ignoring the value.
 */
#pragma once

#include <QString>

// How the facade and the device pickers see a device.
class KVRPlayerPresentation {
public:
    virtual ~KVRPlayerPresentation() = default;

    virtual QString friendlyName() const = 0;
    virtual void setFriendlyName(const QString& friendlyName) = 0;
    virtual QString modelName() const = 0;
    virtual void setModelName(const QString& modelName) = 0;
    virtual QString uuid() const = 0;
    virtual void setUuid(const QString& uuid) = 0;
    virtual QString manufacturer() const = 0;
    virtual void setManufacturer(const QString& manufacturer) = 0;
    virtual bool canControlVolume() const = 0;
    virtual void setCanControlVolume(bool canControlVolume) = 0;
    virtual bool canMute() const = 0;
    virtual void setCanMute(bool canMute) = 0;

    // Optional operations.
    virtual bool isIOSDevice() const { return false; }
    virtual QString iconURL() const { return QString(); }
    virtual void setIconURL(const QString&) {}
};
