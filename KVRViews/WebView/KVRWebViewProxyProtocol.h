#pragma once

#include "KVRViews/WebView/KVRWebViewProxyRequest.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <mutex>

class QObject;

// The SDK's hold on the loads of a host's web views.
//
// The web engine runs the network itself and hands no http(s) body to the
// program, so the protocol works through what the engine offers: a request
// interceptor asks `canInitWithRequest` and `actionForRequest` for every load
// of a bound page, a main-frame navigation to a media file that the user
// made is redirected to the SDK's own scheme ("kvr-media"), whose handler
// answers the generated page (`simulateResponse`), and the detection script
// is installed in every page by the web-view adapter instead of being
// appended to each HTML body.
//
// The rules here are plain functions of the URL and the kind of load. The
// engine calls its interceptor on the main thread (Qt 6); the handled-URL
// list and the generated-page tokens are guarded by their own lock all the
// same, so any thread may ask.
class KVRWebViewProxyProtocol {
public:
    // The scheme of the generated media page:
    // "kvr-media:play?url=<media URL>&token=<single-use token>".
    static const QString kMediaPageScheme;

    // How far the program has taken a request. Only the logs use them.
    enum RequestTag : int { TagNone = 0, TagCreated = 1, TagForwarded = 2, TagRedirected = 3, TagHandled = 4 };

    using LoadKind = KVRWebViewProxyRequest::LoadKind;

    enum class Action {
        Pass,            // not ours: the engine loads it untouched
        Forward,         // ours, loaded by the engine from the network (the page script is installed separately)
        GeneratedPage,   // the user's main-frame navigation to a media file: answer the generated page instead
    };

    // Registers the "kvr-media" scheme with the web engine, once per process;
    // later calls do nothing. The engine takes schemes only before the
    // application object exists (the host calls this before it builds it):
    // a later first call registers nothing, says so in the log and answers
    // false, and so does every call after it. Answers whether the scheme is
    // registered.
    static bool registerProtocol();
    static bool isRegistered();
    static void unregisterProtocol() {}
    static void setJavaScriptStringToInject(const QString&) {}

    // The interception rule: http and https only, and never a load whose
    // path ends in .js or .json (scripts and JSON are never touched).
    static bool canInitWithRequest(const QUrl& url);
    // Whether a URL's path names a media file the page could hand to a set
    // (.mp4, .mp5, .mov, .m3u8, .3gp, .m4v).
    static bool isMediaURL(const QUrl& url);
    // The whole decision for one load. Only a main-frame navigation that the
    // user made (`byUser`: typed, or right after the user's press in the
    // view) is ever answered with the generated page; a page that navigates
    // itself, its own <video src> fetches and every other load go to the
    // network.
    static Action actionForRequest(const QUrl& url, LoadKind kind, bool byUser);

    // A fresh generated-page URL for a media URL: it carries a random token
    // that `mediaURLFromPageURL` takes back exactly once, so only our own
    // redirect reaches the page (a page that navigates to the scheme, or a
    // back/forward replay of it, does not). Tokens not taken back are
    // forgotten after `kMaxPendingTokens` newer ones.
    static QUrl mediaPageURL(const QUrl& mediaURL);
    // The media URL of a page URL whose token is pending, taking the token;
    // empty for anything else (no token, a used one, not http(s)).
    static QUrl mediaURLFromPageURL(const QUrl& pageURL);
    // Whether a page URL's token is pending (without taking it).
    static bool isPendingMediaPageURL(const QUrl& pageURL);
    static constexpr int kMaxPendingTokens = 32;

    // The generated page for a media URL (HTML, UTF-8 once encoded). The URL
    // is written in escaped form for each place it stands in.
    static QString simulateResponse(const QUrl& mediaURL, bool iosPlaybackDevice);

    static void handleURL(const QUrl& url);
    static bool shouldHandleURL(const QUrl& url);
    // The same for a request: records its URL and tags it handled.
    static void handleRequestWebView(KVRWebViewProxyRequest& request, QObject* webView);
    static bool shouldHandleRequest(const KVRWebViewProxyRequest& request);

    // The request as given: the engine keeps its own cache rules.
    static KVRWebViewProxyRequest canonicalRequestForRequest(const KVRWebViewProxyRequest& request);
    // Never equivalent: nothing is answered from a cache for another request.
    static bool requestIsCacheEquivalentToRequest(const KVRWebViewProxyRequest& a, const KVRWebViewProxyRequest& b);

    // One "name: value\n" line per header field, in the order of the names.
    static QString stringWithHeaderFields(const QMap<QString, QString>& fields);

    // "<tag scheme://host/path>" for the logs.
    static QString kvrDescription(const QUrl& url, int tag);

    // Tests only.
    static void resetHandledURLsForTesting();

private:
    static std::mutex& lock();
    static QStringList& handledURLs();
};
