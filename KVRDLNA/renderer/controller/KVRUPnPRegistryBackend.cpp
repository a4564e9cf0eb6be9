/*
 * Implements the registry backend by forwarding to the discovery service and to the media
 * controller it holds. That controller is both the action sender and the owner of the serial queue
 * that runs bridge work.
 */
#include "KVRDLNA/renderer/controller/KVRUPnPRegistryBackend.h"

#include "KVRDLNA/renderer/upnp/KVRMediaController.h"
#include "KVRDLNA/renderer/upnp/KVRUPnPServiceWrapper.h"

KVRUPnPActionSender* KVRUPnPRegistryBackend::actionSender() { return &discovery_.mediaController(); }

bool KVRUPnPRegistryBackend::findRendererDevice(const QString& uuid)
{
    // Reduces the controller's device lookup to presence: true when the lookup returns a non-null
    // device.
    return discovery_.mediaController().findRendererDevice(uuid) != nullptr;
}

qint32 KVRUPnPRegistryBackend::removeDevice(const QString& uuid) { return discovery_.mediaController().removeDevice(uuid); }

void KVRUPnPRegistryBackend::removeAllMediaRenderers() { discovery_.mediaController().removeAllMediaRenderers(); }

void KVRUPnPRegistryBackend::runOnBridgeQueue(std::function<void()> block, bool wait)
{
    SerialQueue& queue = discovery_.mediaController().queue();
    // With wait, sync keeps the caller blocked until the block has run on the queue; otherwise
    // async returns at once and takes the block by move.
    if (wait)
        queue.sync(block);
    else
        queue.async(std::move(block));
}

void KVRUPnPRegistryBackend::rememberUPnPDevice(const QString& uuid, const QString& location, const QString& modelName,
                                                const QString& friendlyName)
{
    discovery_.rememberUPnPDeviceWithUUIDLocationModelNameFriendlyName(uuid, location, modelName, friendlyName);
}

void KVRUPnPRegistryBackend::inspectDeviceFromPortScanner(const QString& uuid, const QString& url)
{
    discovery_.inspectDeviceFromPortScannerWithUUIDUrl(uuid, url);
}

void KVRUPnPRegistryBackend::searchForRenderers() { discovery_.searchForRenderers(); }
