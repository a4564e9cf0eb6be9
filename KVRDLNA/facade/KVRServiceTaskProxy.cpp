/*
 * Adapts the SDK's media proxy to the task engine's proxy interface while holding only a weak
 * reference, so the proxy's lifetime stays with whoever owns it. Each call locks that reference
 * first. A proxy that is gone, not running or without a URL makes no context and no target
 * refusal, and the close calls then do nothing. Target checks run on the SDK network thread and
 * answer through the caller's callback.
 */
#include "KVRDLNA/facade/KVRServiceTaskProxy.h"

#include "KVRCommon/KVRNetworkThreadHook.h"
#include "KVRDLNA/Proxy/KVRProxyService.h"
#include "KVRDLNA/Proxy/KVRProxyTargetPolicy.h"

#include <QNetworkAccessManager>

KVRServiceTaskProxy::KVRServiceTaskProxy(std::weak_ptr<KVRProxyService> service) : service_(std::move(service)) {}

std::optional<KVRTaskProxy::Context> KVRServiceTaskProxy::createContextForMediaItem(
    const KVRMediaItemPtr& item, const std::shared_ptr<KVRRendererDevice>& device)
{
    // Locked for each call, because the service can be destroyed between calls.
    const auto service = service_.lock();
    // A proxy without an address would hand the television "(null)/proxy/…".
    if (!service || !service->running() || !service->URLString()) return std::nullopt;
    // The service can refuse the item, and then there is no context either.
    auto context = service->createContextForMediaItem(item);
    if (!context) return std::nullopt;
    // Records which television will ask for the item.
    context->setRequestingRendererDevice(device);
    // Pairs the address the television is given with the context that serves it.
    return Context{context->proxyURL(), context};
}

void KVRServiceTaskProxy::checkTargetForMediaItem(const KVRMediaItemPtr& item, TargetCheck done)
{
    const auto service = service_.lock();
    // No running proxy makes no context: the item is played directly.
    if (!item || !service || !service->running() || !service->URLString()) {
        done(std::nullopt);
        return;
    }
    // What a context for the item fetches (KVRProxyContext's URL).
    const QUrl url(item->uri());
    // The URL is copied into the lambda so it outlives this call, and the callback is moved in
    // with it.
    KVRNetworkThreadHook::async([url, done = std::move(done)] {
        KVRProxyTargetPolicy::checkURL(url, KVRNetworkThreadHook::networkAccessManager(),
                                       [done](std::optional<KVRProxyTargetPolicy::Refusal> refusal) {
                                           // A refusal keeps its text and whether the target is
                                           // this machine; no refusal is answered with nullopt.
                                           if (refusal)
                                               done(TargetRefusal{refusal->text, refusal->thisMachine});
                                           else
                                               done(std::nullopt);
                                       });
    });
}

void KVRServiceTaskProxy::closeAllConnections()
{
    // With no proxy left there is nothing to close.
    if (const auto service = service_.lock()) service->closeAllConnections();
}

void KVRServiceTaskProxy::closeAllConnectionsFromHost(const QString& host)
{
    if (const auto service = service_.lock()) service->closeAllConnectionsFromHost(host);
}
