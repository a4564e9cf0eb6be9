/*
 * Static public calls forward to the single KelvoroTVPrivate. The web-view calls bind a view once,
 * which is recorded by a dynamic property on the view, and then hand each load event to the
 * installed hooks; an unset hook or a null view makes the event do nothing.
 */
#include "KVRDLNA/facade/KelvoroTV.h"

#include "KVRDLNA/facade/KelvoroTVPrivate.h"
#include "KVRCommon/KVRLog.h"
#include "KVRDLNA/facade/KVRMoviePlayerObserver.h"
#include "KVRDLNA/facade/KVRWebViewHooks.h"

void KelvoroTV::startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    KelvoroTVPrivate::sharedInstance().startWithDelegate(std::move(delegate));
}

void KelvoroTV::startWithDelegateAndAppName(std::shared_ptr<const KelvoroTVDelegate> delegate, const QString& appName)
{
    KelvoroTVPrivate::sharedInstance().startWithDelegateAndName(std::move(delegate), appName);
}

int32_t KelvoroTV::status()
{
    return KelvoroTVPrivate::sharedInstance().status();
}

std::shared_ptr<const KelvoroTVDelegate> KelvoroTV::delegate()
{
    return KelvoroTVPrivate::sharedInstance().delegate();
}

void KelvoroTV::playNextURL(const QString& url)
{
    KelvoroTVPrivate::sharedInstance().playNextURL(url);
}

QString KelvoroTV::SDKVersion()
{
    return KelvoroTVPrivate::SDKVersion();
}

std::optional<QString> KelvoroTV::servicesError()
{
    return KelvoroTVPrivate::sharedInstance().servicesError();
}

// --- Web views --------------------------------------------------------------------------

namespace {
// The dynamic property that marks a bound view; only the value 1 counts as bound.
const char* kEnabledMarker = "kKelvoroTVEnabled";

void bindWebView(QObject* webView)
{
    // Registration runs again on every bind, and its answer is ignored.
    KVRWebViewHooks::registerURLProtocolHandler();
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    if (hooks.enableWebView) hooks.enableWebView(webView);
    // Set even when no enableWebView hook is installed, so a view is bound only once either way.
    webView->setProperty(kEnabledMarker, 1);
}
}  // namespace

void KelvoroTV::enableForWebView(QObject* webView)
{
    if (!webView) return;
    bindWebView(webView);
    KVRMoviePlayerObserver::sharedInstance().enableKelvoroTVForWebView(webView);
    // The view's address is logged in hex, so a pointer of 0x1a2b appears as "1a2b".
    KVRLogWithSender(KVRSender("KelvoroTV"),
                     QStringLiteral("enabled for UIWebView %1").arg(quintptr(webView), 0, 16));
}

QObject* KelvoroTV::kelvoroTVButtonForWebView(QObject* webView)
{
    if (!webView) return nullptr;
    // Binds the view and asks the observer for its button, but unlike enableForWebView it does not
    // enable the view with the observer and does not log.
    bindWebView(webView);
    return KVRMoviePlayerObserver::sharedInstance().kelvoroTVButtonForWebView(webView);
}

bool KelvoroTV::webViewShouldStartLoadWithRequestNavigationType(QObject* webView, const QUrl& url, int)
{
    // A message link is never loaded, and never taken as a report of the
    // SDK's script: any page can make one.
    if (url.scheme() == QLatin1String("kvr-message")) return false;
    // A null view loads normally and is never bound.
    if (!webView) return true;
    // An unset property reads as 0, so the first load of an unmarked view binds it, and later
    // loads skip this step.
    if (webView->property(kEnabledMarker).toInt() != 1) enableForWebView(webView);
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    // Without the hook, every load goes ahead.
    return hooks.shouldStartLoad ? hooks.shouldStartLoad(webView, url) : true;
}

void KelvoroTV::webViewDidStartLoad(QObject* webView)
{
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    // Null views and unset hooks are ignored, as in the two handlers below.
    if (webView && hooks.didStartLoad) hooks.didStartLoad(webView);
}

void KelvoroTV::webViewDidFinishLoad(QObject* webView)
{
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    if (webView && hooks.didFinishLoad) hooks.didFinishLoad(webView);
}

void KelvoroTV::webViewDidFailLoadWithError(QObject* webView, const QString& description, int code)
{
    const KVRWebViewHooks hooks = KVRWebViewHooks::current();
    if (webView && hooks.didFailLoad) hooks.didFailLoad(webView, description, code);
}
