/*
 * Decides, for each load of a bound web view, whether the SDK leaves it alone, lets the engine
 * fetch it, or sends a user's main-frame navigation to a media file to a generated page on the
 * kvr-media scheme. The redirect and the page handler are linked by single-use random tokens, kept
 * in a bounded first-in-first-out map. The handled-URL list shares one process-wide lock with that
 * map. The scheme has to be registered before the application object is built, and only the first
 * registration attempt does any work.
 */
#include "KVRViews/WebView/KVRWebViewProxyProtocol.h"

#include "KVRViews/WebView/KVRWebViewText.h"
#include "KVRCommon/KVRLog.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWebEngineUrlScheme>

#include <atomic>
#include <deque>
#include <map>

const QString KVRWebViewProxyProtocol::kMediaPageScheme = QStringLiteral("kvr-media");

namespace {
std::mutex gRegisterLock;
std::atomic<bool> gRegistered{false};
// Set by the first call whatever its outcome, so a failed attempt is never retried.
bool gRegistrationTried = false;  // under gRegisterLock

const QRegularExpression& scriptPathRule()
{
    // Matched against the decoded path only and case-sensitively, so "/x.js?v=1" matches (the
    // query is not in the path) while "/app.JS" does not.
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

// The generated-page tokens not yet taken back, oldest first, each with the
// media URL it was made for. Under KVRWebViewProxyProtocol::lock().
struct PendingTokens {
    // Holds the same tokens as the map's keys, oldest at the front, so eviction can drop the
    // oldest without a search.
    std::map<QString, QString> mediaByToken;
    std::deque<QString> order;
};

PendingTokens& pendingTokens()
{
    static PendingTokens p;
    return p;
}

QString newToken()
{
    quint32 words[4];
    // Four 32-bit words from the system generator give 16 bytes, written as 32 hex characters,
    // which need no escaping in a query.
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

QString tokenOf(const QUrl& pageURL)
{
    // Any other scheme gives an empty token, which every caller treats as no token at all.
    if (pageURL.scheme() != KVRWebViewProxyProtocol::kMediaPageScheme) return {};
    return QUrlQuery(pageURL).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
}
} // namespace

bool KVRWebViewProxyProtocol::registerProtocol()
{
    std::lock_guard<std::mutex> guard(gRegisterLock);
    // A repeated call returns the first call's result, even when that result was false.
    if (gRegistrationTried) return gRegistered.load();
    gRegistrationTried = true;
    const KVRLogSender sender = KVRSender("KVRWebViewProxyProtocol");
    if (QCoreApplication::instance()) {
        // The engine reads its schemes when it starts, which the application
        // object may already have made it do; it would take this one
        // without a word and never use it.
        KVRLogWithSender(sender, QStringLiteral("cannot register the %1 scheme: the application object exists "
                                                "already (register before it is made)")
                                     .arg(kMediaPageScheme));
        return false;
    }
    QWebEngineUrlScheme scheme(kMediaPageScheme.toLatin1());
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    // Reached only by our own redirect; it reads nothing local.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
    // registerScheme returns nothing, so success is judged by looking the name up again.
    const bool ok = QWebEngineUrlScheme::schemeByName(kMediaPageScheme.toLatin1()).name() == kMediaPageScheme.toLatin1();
    // Written under gRegisterLock but atomic, so isRegistered can read it without taking the lock.
    gRegistered = ok;
    KVRLogWithSender(sender, ok ? QStringLiteral("registered the %1 scheme").arg(kMediaPageScheme)
                                : QStringLiteral("the web engine did not take the %1 scheme").arg(kMediaPageScheme));
    return ok;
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

KVRWebViewProxyProtocol::Action KVRWebViewProxyProtocol::actionForRequest(const QUrl& url, LoadKind kind, bool byUser)
{
    if (!canInitWithRequest(url)) return Action::Pass;
    if (kind == LoadKind::MainFrame && byUser && isMediaURL(url)) return Action::GeneratedPage;
    return Action::Forward;
}

QUrl KVRWebViewProxyProtocol::mediaPageURL(const QUrl& mediaURL)
{
    // The fully encoded text is both stored under the token and put in the query, which is the
    // pair mediaURLFromPageURL compares.
    const QString media = mediaURL.toString(QUrl::FullyEncoded);
    const QString token = newToken();
    {
        std::lock_guard<std::mutex> guard(lock());
        PendingTokens& pending = pendingTokens();
        pending.mediaByToken[token] = media;
        pending.order.push_back(token);
        // With kMaxPendingTokens at 32, the 33rd unclaimed token evicts the first one, whose page
        // URL then resolves to an empty URL.
        while (pending.order.size() > size_t(kMaxPendingTokens)) {
            pending.mediaByToken.erase(pending.order.front());
            pending.order.pop_front();
        }
    }
    QUrl page;
    page.setScheme(kMediaPageScheme);
    page.setPath(QStringLiteral("play"));
    QUrlQuery query;
    // Encoded once more so that '&', '=' or '#' in the media URL cannot split the query item.
    query.addQueryItem(QStringLiteral("url"), QString::fromLatin1(QUrl::toPercentEncoding(media)));
    query.addQueryItem(QStringLiteral("token"), token);
    page.setQuery(query);
    return page;
}

QUrl KVRWebViewProxyProtocol::mediaURLFromPageURL(const QUrl& pageURL)
{
    const QString token = tokenOf(pageURL);
    if (token.isEmpty()) return {};
    QString media;
    {
        std::lock_guard<std::mutex> guard(lock());
        PendingTokens& pending = pendingTokens();
        const auto it = pending.mediaByToken.find(token);
        if (it == pending.mediaByToken.end()) return {};
        media = it->second;
        pending.mediaByToken.erase(it);
        // The token is consumed before the checks below, so a page URL that then fails them has
        // still used up its token.
        std::erase(pending.order, token);
    }
    // The token names the media URL; the one the page URL carries must be
    // the same.
    const QString encoded = QUrlQuery(pageURL).queryItemValue(QStringLiteral("url"), QUrl::FullyEncoded);
    // Decoding once undoes the encoding added in mediaPageURL; any difference from the stored text
    // rejects the page.
    if (QUrl::fromPercentEncoding(encoded.toLatin1()) != media) return {};
    // Strict parsing and the interception rule are applied again, so the handler never gets a URL
    // that is not http(s) or that names a script.
    const QUrl url(media, QUrl::StrictMode);
    if (!url.isValid() || !canInitWithRequest(url)) return {};
    return url;
}

bool KVRWebViewProxyProtocol::isPendingMediaPageURL(const QUrl& pageURL)
{
    const QString token = tokenOf(pageURL);
    if (token.isEmpty()) return false;
    std::lock_guard<std::mutex> guard(lock());
    // Looks only at the map, so the token stays pending.
    return pendingTokens().mediaByToken.count(token) > 0;
}

QString KVRWebViewProxyProtocol::simulateResponse(const QUrl& mediaURL, bool iosPlaybackDevice)
{
    const QString url = mediaURL.toString(QUrl::FullyEncoded);
    // The non-iOS page carries the URL twice, once as an attribute for the SDK's script and once
    // as a JavaScript string for the inline script, each escaped for its own context.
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
    // Appends on every call, so a URL can appear more than once; lookups compare fully encoded
    // text, so only identically encoded URLs match.
    handledURLs().append(url.toString(QUrl::FullyEncoded));
}

bool KVRWebViewProxyProtocol::shouldHandleURL(const QUrl& url)
{
    std::lock_guard<std::mutex> guard(lock());
    return handledURLs().contains(url.toString(QUrl::FullyEncoded));
}

void KVRWebViewProxyProtocol::handleRequestWebView(KVRWebViewProxyRequest& request, QObject* webView)
{
    handleURL(request.URL);
    // A null view leaves any view already on the request unchanged.
    if (webView) request.webView = webView;
    request.kvr_setTag(TagHandled);
}

bool KVRWebViewProxyProtocol::shouldHandleRequest(const KVRWebViewProxyRequest& request)
{
    return shouldHandleURL(request.URL);
}

KVRWebViewProxyRequest KVRWebViewProxyProtocol::canonicalRequestForRequest(const KVRWebViewProxyRequest& request)
{
    return request;
}

bool KVRWebViewProxyProtocol::requestIsCacheEquivalentToRequest(const KVRWebViewProxyRequest&,
                                                                const KVRWebViewProxyRequest&)
{
    return false;
}

QString KVRWebViewProxyProtocol::stringWithHeaderFields(const QMap<QString, QString>& fields)
{
    QString text;
    // QMap iterates its keys in ascending order, so {"b":"2","a":"1"} gives "a: 1\nb: 2\n".
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) text += QStringLiteral("%1: %2\n").arg(it.key(), it.value());
    return text;
}

QString KVRWebViewProxyProtocol::kvrDescription(const QUrl& url, int tag)
{
    return QStringLiteral("<%1 %2>").arg(tag).arg(KVRWebViewText::loggableURL(url));
}

void KVRWebViewProxyProtocol::resetHandledURLsForTesting()
{
    std::lock_guard<std::mutex> guard(lock());
    handledURLs().clear();
    // Pending tokens are cleared under the same lock, so no earlier page URL resolves afterwards;
    // the registration state is left as it is.
    pendingTokens() = {};
}
