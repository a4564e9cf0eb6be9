#pragma once

#include "KVRDLNA/renderer/KVRRendererDevice.h"

#include <QList>

#include <functional>

// The ordered list of devices that the registry keeps: highest priority
// first, arrival order among equals. Not synchronised; its owner guards it.
class KVRRendererDeviceList {
public:
    KVRRendererDeviceList() = default;

    // Inserts before the first entry of lower priority (else appends) and
    // returns the new index. Duplicates are not detected.
    qint64 addDevice(const KVRRendererDevicePtr& device);
    qint64 indexOfDeviceWithUUID(const QString& uuid) const;
    // The former index, or -1 when no device has the UUID.
    qint64 removeDeviceWithUUID(const QString& uuid);
    KVRRendererDevicePtr deviceAtIndex(qint64 index) const;
    // An index outside the list is ignored.
    void removeDeviceAtIndex(qint64 index);
    quint64 count() const { return quint64(internalList_.size()); }

    // Accepts an index in 0..count-1 that differs from the current one.
    bool setCurrentDeviceIndex(qint64 index);
    bool setCurrentDeviceWithUUID(const QString& uuid);
    bool setCurrentDevice(const KVRRendererDevicePtr& device);
    qint64 getCurrentDeviceIndex() const { return currentDeviceIndex_; }

    // Visits the devices in order until the callback sets *stop.
    void enumerateUsingBlock(const std::function<void(const KVRRendererDevicePtr&, qint64, bool*)>& block) const;
    void clear();

private:
    QList<KVRRendererDevicePtr> internalList_;
    qint64 currentDeviceIndex_ = -1;
};
