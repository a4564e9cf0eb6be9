#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"

#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"

#include <QRegularExpression>
#include <QUrlQuery>
#include <QWebEngineUrlScheme>

#include <atomic>

const QString KVRWebViewProxyProtocol::kMediaPageScheme = QStringLiteral("kvr-media");

namespace {
std::atomic<bool> gRegistered{false};
std::once_flag gRegisterOnce;

const QRegularExpression& scriptPathRule()
{
    static const QRegularExpression rule(QStringLiteral("^.*\\.(js|json)$"));
    return rule;
}

const QRegularExpression& mediaPathRule()
{
    static const QRegularExpression rule(QStringLiteral("^.*\\.(mp4|mp5|mov|m3u8|3gp|m4v)$"));
    return rule;
}

// The decoded path: "/clip%2Emp4" and "/clip.mp4" are the same file to a
// server, so they are judged alike.
QString pathOf(const QUrl& url)
{
    return url.path(QUrl::FullyDecoded);
}
} // namespace

bool KVRWebViewProxyProtocol::registerProtocol()
{
    std::call_once(gRegisterOnce, [] {
        QWebEngineUrlScheme scheme(kMediaPageScheme.toLatin1());
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        // Reached by a redirect from any page; it reads nothing local.
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
        QWebEngineUrlScheme::registerScheme(scheme);
        gRegistered = true;
        KVRLogWithSender(KVRSender("KVRWebViewProxyProtocol"), QStringLiteral("registered the %1 scheme").arg(kMediaPageScheme));
    });
    return gRegistered.load();
}

bool KVRWebViewProxyProtocol::isRegistered()
{
    return gRegistered.load();
}

bool KVRWebViewProxyProtocol::canInitWithRequest(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    if (scriptPathRule().match(pathOf(url)).hasMatch()) return false;
    return true;
}

bool KVRWebViewProxyProtocol::isMediaURL(const QUrl& url)
{
    return mediaPathRule().match(pathOf(url)).hasMatch();
}

KVRWebViewProxyProtocol::Action KVRWebViewProxyProtocol::actionForRequest(const QUrl& url, LoadKind kind)
{
    if (!canInitWithRequest(url)) return Action::Pass;
    if (kind == LoadKind::MainFrame && isMediaURL(url)) return Action::GeneratedPage;
    return Action::Forward;
}

QUrl KVRWebViewProxyProtocol::mediaPageURL(const QUrl& mediaURL)
{
    QUrl page;
    page.setScheme(kMediaPageScheme);
    page.setPath(QStringLiteral("play"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("url"), QString::fromLatin1(QUrl::toPercentEncoding(mediaURL.toString(QUrl::FullyEncoded))));
    page.setQuery(query);
    return page;
}

QUrl KVRWebViewProxyProtocol::mediaURLFromPageURL(const QUrl& pageURL)
{
    if (pageURL.scheme() != kMediaPageScheme) return {};
    const QString encoded = QUrlQuery(pageURL).queryItemValue(QStringLiteral("url"), QUrl::FullyEncoded);
    const QUrl media(QUrl::fromPercentEncoding(encoded.toLatin1()), QUrl::StrictMode);
    if (!media.isValid() || !canInitWithRequest(media)) return {};
    return media;
}

QString KVRWebViewProxyProtocol::simulateResponse(const QUrl& mediaURL, bool iosPlaybackDevice)
{
    const QString url = mediaURL.toString(QUrl::FullyEncoded);
    if (iosPlaybackDevice) {
        return QStringLiteral("<html> <body> <video width=\"320\" height=\"240\" controls autoplay name=\"media\" "
                              "<source src=\"%1\" type=\"video/mp4\"> </video> </body> </html>")
            .arg(KVRWebViewText::htmlAttribute(url));
    }
    // The page's inline script has no bridge (the bridge lives in the SDK's
    // own script world); the SDK's script finds the URL in the body's data
    // attribute, reports it and goes back.
    return QStringLiteral("<html><body data-kvr-media=\"%1\"> <script type='text/javascript'>  window.onload = "
                          "function () {if (window.kvrMessage) {kvrMessage('KVRPlaying','%2'); history.back();}}; "
                          "</script> </body></html>")
        .arg(KVRWebViewText::htmlAttribute(url), KVRWebViewText::javaScriptString(url));
}

std::mutex& KVRWebViewProxyProtocol::lock()
{
    static std::mutex m;
    return m;
}

QStringList& KVRWebViewProxyProtocol::handledURLs()
{
    static QStringList list;
    return list;
}

void KVRWebViewProxyProtocol::handleURL(const QUrl& url)
{
    std::lock_guard<std::mutex> guard(lock());
    handledURLs().append(url.toString(QUrl::FullyEncoded));
}

bool KVRWebViewProxyProtocol::shouldHandleURL(const QUrl& url)
{
    std::lock_guard<std::mutex> guard(lock());
    return handledURLs().contains(url.toString(QUrl::FullyEncoded));
}

QString KVRWebViewProxyProtocol::kvrDescription(const QUrl& url, int tag)
{
    return QStringLiteral("<%1 %2>").arg(tag).arg(KVRWebViewText::loggableURL(url));
}

void KVRWebViewProxyProtocol::resetHandledURLsForTesting()
{
    std::lock_guard<std::mutex> guard(lock());
    handledURLs().clear();
}
