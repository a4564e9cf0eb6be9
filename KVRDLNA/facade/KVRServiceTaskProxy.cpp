#include "KVRDLNA/facade/KVRServiceTaskProxy.h"

#include "KVRDLNA/Proxy/KVRProxyService.h"

KVRServiceTaskProxy::KVRServiceTaskProxy(std::weak_ptr<KVRProxyService> service) : service_(std::move(service)) {}

std::optional<KVRTaskProxy::Context> KVRServiceTaskProxy::createContextForMediaItem(
    const KVRMediaItemPtr& item, const std::shared_ptr<KVRRendererDevice>& device)
{
    const auto service = service_.lock();
    // A proxy without an address would hand the television "(null)/proxy/…".
    if (!service || !service->running() || !service->URLString()) return std::nullopt;
    auto context = service->createContextForMediaItem(item);
    if (!context) return std::nullopt;
    context->setRequestingRendererDevice(device);
    return Context{context->proxyURL(), context};
}

void KVRServiceTaskProxy::closeAllConnections()
{
    if (const auto service = service_.lock()) service->closeAllConnections();
}

void KVRServiceTaskProxy::closeAllConnectionsFromHost(const QString& host)
{
    if (const auto service = service_.lock()) service->closeAllConnectionsFromHost(host);
}
