/*
 * Connects the facade's web-view hooks to this library. `install` registers the proxy protocol
 * once. It then fills a `KVRWebViewHooks` table with lambdas and hands it to the facade. Each
 * lambda receives the facade's `QObject`, which is either a view or a bare page, and resolves it
 * to the page's adapter. The load and player hooks forward to that adapter's bridge and do nothing
 * when no adapter is found. The one exception is `shouldStartLoad`, which then answers true and
 * lets the load go on.
 */
#include "KVRViews/WebView/KVRWebViewSupport.h"

#include "KVRViews/WebView/KVRWebViewAdapter.h"
#include "KVRViews/WebView/KVRWebViewBridge.h"
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"

#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// The page and the widget that shows it, for a view or a page object.
std::pair<QWebEnginePage*, QWidget*> pageOf(QObject* webView)
{
    // A view yields both its page and itself as the widget. A bare page has no widget to offer.
    // Any other object yields two nulls.
    if (auto* view = qobject_cast<QWebEngineView*>(webView)) return {view->page(), view};
    if (auto* page = qobject_cast<QWebEnginePage*>(webView)) return {page, nullptr};
    return {nullptr, nullptr};
}

// Null whenever the object gives no page or its page has no adapter. Every hook below uses this
// null as its "not ours" case.
KVRWebViewBridge* bridgeOf(QObject* webView)
{
    auto* adapter = KVRWebViewAdapter::adapterFor(pageOf(webView).first);
    return adapter ? &adapter->bridge() : nullptr;
}

}  // namespace

bool KVRWebViewSupport::install()
{
    // The result of this first registration is what `install` answers. The hook below only lets
    // the facade ask for the same registration again.
    const bool registered = KVRWebViewProxyProtocol::registerProtocol();
    KVRWebViewHooks hooks;
    hooks.registerURLProtocol = [] { return KVRWebViewProxyProtocol::registerProtocol(); };
    // A page alone is enabled with a null widget; see `pageOf`.
    hooks.enableWebView = [](QObject* webView) {
        const auto [page, view] = pageOf(webView);
        KVRWebViewAdapter::enable(page, view);
    };
    // Pages without an adapter are never blocked: the load goes ahead as if no hook existed.
    hooks.shouldStartLoad = [](QObject* webView, const QUrl& url) {
        auto* bridge = bridgeOf(webView);
        return bridge ? bridge->shouldStartLoadWithRequest(url) : true;
    };
    hooks.didStartLoad = [](QObject* webView) {
        if (auto* bridge = bridgeOf(webView)) bridge->didStartLoad();
    };
    hooks.didFinishLoad = [](QObject* webView) {
        if (auto* bridge = bridgeOf(webView)) bridge->didFinishLoad();
    };
    // The facade gives a description and a code only, so the bridge's second text argument is left
    // empty.
    hooks.didFailLoad = [](QObject* webView, const QString& description, int code) {
        if (auto* bridge = bridgeOf(webView)) bridge->didFailLoadWithError(description, QString(), code);
    };
    hooks.pauseActivePlayer = [](QObject* webView) {
        if (auto* bridge = bridgeOf(webView)) bridge->pauseActivePlayer();
    };
    hooks.unpauseLastActivePlayer = [](QObject* webView) {
        if (auto* bridge = bridgeOf(webView)) bridge->unpauseLastActivePlayer();
    };
    // The table is moved into the facade, so the local `hooks` must not be used after this line.
    KVRWebViewHooks::install(std::move(hooks));
    return registered;
}
