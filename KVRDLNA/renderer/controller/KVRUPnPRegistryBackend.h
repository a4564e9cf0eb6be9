/*
 * Declares the program's registry backend, which keeps a reference to the discovery service and
 * forwards every backend call to it or to its media controller.
 */
#pragma once

#include "KVRDLNA/renderer/controller/KVRRegistryBackend.h"

class KVRUPnPServiceWrapper;

// The registry's view of the UPnP layer in the program: the discovery
// service and its media controller.
class KVRUPnPRegistryBackend final : public KVRRegistryBackend {
public:
    // Stores a reference, not a copy, so the discovery service must outlive this backend.
    explicit KVRUPnPRegistryBackend(KVRUPnPServiceWrapper& discovery) : discovery_(discovery) {}

    KVRUPnPActionSender* actionSender() override;
    bool findRendererDevice(const QString& uuid) override;
    qint32 removeDevice(const QString& uuid) override;
    void removeAllMediaRenderers() override;
    void runOnBridgeQueue(std::function<void()> block, bool wait) override;
    void rememberUPnPDevice(const QString& uuid, const QString& location, const QString& modelName,
                            const QString& friendlyName) override;
    void inspectDeviceFromPortScanner(const QString& uuid, const QString& url) override;
    void searchForRenderers() override;

private:
    KVRUPnPServiceWrapper& discovery_;
};
