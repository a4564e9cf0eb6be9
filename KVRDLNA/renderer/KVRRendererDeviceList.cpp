/*
 * Keeps renderer devices sorted by descending priority, finds them by UUID and records a current
 * index. The current index is a plain number: adding or removing devices never adjusts it, so
 * afterwards it may name a different device or lie past the end; only clear() resets it.
 */
#include "KVRDLNA/renderer/KVRRendererDeviceList.h"

qint64 KVRRendererDeviceList::addDevice(const KVRRendererDevicePtr& device)
{
    // A null device counts as priority 0, as does any null entry it is compared with.
    const quint64 priority = device ? device->priority() : 0;
    for (qsizetype i = 0; i < internalList_.size(); ++i) {
        const auto& entry = internalList_.at(i);
        // Strict less-than keeps arrival order among equals: adding priority 5 to [7, 5, 3] passes
        // 7 and 5 and inserts at index 2, before 3.
        if ((entry ? entry->priority() : 0) < priority) {
            internalList_.insert(i, device);
            return i;
        }
    }
    internalList_.append(device);
    return internalList_.size() - 1;
}

qint64 KVRRendererDeviceList::indexOfDeviceWithUUID(const QString& uuid) const
{
    for (qsizetype i = 0; i < internalList_.size(); ++i) {
        const auto& entry = internalList_.at(i);
        // A null UUID matches nothing, so the search returns -1 even when a device's own uuid is
        // null too.
        if (entry && !uuid.isNull() && entry->uuid() == uuid) return i;
    }
    return -1;
}

qint64 KVRRendererDeviceList::removeDeviceWithUUID(const QString& uuid)
{
    const qint64 index = indexOfDeviceWithUUID(uuid);
    if (index >= 0) internalList_.removeAt(index);
    return index;
}

KVRRendererDevicePtr KVRRendererDeviceList::deviceAtIndex(qint64 index) const
{
    if (index < 0 || index >= internalList_.size()) return nullptr;
    return internalList_.at(index);
}

void KVRRendererDeviceList::removeDeviceAtIndex(qint64 index)
{
    if (index < 0 || index >= internalList_.size()) return;
    internalList_.removeAt(index);
}

bool KVRRendererDeviceList::setCurrentDeviceIndex(qint64 index)
{
    // Selecting the index that is already current returns false, the same result as an
    // out-of-range index.
    if (index < 0 || index >= internalList_.size() || index == currentDeviceIndex_) return false;
    currentDeviceIndex_ = index;
    return true;
}

bool KVRRendererDeviceList::setCurrentDeviceWithUUID(const QString& uuid)
{
    const qint64 index = indexOfDeviceWithUUID(uuid);
    if (index < 0) return false;
    return setCurrentDeviceIndex(index);
}

bool KVRRendererDeviceList::setCurrentDevice(const KVRRendererDevicePtr& device)
{
    if (!device) return false;
    return setCurrentDeviceWithUUID(device->uuid());
}

void KVRRendererDeviceList::enumerateUsingBlock(
    const std::function<void(const KVRRendererDevicePtr&, qint64, bool*)>& block) const
{
    if (!block) return;
    // Iterating a copy lets the block add or remove devices without upsetting the loop; the
    // indices passed are those of the copy.
    const auto snapshot = internalList_;
    bool stop = false;
    for (qsizetype i = 0; i < snapshot.size() && !stop; ++i) block(snapshot.at(i), i, &stop);
}

void KVRRendererDeviceList::clear()
{
    // This is the only place the current index returns to -1.
    currentDeviceIndex_ = -1;
    internalList_.clear();
}
