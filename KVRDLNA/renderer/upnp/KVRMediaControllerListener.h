#pragma once

#include "KVRDLNA/renderer/KVRRendererDevice.h"
#include "KVRDLNA/renderer/KVRRendererDeviceDescription.h"

#include <QString>

#include <memory>

// What the media controller tells the device registry. The registry (or a
// developer tool) installs one; the controller calls it on the main thread,
// queued, never waiting for it.
class KVRMediaControllerListener {
public:
    virtual ~KVRMediaControllerListener() = default;
    virtual void addMediaRenderer(const KVRRendererDevicePtr& device) = 0;
    virtual void removeDeviceWithUUID(const QString& uuid) = 0;
    virtual void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>& description) = 0;
};
