/*
 * Holds one process-wide renderer host provider under a mutex; provider() returns a shared copy,
 * so a caller keeps its provider alive across a concurrent replacement.
 */
#include "KVRDLNA/Proxy/KVRProxyRendererHostProvider.h"

#include <mutex>

namespace {
std::mutex gMutex;
std::shared_ptr<KVRProxyRendererHostProvider> gProvider;
}  // namespace

void KVRProxyRendererHostProvider::setProvider(std::shared_ptr<KVRProxyRendererHostProvider> provider)
{
    std::lock_guard lock(gMutex);
    gProvider = std::move(provider);
}

std::shared_ptr<KVRProxyRendererHostProvider> KVRProxyRendererHostProvider::provider()
{
    std::lock_guard lock(gMutex);
    return gProvider;
}

bool KVRProxyRendererHostProvider::isRegisteredRendererHost(const QString& address)
{
    const auto p = provider();
    // Without an installed provider, no address counts as a registered renderer.
    return p && p->isRendererHost(address);
}
