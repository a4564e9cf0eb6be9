/*
 * Keeps a process-wide KVRLocalStreams instance and a server-URL provider behind one mutex, and
 * implements the default methods over the shared HLS client. Both open methods build a client
 * context for the URL and device, start opening it, and run the caller's callback when the open
 * completes. When no context can be created, the callback runs at once instead. shared() creates
 * the default lazily, so after setShared(nullptr) the next call builds a fresh default.
 */
#include "KVRDLNA/renderer/tasks/KVRLocalStreams.h"

#include "KVRDLNA/HLSClient/KVRHLSClient.h"
#include "KVRDLNA/renderer/KVRRendererDevice.h"

#include <mutex>

namespace {
std::mutex streamsMutex;
std::shared_ptr<KVRLocalStreams> installedStreams;
std::function<std::optional<QUrl>()> serverURLProvider;
}  // namespace

std::optional<QUrl> KVRLocalStreams::serverURL() const
{
    // The provider is copied under the lock and called outside it, so the provider may take
    // streamsMutex itself without deadlocking.
    std::function<std::optional<QUrl>()> provider;
    {
        std::lock_guard l(streamsMutex);
        provider = serverURLProvider;
    }
    return provider ? provider() : std::nullopt;
}

QString KVRLocalStreams::openLiveContext(const QUrl& url, const std::shared_ptr<KVRRendererDevice>& device,
                                         std::function<void()> opened)
{
    auto context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(url, device.get());
    // On failure the callback still runs once, and the empty id tells the caller that nothing was
    // opened.
    if (!context) {
        if (opened) opened();
        return QString();
    }
    context->openWithCompletionBlock([opened](std::optional<KVRHLSError>) {
        if (opened) opened();
    });
    return context->contextID();
}

KVRLocalStreams::HLSContext KVRLocalStreams::openHLSContext(const QUrl& url,
                                                            const std::shared_ptr<KVRRendererDevice>& device,
                                                            std::function<void(double)> opened)
{
    auto context = KVRHLSClient::sharedClient().createContextWithPlaylistURLForRendererDevice(url, device.get());
    if (!context) {
        if (opened) opened(0);
        return {};
    }
    HLSContext info{context->contextID(), context->didlContentType(), context->protocolInfo()};
    // The completion holds only a weak reference, so it does not keep the context alive; if the
    // context is gone by then, the reported duration is 0.
    std::weak_ptr<KVRHLSClientContext> weak = context;
    context->openWithCompletionBlock([weak, opened](std::optional<KVRHLSError>) {
        double total = 0;
        if (auto c = weak.lock()) {
            if (auto playlist = c->playlist()) total = playlist->totalDuration();
        }
        if (opened) opened(total);
    });
    return info;
}

void KVRLocalStreams::closeHLSContexts()
{
    // std::nullopt as the id closes every context rather than a single one.
    KVRHLSClient::sharedClient().closeContextWithID(std::nullopt);
}

std::shared_ptr<KVRLocalStreams> KVRLocalStreams::shared()
{
    std::lock_guard l(streamsMutex);
    if (!installedStreams) installedStreams = std::make_shared<KVRLocalStreams>();
    return installedStreams;
}

void KVRLocalStreams::setShared(std::shared_ptr<KVRLocalStreams> streams)
{
    std::lock_guard l(streamsMutex);
    installedStreams = std::move(streams);
}

void KVRLocalStreams::setServerURLProvider(std::function<std::optional<QUrl>()> provider)
{
    std::lock_guard l(streamsMutex);
    serverURLProvider = std::move(provider);
}
