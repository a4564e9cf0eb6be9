/*
 * Forwards a web view's load events to the host's delegate. Setting the delegate records which of
 * its four callbacks are set, and each event then checks only that flag. Navigations to the
 * bridge's message scheme are refused before the delegate is asked.
 */
#include "KVRViews/WebView/KVRWebViewController.h"

const QString KVRWebViewController::kMessageScheme = QStringLiteral("kvr-message");

void KVRWebViewController::setWebViewDelegate(WebViewDelegate delegate)
{
    delegate_ = std::move(delegate);
    // The flags are recomputed from the new delegate on every call, so a later delegate with fewer
    // callbacks clears the flags of those it lacks.
    shouldStartLoad_ = bool(delegate_.shouldStartLoadWithRequest);
    didStartLoad_ = bool(delegate_.didStartLoad);
    didFinishLoad_ = bool(delegate_.didFinishLoad);
    didFailWithError_ = bool(delegate_.didFailLoadWithError);
}

bool KVRWebViewController::webViewShouldStartLoadWithRequestNavigationType(const QUrl& url, int navigationType) const
{
    // Checked before the delegate, so a page's kvr-message navigation never loads even when the
    // delegate would allow it.
    if (url.scheme() == kMessageScheme) return false;
    if (shouldStartLoad_) return delegate_.shouldStartLoadWithRequest(url, navigationType);
    return true;
}

void KVRWebViewController::webViewDidStartLoad() const
{
    if (didStartLoad_) delegate_.didStartLoad();
}

void KVRWebViewController::webViewDidFinishLoad() const
{
    // The SDK's script is installed by the page's adapter for every load, so
    // there is nothing left to install here.
    if (didFinishLoad_) delegate_.didFinishLoad();
}

void KVRWebViewController::webViewDidFailLoadWithError(const QString& error) const
{
    if (didFailWithError_) delegate_.didFailLoadWithError(error);
}
