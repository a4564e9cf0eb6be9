#include "KVRViews/WebView/KVRWebViewSupport.h"

#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"

void KVRWebViewSupport::install()
{
    KVRWebViewProxyProtocol::registerProtocol();
    KVRWebViewHooks hooks;
    hooks.registerURLProtocol = [] { KVRWebViewProxyProtocol::registerProtocol(); };
    KVRWebViewHooks::install(std::move(hooks));
}
