#pragma once

#include <QString>

#include <memory>

// Tells the proxy whether an address belongs to a known renderer. The
// device registry installs one; without one only the renderer a context was
// made for may fetch its proxy URL.
class KVRProxyRendererHostProvider {
public:
    virtual ~KVRProxyRendererHostProvider() = default;
    virtual bool isRendererHost(const QString& address) const = 0;

    static void setProvider(std::shared_ptr<KVRProxyRendererHostProvider> provider);
    static std::shared_ptr<KVRProxyRendererHostProvider> provider();
    static bool isRegisteredRendererHost(const QString& address);
};
