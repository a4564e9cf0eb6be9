#pragma once

#include "KVRDLNA/renderer/KVRUPnPActionSender.h"

#include <QString>

#include <functional>

// What the device registry needs from the layers beneath it: the UPnP
// control point (device records, removal, the action sender handed to each
// renderer controller) and the discovery service (remembered devices,
// re-inspection, searches). The program wires it to the UPnP bridge; tests
// put a scripted network behind it.
class KVRRegistryBackend {
public:
    virtual ~KVRRegistryBackend() = default;

    // The sender of every action of the renderers this registry creates.
    virtual KVRUPnPActionSender* actionSender() = 0;

    // Whether the UPnP library still knows a renderer with this UDN.
    virtual bool findRendererDevice(const QString& uuid) = 0;
    // Removes one renderer from the control point; its removal reaches the
    // registry as removeDeviceWithUUID. 0 on success, -1 when unknown.
    virtual qint32 removeDevice(const QString& uuid) = 0;
    // Every renderer leaves the control point (and so the registry).
    virtual void removeAllMediaRenderers() = 0;
    // Runs the block on the control point's own queue; with wait the caller
    // blocks until it ran.
    virtual void runOnBridgeQueue(std::function<void()> block, bool wait) = 0;

    // Discovery service.
    virtual void rememberUPnPDevice(const QString& uuid, const QString& location, const QString& modelName,
                                    const QString& friendlyName) = 0;
    virtual void inspectDeviceFromPortScanner(const QString& uuid, const QString& url) = 0;
    virtual void searchForRenderers() = 0;
};
