/*
 * Holds the process-wide proxy behind a mutex.
 */
#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"

#include <mutex>

namespace {
std::mutex proxyMutex;
std::shared_ptr<KVRTaskProxy> installedProxy;
}  // namespace

std::shared_ptr<KVRTaskProxy> KVRTaskProxy::shared()
{
    std::lock_guard l(proxyMutex);
    // Creates the default no-proxy instance whenever none is installed, including after
    // setShared(nullptr), so shared() never returns null.
    if (!installedProxy) installedProxy = std::make_shared<KVRTaskProxy>();
    return installedProxy;
}

void KVRTaskProxy::setShared(std::shared_ptr<KVRTaskProxy> proxy)
{
    std::lock_guard l(proxyMutex);
    installedProxy = std::move(proxy);
}
