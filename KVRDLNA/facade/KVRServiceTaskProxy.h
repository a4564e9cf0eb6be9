#pragma once

#include "KVRDLNA/renderer/tasks/KVRTaskProxy.h"

#include <memory>

class KVRProxyService;

// The task engine's view of the SDK's media proxy: whether the proxy would
// fetch an item (its target policy, host names resolved on the SDK network
// thread), a "/proxy/<token>" context for an item, made for the television
// that will ask for it, and closing connections. Without a running proxy
// there is no context, so the item is played directly.
class KVRServiceTaskProxy final : public KVRTaskProxy {
public:
    explicit KVRServiceTaskProxy(std::weak_ptr<KVRProxyService> service);

    std::optional<Context> createContextForMediaItem(const KVRMediaItemPtr& item,
                                                     const std::shared_ptr<KVRRendererDevice>& device) override;
    void checkTargetForMediaItem(const KVRMediaItemPtr& item, TargetCheck done) override;
    void closeAllConnections() override;
    void closeAllConnectionsFromHost(const QString& host) override;

private:
    std::weak_ptr<KVRProxyService> service_;
};
