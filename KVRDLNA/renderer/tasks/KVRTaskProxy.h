#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class KVRRendererDevice;

// The SDK's media proxy as the task engine uses it: a proxy URL for an item
// that a television cannot fetch itself, and closing the connections of a
// television. The proxy service installs its own; the default has no proxy
// (no context, nothing to close), so items are played directly.
class KVRTaskProxy {
public:
    struct Context {
        QString proxyURL;
        std::shared_ptr<void> context;  // the service's context, kept alive by the task
    };

    // Why the proxy would not fetch an item's URL.
    struct TargetRefusal {
        QString reason;
        bool thisMachine = false;  // the URL is on this machine
    };
    using TargetCheck = std::function<void(std::optional<TargetRefusal> refusal)>;

    virtual ~KVRTaskProxy() = default;

    // Whether the proxy would fetch what a context for the item fetches:
    // `done` runs once, on any thread, with the reason it would refuse, or
    // nothing. Asked before a television is handed a proxy URL. The default
    // has no proxy and refuses nothing.
    virtual void checkTargetForMediaItem(const KVRMediaItemPtr& item, TargetCheck done) { done(std::nullopt); }

    // A proxy mapping for the item, told which television will ask for it;
    // nothing when there is no proxy.
    virtual std::optional<Context> createContextForMediaItem(const KVRMediaItemPtr& item,
                                                             const std::shared_ptr<KVRRendererDevice>& device)
    {
        return std::nullopt;
    }
    virtual void closeAllConnections() {}
    virtual void closeAllConnectionsFromHost(const QString& host) {}

    // Never null.
    static std::shared_ptr<KVRTaskProxy> shared();
    // nullptr restores the default.
    static void setShared(std::shared_ptr<KVRTaskProxy> proxy);
};
