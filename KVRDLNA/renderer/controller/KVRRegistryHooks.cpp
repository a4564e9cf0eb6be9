/*
 * Registers callbacks with the alias, current-renderer, HTTP-connection, device, common and
 * capabilities layers. None of them captures a registry: each looks up
 * KVRMediaControllerWrapper::defaultWrapper() when it is called. install() sets the hooks, and
 * uninstallForTesting() passes null for the same six setters. Without a registry a hook answers
 * nullptr or std::nullopt, or does nothing.
 */
#include "KVRDLNA/renderer/controller/KVRRegistryHooks.h"

#include "KVRCommon/KVRCommon.h"
#include "KVRDLNA/renderer/KVRRendererCapabilitiesManager.h"
#include "KVRDLNA/renderer/controller/KVRMediaControllerWrapper.h"
#include "KVRDLNA/server/KVRHTTPConnection.h"
#include "KVRModel/MediaItems/KVRCurrentRendererProvider.h"
#include "KVRModel/MediaItems/KVRRendererAliasProvider.h"

namespace {

// Only KVRRendererDevice instances get an alias; any other player device gets std::nullopt,
// because the capabilities manager's lookup takes a renderer device pointer.
class AliasProvider final : public KVRRendererAliasProvider {
public:
    std::optional<QString> aliasForRendererDevice(const KVRPlayerDevice& device) const override
    {
        const auto* renderer = dynamic_cast<const KVRRendererDevice*>(&device);
        if (!renderer) return std::nullopt;
        return KVRRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(renderer);
    }
};

class CurrentRendererProvider final : public KVRCurrentRendererProvider {
public:
    KVRWorkaroundSourcePtr currentMediaRenderer() const override
    {
        const auto registry = KVRMediaControllerWrapper::defaultWrapper();
        return registry ? registry->currentMediaRenderer() : nullptr;
    }
};

// The current-device provider and the renderer-name hook both use this function, so they read the
// same registry at the time of the call.
KVRRendererDevicePtr currentDevice()
{
    const auto registry = KVRMediaControllerWrapper::defaultWrapper();
    return registry ? registry->currentDevice() : nullptr;
}

}  // namespace

void KVRRegistryHooks::install()
{
    KVRRendererAliasProvider::setProvider(std::make_shared<AliasProvider>());
    KVRCurrentRendererProvider::setProvider(std::make_shared<CurrentRendererProvider>());
    // The HTTP connection passes the peer host and gets back the registry's renderer for it, or
    // nullptr when there is no registry.
    KVRHTTPConnection::setRendererDeviceLookup([](const QString& host) -> KVRRendererDevicePtr {
        const auto registry = KVRMediaControllerWrapper::defaultWrapper();
        return registry ? registry->rendererDeviceWithHost(host) : nullptr;
    });
    KVRRendererDevice::setCurrentDeviceProvider(&currentDevice);
    KVRCommon::setCurrentRendererNameProvider([]() -> std::optional<QString> {
        const auto device = currentDevice();
        if (!device) return std::nullopt;
        return device->friendlyName();
    });
    KVRRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler([] {
        if (const auto registry = KVRMediaControllerWrapper::defaultWrapper()) registry->recheckUnsupportedDevices();
    });
}

void KVRRegistryHooks::uninstallForTesting()
{
    KVRRendererAliasProvider::setProvider(nullptr);
    KVRCurrentRendererProvider::setProvider(nullptr);
    KVRHTTPConnection::setRendererDeviceLookup(nullptr);
    KVRRendererDevice::setCurrentDeviceProvider(nullptr);
    KVRCommon::setCurrentRendererNameProvider(nullptr);
    KVRRendererCapabilitiesManager::setRecheckUnsupportedDevicesHandler(nullptr);
}
