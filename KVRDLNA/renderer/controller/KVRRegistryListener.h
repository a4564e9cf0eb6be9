#pragma once

#include "KVRDLNA/renderer/upnp/KVRMediaControllerListener.h"

#include <QPointer>

class KVRMediaControllerWrapper;

// Hands what the media controller reports (on the main thread) to a device
// registry; a registry that is gone is not called.
class KVRRegistryListener final : public KVRMediaControllerListener {
public:
    explicit KVRRegistryListener(KVRMediaControllerWrapper* registry);

    void addMediaRenderer(const KVRRendererDevicePtr& device) override;
    void removeDeviceWithUUID(const QString& uuid) override;
    void sendDeviceDescription(const std::shared_ptr<KVRRendererDeviceDescription>& description) override;

private:
    QPointer<KVRMediaControllerWrapper> registry_;
};
