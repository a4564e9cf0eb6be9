#pragma once

#include "KVRModel/MediaItems/KVRMediaItem.h"

#include <QString>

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

    virtual ~KVRTaskProxy() = default;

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
