/*
 * Builds the protocol's snapshot of one engine request. The URL, the method, the resource type
 * mapped to a LoadKind and whether the navigation was typed are copied while the interceptor runs.
 * The tag starts at 0.
 */
#include "KVRViews/WebView/KVRWebViewProxyRequest.h"

#include "KVRViews/WebView/KVRWebViewText.h"

#include <QWebEngineUrlRequestInfo>

namespace {
KVRWebViewProxyRequest::LoadKind loadKindOf(QWebEngineUrlRequestInfo::ResourceType type)
{
    switch (type) {
    case QWebEngineUrlRequestInfo::ResourceTypeMainFrame: return KVRWebViewProxyRequest::LoadKind::MainFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeSubFrame: return KVRWebViewProxyRequest::LoadKind::SubFrame;
    case QWebEngineUrlRequestInfo::ResourceTypeMedia: return KVRWebViewProxyRequest::LoadKind::Media;
    // Scripts, images, requests and every other type fall here, and actionForRequest never answers
    // them with a generated page.
    default: return KVRWebViewProxyRequest::LoadKind::Other;
    }
}
}  // namespace

KVRWebViewProxyRequest::KVRWebViewProxyRequest(const QUrl& url, LoadKind loadKind) : URL(url), kind(loadKind) {}

KVRWebViewProxyRequest KVRWebViewProxyRequest::fromRequestInfo(const QWebEngineUrlRequestInfo& info, QObject* view)
{
    KVRWebViewProxyRequest r(info.requestUrl(), loadKindOf(info.resourceType()));
    r.method = info.requestMethod();
    r.typed = info.navigationType() == QWebEngineUrlRequestInfo::NavigationTypeTyped;
    r.webView = view;
    return r;
}

QString KVRWebViewProxyRequest::kvr_description() const
{
    // The object's address in hex tells apart two snapshots of the same URL in the logs.
    return QStringLiteral("<%1:%2 %3>")
        .arg(QStringLiteral("0x%1").arg(quintptr(this), 0, 16))
        .arg(tag_)
        .arg(KVRWebViewText::loggableURL(URL));
}
